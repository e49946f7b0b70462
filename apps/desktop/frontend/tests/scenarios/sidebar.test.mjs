// The conversation sidebar in headless Chromium against the FakeDesktop's
// conversation world: topic groups and their expansion, selection mode,
// dragging threads onto a group, the topic picker, one topic change at a
// time, status slots, bulk moves and copy as Markdown.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, sleep, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const thread = (id, topic, updated, extra = {}) =>
  ({ id, workspace_id: "w1", title: `对话 ${id}`, archived: false, updated_at: updated, topic_id: topic, ...extra });
const TOPICS = [{ id: "A", name: "动量" }, { id: "B", name: "均值回归" }];
const calls = async (run, command) => (await run.calls()).filter((call) => call.command === command);

async function start({ threads, topics = TOPICS, handlers = {}, runs = [], attention = [], init } = {}) {
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, ...handlers }),
    conversation: { threads, topics, runs, attention, ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "", workspace: "w1" }) } },
    route: init,
  });
  await run.page.setViewportSize({ width: 1400, height: 900 });
  await run.page.getByRole("region", { name: "主题与最近对话" }).waitFor();
  return run;
}

const group = (page, name) => page.getByRole("region", { name, exact: true });
const rowCount = (page, name) => group(page, name).locator(".thread-row").count();

test("a topic with 6 threads shows 5 and \"展开更多\"; the expansion survives a reload", async () => {
  const threads = Array.from({ length: 6 }, (_, index) => thread(`a${index}`, "A", index));
  const run = await start({ threads });
  const { page } = run;
  assert.equal(await rowCount(page, "动量"), 5);
  assert.equal(await group(page, "均值回归").getByText("暂无对话").count(), 1);
  await group(page, "动量").getByRole("button", { name: "展开更多" }).click();
  await group(page, "动量").getByRole("button", { name: "收起" }).waitFor();
  assert.equal(await rowCount(page, "动量"), 6);
  await sleep(200);
  await page.reload();
  await group(page, "动量").getByRole("button", { name: "收起" }).waitFor();
  assert.equal(await rowCount(page, "动量"), 6);
  // Newest first.
  assert.equal(await group(page, "动量").locator(".thread-title").first().textContent(), "对话 a5");
  await run.check(assert);
  await run.context.close();
});

// Drags `from` (a row) onto `to` (a group) with the page's own events.
const drag = (page, threadId, groupId) => page.evaluate(([threadId, groupId]) => {
  const data = new DataTransfer();
  const row = document.querySelector(`.thread-row[data-thread="${threadId}"]`);
  const target = document.querySelector(`.sidebar-group[data-group="${groupId}"]`);
  row.dispatchEvent(new DragEvent("dragstart", { bubbles: true, cancelable: true, dataTransfer: data }));
  return new Promise((resolve) => requestAnimationFrame(() => {
    target.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data }));
    target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));
    row.dispatchEvent(new DragEvent("dragend", { bubbles: true, dataTransfer: data }));
    resolve();
  }));
}, [threadId, groupId]);

test("dragging three selected threads onto \"最近\" sends one set_thread_topics with topic null and expands \"最近\"", async () => {
  const threads = [thread("a1", "A", 3), thread("a2", "A", 2), thread("b1", "B", 1), thread("r1", null, 0)];
  const run = await start({ threads });
  const { page } = run;
  await page.getByRole("button", { name: "对话 a1的更多操作" }).click();
  await page.getByRole("menuitem", { name: "选择多条对话" }).click();
  await page.getByRole("checkbox", { name: "选择对话 a2" }).check();
  await page.getByRole("checkbox", { name: "选择对话 b1" }).check();
  await page.getByText("已选 3 条").waitFor();
  await drag(page, "a2", "recent");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "set_thread_topics"));
  const moves = await calls(run, "set_thread_topics");
  assert.equal(moves.length, 1);
  assert.deepEqual(new Set(moves[0].args.threadIds), new Set(["a1", "a2", "b1"]));
  assert.equal(moves[0].args.topicId, null);
  // Selection mode ends; "最近" is open and fully listed.
  await page.getByText("已选 3 条").waitFor({ state: "detached" });
  const stored = await page.evaluate(() => JSON.parse(globalThis.__kestrovaFake.world.state().ui["kestrova.desktop.v1"] ?? "{}"));
  await page.waitForFunction(() =>
    JSON.parse(globalThis.__kestrovaFake.world.state().ui["kestrova.desktop.v1"] ?? "{}").expandedGroups?.includes("recent"));
  assert.ok(!(stored.collapsed ?? []).includes("recent"));
  await run.check(assert);
  await run.context.close();
});

test("the picker marks a topic current only when every chosen thread is in it; \"移出主题\" needs a thread with a topic", async () => {
  const threads = [thread("a1", "A", 3), thread("a2", "A", 2), thread("r1", null, 1), thread("r2", null, 0)];
  const run = await start({ threads });
  const { page } = run;
  const pick = async (ids) => {
    await page.getByRole("button", { name: `对话 ${ids[0]}的更多操作` }).click();
    await page.getByRole("menuitem", { name: "选择多条对话" }).click();
    for (const id of ids.slice(1)) await page.getByRole("checkbox", { name: `选择对话 ${id}` }).check();
    await page.getByRole("button", { name: "设置主题", exact: true }).click();
    return page.getByRole("dialog", { name: "设置主题" });
  };
  let dialog = await pick(["a1", "r1"]);
  await dialog.getByText("为选中的 2 条对话设置主题。").waitFor();
  assert.equal(await dialog.getByRole("button", { name: /动量/ }).getAttribute("aria-pressed"), "false");
  assert.equal(await dialog.getByRole("button", { name: "移出主题" }).isEnabled(), true);
  await dialog.getByRole("button", { name: "关闭" }).click();
  await page.getByRole("button", { name: "退出多选" }).click();

  dialog = await pick(["a1", "a2"]);
  assert.equal(await dialog.getByRole("button", { name: /动量/ }).getAttribute("aria-pressed"), "true");
  assert.equal(await dialog.getByLabel("当前主题").count(), 1);
  await dialog.getByRole("searchbox", { name: "搜索主题" }).fill("不存在");
  await dialog.getByText("没有匹配的主题").waitFor();
  await dialog.getByRole("button", { name: "关闭" }).click();
  await page.getByRole("button", { name: "退出多选" }).click();

  dialog = await pick(["r1", "r2"]);
  assert.equal(await dialog.getByRole("button", { name: "移出主题" }).isEnabled(), false);
  await run.check(assert);
  await run.context.close();
});

test("a second topic change while one saves is refused with \"正在保存主题，请稍候\"", async () => {
  const run = await start({ threads: [thread("r1", null, 1)], handlers: { set_thread_topics: { hang: true } } });
  const { page } = run;
  await page.getByRole("button", { name: "对话 r1的更多操作" }).click();
  await page.getByRole("menuitem", { name: "设置主题…" }).click();
  const dialog = page.getByRole("dialog", { name: "设置主题" });
  await dialog.getByRole("button", { name: /动量/ }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "set_thread_topics"));
  await dialog.getByRole("button", { name: /均值回归/ }).click();
  await dialog.getByRole("alert").filter({ hasText: "正在保存主题，请稍候" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "关闭" }).isDisabled(), true);
  assert.equal(await page.getByRole("button", { name: "新建主题", exact: true }).isDisabled(), true);
  await page.evaluate(() => globalThis.__kestrovaFake.release("set_thread_topics"));
  await dialog.waitFor({ state: "detached" });
  assert.equal((await calls(run, "set_thread_topics")).length, 1);
  await run.check(assert);
  await run.context.close();
});

test("the status slot: input needed wins over running; running shows the spinner; unread the dot", async () => {
  const running = (id, threadId) => ({ id, thread_id: threadId, client_request_id: id, status: "running", prompt: "", profile: null,
    created_at: 1, finished_at: null, error: null });
  const run = await start({
    threads: [thread("q", null, 3), thread("busy", null, 2), thread("fresh", null, 1)],
    runs: [running("run-q", "q"), running("run-b", "busy")],
    attention: [{ thread_id: "q", run_id: "run-q", needs_input: true, unread: false },
      { thread_id: "fresh", run_id: "x", needs_input: false, unread: true }],
  });
  const { page } = run;
  const row = (id) => page.locator(`.thread-row[data-thread="${id}"]`);
  await row("q").getByText("需要用户输入").waitFor();
  assert.equal(await row("q").getByRole("status", { name: "正在执行" }).count(), 0);
  assert.equal(await row("busy").getByRole("status", { name: "正在执行" }).count(), 1);
  assert.equal(await row("fresh").getByRole("img", { name: "未读" }).count(), 1);
  await run.check(assert);
  await run.context.close();
});

test("700 selected threads move in two calls of 500 and 200", async () => {
  const threads = Array.from({ length: 700 }, (_, index) => thread(`t${index}`, null, index));
  const ids = threads.map((entry) => entry.id);
  const run = await start({
    threads,
    init: (page) => page.addInitScript((ids) => {
      sessionStorage.setItem("kestrova.profile.v1:acct-1:kestrova.sidebar-selection.v1", JSON.stringify(ids));
    }, ids),
  });
  const { page } = run;
  await page.getByText("已选 700 条").waitFor();
  await page.getByRole("button", { name: "设置主题", exact: true }).click();
  await page.getByRole("dialog", { name: "设置主题" }).getByRole("button", { name: /均值回归/ }).click();
  await page.getByRole("dialog", { name: "设置主题" }).waitFor({ state: "detached" });
  const moves = await calls(run, "set_thread_topics");
  assert.deepEqual(moves.map((call) => [call.args.threadIds.length, call.args.topicId]), [[500, "B"], [200, "B"]]);
  assert.deepEqual([...moves[0].args.threadIds, ...moves[1].args.threadIds].sort(), [...ids].sort());
  await run.check(assert);
  await run.context.close();
});

test("new topic, rename and dissolve go through the name dialog and the topic menu", async () => {
  const run = await start({ threads: [thread("a1", "A", 1)] });
  const { page } = run;
  await page.getByRole("button", { name: "新建主题", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "新建主题" });
  assert.equal(await dialog.getByRole("button", { name: "保存" }).isDisabled(), true);
  await dialog.getByRole("textbox", { name: "名称" }).fill("  套利  ");
  await dialog.getByRole("button", { name: "保存" }).click();
  await dialog.waitFor({ state: "detached" });
  const [saved] = await calls(run, "save_topic");
  assert.equal(saved.args.name, "套利");
  assert.deepEqual(saved.args.threadIds, []);
  assert.match(saved.args.id, /^[0-9a-f-]{36}$/);

  await group(page, "动量").getByRole("button", { name: "更多操作", exact: true }).click();
  await page.getByRole("menuitem", { name: "重命名主题" }).click();
  const rename = page.getByRole("dialog", { name: "重命名主题" });
  assert.equal(await rename.getByRole("textbox", { name: "名称" }).inputValue(), "动量");
  await rename.getByRole("textbox", { name: "名称" }).fill("动量二");
  await rename.getByRole("button", { name: "保存" }).click();
  await rename.waitFor({ state: "detached" });
  assert.deepEqual((await calls(run, "save_topic"))[1].args, { id: "A", name: "动量二", threadIds: [], profileScope: "acct-1" });

  // A new conversation started in the topic belongs to it.
  await group(page, "动量").getByRole("button", { name: "在动量中新建对话" }).click();
  await page.waitForFunction(() =>
    document.querySelector(".tab-panel:not([hidden])")?.dataset.tabPanel?.startsWith("new:w1:topic:A:draft:"));

  await group(page, "动量").locator(".group-header").click({ button: "right" });
  await page.getByRole("menuitem", { name: "解散主题" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "delete_topic"));
  assert.equal((await calls(run, "delete_topic"))[0].args.id, "A");
  await run.check(assert);
  await run.context.close();
});

test("copy as Markdown reads the conversation and each run's inputs and source reads", async () => {
  const run = await start({
    threads: [thread("t1", null, 1)],
    runs: [{ id: "run-1", thread_id: "t1", client_request_id: "c1", status: "succeeded", prompt: "问题", profile: null, created_at: 1,
      finished_at: 2, error: null }],
    handlers: {
      input_run_list: { result: [{ id: "a", name: "n.txt", kind: "file", mime: "text/plain", size: 3 }] },
      source_reads: { result: [] },
    },
  });
  const { page, context } = run;
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => {
    state.messages.push({ id: "m", run_id: "run-1", role: "assistant", content: "回答", partial: false });
  }));
  await page.getByRole("button", { name: "对话 t1的更多操作" }).click();
  await page.getByRole("menuitem", { name: "复制为 Markdown" }).click();
  await page.getByText("已复制为 Markdown").waitFor();
  const text = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(text, "# 对话 t1\n\n## 用户\n\n问题\n\n附件：n.txt（file，3 字节）\n\n## 助手\n\n回答\n");
  assert.deepEqual((await run.calls()).filter((call) => ["input_run_list", "source_reads"].includes(call.command))
    .map((call) => [call.command, call.args.runId]), [["input_run_list", "run-1"], ["source_reads", "run-1"]]);
  await run.check(assert);
  await context.close();
});

test("thread menu: the working folder only outside the default workspace, rename, a copy with the model, archive's failure", async () => {
  const selection = { config_id: "c1", version: "3", effort: "high", fast: false };
  const copy = thread("t9", null, 0, { workspace_id: "w2", title: "对话 t1 副本" });
  const run = await open(w, {
    handlers: desktopHandlers({
      profile_scope: { result: "acct-1" },
      open_local: { result: null },
      thread_directory: { result: "/projects/动量" },
      rename: { result: null },
      thread_model: { result: selection },
      duplicate_thread: { result: copy },
      archive: { error: "对话正在运行，无法归档" },
    }),
    conversation: {
      workspaces: [{ id: "w1", name: "研究", is_default: true, archived: false },
        { id: "w2", name: "动量工程", is_default: false, archived: false }],
      threads: [thread("t1", null, 2, { workspace_id: "w2" }), thread("t2", null, 1), copy],
      topics: [],
      ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "", workspace: "w1" }) },
    },
  });
  const { page, context } = run;
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await page.setViewportSize({ width: 1400, height: 900 });
  const menu = async (id, entry) => {
    await page.getByRole("button", { name: `对话 ${id}的更多操作` }).click();
    await page.getByRole("menuitem", { name: entry }).click();
  };
  await page.getByRole("button", { name: "对话 t2的更多操作" }).click();
  await page.getByRole("menuitem", { name: "复制为 Markdown" }).waitFor();
  assert.equal(await page.getByRole("menuitem", { name: "打开工作目录" }).count(), 0);
  assert.equal(await page.getByRole("menuitem", { name: "复制工作目录" }).count(), 0);
  await page.keyboard.press("Escape");

  await menu("t1", "打开工作目录");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "open_local"));
  assert.deepEqual((await calls(run, "open_local"))[0].args, { thread: "t1", workspace: "w2", path: null, profileScope: "acct-1" });
  await menu("t1", "复制工作目录");
  await page.getByText("已复制工作目录").waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "/projects/动量");

  await menu("t1", "重命名");
  const dialog = page.getByRole("dialog", { name: "重命名对话" });
  assert.equal(await dialog.getByRole("textbox", { name: "名称" }).inputValue(), "对话 t1");
  await dialog.getByRole("textbox", { name: "名称" }).fill(" 动量复盘 ");
  await dialog.getByRole("button", { name: "保存" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual((await calls(run, "rename"))[0].args, { kind: "thread", id: "t1", name: "动量复盘", profileScope: "acct-1" });

  // The copy is selected and starts with the original's model.
  await menu("t1", "创建副本");
  await page.locator('.tab-panel:not([hidden])[data-tab-panel="t9"]').waitFor();
  assert.deepEqual((await run.calls()).filter((call) => ["thread_model", "duplicate_thread"].includes(call.command))
    .map((call) => [call.command, call.args.threadId]), [["thread_model", "t1"], ["duplicate_thread", "t1"]]);
  const models = await page.evaluate(() => JSON.parse(localStorage.getItem("kestrova.profile.v1:acct-1:kestrova.composer.models.v1")));
  assert.deepEqual(models.drafts.t9, selection);

  await menu("t1", "归档");
  await page.getByText("对话正在运行，无法归档").waitFor();
  assert.deepEqual((await calls(run, "archive"))[0].args, { kind: "thread", id: "t1", archived: true, profileScope: "acct-1" });
  assert.equal(await page.locator('.thread-row[data-thread="t1"]').count(), 1);
  await run.check(assert);
  await context.close();
});

test("the list's scroll offset and selection mode come back after a reload", async () => {
  const threads = Array.from({ length: 40 }, (_, index) => thread(`t${index}`, null, index));
  const run = await start({ threads });
  const { page } = run;
  await page.setViewportSize({ width: 1400, height: 500 });
  await group(page, "最近").getByRole("button", { name: "展开更多" }).click();
  await page.getByRole("button", { name: "对话 t39的更多操作" }).click();
  await page.getByRole("menuitem", { name: "选择多条对话" }).click();
  await page.getByText("已选 1 条").waitFor();
  const list = page.getByRole("navigation", { name: "研究导航" });
  await list.evaluate((element) => {
    element.scrollTop = 400;
    element.dispatchEvent(new Event("scroll"));
  });
  await sleep(100);
  await page.reload();
  await page.getByText("已选 1 条").waitFor();
  await page.waitForFunction(() => document.querySelector('nav[aria-label="研究导航"]')?.scrollTop === 400, null, { timeout: 5000 });
  await run.check(assert);
  await run.context.close();
});

test("a collapsed \"最近\" says so at its header: the chevron turns from down to right, and back when it opens", async () => {
  const run = await start({ threads: [thread("t1", null, 2), thread("t2", null, 1)] });
  const { page } = run;
  const toggle = group(page, "最近").getByRole("button", { name: "最近" });
  // The chevron as drawn: shown, and turned by how many degrees.
  const chevron = () => toggle.locator(".group-chevron").evaluate((mark) => {
    const box = mark.getBoundingClientRect();
    const matrix = new DOMMatrix(getComputedStyle(mark).transform);
    return { shown: box.width > 0 && box.height > 0, turn: Math.round(Math.atan2(matrix.b, matrix.a) * 180 / Math.PI) };
  });
  await group(page, "最近").locator(".thread-row").first().waitFor();
  assert.deepEqual(await chevron(), { shown: true, turn: 0 });
  await toggle.click();
  await page.waitForFunction(() => document.querySelector('[data-group="recent"] .thread-row') === null);
  await page.waitForFunction(() => getComputedStyle(document.querySelector('[data-group="recent"] .group-chevron')).transform !== "none"
    && document.querySelector('[data-group="recent"] .group-chevron').getAnimations().length === 0);
  assert.deepEqual(await chevron(), { shown: true, turn: -90 });
  await toggle.click();
  await group(page, "最近").locator(".thread-row").first().waitFor();
  await page.waitForFunction(() => document.querySelector('[data-group="recent"] .group-chevron').getAnimations().length === 0);
  assert.deepEqual(await chevron(), { shown: true, turn: 0 });
  await run.check(assert);
  await run.context.close();
});

// Where the box ends, measured on the title's own characters: the right
// edge of its last `count` characters and the box's right edge inside its padding.
const titleEnd = (box, count) => box.evaluate((element, count) => {
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  let last = null;
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) if (node.textContent !== "") last = node;
  const range = document.createRange();
  range.setStart(last, last.textContent.length - count);
  range.setEnd(last, last.textContent.length);
  const style = getComputedStyle(element);
  return { end: range.getBoundingClientRect().right, edge: element.getBoundingClientRect().right - Number.parseFloat(style.paddingRight) };
}, count);

test("a long title cut in its row and its tab keeps a fork's \" 副本1\" in view", async () => {
  const long = "沪深300动量因子在不同市场阶段下的表现与回撤研究";
  const run = await start({ threads: [thread("o", null, 2, { title: long }), thread("f", null, 1, { title: `${long} 副本1` })], topics: [] });
  const { page } = run;
  const row = (id) => page.locator(`.thread-row[data-thread="${id}"] .thread-title`);
  await page.getByRole("button", { name: `${long} 副本1`, exact: true }).click();
  const tab = page.getByRole("tab", { name: new RegExp(`${long} 副本1`) }).locator(".tab-title");
  await tab.waitFor();
  // The original is cut: its last characters lie past the row's edge.
  const original = await titleEnd(row("o"), 2);
  assert.ok(original.end > original.edge + 1, `the original is cut: ${JSON.stringify(original)}`);
  for (const [name, box] of [["row", row("f")], ["tab", tab]]) {
    const fork = await titleEnd(box, 3);
    assert.ok(fork.end <= fork.edge + 0.5, `${name}: " 副本1" in view: ${JSON.stringify(fork)}`);
  }
  await run.check(assert);
  await run.context.close();
});
