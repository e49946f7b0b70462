// The global search palette and the workspace shortcuts in headless Chromium
// against the FakeDesktop's conversation world: one search per pause in
// typing and per snapshot revision, its status lines and failure, the recent
// content, opening a hit at its run; the shortcut dispatcher and the
// settings page "键盘快捷键".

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

const thread = (id, updated) => ({ id, workspace_id: "w1", title: `对话 ${id}`, archived: false, updated_at: updated, topic_id: null });
const calls = async (run, command) => (await run.calls()).filter((call) => call.command === command);
const HIT = { thread_id: "t1", workspace_id: "w1", title: "对话 t1", context: "研究 · 今天", updated_at: 5, run_id: "run-1",
  snippet: "**动量** 见 [报告](r.md) ![图](a.png)" };

async function start({ threads = [thread("t1", 2), thread("t2", 1)], handlers = {}, tabs, workspaces, route } = {}) {
  const layout = tabs ? { contentLayout: { version: 1, tabs, selected: [tabs[0].id, null], focus: 0, split: false, ratio: 50 } } : {};
  const run = await open(w, {
    route,
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, ...handlers }),
    conversation: { threads, workspaces, ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "", workspace: "w1", ...layout }) } },
  });
  await run.page.setViewportSize({ width: 1400, height: 900 });
  await run.page.getByRole("region", { name: "主题与最近对话" }).waitFor();
  return run;
}

const palette = (page) => page.getByRole("dialog", { name: "全局搜索" });

test("a burst of typing searches once, a new revision searches again, and a hit opens at its run", async () => {
  // The page's clock stands still while the burst is typed, so that a busy
  // machine cannot stretch the pauses between keys past the search delay.
  const run = await start({ handlers: { search_conversations: { result: { items: [HIT], more: true } } },
    route: (page) => page.clock.install() });
  const { page } = run;
  await page.getByRole("button", { name: "搜索", exact: true }).click();
  const input = palette(page).getByRole("combobox", { name: "搜索内容" });
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await input.pressSequentially("动量研究", { delay: 20 });
  await page.clock.runFor(1000);
  await page.clock.resume();
  await palette(page).getByText("还有更多对话，请增加关键词缩小范围。").waitFor();
  let searches = await calls(run, "search_conversations");
  assert.equal(searches.length, 1);
  assert.equal(searches[0].args.query, "动量研究");
  const result = palette(page).getByRole("option").first();
  assert.equal(await result.locator(".search-snippet").textContent(), "动量 见 报告");
  assert.equal(await result.locator(".search-detail").textContent(), "研究 · 今天");
  assert.equal(await palette(page).getByText("对话", { exact: true }).count(), 1);

  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => state.threads.push({
    id: "t3", workspace_id: "w1", title: "新", archived: false, updated_at: 9, topic_id: null })));
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "search_conversations").length === 2);
  await sleep(300);
  searches = await calls(run, "search_conversations");
  assert.equal(searches.length, 2);

  await page.evaluate(() => {
    globalThis.__locations = [];
    addEventListener("kestrova-search-location", (event) => globalThis.__locations.push(event.detail));
  });
  await input.press("Enter");
  await palette(page).waitFor({ state: "detached" });
  assert.deepEqual(await page.evaluate(() => globalThis.__locations), [{ thread: "t1", run: "run-1" }]);
  await page.locator('.tab-panel:not([hidden])[data-tab-panel="t1"]').waitFor();
  // The query is kept for the next opening.
  await page.keyboard.press("Control+K");
  assert.equal(await palette(page).getByRole("combobox").inputValue(), "动量研究");
  await run.check(assert);
  await run.context.close();
});

test("a failed search shows its text with \"重试\", which searches again", async () => {
  const run = await start({ handlers: { search_conversations: [{ error: "数据库忙" }, { result: { items: [], more: false } }] } });
  const { page } = run;
  await page.keyboard.press("Control+K");
  await palette(page).getByRole("combobox").fill("x");
  await palette(page).getByRole("alert").filter({ hasText: "对话暂时无法搜索：数据库忙" }).waitFor();
  await palette(page).getByRole("button", { name: "重试" }).click();
  await palette(page).getByText("没有找到匹配内容").waitFor();
  assert.equal((await calls(run, "search_conversations")).length, 2);
  await run.check(assert);
  await run.context.close();
});

test("a blank query lists at most 9 recent entries, open tabs first, no new-conversation tab and no hidden thread", async () => {
  // Threads that the sidebar does not show: archived, or in an archived workspace.
  const hidden = [{ ...thread("old", 50), archived: true }, { ...thread("shelved", 60), workspace_id: "w3" }];
  const threads = [...Array.from({ length: 12 }, (_, index) => thread(`t${index}`, index)), ...hidden];
  const workspaces = [{ id: "w1", name: "研究", is_default: true, archived: false }, { id: "w3", name: "旧工程", is_default: false, archived: true }];
  const tabs = [
    { id: "t0", pane: 0, content: { kind: "conversation", thread: "t0", workspace: "w1", topic: null } },
    { id: "new:w1:draft:d1", pane: 0, content: { kind: "conversation", thread: "", workspace: "w1", topic: null, draftId: "d1" } },
  ];
  const run = await start({ threads, tabs, workspaces });
  const { page } = run;
  await page.keyboard.press("Control+K");
  const options = palette(page).getByRole("option");
  await palette(page).getByText("最近内容", { exact: true }).first().waitFor();
  assert.equal(await options.count(), 9);
  assert.deepEqual(await options.locator(".search-detail").allTextContents(),
    ["已打开 · 左栏", ...Array(8).fill("对话")]);
  assert.deepEqual((await options.locator(".search-title").allTextContents()).slice(0, 3), ["对话 t0", "对话 t11", "对话 t10"]);
  // Down moves the active result cyclically.
  await page.keyboard.press("ArrowUp");
  assert.equal(await options.nth(8).getAttribute("aria-selected"), "true");
  await page.keyboard.press("Escape");
  await palette(page).waitFor({ state: "detached" });
  assert.equal((await calls(run, "search_conversations")).length, 0);
  await run.check(assert);
  await run.context.close();
});

test("closing the palette returns the focus to the search button; the new-conversation shortcut inside it is its quick action", async () => {
  const tab = { id: "t1", pane: 0, content: { kind: "conversation", thread: "t1", workspace: "w1", topic: null } };
  const run = await start({ tabs: [tab] });
  const { page } = run;
  const button = page.getByRole("button", { name: "搜索", exact: true });
  assert.equal(await button.getAttribute("aria-keyshortcuts"), "Control+K");
  await button.click();
  await palette(page).getByRole("button", { name: "关闭搜索" }).click();
  await palette(page).waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "搜索");

  await button.click();
  await palette(page).getByRole("combobox").fill("动量");
  await page.keyboard.press("Control+N");
  await palette(page).waitFor({ state: "detached" });
  await page.waitForFunction(() =>
    document.querySelector('.pane[data-pane="0"] .tab-panel:not([hidden])')?.dataset.tabPanel?.startsWith("new:w1"));
  await run.check(assert);
  await run.context.close();
});

test("the search opens over the settings, and opening a hit closes them", async () => {
  const run = await start({ handlers: { search_conversations: { result: { items: [{ ...HIT, run_id: null }], more: false } } } });
  const { page } = run;
  await page.evaluate(() => dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "shortcuts" })));
  const settings = page.getByRole("main", { name: "键盘快捷键设置" });
  await settings.waitFor();
  // The new-conversation shortcut does nothing under the settings; the search does.
  const drafts = () => page.locator('.tab-panel[data-tab-panel^="new:"]').count();
  const before = await drafts();
  await page.keyboard.press("Control+N");
  await page.keyboard.press("Control+K");
  await palette(page).getByRole("combobox").fill("动量");
  await palette(page).getByRole("option").first().waitFor();
  await page.keyboard.press("Enter");
  await settings.waitFor({ state: "detached" });
  await page.locator('.tab-panel:not([hidden])[data-tab-panel="t1"]').waitFor();
  assert.equal(await drafts(), before);
  await run.check(assert);
  await run.context.close();
});

test("Ctrl+B in the composer is not the sidebar; on the page it toggles it; a held Ctrl+Tab moves one tab", async () => {
  const tab = (id) => ({ id, pane: 0, content: { kind: "conversation", thread: id, workspace: "w1", topic: null } });
  const run = await start({ threads: [thread("t1", 3), thread("t2", 2), thread("t3", 1)], tabs: [tab("t1"), tab("t2"), tab("t3")] });
  const { page } = run;
  const sidebarState = () => page.locator("aside.sidebar").getAttribute("data-sidebar-state");
  assert.equal(await sidebarState(), "docked");
  await page.getByRole("textbox").first().click();
  await page.keyboard.press("Control+B");
  await sleep(100);
  assert.equal(await sidebarState(), "docked");
  await page.locator(".tab-strip").first().click({ position: { x: 5, y: 5 } }).catch(() => {});
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Control+B");
  await page.waitForFunction(() => document.querySelector("aside.sidebar").dataset.sidebarState !== "docked");

  const selected = () => page.locator(".pane[data-pane='0'] [role=tab][aria-selected=true]").textContent();
  assert.equal(await selected(), "对话 t1");
  await page.keyboard.down("Control");
  await page.keyboard.down("Tab");
  await page.keyboard.down("Tab");
  await page.keyboard.down("Tab");
  await page.keyboard.up("Tab");
  await page.keyboard.up("Control");
  await sleep(200);
  assert.equal(await selected(), "对话 t2");
  // Ctrl+Shift+Tab goes back and wraps around.
  await page.keyboard.press("Control+Shift+Tab");
  await page.keyboard.press("Control+Shift+Tab");
  await page.waitForFunction(() =>
    document.querySelector(".pane[data-pane='0'] [role=tab][aria-selected=true]")?.textContent === "对话 t3");
  await run.check(assert);
  await run.context.close();
});

test("the page \"键盘快捷键\" records a key, refuses taken and editing keys, and restores the default", async () => {
  const run = await start();
  const { page } = run;
  await page.evaluate(() => dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "shortcuts" })));
  const main = page.getByRole("main", { name: "键盘快捷键设置" });
  await main.getByRole("button", { name: "修改新对话快捷键" }).click();
  const field = main.getByRole("textbox", { name: "录入新对话快捷键" });
  await field.waitFor();
  await page.keyboard.press("Control+K");
  await main.getByRole("alert").filter({ hasText: "已用于“全局搜索”，请使用其他快捷键" }).waitFor();
  assert.equal(await field.getAttribute("aria-invalid"), "true");
  // The search shortcut did not open the palette while recording.
  assert.equal(await palette(page).count(), 0);
  await page.keyboard.press("Control+Shift+Z");
  await main.getByRole("alert").filter({ hasText: "此快捷键已用于文字编辑" }).waitFor();
  await page.keyboard.press("k");
  await main.getByRole("alert").filter({ hasText: "请使用 Ctrl／Alt 组合键，或 F1–F12" }).waitFor();
  await page.keyboard.press("F5");
  await main.getByRole("button", { name: "恢复新对话默认快捷键" }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "修改新对话快捷键");
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("kestrova.shortcuts.v1"))).new, "F5");
  await main.getByRole("button", { name: "恢复新对话默认快捷键" }).click();
  await main.getByRole("button", { name: "恢复新对话默认快捷键" }).waitFor({ state: "detached" });
  assert.equal(await main.getByText("Enter 的行为由「常规 → 发送快捷键」决定。").count(), 1);
  // Escape while recording ends it without closing the settings.
  await main.getByRole("button", { name: "修改全局搜索快捷键" }).click();
  await page.keyboard.press("Escape");
  await main.getByRole("button", { name: "修改全局搜索快捷键" }).waitFor();
  assert.equal(await main.isVisible(), true);
  // Tab moves the focus as usual: within the row recording goes on, out of it
  // recording ends and its error goes.
  await main.getByRole("button", { name: "修改关闭当前标签快捷键" }).click();
  await page.keyboard.press("Control+C");
  await main.getByRole("alert").filter({ hasText: "此快捷键已用于文字编辑" }).waitFor();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "取消");
  assert.equal(await main.getByRole("textbox", { name: "录入关闭当前标签快捷键" }).count(), 1);
  await page.keyboard.press("Tab");
  await main.getByRole("textbox", { name: "录入关闭当前标签快捷键" }).waitFor({ state: "detached" });
  assert.equal(await main.getByRole("alert").count(), 0);
  assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("kestrova.shortcuts.v1"))).close, "Ctrl+W");
  await run.check(assert);
  await run.context.close();
});

// The thread opens at the hit's run, not at its latest message.
test("opening a hit with a run scrolls the thread view to that run", async () => {
  const runs = Array.from({ length: 30 }, (_, index) => ({
    id: `run-${index}`, thread_id: "t1", client_request_id: `c${index}`, status: "succeeded", prompt: `问题 ${index}`, profile: null,
    created_at: index, finished_at: index + 1, error: null, content_schema: 1,
  }));
  const messages = runs.flatMap((run, index) => [
    { id: `u${index}`, run_id: run.id, role: "user", content: `问题 ${index}`, partial: false },
    { id: `a${index}`, run_id: run.id, role: "assistant", content: `回答 ${index}\n\n${"内容。\n\n".repeat(12)}`, partial: false },
  ]);
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" },
      search_conversations: { result: { items: [{ ...HIT, run_id: "run-3" }], more: false } } }),
    conversation: { threads: [thread("t1", 2)], runs, messages, ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "", workspace: "w1" }) } },
  });
  const { page } = run;
  await page.setViewportSize({ width: 1400, height: 800 });
  await page.getByRole("region", { name: "主题与最近对话" }).waitFor();
  await page.keyboard.press("Control+K");
  await palette(page).getByRole("combobox").fill("问题");
  await palette(page).getByRole("option").first().waitFor();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => {
    const area = document.querySelector(".tab-panel:not([hidden]) .thread-scroll");
    const target = area?.querySelector('[data-message="u3"]');
    if (!area || !target || area.clientHeight === 0) return false;
    const box = area.getBoundingClientRect();
    const own = target.getBoundingClientRect();
    return own.bottom > box.top && own.top < box.bottom && area.scrollTop < area.scrollHeight - area.clientHeight - 10;
  }, null, { timeout: 10000 });
  await run.check(assert);
  await run.context.close();
});

test("the palette stays where it opened while its results come, change and go", async () => {
  const hits = Array.from({ length: 8 }, (_, n) => ({ ...HIT, thread_id: `t${n + 1}`, title: `对话 t${n + 1}`, run_id: `run-${n}` }));
  const run = await start({ route: (page) => page.addInitScript((items) => globalThis.__kestrovaFake.setHandler("search_conversations",
    ({ query }) => ({ result: { items: query.includes("无") ? [] : items, more: false } })), hits) });
  const { page } = run;
  await page.getByRole("button", { name: "搜索", exact: true }).click();
  const input = palette(page).getByRole("combobox", { name: "搜索内容" });
  const top = async () => Math.round((await input.boundingBox()).y);
  const opened = await top();
  await input.fill("动量");
  await palette(page).getByRole("option", { name: /对话 t8/ }).waitFor();
  assert.equal(await top(), opened, "with eight results");
  await input.fill("无此内容");
  await palette(page).getByText("没有找到匹配内容").waitFor();
  assert.equal(await top(), opened, "with none");
  await run.check(assert);
  await run.context.close();
});
