// The probe's scenarios: the page part of the window shell's tests. The
// scenario is the document's path (kestrova://app/<scenario>); every check is
// reported through probe_report and the scenario ends the probe itself.
const shell = globalThis.__KESTROVA__;
const invoke = (command, args) => shell.invoke(command, args);
const report = (name, ok, detail = null) => invoke("probe_report", { name, ok: Boolean(ok), detail });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const refusal = async (command, args) => {
  try {
    await invoke(command, args);
    return null;
  } catch (error) {
    return error;
  }
};
const until = async (check, ms = 5000) => {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await sleep(50);
  }
  return false;
};
const waitFor = (events, predicate, ms) => until(() => events.some(predicate), ms);

const scenarios = {
  async basics() {
    await report("hidden-before-ready", (await invoke("plugin:window|is_visible")) === false);
    await invoke("appearance_ready");
    await report("visible-after-ready", await until(() => invoke("plugin:window|is_visible")));
    await report("version", (await invoke("plugin:app|version")) === "0.3.3");
    await report("name", (await invoke("plugin:app|name")) === "Kestrova");
    await report("title", (await invoke("plugin:window|title")) === "Kestrova");
    await report("decorated", (await invoke("plugin:window|is_decorated")) === false);
    await report("set-title-refused", (await refusal("plugin:window|set_title", { value: "x" })) === "Command plugin:window|set_title not allowed by ACL");
    await report("show-refused", (await refusal("plugin:window|show")) === "Command plugin:window|show not allowed by ACL");
    await report("dialog-refused", (await refusal("plugin:dialog|open")) === "Command plugin:dialog|open not allowed by ACL");
    await report("updater-refused", (await refusal("plugin:updater|check")) === "Command plugin:updater|check not allowed by ACL");
    await report("not-offered", (await refusal("plugin:image|from_path", { path: "/etc/hostname" })) === "Command plugin:image|from_path not found");
    await report("unknown-app-command", (await refusal("no_such_command")) === "Command no_such_command not found");
    const size = await invoke("plugin:window|inner_size");
    await report("inner-size", size.width === 1320 && size.height === 860, size);

    const resizes = [];
    await shell.listen("kestrova://resize", (event) => resizes.push(event.payload));
    await invoke("plugin:window|toggle_maximize");
    await report("maximized", await until(() => invoke("plugin:window|is_maximized")));
    await report("resize-on-maximize", await waitFor(resizes, (size) => size.width > 1320, 5000), resizes);
    resizes.length = 0;
    await invoke("plugin:window|toggle_maximize");
    await report("restored", await until(async () => !(await invoke("plugin:window|is_maximized"))));
    await report("resize-on-restore", await waitFor(resizes, (size) => size.width === 1320, 5000), resizes);
    const dark = matchMedia("(prefers-color-scheme: dark)");
    await invoke("probe_set_theme", { theme: "dark" });
    await report("theme-dark", (await until(() => dark.matches)) && (await invoke("plugin:window|theme")) === "dark");
    await invoke("probe_set_theme", { theme: "light" });
    await report("theme-light", (await until(() => !dark.matches)) && (await invoke("plugin:window|theme")) === "light");

    await invoke("plugin:window|minimize");
    await report("minimized", await until(() => invoke("plugin:window|is_minimized")));

    const received = [];
    const channel = new shell.Channel((message) => received.push(message));
    const sent = await invoke("probe_channel", { count: 1000, onEvent: channel });
    await until(() => received.length >= 1000);
    await report("channel-order", sent === 1000 && received.length === 1000 && received.every((m, i) => m.index === i && m.text === "消息"), received.length);

    await report("dialog", (await invoke("probe_dialog")) === "/tmp/选中的目录");

    const menu = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(menu);
    await report("context-menu-prevented", menu.defaultPrevented);
    await report("global-frozen", Object.isFrozen(shell) && (() => { try { globalThis.__KESTROVA__ = null; } catch {} return globalThis.__KESTROVA__ === shell; })());
    await invoke("probe_exit", { code: 0 });
  },

  async close() {
    await invoke("appearance_ready");
    let requested = false;
    await shell.onCloseRequested(async () => {
      requested = true;
      await report("close-requested", await invoke("plugin:window|is_visible"));
      await invoke("plugin:window|destroy");
    });
    await invoke("plugin:window|close");
    await sleep(3000);
    await report("still-open-without-destroy", requested);
  },

  async closeplain() {
    await invoke("appearance_ready");
    await report("closing", true);
    await invoke("plugin:window|close");
  },

  async minsize() {
    await invoke("appearance_ready");
    await report("shown", true);
    await sleep(6000);
    await invoke("probe_exit", { code: 0 });
  },

  async blank() {
    if (sessionStorage.getItem("probe-blank") === null) {
      sessionStorage.setItem("probe-blank", "1");
      location.href = "about:blank";
      await sleep(3000);
      await report("blank-refused", location.href.startsWith("kestrova://app/"), location.href);
    } else {
      await report("blank-returned", location.href.startsWith("kestrova://app/"), location.href);
    }
    await invoke("probe_exit", { code: 0 });
  },

  async storage() {
    const before = localStorage.getItem("kestrova.probe.v1");
    await report("storage", true, before);
    localStorage.setItem("kestrova.probe.v1", "kept");
    // The web engine writes local storage to disk in the background, about a
    // second after the change; an exit right after the write can beat it.
    await sleep(1500);
    await invoke("probe_exit", { code: 0 });
  },

  async restart() {
    const before = localStorage.getItem("kestrova.probe.restart.v1");
    if (before === null) {
      localStorage.setItem("kestrova.probe.restart.v1", "kept");
      await sleep(1500);  // as in storage(): let the engine write it first
      await report("first-run", true);
      await invoke("probe_restart");
    } else {
      await report("second-run", before === "kept", before);
      await invoke("probe_exit", { code: 0 });
    }
  },

  async second() {
    await shell.listen("probe-second", async (event) => {
      await report("second-launch", true, event.payload.arguments);
      await invoke("probe_exit", { code: 0 });
    });
    await report("waiting", true);
  },

  async replies() {
    const answers = await Promise.all(Array.from({ length: 20 }, (_, index) => invoke("probe_late_release", { index })));
    await report("answered-from-workers", answers.every((answer, index) => answer === index), answers);
    await invoke("probe_exit", { code: 0 });
  },

  async reload() {
    if (sessionStorage.getItem("reloaded") === null) {
      sessionStorage.setItem("reloaded", "1");
      const channel = new shell.Channel(() => {});
      await invoke("probe_channel_after_reload", { onEvent: channel });
      await sleep(300);
      location.reload();
    } else {
      await report("reloaded", true);
      await sleep(2500);
      await invoke("probe_exit", { code: 0 });
    }
  },

  async webdriver() {
    document.body.innerHTML = '<p style="font-size:64px;margin:0;font-family:sans-serif"><span id="first">研</span><span id="second">究</span><span id="blank">&#x3000;</span></p>';
    window.addEventListener("contextmenu", (event) => { window.probeMenu = { seen: true, prevented: event.defaultPrevented }; });
    await invoke("appearance_ready");
    window.probeReady = true;
  },

  async csp() {
    const { port } = await invoke("probe_config");
    await report("inline-script-blocked", globalThis.probeInline === undefined);
    let fetched = "no";
    try {
      await fetch(`http://127.0.0.1:${port}/fetch`);
      fetched = "yes";
    } catch {}
    await report("fetch-blocked", fetched === "no");
    const image = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve("loaded");
      img.onerror = () => resolve("blocked");
      img.src = `http://127.0.0.1:${port}/img`;
    });
    await report("img-blocked", image === "blocked");

    const messages = [];
    window.addEventListener("message", (event) => messages.push(event.data));
    const frame = (src, sandbox) => {
      const element = document.createElement("iframe");
      if (sandbox) element.setAttribute("sandbox", sandbox);
      element.src = src;
      document.body.append(element);
    };
    frame(`http://127.0.0.1:${port}/frame`);
    await report("loopback-frame-loads", await waitFor(messages, (m) => m === "frame-loaded", 5000), messages);
    frame(`http://localhost:${port}/frame-localhost`);
    await sleep(1500);
    await report("localhost-frame-blocked", !messages.includes("frame-localhost-loaded"), messages);

    const before = await invoke("probe_native_calls");
    frame(`http://127.0.0.1:${port}/sandbox`, "allow-scripts allow-forms");
    const done = await waitFor(messages, (m) => typeof m === "string" && m.startsWith("sandbox-done"), 8000);
    await sleep(500);
    const after = await invoke("probe_native_calls");
    await report("sandbox-no-native-calls", done && after === before + 1, { before, after, messages });

    sessionStorage.setItem("probe-alive", "1");
    location.href = `http://127.0.0.1:${port}/top`;
    await sleep(1500);
    location.href = "file:///etc/hostname";
    await sleep(1500);
    await report("top-navigation-refused", location.href.startsWith("kestrova://app/"), location.href);
    await invoke("probe_exit", { code: 0 });
  },
};

const scenario = location.pathname.replace(/^\//, "").replace(/\.html$/, "") || "basics";
(scenarios[scenario] ?? scenarios.basics)().catch((error) => report("scenario-failed", false, String(error?.message ?? error)));
