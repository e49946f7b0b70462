// The terminal view in headless Chromium against a scripted terminal of the
// FakeDesktop.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { APPEARANCE, desktopHandlers, open, sleep, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const terminalTab = (session) => ({ kind: "terminal", session, thread: "", workspace: "workspace-default", autoStart: true });
const draft = { kind: "conversation", thread: "", workspace: "workspace-default", topic: null, draftId: "d1" };

// A scripted terminal: `terminal_read` answers the queued reads
// (globalThis.__reads) in turn, then "running" with nothing new.
const scriptedTerminal = async (page) => {
  await page.addInitScript(() => {
    globalThis.__reads = [];
    globalThis.__kestrovaFake.setHandler("terminal_read", () => ({
      result: globalThis.__reads.shift() ?? { id: "term-1", cwd: "/w", status: "running", error: null, chunks: [], truncated: false },
    }));
  });
};

async function start({ tabs = [[0, draft]], handlers = {}, theme = "dark" } = {}) {
  const state = {
    contentLayout: { version: 1, tabs: tabs.map(([pane, content]) => ({ id: "x", pane, content })), selected: [null, null], focus: 0, split: false, ratio: 50 },
    draftTabsVersion: 1,
  };
  const run = await open(w, {
    handlers: desktopHandlers({
      profile_scope: { result: "acct-1" },
      appearance_get: { result: { ...APPEARANCE, theme } },
      ui_state_get: { result: { "kestrova.desktop.v1": JSON.stringify(state) } },
      input_drafts: { result: [[], []] },
      terminal_start: { result: "term-1" },
      terminal_write: { result: null, delayMs: 15 },
      ...handlers,
    }),
    route: scriptedTerminal,
  });
  await run.page.locator(".workspace .tab-strip").first().waitFor();
  return run;
}

const calls = async (run, command) => (await run.calls()).filter((call) => call.command === command);
const openTerminal = async (page) => {
  await page.getByRole("button", { name: "终端", exact: true }).click();
  await page.locator(".xterm").waitFor();
};
const screenText = (page) => page.locator(".xterm-rows").evaluate((rows) => rows.textContent);
const chunk = (sequence, text) => ({ sequence, data: Buffer.from(text).toString("base64") });

test("the chooser opens a terminal: start with the widget's size, output shown, typing sent one write at a time in order", async () => {
  const run = await start();
  const { page } = run;
  await page.evaluate((chunks) => globalThis.__reads.push({ id: "term-1", cwd: "/w", status: "running", error: null, chunks, truncated: false }),
    [chunk(1, "$ ")]);
  await openTerminal(page);
  await page.waitForFunction(() => document.querySelector("[data-terminal-status]")?.dataset.terminalStatus === "running");
  const [started] = await calls(run, "terminal_start");
  assert.equal(started.args.thread, null);
  assert.equal(started.args.workspace, "workspace-default");
  assert.ok(started.args.cols >= 2 && started.args.rows >= 1);
  await page.waitForFunction(() => document.querySelector(".xterm-rows")?.textContent.includes("$"));
  await page.locator(".terminal-area").click();
  await page.keyboard.type("echo 你好", { delay: 0 });
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "terminal_write" && call.settled).length >= 8);
  const writes = await calls(run, "terminal_write");
  assert.equal(writes.map((call) => call.args.text).join(""), "echo 你好\r");
  for (let index = 1; index < writes.length; index += 1) {
    assert.ok(writes[index].at >= writes[index - 1].settled.at, "a write starts only after the previous one finished");
  }
  // Reads go on with the sequence read so far.
  const reads = await calls(run, "terminal_read");
  assert.equal(reads[0].args.after, 0);
  assert.equal(reads.at(-1).args.after, 1);
  await run.check(assert);
  await run.context.close();
});

test("the terminal's code loads on first use, with \"正在打开终端…\" meanwhile", async () => {
  const run = await start();
  const { page } = run;
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route(/\/assets\/TerminalView-[^/]*\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await page.getByRole("button", { name: "终端", exact: true }).click();
  await page.getByText("正在打开终端…").waitFor();
  assert.equal((await calls(run, "terminal_start")).length, 0);
  release();
  await page.locator(".xterm").waitFor();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "terminal_start"));
  assert.equal(await page.getByText("正在打开终端…").count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("closing the tab while terminal_start runs closes the started terminal once", async () => {
  const run = await start({ handlers: { terminal_start: { hang: true } } });
  const { page } = run;
  await openTerminal(page);
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "terminal_start"));
  await page.getByRole("button", { name: "结束并关闭终端" }).click();
  await page.locator(".xterm").waitFor({ state: "detached" });
  await page.evaluate(() => globalThis.__kestrovaFake.release("terminal_start", { result: "term-late" }));
  await sleep(300);
  assert.deepEqual((await calls(run, "terminal_close")).map((call) => call.args.id), ["term-late"]);
  assert.equal((await calls(run, "terminal_read")).length, 0);
  await run.check(assert);
  await run.context.close();
});

test("a truncated read writes the notice line once; after \"exited\" no read is sent and typing does nothing", async () => {
  const run = await start();
  const { page } = run;
  await page.evaluate((reads) => globalThis.__reads.push(...reads), [
    { id: "term-1", cwd: "/w", status: "running", error: null, chunks: [chunk(1, "a")], truncated: false },
    { id: "term-1", cwd: "/w", status: "running", error: null, chunks: [chunk(5, "b")], truncated: true },
    { id: "term-1", cwd: "/w", status: "exited", error: null, chunks: [], truncated: false },
  ]);
  await openTerminal(page);
  await page.getByText("终端已退出").waitFor();
  const text = await screenText(page);
  assert.equal(text.split("[部分终端输出因接收过慢已省略]").length - 1, 1, text);
  const readCount = (await calls(run, "terminal_read")).length;
  await page.locator(".terminal-area").click();
  await page.keyboard.type("ls");
  await sleep(300);
  assert.equal((await calls(run, "terminal_read")).length, readCount);
  assert.equal((await calls(run, "terminal_write")).length, 0);
  await run.check(assert);
  await run.context.close();
});

test("switching the theme recolours the open terminal without a restart", async () => {
  const run = await start({ theme: "system" });
  const { page } = run;
  await openTerminal(page);
  await page.waitForFunction(() => document.querySelector("[data-terminal-status]")?.dataset.terminalStatus === "running");
  // The widget paints its theme's background on its scrolling element.
  const background = () => page.locator(".xterm").evaluate((terminal) =>
    getComputedStyle([...terminal.querySelectorAll("*")].find((element) => element.style.backgroundColor !== "")).backgroundColor);
  const canvas = () => page.evaluate(() => {
    const probe = document.createElement("div");
    probe.style.background = "var(--canvas)";
    document.body.append(probe);
    const colour = getComputedStyle(probe).backgroundColor;
    probe.remove();
    return colour;
  });
  assert.equal(await background(), await canvas());
  const before = await background();
  await page.evaluate(() => globalThis.__kestrovaFake.emit("desktop-theme-changed", "LIGHT"));
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  await page.waitForFunction((old) => {
    const element = [...document.querySelectorAll(".xterm *")].find((node) => node.style.backgroundColor !== "");
    return getComputedStyle(element).backgroundColor !== old;
  }, before);
  assert.equal(await background(), await canvas());
  assert.equal((await calls(run, "terminal_start")).length, 1);
  await run.check(assert);
  await run.context.close();
});

test("a restored terminal offers \"重新启动终端\"; with eight terminals a ninth cannot be opened", async () => {
  const restored = Array.from({ length: 8 }, (_, index) => [0, terminalTab(`s${index}`)]);
  const run = await start({ tabs: [...restored, [0, draft]] });
  const { page } = run;
  await page.locator('[data-tab-id="new:workspace-default:draft:d1"]').click();
  assert.equal(await page.getByRole("button", { name: "终端", exact: true }).isDisabled(), true);
  assert.equal((await calls(run, "terminal_start")).length, 0, "restored terminals do not start by themselves");
  await page.locator('[data-tab-id="terminal:s0"]').click();
  const panel = page.locator(".tab-panel:not([hidden])");
  await panel.getByText("上次终端会话已结束").waitFor();
  await panel.getByRole("button", { name: "重新启动终端" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "terminal_start"));
  await run.check(assert);
  await run.context.close();
});

test("a reload of the window closes the running terminal", async () => {
  const run = await start();
  const { page } = run;
  await page.evaluate(() => globalThis.__kestrovaFake.setHandler("terminal_close", ({ id }) => {
    sessionStorage.setItem("closed-terminals", `${sessionStorage.getItem("closed-terminals") ?? ""}${id};`);
    return { result: null };
  }));
  await openTerminal(page);
  await page.waitForFunction(() => document.querySelector("[data-terminal-status]")?.dataset.terminalStatus === "running");
  await page.reload();
  await page.locator(".workspace .tab-strip").first().waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("closed-terminals")), "term-1;");
  await run.context.close();
});

test("Ctrl+C with a selection copies it and sends nothing; without one it reaches the shell", async () => {
  const run = await start();
  const { page } = run;
  await run.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.evaluate((chunks) => globalThis.__reads.push({ id: "term-1", cwd: "/w", status: "running", error: null, chunks, truncated: false }),
    [chunk(1, "momentum-42 done\r\n$ ")]);
  await openTerminal(page);
  await page.waitForFunction(() => document.querySelector(".xterm-rows")?.textContent.includes("momentum-42"));
  // The first read brings the output and the status "running": the notice
  // "正在启动…" leaves the view and, a moment later, the terminal grows into
  // its room. That resize changes the rows, which clears a selection made
  // before it, so the selection waits for the second size to be drawn.
  await page.waitForFunction(() => {
    const resizes = globalThis.__kestrovaFake.calls.filter((call) => call.command === "terminal_resize");
    return resizes.length >= 2 && document.querySelectorAll(".xterm-rows > div").length === resizes.at(-1).args.rows;
  });
  // A double-click selects the word under the pointer.
  const row = await page.locator(".xterm-rows > div").first().boundingBox();
  await page.mouse.dblclick(row.x + 20, row.y + row.height / 2);
  await page.keyboard.press("Control+c");
  // Read from here: a wait in the page would not await the clipboard's promise.
  let copied = "";
  for (const end = Date.now() + 10000; copied === "" && Date.now() < end;) {
    copied = await page.evaluate(() => navigator.clipboard.readText());
    if (copied === "") await sleep(50);
  }
  assert.match(copied, /^momentum/);
  await sleep(200);
  assert.equal((await calls(run, "terminal_write")).length, 0);
  // A click clears the selection: Ctrl+C interrupts as usual.
  await page.locator(".terminal-area").click();
  await page.keyboard.press("Control+c");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "terminal_write"));
  assert.deepEqual((await calls(run, "terminal_write")).map((call) => call.args.text), ["\x03"]);
  await run.check(assert);
  await run.context.close();
});

test("a refused start shows the desktop's text with the advice to reopen", async () => {
  const run = await start({ handlers: { terminal_start: { error: "最多打开 8 个终端，请先关闭不用的终端" } } });
  const { page } = run;
  await openTerminal(page);
  const alert = page.locator(".terminal-view [role=alert]");
  await alert.waitFor();
  assert.equal(await alert.textContent(), "最多打开 8 个终端，请先关闭不用的终端。可关闭此终端后重新打开。");
  assert.equal(await page.locator("[data-terminal-status]").getAttribute("data-terminal-status"), "failed");
  assert.equal((await calls(run, "terminal_read")).length, 0);
  await run.check(assert);
  await run.context.close();
});
