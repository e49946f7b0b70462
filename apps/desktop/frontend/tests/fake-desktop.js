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
//   version    the application's version that "plugin:app|version" answers
//              without a handler ("0.3.3", the package's, by default).
//   conversation  a conversation world (below) that answers the conversation
//              commands a scenario gives no handler of its own.
//   market     a market-data status: the market world answers the data
//              commands a scenario gives no handler of its own, as the
//              desktop does (`data_status` the status; `data_sync` starts a
//              job (running, phase "checking") unless one runs; `data_reconcile`,
//              `data_location` (sets `location`), `data_preferences` (sets
//              `auto_sync`) null; `data_pick_location` null (cancelled);
//              `data_catalog` the catalog; `data_subscription_preview` the
//              status with the mode, refused without the development preview).
//              Through window.__kestrovaFake.market: state(), update(change).
//   commerce   a commerce world: `commerce_request` answered per operation as
//              the fixture account service does ({profile, catalog, wallet,
//              credits, overview} as given, or defaults): a checkout per
//              request id, "mock_scan" opens its order, "mock_pay" pays it
//              (credit into the wallet, a "basic" grant for a subscription),
//              orders 50 a page before `before`, credits 20 a page, dates from
//              the page's clock. Through window.__kestrovaFake.commerce:
//              state(), update(change), failNext(operation, error),
//              slowNext(operation, ms), expire(sessionId).
//
// The conversation world keeps workspaces, threads, runs, messages and
// follow-ups as the desktop's store would, in the page's session storage so
// that it outlives a reload: `bootstrap`, `conversation`, `submit`, `send`,
// `submission`, `abandon_submission`, `followup_send`, `followup_get`,
// `followup_abandon`, `followup_change`, `goal_change`, `question_answer`,
// `input_list`, `input_stage`, `input_remove`, `cancel`, `mark_thread_read` and the interface state
// (`ui_state_get`, `ui_state_set`) work on it, every change
// raises "research-changed", and a client request id is carried out at most
// once; `reading_outline`, `reading_page` and `reading_detail` read it too
// (`readingPageRuns` chunks per page, the rest as `remaining`). Its config:
// {workspaces, threads, runs, messages, items, followups, goals, tools,
// inputs (draft key -> staged inputs), answerStatus (of every answer,
// "pending" by default), attention, environment, execution_enabled, configuration_error,
// runStatus ("running" by default: the status of a new run)}.
// Through window.__kestrovaFake.world: state(), loseNext(command) (the next
// answer of that command is lost after the world has carried it out),
// refuseNext(command, message) (the next one is refused as "rejected"),
// update(change) (changes the world and raises "research-changed").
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

  const world = config.conversation ? conversationWorld(config.conversation, (event) => emitEvent(event, null)) : null;
  const market = config.market ? marketWorld(config.market) : null;
  const commerce = config.commerce ? commerceWorld(config.commerce) : null;
  const worldOf = (command) => [world, market, commerce].find((entry) => entry?.handles(command)) ?? null;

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
    if (command === "plugin:clipboard-manager|write_text" && !handlers.has(command)) {
      // The shell writes the system clipboard: here the page's own, which the
      // scenarios read back.
      return navigator.clipboard.writeText(String(sent.text)).then(() => settle(call, true, null), (error) => settle(call, false, String(error)));
    }
    if (command === "plugin:app|version" && !handlers.has(command)) return settle(call, true, config.version ?? "0.3.3");
    const spec = nextSpec(command, sent);
    const delay = spec?.delayMs ?? config.latencyMs ?? 0;
    const owner = spec === undefined ? worldOf(command) : null;
    if (owner !== null) {
      const run = () => {
        let outcome;
        try {
          outcome = owner.run(command, sent);
        } catch (error) {
          return settle(call, false, error);
        }
        if (outcome.delayMs > 0) {
          return new Promise((resolve) => setTimeout(resolve, outcome.delayMs)).then(() => settle(call, outcome.ok, outcome.value));
        }
        return settle(call, outcome.ok, outcome.value);
      };
      if (delay <= 0) return Promise.resolve().then(run);
      return new Promise((resolve) => setTimeout(resolve, delay)).then(run);
    }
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

  function emitEvent(event, payload) {
    for (const [id, handler] of [...(listeners.get(event) ?? [])]) {
      try {
        handler?.({ event, id, payload });
      } catch (error) {
        console.error(error);
      }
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
    emit: (event, payload = null) => emitEvent(event, payload),
    world,
    market,
    commerce,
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

// The conversation world of the FakeDesktop (see installFakeDesktop).
function conversationWorld(initial, raise) {
  "use strict";
  const STORE = "__kestrovaFakeConversation";
  const ACTIVE = new Set(["queued", "running", "cancelling"]);
  const fresh = () => ({
    revision: initial.revision ?? 1,
    workspaces: initial.workspaces ?? [{ id: "w1", name: "研究", is_default: true, archived: false }],
    topics: initial.topics ?? [],
    threads: initial.threads ?? [],
    runs: initial.runs ?? [],
    messages: initial.messages ?? [],
    followups: initial.followups ?? [],
    goals: initial.goals ?? [],
    tools: initial.tools ?? [],
    items: initial.items ?? [],
    readingPageRuns: initial.readingPageRuns ?? 20,
    attention: initial.attention ?? [],
    inputs: initial.inputs ?? {},
    answerStatus: initial.answerStatus ?? "pending",
    abandoned: [],
    environment: initial.environment ?? { revision: 1, status: "ready", message: "" },
    execution_enabled: initial.execution_enabled ?? true,
    configuration_error: initial.configuration_error ?? null,
    runStatus: initial.runStatus ?? "running",
    ui: initial.ui ?? {},
    lose: [],
    refuse: [],
    serial: 1,
  });
  let state;
  try {
    state = JSON.parse(sessionStorage.getItem(STORE) ?? "null") ?? fresh();
  } catch {
    state = fresh();
  }
  const save = () => {
    try {
      sessionStorage.setItem(STORE, JSON.stringify(state));
    } catch {
      // A world that cannot be kept lives until the reload.
    }
  };
  save();
  const changed = () => {
    state.revision += 1;
    save();
    setTimeout(() => raise("research-changed"), 0);
  };
  const id = (prefix) => `${prefix}-${state.serial++}`;
  const now = () => 1760000000000 + state.serial * 1000;
  const snapshot = () => ({
    revision: state.revision,
    workspaces: state.workspaces,
    threads: state.threads,
    topics: state.topics,
    active_runs: state.runs.filter((run) => ACTIVE.has(run.status)),
    thread_attention: state.attention,
  });
  const title = (prompt) => (prompt.split(/\r?\n/).map((line) => line.trim()).find((line) => line !== "") ?? "新对话").slice(0, 40);
  const takeOnce = (list, command) => {
    const index = list.findIndex((entry) => entry.command === command);
    if (index < 0) return null;
    const [entry] = list.splice(index, 1);
    save();
    return entry;
  };
  const runVersion = (run) => {
    const text = JSON.stringify([run, state.messages.filter((message) => message.run_id === run.id),
      state.items.filter((item) => item.run_id === run.id), state.tools.filter((tool) => tool.run_id === run.id)]);
    let hash = 7;
    for (let i = 0; i < text.length; i += 1) hash = (hash * 31 + text.charCodeAt(i)) % 2147483647;
    return hash;
  };
  const lost = (command, outcome) => (takeOnce(state.lose, command) ? { ok: false, value: "连接已断开，无法确认结果" } : outcome);

  const accept = (request) => {
    const earlier = state.runs.find((run) => run.client_request_id === request.client_request_id);
    if (earlier) return earlier;
    let threadId = request.thread_id;
    if (threadId === null || threadId === undefined) {
      threadId = id("thread");
      state.threads.push({ id: threadId, workspace_id: request.workspace_id, title: title(request.prompt), archived: false,
        updated_at: now(), topic_id: request.topic_id ?? null });
    }
    const run = {
      id: id("run"), thread_id: threadId, client_request_id: request.client_request_id, status: state.runStatus,
      profile: { model: "fixture-model", provider: "fixture", base_url: "", reasoning_effort: request.selection?.effort ?? null, version: "1" },
      prompt: request.prompt, created_at: now(), finished_at: ACTIVE.has(state.runStatus) ? null : now(), content_schema: 1,
      error: null, reconnecting: null, retry_of: request.retry_of ?? null, recovery: null,
    };
    state.runs.push(run);
    state.messages.push({ id: id("message"), run_id: run.id, role: "user", content: request.prompt, partial: false });
    changed();
    return run;
  };

  const commands = {
    bootstrap: () => ({ ok: true, value: {
      snapshot: snapshot(), environment: state.environment, execution_enabled: state.execution_enabled,
      configuration_error: state.configuration_error, presentations: [], profile: null,
    } }),
    conversation: ({ threadId }) => {
      const thread = state.threads.find((entry) => entry.id === threadId);
      if (!thread) return { ok: false, value: "对话不存在" };
      const runs = state.runs.filter((run) => run.thread_id === threadId);
      const ids = new Set(runs.map((run) => run.id));
      return { ok: true, value: {
        revision: state.revision, thread, runs, messages: state.messages.filter((message) => ids.has(message.run_id)),
        items: [], tools: state.tools.filter((tool) => ids.has(tool.run_id)),
        followups: state.followups.filter((followup) => followup.thread_id === threadId && ["pending", "paused", "sending", "uncertain"].includes(followup.status)),
        goals: state.goals.filter((goal) => goal.thread_id === threadId), goal_sources: [], origin: null,
      } };
    },
    submit: ({ request }) => {
      const refusal = takeOnce(state.refuse, "submit");
      if (refusal) {
        state.abandoned.push(request.client_request_id);
        save();
        return { ok: false, value: { kind: "rejected", message: refusal.message } };
      }
      if (state.abandoned.includes(request.client_request_id)) return { ok: false, value: { kind: "rejected", message: "请求已放弃" } };
      return lost("submit", { ok: true, value: accept(request) });
    },
    send: ({ request }) => lost("send", { ok: true, value: accept({ ...request, workspace_id: "" }) }),
    submission: ({ requestId }) => ({ ok: true, value: state.runs.find((run) => run.client_request_id === requestId) ?? null }),
    abandon_submission: ({ requestId }) => {
      const run = state.runs.find((entry) => entry.client_request_id === requestId);
      if (run) return { ok: true, value: run };
      if (!state.abandoned.includes(requestId)) state.abandoned.push(requestId);
      save();
      return { ok: true, value: null };
    },
    followup_send: ({ request }) => {
      const inner = request.request;
      const earlier = state.followups.find((followup) => followup.id === inner.client_request_id);
      if (earlier) return lost("followup_send", { ok: true, value: earlier });
      const run = state.runs.find((entry) => entry.id === request.run_id);
      if (state.abandoned.includes(inner.client_request_id)) return { ok: false, value: { kind: "rejected", message: "请求已放弃" } };
      const followup = { id: inner.client_request_id, revision: 1, thread_id: run?.thread_id ?? inner.thread_id, mode: request.mode,
        request: inner, status: "pending", error: null, run_id: request.run_id };
      state.followups.push(followup);
      changed();
      return lost("followup_send", { ok: true, value: followup });
    },
    followup_get: ({ requestId }) => ({ ok: true, value: state.followups.find((followup) => followup.id === requestId) ?? null }),
    followup_abandon: ({ requestId }) => {
      const followup = state.followups.find((entry) => entry.id === requestId);
      if (followup) return { ok: true, value: followup };
      state.abandoned.push(requestId);
      save();
      return { ok: true, value: null };
    },
    cancel: ({ runId }) => {
      const run = state.runs.find((entry) => entry.id === runId);
      if (!run || !ACTIVE.has(run.status)) return { ok: false, value: "本轮已结束" };
      run.status = "cancelling";
      changed();
      return { ok: true, value: null };
    },
    // Follow-up changes, goal changes and answers as the desktop's store
    // applies them (revision checks and allowed statuses).
    followup_change: ({ id: followupId, revision, action, prompt }) => {
      const followup = state.followups.find((entry) => entry.id === followupId);
      if (!followup) return { ok: false, value: "消息不存在" };
      const allowed = action === "delete" ? ["pending", "paused", "uncertain"] : ["pending", "paused"];
      if (followup.revision !== revision || !allowed.includes(followup.status)) return { ok: false, value: "消息状态已改变，请刷新后操作" };
      if (action === "queue") Object.assign(followup, { status: "pending", mode: "queue" });
      else if (action === "steer") Object.assign(followup, { status: "pending", mode: "steer" });
      else if (action === "pause") followup.status = "paused";
      else if (action === "edit") Object.assign(followup, { status: "paused", request: { ...followup.request, prompt } });
      else if (action === "delete") followup.status = "cancelled";
      else return { ok: false, value: "跟进消息操作无效" };
      followup.revision += 1;
      followup.error = null;
      changed();
      return { ok: true, value: followup };
    },
    goal_change: ({ id: goalId, revision, action }) => {
      const goal = state.goals.find((entry) => entry.id === goalId);
      if (!goal) return { ok: false, value: "目标不存在" };
      if (goal.revision !== revision) return { ok: false, value: "目标已变化，请刷新后重试" };
      const status = { clear: "cleared", pause: "paused", resume: "active" }[action];
      if (!status) return { ok: false, value: "未知目标操作" };
      Object.assign(goal, { status, reason: null, revision: goal.revision + 1 });
      changed();
      return { ok: true, value: goal };
    },
    // An answer takes the status `answerStatus`; an "expired" one is not
    // stored, and its prompt quotes the question.
    question_answer: ({ run: runId, question: questionId, answer }) => {
      for (const tool of state.tools) {
        if (tool.run_id !== runId) continue;
        const question = (tool.result?.questions ?? []).find((entry) => entry.id === questionId);
        if (!question) continue;
        const status = state.answerStatus;
        if (status !== "expired") Object.assign(question, { status, answer });
        changed();
        return { ok: true, value: { status, prompt: `> ${question.title.replace(/\n/g, "\n> ")}\n\n${answer}` } };
      }
      return { ok: false, value: "问题不存在" };
    },
    // Staged inputs per draft key.
    input_list: ({ draft }) => ({ ok: true, value: state.inputs[draft] ?? [] }),
    input_stage: ({ draft, name, kind, encoded }) => {
      const bytes = Uint8Array.from(atob(encoded), (c) => c.charCodeAt(0));
      const input = { id: id("input"), name, kind, mime: "", size: bytes.length, unavailable: null, reference: null, selection: null };
      if (kind === "selection") input.selection = JSON.parse(new TextDecoder().decode(bytes));
      (state.inputs[draft] ??= []).push(input);
      save();
      return { ok: true, value: input };
    },
    input_remove: ({ draft, id: inputId }) => {
      state.inputs[draft] = (state.inputs[draft] ?? []).filter((input) => input.id !== inputId);
      save();
      return { ok: true, value: null };
    },
    // The reading commands: versions are digests of what a run shows.
    reading_outline: ({ threadId, known }) => {
      const thread = state.threads.find((entry) => entry.id === threadId);
      if (!thread) return { ok: false, value: "会话不存在" };
      const runs = state.runs.filter((run) => run.thread_id === threadId);
      const held = new Map((known ?? []).map((entry) => [entry.id, entry.version]));
      const order = runs.map((run) => run.id);
      const sameOrder = (known ?? []).length === order.length && (known ?? []).every((entry, index) => entry.id === order[index]);
      const entries = runs.map((run) => ({ id: run.id, version: runVersion(run), messages: state.messages.filter((message) => message.run_id === run.id)
        .map((message) => ({ id: message.id, run_id: run.id, role: message.role, preview: [...message.content].slice(0, 180).join(""), bytes: new TextEncoder().encode(message.content).length })) }))
        .filter((entry) => held.get(entry.id) !== entry.version);
      return { ok: true, value: {
        state: { revision: state.revision, thread, runs: runs.slice(-1), items: [],
          // The newest run's question calls, as the desktop's outline carries them.
          tools: state.tools.filter((tool) => tool.run_id === runs.at(-1)?.id && ["request_user_input", "request_user_input_async"].includes(tool.name)),
          followups: state.followups.filter((followup) => followup.thread_id === threadId && ["pending", "paused", "sending", "uncertain"].includes(followup.status)),
          goals: state.goals.filter((goal) => goal.thread_id === threadId), goal_sources: [], origin: null },
        entries, ...(sameOrder ? {} : { order }),
      } };
    },
    reading_page: ({ threadId, requests }) => {
      const chunks = [];
      const remaining = [];
      for (const request of requests ?? []) {
        const run = state.runs.find((entry) => entry.id === request.id && entry.thread_id === threadId);
        if (!run) return { ok: false, value: "目标轮次已不存在，请刷新对话" };
        if (request.version === runVersion(run)) continue;
        if (chunks.length >= state.readingPageRuns) {
          remaining.push(run.id);
          continue;
        }
        const heldItems = new Map((request.items ?? []).map((item) => [item.id, item.revision]));
        const items = state.items.filter((item) => item.run_id === run.id);
        chunks.push({ run, version: runVersion(run), messages: state.messages.filter((message) => message.run_id === run.id),
          items: items.filter((item) => heldItems.get(item.id) !== item.revision), item_order: items.map((item) => item.id),
          tools: state.tools.filter((tool) => tool.run_id === run.id), process_deferred: false, tools_deferred: false });
      }
      return { ok: true, value: { revision: state.revision, chunks, remaining } };
    },
    reading_detail: ({ threadId, runId }) => {
      const run = state.runs.find((entry) => entry.id === runId && entry.thread_id === threadId);
      if (!run) return { ok: false, value: "目标轮次已不存在，请刷新对话" };
      return { ok: true, value: { run, items: state.items.filter((item) => item.run_id === runId),
        messages: state.messages.filter((message) => message.run_id === runId), tools: state.tools.filter((tool) => tool.run_id === runId) } };
    },
    // The interface state lives in the desktop too, so that it outlives a reload.
    ui_state_get: () => ({ ok: true, value: { ...state.ui } }),
    ui_state_set: ({ values }) => {
      for (const [key, value] of Object.entries(values ?? {})) {
        if (value === null) delete state.ui[key];
        else state.ui[key] = value;
      }
      save();
      return { ok: true, value: null };
    },
    mark_thread_read: ({ threadId, runId }) => {
      const entry = state.attention.find((item) => item.thread_id === threadId && item.run_id === runId);
      if (entry && entry.unread) {
        entry.unread = false;
        changed();
      }
      return { ok: true, value: null };
    },
  };
  return {
    handles: (command) => Object.prototype.hasOwnProperty.call(commands, command),
    run: (command, args) => commands[command](args),
    state: () => state,
    loseNext(command) {
      state.lose.push({ command });
      save();
    },
    refuseNext(command, message) {
      state.refuse.push({ command, message });
      save();
    },
    update(change) {
      change(state);
      changed();
    },
  };
}

// The market world of the FakeDesktop (see installFakeDesktop).
function marketWorld(initial) {
  "use strict";
  const state = JSON.parse(JSON.stringify(initial));
  const copy = (value) => JSON.parse(JSON.stringify(value));
  const commands = {
    data_status: () => ({ ok: true, value: copy(state) }),
    data_sync: () => {
      if (state.running) return { ok: true, value: false };
      Object.assign(state, { running: true, phase: "checking", error: null, completed_bytes: 0, total_bytes: 0 });
      return { ok: true, value: true };
    },
    data_reconcile: () => ({ ok: true, value: null }),
    data_location: ({ path }) => {
      state.location = path;
      return { ok: true, value: null };
    },
    data_pick_location: () => ({ ok: true, value: null }),
    data_preferences: ({ enabled }) => {
      state.auto_sync = enabled;
      return { ok: true, value: null };
    },
    data_catalog: () => (state.catalog ? { ok: true, value: copy(state.catalog) } : { ok: false, value: "行情目录暂不可用" }),
    data_subscription_preview: ({ mode }) => {
      if (!state.preview_available) return { ok: false, value: "此设备未启用开发预览。" };
      state.subscription_preview = mode;
      if (mode === "free") Object.assign(state, { running: false, error: null, completed_bytes: 0, total_bytes: 0 });
      return { ok: true, value: copy(state) };
    },
  };
  return {
    handles: (command) => Object.prototype.hasOwnProperty.call(commands, command),
    run: (command, args) => commands[command](args),
    state: () => state,
    update(change) {
      change(state);
    },
  };
}

// The commerce world of the FakeDesktop (see installFakeDesktop).
function commerceWorld(initial) {
  "use strict";
  const copy = (value) => JSON.parse(JSON.stringify(value));
  const state = {
    profile: { account_id: "acct-1", display_name: "林研究员", avatar: "", identities: [{ kind: "phone", label: "138******0000" }], grants: [] },
    catalog: {
      payment_mode: "mock",
      offers: [
        { id: "basic-365", revision: "r1", enabled: true, product_id: "basic", name: "数据订阅（一年）", duration_days: 365, purchasable: true,
          amount_cents: 39900, original_amount_cents: 49900, model_credit_cents: 5000, custom_amount: false },
        { id: "model-credit", revision: "r1", enabled: true, product_id: "model", name: "模型额度", duration_days: 0, purchasable: true,
          amount_cents: null, original_amount_cents: null, model_credit_cents: 0, custom_amount: true },
      ],
    },
    wallet: { available_micro_cny: 0, expiring: null, tariffs: [] },
    charged: 0,
    overview: null,
    credits: null,
    orders: [],
    checkouts: {},
    serial: 0,
    ...copy(initial === true ? {} : initial),
  };
  const failures = new Map();
  const slow = new Map();
  const take = (map, operation) => {
    const list = map.get(operation);
    return list && list.length > 0 ? list.shift() : undefined;
  };
  const id = () => {
    state.serial += 1;
    return `00000000-0000-4000-8000-${String(state.serial).padStart(12, "0")}`;
  };
  const now = () => new Date().toISOString();
  const publicOrder = (order) => {
    const { request_id: _request, ...rest } = order;
    return copy(rest);
  };
  const session = (checkout) => ({
    id: checkout.id, image: checkout.image, expired: checkout.expired, amount_cents: checkout.amount_cents,
    order: checkout.scanned ? publicOrder(state.orders.find((order) => order.id === checkout.order_id)) : null,
  });
  const refuse = (message, code = "request_failed") => ({ ok: false, value: { code, message, retry_after_seconds: null } });
  const newCheckout = (order) => {
    const checkout = { id: id(), image: PAYMENT_PICTURE, expired: false, amount_cents: order.amount_cents, order_id: order.id, scanned: false };
    state.checkouts[checkout.id] = checkout;
    return { ok: true, value: session(checkout) };
  };
  const order = (orderId) => state.orders.find((entry) => entry.id === orderId);
  const operations = {
    profile: () => ({ ok: true, value: copy(state.profile) }),
    catalog: () => ({ ok: true, value: copy(state.catalog) }),
    checkout: ({ sku_id, revision, request_id, amount_cents }) => {
      const offer = state.catalog.offers.find((entry) => entry.id === sku_id && entry.enabled);
      if (!offer) return refuse("该套餐暂不可购买。");
      if (offer.revision !== revision) return refuse("套餐信息已更新，请重新确认价格。");
      const amount = offer.custom_amount ? amount_cents : offer.amount_cents;
      const again = state.orders.find((entry) => entry.request_id === request_id);
      if (again) return newCheckout(again);
      const credit = offer.product_id === "model";
      const made = {
        id: id(), order_number: `KS${20260000000 + state.serial}`, name: offer.name, product_id: offer.product_id, amount_cents: amount,
        original_amount_cents: credit ? amount : offer.original_amount_cents, model_credit_cents: credit ? amount : offer.model_credit_cents,
        duration_days: offer.duration_days, state: "pending", created_at: now(), paid_at: null, payment_mode: state.catalog.payment_mode,
        subscription_start: null, subscription_end: null, request_id,
      };
      state.orders.push(made);
      return newCheckout(made);
    },
    checkout_status: ({ id: sessionId }) => state.checkouts[sessionId] ? { ok: true, value: session(state.checkouts[sessionId]) } : refuse("支付信息不存在。"),
    mock_scan: ({ id: sessionId }) => {
      const checkout = state.checkouts[sessionId];
      if (!checkout) return refuse("支付信息不存在。");
      checkout.scanned = true;
      return { ok: true, value: session(checkout) };
    },
    checkout_resume: ({ id: orderId }) => {
      const found = order(orderId);
      if (!found || found.state !== "pending") return refuse("订单已关闭。");
      return newCheckout(found);
    },
    order: ({ id: orderId }) => (order(orderId) ? { ok: true, value: publicOrder(order(orderId)) } : refuse("订单不存在。")),
    orders: ({ before }) => {
      const listed = state.orders.filter((entry) => before === null || before === undefined || entry.created_at < before)
        .sort((a, b) => (a.created_at < b.created_at ? 1 : a.created_at > b.created_at ? -1 : a.id < b.id ? 1 : -1)).slice(0, 50);
      return { ok: true, value: { items: listed.map(publicOrder) } };
    },
    cancel: ({ id: orderId }) => {
      const found = order(orderId);
      if (!found || found.state === "paid") return refuse("订单已支付。");
      found.state = "closed";
      return { ok: true, value: publicOrder(found) };
    },
    mock_pay: ({ id: orderId }) => {
      const found = order(orderId);
      if (!found || found.state !== "pending") return refuse("订单已关闭。");
      found.state = "paid";
      found.paid_at = now();
      state.wallet.available_micro_cny += found.model_credit_cents * 10000;
      if (found.product_id === "basic") {
        const end = new Date(Date.now() + found.duration_days * 86400000).toISOString();
        found.subscription_start = found.paid_at;
        found.subscription_end = end;
        state.profile.grants.push({ id: id(), product_id: "basic", status: "active", starts_at: found.paid_at, expires_at: end, name: "数据订阅" });
      }
      return { ok: true, value: publicOrder(found) };
    },
    model_wallet: () => ({ ok: true, value: copy(state.wallet) }),
    model_usage: () => ({ ok: true, value: { charged_micro_cny: state.charged, items: [] } }),
    model_usage_overview: ({ period }) => ({
      ok: true,
      value: { period, start_date: "2026-05-03", end_date: "2026-06-01", charged_micro_cny: state.charged,
        available_micro_cny: state.wallet.available_micro_cny, lifetime_charged_micro_cny: state.charged, models: [], days: [],
        ...(state.overview ?? {}) },
    }),
    model_credits: ({ days, page }) => {
      const paid = state.credits ?? state.orders.filter((entry) => entry.state === "paid" && entry.model_credit_cents > 0).map((entry) => ({
        id: `credit-${entry.id}`, name: entry.product_id === "model" ? "模型额度充值" : "订阅赠送额度", amount_micro_cny: entry.model_credit_cents * 10000,
        starts_at: entry.paid_at, expires_at: null, description: entry.name, order_number: entry.order_number,
      })).reverse();
      const since = days === 0 ? -Infinity : Date.now() - days * 86400000;
      const listed = paid.filter((entry) => Date.parse(entry.starts_at) >= since);
      return { ok: true, value: { total: listed.length, items: listed.slice((page - 1) * 20, page * 20) } };
    },
    heartbeat: () => ({ ok: true, value: null }),
    minute_reservation: () => ({ ok: true, value: { market: null } }),
  };
  return {
    handles: (command) => command === "commerce_request",
    run: (_command, { request }) => {
      const operation = request?.operation;
      const failure = take(failures, operation);
      const delayMs = take(slow, operation) ?? 0;
      if (failure !== undefined) return { ok: false, value: failure, delayMs };
      const handler = operations[operation];
      const outcome = handler ? handler(request) : refuse(`未知操作 ${operation}`);
      return { ...outcome, value: outcome.ok ? copy(outcome.value) : outcome.value, delayMs };
    },
    state: () => state,
    update(change) {
      change(state);
    },
    failNext(operation, error) {
      if (!failures.has(operation)) failures.set(operation, []);
      failures.get(operation).push(error);
    },
    slowNext(operation, ms) {
      if (!slow.has(operation)) slow.set(operation, []);
      slow.get(operation).push(ms);
    },
    expire(sessionId) {
      state.checkouts[sessionId].expired = true;
    },
  };
}

// A payment code's picture: a white square with a dark frame.
const PAYMENT_PICTURE = "data:image/svg+xml;base64," + btoa('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 21 21"><rect width="21" height="21" fill="#fff"/><path d="M1 1h7v7H1zM13 1h7v7h-7zM1 13h7v7H1z" fill="none" stroke="#000"/></svg>');
