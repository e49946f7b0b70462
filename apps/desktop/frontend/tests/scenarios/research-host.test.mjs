// The research room host in headless Chromium against the FakeDesktop, its
// frame served by a double of the studio's page server on a second loopback
// port with a page the scenario drives from inside the sandboxed frame: the
// handshake, what the host takes of the page, the view checkpoint and the
// build switch, reloading, live updates and deleted publications.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, sleep, world } from "./harness.mjs";
import { scriptedPage, startStudioDouble } from "./studio-double.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const DESKTOP_KEY = "kestrova.desktop.v1";
const STUDY = { kind: "study", id: "6f1d9c2e-4b7a-4e35-9a61-0c8d2f4b7e10", version: "1" };
const DELETED = { kind: "study", id: "0c8d2f4b-4b7a-4e35-9a61-6f1d9c2e7e10", version: "1" };
const STRATEGY = { kind: "strategy", id: "9a610c8d-4b7a-4e35-9a61-6f1d9c2e7e10", version: "1" };
const CATALOG = [
  { reference: STUDY, title: "动量研究", summary: "检验动量。", registered_at: "2025-03-01T09:05:00", references: [] },
  { reference: DELETED, title: "旧研究", summary: "", references: [] },
];
const RECORD = {
  item: CATALOG[0], body: "# 动量研究\n\n正文。\n", references: [], related: [],
  files: [{ path: "notes.md", media_type: "text/markdown", bytes: 12 }, { path: "chart.png", media_type: "image/png", bytes: 70 }],
};
const SNAPSHOT = { revision: 1, workspaces: [{ id: "workspace-default", name: "默认", is_default: true, archived: false }], threads: [], topics: [] };
const room = { kind: "research-room" };
const artifact = (reference, title) => ({ kind: "research-artifact", target: { ...reference, title } });

const withLayout = (tabs) => async (page) => {
  await page.addInitScript((seed) => {
    // Not inside the research page's sandboxed frame.
    if (window !== window.top) return;
    if (!sessionStorage.getItem("fake-ui-state")) sessionStorage.setItem("fake-ui-state", JSON.stringify(seed));
    const read = () => JSON.parse(sessionStorage.getItem("fake-ui-state"));
    globalThis.__kestrovaFake.setHandler("ui_state_get", () => ({ result: read() }));
    globalThis.__kestrovaFake.setHandler("ui_state_set", ({ values }) => {
      const state = read();
      for (const [key, value] of Object.entries(values)) {
        if (value === null) delete state[key];
        else state[key] = value;
      }
      sessionStorage.setItem("fake-ui-state", JSON.stringify(state));
      return { result: null };
    });
  }, { [DESKTOP_KEY]: JSON.stringify({ contentLayout: { version: 1, tabs: tabs.map((content) => ({ id: "x", pane: 0, content })),
    selected: [null, null], focus: 0, split: false, ratio: 50 } }) });
};

// The window on a studio double serving `builds`; the first status names `build`.
async function start({ builds = { b1: scriptedPage() }, tabs = [room], status = { build: "b1" }, handlers = {} } = {}) {
  const studio = await startStudioDouble(builds, [w.preview.url]);
  const run = await open(w, {
    handlers: desktopHandlers({
      profile_scope: { result: "acct-1" }, bootstrap: { result: { snapshot: SNAPSHOT, presentations: [] } }, input_drafts: { result: [[], []] },
      studio_view: { result: null }, studio_status: { result: { url: studio.url, error: null, ...status } },
      studio_publications: { result: { items: CATALOG } }, studio_publication: { result: RECORD },
      studio_publication_status: { result: { archived_at: null, deleted_at: null, summary: "", title: "动量研究" } },
      ...handlers,
    }),
    route: withLayout(tabs),
  });
  const { page } = run;
  const frameOf = (build) => page.frames().find((frame) => frame.url().includes(`/${build}/`));
  const pageFrame = async (build = "b1") => {
    for (let i = 0; i < 200; i += 1) {
      const frame = frameOf(build);
      if (frame && (await frame.evaluate(() => window.__page !== undefined).catch(() => false))) return frame;
      await sleep(50);
    }
    throw new Error(`no page of ${build}`);
  };
  const received = (frame, type) => frame.evaluate((wanted) => window.__page.received.filter((message) => message.type === wanted), type);
  const post = (frame, type, payload = null) => frame.evaluate(([kind, body]) => window.__page.post(kind, body), [type, payload]);
  const calls = async (command) => (await run.calls()).filter((call) => call.command === command);
  const emit = (event, payload = null) => page.evaluate(([name, body]) => globalThis.__kestrovaFake.emit(name, body), [event, payload]);
  const setHandler = (command, spec) => page.evaluate(([name, value]) => globalThis.__kestrovaFake.setHandler(name, value), [command, spec]);
  const until = async (what, check, ms = 10000) => {
    const deadline = Date.now() + ms;
    for (;;) {
      if (await check()) return;
      if (Date.now() > deadline) throw new Error(what);
      await sleep(50);
    }
  };
  return {
    ...run, studio, pageFrame, received, post, calls, emit, setHandler, until,
    async done() {
      await run.check(assert);
      await run.context.close();
      await studio.close();
    },
  };
}

test("the handshake in both orders: one init however many ready; painted reveals the frame", async () => {
  // The page announces itself first; the catalog comes later.
  const early = await start({ handlers: { studio_publications: { result: { items: CATALOG }, delayMs: 600 } } });
  const first = await early.pageFrame();
  await early.until("no init", async () => (await early.received(first, "init")).length === 1);
  const [init] = await early.received(first, "init");
  assert.deepEqual(init.payload.publications, CATALOG);
  assert.equal(init.payload.appearance.theme, "dark");
  assert.equal(typeof init.payload.appearance.variables["--canvas"], "string");
  await early.page.locator("iframe.research-frame[data-ready]").waitFor();
  assert.equal(await early.page.getByRole("status", { name: "正在打开研究室" }).count(), 0);
  await early.done();

  // The window listens and has read its catalog long before the page
  // announces itself; three ready make one init.
  const late = await start({ builds: { b1: scriptedPage({ ready: null }) } });
  const frame = await late.pageFrame();
  await late.until("no catalog read", async () => (await late.calls("studio_publications")).length === 1);
  await sleep(300);
  for (let i = 0; i < 3; i += 1) await late.post(frame, "ready", { capabilities: ["view-checkpoint-v1"] });
  await late.until("no init", async () => (await late.received(frame, "init")).length === 1);
  await sleep(300);
  assert.equal((await late.received(frame, "init")).length, 1);
  const iframe = late.page.locator("iframe.research-frame");
  assert.equal(await iframe.getAttribute("sandbox"), "allow-scripts allow-forms");
  assert.equal(await iframe.getAttribute("title"), "我的研究室内容");
  await late.done();
});

test("a target whose page lacks the reader gets the basic reader and no init; its image is a data address", async () => {
  const run = await start({
    builds: { b1: scriptedPage({ ready: ["view-checkpoint-v1"] }) },
    tabs: [artifact(STUDY, "动量研究")],
    handlers: { studio_publication: { result: { ...RECORD, body: "# 动量研究\n\n![图](chart.png)\n\n<img src=x onerror=alert(1)>\n" } },
                studio_publication_image: { result: "data:image/png;base64,iVBORw0KGgo=" } },
  });
  await run.page.getByText("基础阅读").waitFor();
  await run.page.locator(".research-reader img[src^='data:image/png']").waitFor();
  assert.equal(await run.page.locator(".research-reader img").count(), 1);
  assert.equal(await run.page.locator("iframe").count(), 0);
  await run.done();
});

test("what the host keeps of the page's storage, and file reads: a long requestId, overlapping reads, a file outside the manifest", async () => {
  const run = await start({
    tabs: [artifact(STUDY, "动量研究")],
    handlers: { studio_publication_text: { result: "笔记正文", delayMs: 400 } },
  });
  const frame = await run.pageFrame();
  await run.until("no init", async () => (await run.received(frame, "init")).length === 1);
  const cases = [
    ["kestrova.research.studio.v2", "x".repeat(4095), true],
    ["kestrova.research.studio.v2", "y".repeat(4096), false],
    ["kestrova.research.other", "z", false],
    [`mirvresearch.backtest.${STUDY.id}.12`, "{}", true],
    [`mirvresearch.backtest.${STUDY.id}.1a`, "{}", false],
  ];
  for (const [key, value] of cases) await run.post(frame, "storage", { key, value });
  await sleep(200);
  const stored = await run.page.evaluate(() => Object.fromEntries(Object.keys(localStorage).map((key) => [key, localStorage.getItem(key)])));
  for (const [key, value, kept] of cases) {
    const found = Object.entries(stored).find(([name]) => name.endsWith(`:${key}`));
    assert.equal(found?.[1] === value, kept, `${key} ${value.length}`);
  }

  await run.post(frame, "read-file", { requestId: "r".repeat(65), path: "notes.md" });
  await run.post(frame, "read-file", { requestId: "first", path: "notes.md" });
  await run.post(frame, "read-file", { requestId: "second", path: "notes.md" });
  await run.post(frame, "read-file", { requestId: "third", path: "secret.md" });
  await run.until("no answers", async () => (await run.received(frame, "file")).length === 3);
  const answers = Object.fromEntries((await run.received(frame, "file")).map((message) => [message.payload.requestId, message.payload]));
  assert.deepEqual(answers.second, { requestId: "second", error: "文件读取中，请稍后重试" });
  assert.deepEqual(answers.third, { requestId: "third", error: "文件不在当前成果的清单中" });
  assert.deepEqual(answers.first, { requestId: "first", text: "笔记正文" });
  assert.equal((await run.calls("studio_publication_text")).length, 1);
  await run.done();
});

test("a new build waits for the view: no answer within 2 s keeps the page with its notice, a pending request holds it, then it switches", async () => {
  const run = await start({ builds: { b1: scriptedPage(), b2: scriptedPage() },
    handlers: { research_request: { result: { status: "done" }, delayMs: 1500 } } });
  const frame = await run.pageFrame();
  await run.until("no init", async () => (await run.received(frame, "init")).length === 1);
  await run.emit("studio-changed", { url: run.studio.url, build: "b2", error: null });
  await run.until("no checkpoint asked", async () => (await run.received(frame, "checkpoint-view")).length >= 1);
  await run.page.getByText("研究页面未响应状态保存，已保留页面。").waitFor({ timeout: 5000 });
  const [late] = await run.received(frame, "checkpoint-view");
  const state = { schema: 1, values: { list: "kept" }, scroll: 0, storage: {} };
  // Answered too late: ignored, the page stays.
  await run.post(frame, "view-checkpoint", { requestId: late.payload.requestId, safe: true, state });
  assert.ok(run.page.frames().some((candidate) => candidate.url().includes("/b1/")));

  // A research request of the page runs: the host asks no checkpoint meanwhile.
  await run.post(frame, "research-request", { requestId: "job-1", operation: "job", args: { id: "j" } });
  await sleep(100);
  const asked = (await run.received(frame, "checkpoint-view")).length;
  await sleep(900);
  assert.equal((await run.received(frame, "checkpoint-view")).length, asked);
  await run.until("no answer", async () => (await run.received(frame, "research-response")).length === 1);
  await run.until("no new checkpoint", async () => (await run.received(frame, "checkpoint-view")).length > asked);
  const [current] = (await run.received(frame, "checkpoint-view")).slice(-1);
  await run.post(frame, "view-checkpoint", { requestId: current.payload.requestId, safe: true, state });
  const next = await run.pageFrame("b2");
  await run.until("no init on b2", async () => (await run.received(next, "init")).length === 1);
  const [init] = await run.received(next, "init");
  assert.deepEqual(init.payload.viewState, state);
  await run.done();
});

test("重新加载 after a failed catalog starts a new channel; the old channel's messages are ignored", async () => {
  const run = await start({ handlers: { studio_publications: [{ error: "目录暂不可用" }, { result: { items: CATALOG } }] } });
  const old = await run.pageFrame();
  const oldChannel = await old.evaluate(() => window.__page.channel);
  await run.page.getByRole("alert").filter({ hasText: "目录暂不可用" }).waitFor();
  await run.page.getByRole("button", { name: "重新加载" }).click();
  let frame;
  await run.until("no new channel", async () => {
    frame = await run.pageFrame().catch(() => null);
    return frame !== null && (await frame.evaluate(() => window.__page.channel)) !== oldChannel;
  });
  await run.until("no init", async () => (await run.received(frame, "init")).length === 1);
  await frame.evaluate((channel) => parent.postMessage({ protocol: "kestrova.research.v1", channel, type: "storage",
    payload: { key: "kestrova.research.studio.v2", value: "old" } }, "*"), oldChannel);
  await sleep(200);
  const kept = await run.page.evaluate(() => Object.keys(localStorage).filter((key) => key.endsWith("kestrova.research.studio.v2")));
  assert.deepEqual(kept, []);
  await run.done();
});

test("without a url only the opening overlay shows; the registration is retried each second", async () => {
  const run = await start({ status: { url: null, build: null },
    handlers: { studio_view: [{ error: "研究服务未运行" }, { error: "研究服务未运行" }, { result: null }] } });
  await run.page.getByRole("status", { name: "正在打开研究室" }).waitFor();
  await run.until("not retried", async () => (await run.calls("studio_view")).length >= 3, 6000);
  const times = (await run.calls("studio_view")).slice(0, 3).map((call) => call.at);
  assert.ok(times[1] - times[0] >= 900 && times[2] - times[1] >= 900, JSON.stringify(times));
  await sleep(300);
  assert.equal(await run.page.locator("iframe").count(), 0);
  assert.equal(await run.page.getByRole("alert").count(), 0);
  await run.done();
});

test("five research-changed within 150 ms make one catalog read and one message", async () => {
  const run = await start();
  const frame = await run.pageFrame();
  await run.until("no init", async () => (await run.received(frame, "init")).length === 1);
  const before = (await run.calls("studio_publications")).length;
  await run.page.evaluate(() => {
    for (let i = 0; i < 5; i += 1) setTimeout(() => globalThis.__kestrovaFake.emit("research-changed", null), i * 25);
  });
  await run.until("no update", async () => (await run.received(frame, "publications")).length === 1);
  await sleep(400);
  assert.equal((await run.calls("studio_publications")).length - before, 1);
  assert.equal((await run.received(frame, "publications")).length, 1);
  await run.done();
});

test("deleted publications: a deleted strategy tab shows its summary; opening a deleted study shows the dialog and no tab", async () => {
  const gone = await start({
    tabs: [artifact(STRATEGY, "反转策略")],
    handlers: { studio_publication_status: { result: { archived_at: null, deleted_at: 1735689600000, summary: "调仓规则。", title: "反转策略" } } },
  });
  await gone.page.getByRole("heading", { name: "该策略已被删除" }).waitFor();
  await gone.page.getByText("调仓规则。").waitFor();
  assert.equal(await gone.page.locator("iframe").count(), 0);
  await gone.done();

  const run = await start({
    handlers: { studio_publication_status: { result: { archived_at: null, deleted_at: 1735689600000, summary: "", title: "旧研究" } } },
  });
  const frame = await run.pageFrame();
  await run.until("no init", async () => (await run.received(frame, "init")).length === 1);
  await run.post(frame, "open", { ...DELETED, title: "旧研究" });
  const dialog = run.page.getByRole("alertdialog");
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /该研究已被删除/);
  assert.match(await dialog.textContent(), /旧研究/);
  assert.equal(await run.page.getByRole("tab").filter({ hasText: "旧研究" }).count(), 0);
  await dialog.getByRole("button", { name: "关闭" }).click();
  await run.done();
});

test("a frame that loads another document ends its channel with the load error and gets nothing more", async () => {
  const run = await start();
  const frame = await run.pageFrame();
  await run.until("no init", async () => (await run.received(frame, "init")).length === 1);
  await frame.evaluate(() => location.reload());
  await run.page.getByRole("alert").filter({ hasText: "研究页面未能加载，请重试。" }).waitFor();
  const again = await run.pageFrame();
  await sleep(300);
  await run.emit("research-changed");
  await sleep(400);
  // The reloaded document hears nothing of the ended channel.
  assert.deepEqual(await again.evaluate(() => window.__page.received.map((message) => message.type)), []);
  await run.page.getByRole("button", { name: "重新加载" }).click();
  await run.page.locator("iframe.research-frame[data-ready]").waitFor();
  await run.done();
});

test("继续讨论 of the page puts the publication into a new conversation of the other pane; a quote of another source is dropped", async () => {
  const run = await start({ tabs: [artifact(STUDY, "动量研究")] });
  const frame = await run.pageFrame();
  await run.until("no init", async () => (await run.received(frame, "init")).length === 1);
  const quote = (source) => ({ schemaVersion: 1, kind: "object", source, locator: "title", quote: source.title, createdAt: new Date().toISOString() });
  await run.post(frame, "reference", quote({ ...DELETED, title: "旧研究" }));
  await sleep(300);
  assert.equal(await run.page.locator('.pane[data-pane="1"] .composer').count(), 0);
  await run.post(frame, "reference", quote({ ...STUDY, title: "页面写的标题" }));
  const token = run.page.locator('.pane[data-pane="1"] .composer [data-token="publication"]');
  await token.waitFor();
  assert.equal(await token.textContent(), "动量研究");
  // A chart quote is staged as the desktop's strict selection record: the
  // page's `createdAt` is not one of its keys.
  const chart = { metric: "data/result.csv", runIds: [], date: "2024-01-01", values: { equity: 1.004 }, zoom: [0, 100], hidden: [] };
  await run.post(frame, "reference", { ...quote({ ...STUDY, title: "策略净值" }), kind: "chart", locator: "chart:data/result.csv", quote: "策略净值 · data/result.csv", chart });
  await run.until("the chart quote was not staged", async () => (await run.calls("input_stage")).length === 1);
  const [staged] = await run.calls("input_stage");
  assert.deepEqual(JSON.parse(Buffer.from(staged.args.encoded, "base64").toString("utf8")), {
    schemaVersion: 1, kind: "chart", title: "动量研究", source: `study:${STUDY.id}@${STUDY.version}`, locator: "chart:data/result.csv",
    quote: "策略净值 · data/result.csv", chart,
  });
  await run.done();
});
