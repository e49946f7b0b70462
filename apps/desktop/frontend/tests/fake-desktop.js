// The FakeDesktop: the window shell's page interface (`__KESTROVA__`, as
// window/bridge.hpp defines it) with scripted handlers, for the Chromium
// scenarios. A scenario installs it with Playwright's addInitScript before any
// script of the page runs:
//   page.addInitScript(`${source}\ninstallFakeDesktop(${JSON.stringify(config)});`)
//
// config:
//   contract   the parsed contract/commands.json: the only command names and
//              argument keys the page may use. Anything else is refused (the
//              call rejects as the shell would) and recorded as a violation,
//              which fails the scenario.
//   handlers   command -> spec, or a list of specs used in turn (the last one
//              repeats). A spec: {result} | {error} | {hang: true} |
//              {reload: true} (the desktop restarts the page), with an
//              optional delayMs. A command without a handler answers null.
//              setHandler also takes a function of the call's arguments that
//              returns a spec (a scripted desktop, e.g. a terminal).
//   latencyMs  delay of every answer without a delayMs of its own.
//
// The scenario reads and drives it through window.__kestrovaFake:
//   calls        [{command, args, frame, at, settled: {ok, value, at}}]
//   violations   [text]
//   frame        animation frames seen since the page started
//   emit(event, payload), send(channelId, message), setHandler(command, spec)
//   release(command, outcome?)  answers a call held by {hang: true}
function installFakeDesktop(config) {
  "use strict";
  const contract = config.contract ?? { commands: {}, shell: {} };
  const handlers = new Map(Object.entries(config.handlers ?? {}));
  const used = new Map();
  const held = [];
  const state = { calls: [], violations: [], frame: 0 };
  const listeners = new Map();
  // Handlers of listen calls on their way through invoke("plugin:event|listen").
  const pendingHandlers = new Map();
  const channels = new Map();
  let nextId = 1;

  const countFrames = () => {
    state.frame += 1;
    requestAnimationFrame(countFrames);
  };
  requestAnimationFrame(countFrames);

  const keysOf = (command) => {
    const table = command.startsWith("plugin:") ? contract.shell : contract.commands;
    return Object.prototype.hasOwnProperty.call(table ?? {}, command) ? table[command] : undefined;
  };

  const nextSpec = (command, args) => {
    const spec = handlers.get(command);
    if (typeof spec === "function") return spec(args);
    if (!Array.isArray(spec)) return spec;
    const index = used.get(command) ?? 0;
    used.set(command, index + 1);
    return spec[Math.min(index, spec.length - 1)];
  };

  const settle = (call, ok, value) => {
    call.settled = { ok, value, at: performance.now() };
    return ok ? Promise.resolve(value) : Promise.reject(value);
  };

  const answer = (call, spec) => {
    if (spec === undefined || spec === null) return settle(call, true, null);
    if (spec.hang) {
      return new Promise((resolve, reject) => {
        held.push({ command: call.command, finish: (outcome) => {
          const ok = !("error" in outcome);
          call.settled = { ok, value: ok ? outcome.result ?? null : outcome.error, at: performance.now() };
          (ok ? resolve : reject)(ok ? outcome.result ?? null : outcome.error);
        } });
      });
    }
    if (spec.reload) {
      setTimeout(() => location.reload(), 0);
      return new Promise(() => {});
    }
    if ("error" in spec) return settle(call, false, spec.error);
    return settle(call, true, spec.result ?? null);
  };

  const invoke = (command, args = {}) => {
    command = String(command);
    // The shim sends the arguments as JSON: channels become their ids.
    const sent = JSON.parse(JSON.stringify(args ?? {}));
    const call = { command, args: sent, frame: state.frame, at: performance.now(), settled: null };
    state.calls.push(call);
    const keys = keysOf(command);
    if (keys === undefined) {
      state.violations.push(`command ${command} is not in the contract`);
      return settle(call, false, `Command ${command} not found`);
    }
    for (const key of Object.keys(sent)) {
      // The command layer adds the profile scope to every application command.
      if (key === "profileScope" && !command.startsWith("plugin:")) continue;
      if (!keys.includes(key)) {
        state.violations.push(`command ${command}: key ${key} is not in the contract`);
        return settle(call, false, `invalid args \`${key}\` for command \`${command}\`: unknown key`);
      }
    }
    if (command === "plugin:event|listen") {
      let byId = listeners.get(sent.event);
      if (!byId) listeners.set(sent.event, (byId = new Map()));
      byId.set(sent.handler, pendingHandlers.get(sent.handler));
      pendingHandlers.delete(sent.handler);
    } else if (command === "plugin:event|unlisten") {
      listeners.get(sent.event)?.delete(sent.eventId);
    }
    const spec = nextSpec(command, sent);
    const delay = spec?.delayMs ?? config.latencyMs ?? 0;
    if (delay <= 0) return answer(call, spec);
    return new Promise((resolve) => setTimeout(resolve, delay)).then(() => answer(call, spec));
  };

  const listen = (event, handler) => {
    const id = nextId++;
    pendingHandlers.set(id, handler);
    return invoke("plugin:event|listen", { event, handler: id }).then(
      () => id,
      (error) => {
        pendingHandlers.delete(id);
        listeners.get(event)?.delete(id);
        throw error;
      },
    );
  };
  const unlisten = (event, id) => {
    listeners.get(event)?.delete(id);
    return invoke("plugin:event|unlisten", { event, eventId: id });
  };
  const onCloseRequested = (handler) => listen("kestrova://close-requested", handler);

  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = nextId++;
      this.onmessage = typeof onmessage === "function" ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    close() {
      channels.delete(this.#id);
    }
    toJSON() {
      return { __kestrovaChannel: this.#id };
    }
  }

  Object.defineProperty(globalThis, "__KESTROVA__", {
    value: Object.freeze({ invoke, listen, unlisten, onCloseRequested, Channel }),
    writable: false,
    enumerable: false,
    configurable: false,
  });

  globalThis.__kestrovaFake = {
    get calls() {
      return state.calls;
    },
    get violations() {
      return state.violations;
    },
    get frame() {
      return state.frame;
    },
    emit(event, payload = null) {
      for (const [id, handler] of [...(listeners.get(event) ?? [])]) {
        try {
          handler?.({ event, id, payload });
        } catch (error) {
          console.error(error);
        }
      }
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    send(channelId, message) {
      channels.get(channelId)?.onmessage(message);
    },
    setHandler(command, spec) {
      handlers.set(command, spec);
      used.delete(command);
    },
    release(command, outcome = { result: null }) {
      const index = held.findIndex((entry) => entry.command === command);
      if (index < 0) return false;
      const [entry] = held.splice(index, 1);
      entry.finish(outcome);
      return true;
    },
  };
}
