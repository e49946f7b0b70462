// The research screen's workspace in headless Chromium against the
// FakeDesktop: pane arrangement, the divider, the sidebar drawer, the draft
// close flow and the draft-tab restore.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, sleep, world } from "./harness.mjs";

// Waits until `check` answers true, at most `ms`.
async function until(check, ms) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error("timed out");
    await sleep(50);
  }
}

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const DESKTOP_KEY = "kestrova.desktop.v1";
const conversation = (thread) => ({ kind: "conversation", thread, workspace: "workspace-default", topic: null });
const draft = (id) => ({ kind: "conversation", thread: "", workspace: "workspace-default", topic: null, draftId: id });
const SNAPSHOT = {
  revision: 1,
  workspaces: [{ id: "workspace-default", name: "默认", is_default: true, archived: false }],
  threads: [
    { id: "t1", workspace_id: "workspace-default", title: "动量策略", archived: false, updated_at: 2, topic_id: null },
    { id: "t2", workspace_id: "workspace-default", title: "均值回归", archived: false, updated_at: 1, topic_id: null },
  ],
  topics: [],
};

// The interface state kept in the page's session storage, so that it
// survives a reload as the desktop keeps it; `initial` on the first load.
const withUiState = (initial) => async (page) => {
  await page.addInitScript((seed) => {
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
  }, initial);
};

const desktopState = (tabs, extra = {}) => ({
  [DESKTOP_KEY]: JSON.stringify({
    contentLayout: { version: 1, tabs: tabs.map(([pane, content]) => ({ id: "x", pane, content })), selected: [null, null], focus: 0,
                     split: false, ratio: 50, ...(extra.layout ?? {}) },
    ...(extra.state ?? {}),
  }),
});

async function start({ width = 1400, ui = desktopState([[0, conversation("t1")]]), handlers = {} } = {}) {
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, bootstrap: { result: { snapshot: SNAPSHOT, presentations: [] } },
                                input_drafts: { result: [[], []] }, ...handlers }),
    route: withUiState(ui),
  });
  await run.page.setViewportSize({ width, height: 760 });
  await run.page.locator(".workspace .tab-strip").first().waitFor();
  return run;
}

const splitState = () => desktopState([[0, conversation("t1")], [1, conversation("t2")]], { layout: { split: true } });

test("at 919 px with split on one pane shows with \"切换到右栏\", which switches the panes", async () => {
  const run = await start({ width: 919, ui: splitState() });
  const { page } = run;
  await page.getByRole("button", { name: "切换到右栏" }).waitFor();
  assert.equal(await page.locator(".pane:not([hidden])").count(), 1);
  assert.equal(await page.locator(".pane-divider").count(), 0);
  await page.getByRole("button", { name: "切换到右栏" }).click();
  await page.getByRole("button", { name: "切换到左栏" }).waitFor();
  assert.equal(await page.locator('.pane:not([hidden])').getAttribute("data-pane"), "1");
  await page.setViewportSize({ width: 1400, height: 760 });
  await page.locator(".pane-divider").waitFor();
  assert.equal(await page.locator(".pane:not([hidden])").count(), 2);
  await run.check(assert);
  await run.context.close();
});

test("the divider: keys move 10 px (50 with Shift), Home and End reach the bounds, a drag past the maximum turns split off", async () => {
  const run = await start({ ui: splitState() });
  const { page } = run;
  const divider = page.getByRole("separator", { name: "调整分栏宽度" });
  const values = async () => divider.evaluate((element) =>
    ["aria-valuenow", "aria-valuemin", "aria-valuemax"].map((name) => Number(element.getAttribute(name))));
  const leftWidth = () => page.locator('.pane[data-pane="0"]').evaluate((element) => element.getBoundingClientRect().width);
  await divider.focus();
  const [initial, min, max] = await values();
  assert.ok(min >= 400 && max > min, `bounds ${min}..${max}`);
  await page.keyboard.press("ArrowRight");
  assert.ok(Math.abs((await values())[0] - (initial + 10)) <= 1);
  await page.keyboard.press("Shift+ArrowLeft");
  assert.ok(Math.abs((await values())[0] - (initial - 40)) <= 1);
  await page.keyboard.press("Home");
  assert.equal((await values())[0], min);
  assert.ok(Math.abs((await leftWidth()) - min) <= 1);
  await page.keyboard.press("End");
  assert.equal((await values())[0], max);
  // A drag 25 px past the maximum.
  const box = await divider.boundingBox();
  const workspaceBox = await page.locator(".workspace").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(workspaceBox.x + max - 20, box.y + 100, { steps: 4 });
  assert.ok(await page.locator(".pane-divider").count() === 1, "still split within the bounds");
  await page.mouse.move(workspaceBox.x + max + 25, box.y + 100, { steps: 4 });
  await page.mouse.up();
  await page.locator(".pane-divider").waitFor({ state: "detached" });
  assert.equal(await page.locator(".pane:not([hidden])").count(), 1);
  assert.equal(await page.getByRole("button", { name: "显示右侧分栏" }).count(), 1);
  // The left tab's first control takes the keyboard focus.
  await page.waitForFunction(() => document.querySelector('.pane[data-pane="0"] .tab-panel:not([hidden])')?.contains(document.activeElement));
  await run.check(assert);
  await run.context.close();
});

test("a narrow window's toggle alternates latched and closed; a wide one collapses and opens the docked sidebar", async () => {
  const run = await start({ width: 919 });
  const { page } = run;
  const state = () => page.locator("aside.sidebar").getAttribute("data-sidebar-state");
  const toggle = page.getByRole("button", { name: "切换侧边栏" });
  assert.equal(await state(), "closed");
  await toggle.click();
  assert.equal(await state(), "latched");
  await page.mouse.move(600, 500);
  await sleep(400);
  assert.equal(await state(), "latched", "a latched drawer does not close when the pointer leaves");
  await toggle.click();
  assert.equal(await state(), "closed");
  await page.keyboard.press("Escape");
  await page.setViewportSize({ width: 1400, height: 760 });
  await page.waitForFunction(() => document.querySelector("aside.sidebar").dataset.sidebarState === "docked");
  await toggle.click();
  assert.equal(await state(), "closed");
  assert.equal(await page.locator("aside.sidebar").getAttribute("aria-hidden"), "true");
  await toggle.click();
  assert.equal(await state(), "docked");
  await run.check(assert);
  await run.context.close();
});

test("a hover drawer closes 200 ms after the pointer leaves, unless a text field inside has the focus", async () => {
  const run = await start({ width: 919 });
  const { page } = run;
  const state = () => page.locator("aside.sidebar").getAttribute("data-sidebar-state");
  const box = await page.getByRole("button", { name: "切换侧边栏" }).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await state(), "hover");
  const left = await page.evaluate(() => performance.now());
  await page.mouse.move(700, 500);
  await page.waitForFunction(() => document.querySelector("aside.sidebar").dataset.sidebarState === "closed");
  const waited = (await page.evaluate(() => performance.now())) - left;
  assert.ok(waited >= 190, `closed after ${waited} ms`);
  // Again, with a text field inside the drawer focused.
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await state(), "hover");
  await page.evaluate(() => {
    const field = document.createElement("input");
    field.setAttribute("aria-label", "搜索会话");
    document.querySelector(".sidebar-content").append(field);
    field.focus();
  });
  await page.mouse.move(700, 500);
  await sleep(400);
  assert.equal(await state(), "hover");
  await run.check(assert);
  await run.context.close();
});

test("closing a draft tab with text asks first; \"放弃草稿\" sends input_discard_drafts with its identity", async () => {
  const id = "new:workspace-default:draft:d1";
  const run = await start({
    ui: desktopState([[0, conversation("t1")], [0, draft("d1")]], { state: { drafts: { [id]: "还没写完的问题" }, draftTabsVersion: 1 } }),
  });
  const { page } = run;
  await page.getByRole("button", { name: "关闭标签：新对话" }).click();
  const dialog = page.getByRole("alertdialog", { name: "放弃草稿？" });
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "继续编辑" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.locator(`[data-tab-id="${id}"]`).count(), 1);
  await page.getByRole("button", { name: "关闭标签：新对话" }).click();
  await dialog.getByRole("button", { name: "放弃草稿" }).click();
  await page.locator(`[data-tab-id="${id}"]`).waitFor({ state: "detached" });
  const discards = (await run.calls()).filter((call) => call.command === "input_discard_drafts");
  assert.deepEqual(discards.map((call) => call.args.drafts), [[id]]);
  // The tab of a thread closes without asking.
  await page.getByRole("button", { name: "关闭标签：动量策略" }).click();
  assert.equal(await page.getByRole("alertdialog").count(), 0);
  await page.locator('[data-tab-id="t1"]').waitFor({ state: "detached" });
  await run.check(assert);
  await run.context.close();
});

test("the panes wait for the draft restore (\"正在恢复工作台\"); a failed one says so, and \"重新载入草稿\" runs it again", async () => {
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, bootstrap: { result: { snapshot: SNAPSHOT, presentations: [] } },
                                input_drafts: { hang: true } }),
    route: withUiState(desktopState([[0, conversation("t1")]])),
  });
  const { page } = run;
  await page.getByText("正在恢复工作台").waitFor();
  assert.equal(await page.locator(".workspace .tab-strip").count(), 0);
  await page.evaluate(() => globalThis.__kestrovaFake.release("input_drafts", { error: "本地数据操作被中断" }));
  await page.getByRole("alert").filter({ hasText: "草稿未能恢复：本地数据操作被中断" }).waitFor();
  await page.evaluate(() => globalThis.__kestrovaFake.setHandler("input_drafts", () => ({ result: [[], []] })));
  await page.getByRole("button", { name: "重新载入草稿" }).click();
  await page.locator('.workspace [role=tab][data-tab-id="t1"]').waitFor();
  assert.equal((await run.calls()).filter((call) => call.command === "input_drafts").length, 2);
  await run.check(assert);
  await run.context.close();
});

test("input_drafts restores new-conversation tabs once and closes the listed ones; a reload adds none", async () => {
  const kept = "new:workspace-default:draft:d7";
  const staged = "new:workspace-default:draft:d8";
  const run = await start({
    ui: desktopState([[0, conversation("t1")], [0, conversation("t2")]], { state: { drafts: { [kept]: "草稿正文" } } }),
    handlers: { input_drafts: { result: [[staged], ["t2"]] } },
  });
  const { page } = run;
  const tabIds = () => page.locator("[role=tab]").evaluateAll((tabs) => tabs.map((tab) => tab.dataset.tabId));
  await page.locator(`[data-tab-id="${staged}"]`).waitFor();
  assert.deepEqual(await tabIds(), ["t1", staged, kept]);
  await sleep(100);
  await page.reload();
  await page.locator(".workspace .tab-strip").first().waitFor();
  assert.deepEqual(await tabIds(), ["t1", staged, kept]);
  await run.check(assert);
  await run.context.close();
});

test("tabs: arrow keys select with wrap-around, the context menu moves a tab, and a dragged tab lands before the tab under the pointer", async () => {
  const run = await start({ ui: desktopState([[0, conversation("t1")], [0, conversation("t2")], [0, draft("d3")]], { state: { draftTabsVersion: 1 } }) });
  const { page } = run;
  const tabIds = (pane) => page.locator(`.pane[data-pane="${pane}"] [role=tab]`).evaluateAll((tabs) => tabs.map((tab) => tab.dataset.tabId));
  await page.locator('[data-tab-id="t1"]').click();
  await page.keyboard.press("ArrowLeft");
  await page.waitForFunction(() => document.activeElement?.dataset.tabId === "new:workspace-default:draft:d3");
  await page.keyboard.press("Home");
  await page.waitForFunction(() => document.activeElement?.dataset.tabId === "t1");
  await page.locator('[data-tab-id="t2"]').click({ button: "right" });
  await page.getByRole("menuitem", { name: "移至另一栏" }).click();
  assert.deepEqual(await tabIds(1), ["t2"]);
  await page.locator(".pane-divider").waitFor();
  // Drag t2 back before t1.
  await page.locator('[data-tab-id="t2"]').dragTo(page.locator('[data-tab-id="t1"]'), { targetPosition: { x: 4, y: 10 } });
  assert.deepEqual(await tabIds(0), ["t2", "t1", "new:workspace-default:draft:d3"]);
  await run.check(assert);
  await run.context.close();
});

test("a tab dragged over an overflowing strip scrolls it near its edges and shifts the tabs after the insertion point", async () => {
  const tabs = Array.from({ length: 14 }, (_, index) => [0, { kind: "file", target: { thread: "t1", workspace: "workspace-default", path: `data/报表-${index}.csv` } }]);
  const run = await start({ width: 1000, ui: desktopState([[0, conversation("t1")], ...tabs], { state: { draftTabsVersion: 1 }, layout: { selected: ["t1", null] } }) });
  const { page } = run;
  await page.getByRole("button", { name: "向后滚动标签" }).waitFor();
  const over = (where) => page.evaluate((where) => {
    const list = document.querySelector('.pane[data-pane="0"] [role=tablist]');
    const box = list.getBoundingClientRect();
    const data = new DataTransfer();
    data.setData("application/x-kestrova-content-tab", "t1");
    const clientX = where === "right" ? box.right - 10 : where === "left" ? box.left + 10 : box.left + box.width / 2;
    list.dispatchEvent(new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data, clientX, clientY: box.top + box.height / 2 }));
    return list.scrollLeft;
  }, where);
  const shifted = () => page.locator('.pane[data-pane="0"] .tab-item').evaluateAll((items) => items.map((item) => item.style.transform !== ""));
  await page.locator('.pane[data-pane="0"] [role=tablist]').evaluate((list) => (list.scrollLeft = 100));
  assert.equal(await over("right"), 120);
  assert.equal(await over("left"), 100);
  assert.equal(await over("middle"), 100);
  // The tabs from the insertion point on make room for the dragged one.
  const marks = await shifted();
  const first = marks.indexOf(true);
  assert.ok(first > 0 && marks.slice(first).every(Boolean) && !marks.slice(0, first).some(Boolean), JSON.stringify(marks));
  await run.check(assert);
  await run.context.close();
});

test("an overflowing strip scrolls by its buttons and by the wheel (lines count 16 px), not with Ctrl held", async () => {
  const tabs = Array.from({ length: 14 }, (_, index) => [0, { kind: "file", target: { thread: "t1", workspace: "workspace-default", path: `data/报表-${index}.csv` } }]);
  const run = await start({ width: 1000, ui: desktopState([[0, conversation("t1")], ...tabs], { state: { draftTabsVersion: 1 }, layout: { selected: ["t1", null] } }) });
  const { page } = run;
  const list = page.locator('.pane[data-pane="0"] [role=tablist]');
  await page.getByRole("button", { name: "向后滚动标签" }).waitFor();
  const scroll = () => list.evaluate((element) => element.scrollLeft);
  const visible = await list.evaluate((element) => element.clientWidth);
  await list.evaluate((element) => (element.scrollLeft = 0));
  await page.getByRole("button", { name: "向后滚动标签" }).click();
  await page.waitForFunction(() => document.querySelector('.pane[data-pane="0"] [role=tablist]').scrollLeft > 0);
  await sleep(400);
  assert.ok(Math.abs((await scroll()) - Math.max(100, 0.8 * visible)) <= 2, `scrolled ${await scroll()} of ${visible}`);
  await list.evaluate((element) => (element.scrollLeft = 0));
  const wheel = (init) => list.evaluate((element, options) => element.dispatchEvent(new WheelEvent("wheel", { bubbles: true, cancelable: true, ...options })), init);
  await wheel({ deltaY: 3, deltaMode: 1 });
  assert.equal(await scroll(), 48);
  await wheel({ deltaY: 3, deltaMode: 1, ctrlKey: true });
  assert.equal(await scroll(), 48);
  await run.check(assert);
  await run.context.close();
});

// Whether a tab shows whole: the selected one inside its list and its ×
// answering the pointer; and no tab answers the pointer just inside either
// edge of the list unless it shows whole there (no sliver of a cut tab).
const stripShown = (page) => page.evaluate(() => {
  const list = document.querySelector('.pane[data-pane="0"] [role=tablist]');
  const view = list.getBoundingClientRect();
  const right = view.left + list.clientWidth;
  const whole = (box) => box.left >= view.left - 0.5 && box.right <= right + 0.5;
  const item = list.querySelector(".tab-item.selected");
  const box = item.getBoundingClientRect();
  const close = item.querySelector(".tab-close").getBoundingClientRect();
  const found = document.elementFromPoint(close.left + close.width / 2, close.top + close.height / 2);
  const edges = [view.left + 2, right - 2].map((x) => {
    const tab = document.elementFromPoint(x, view.top + view.height / 2)?.closest(".tab-item");
    return tab ? { title: tab.textContent, whole: whole(tab.getBoundingClientRect()) } : null;
  });
  return { selected: item.querySelector("[role=tab]").dataset.tabId, whole: whole(box) && item.contains(found) && found.classList.contains("tab-close"),
    icon: item.querySelector("[data-icon]")?.getBoundingClientRect().width ?? 0,
    slivers: edges.filter((edge) => edge !== null && !edge.whole), scroll: list.scrollLeft, item: box.toJSON(), list: view.toJSON() };
});

test("a selected tab at the end of an overflowing strip is scrolled fully into view, its × clear of the scroll arrows, also once its title grows", async () => {
  const tabs = Array.from({ length: 14 }, (_, index) => [0, { kind: "file", target: { thread: "t1", workspace: "workspace-default", path: `data/报表-${index}.csv` } }]);
  const run = await start({ width: 1000, ui: desktopState([[0, conversation("t1")], ...tabs], { state: { draftTabsVersion: 1 }, layout: { selected: ["t1", null] } }),
    handlers: { duplicate_thread: { result: { id: "t9", workspace_id: "workspace-default" } } } });
  const { page } = run;
  await page.getByRole("button", { name: "向后滚动标签" }).waitFor();
  const strip = page.locator('.pane[data-pane="0"] .tab-strip');
  const wholly = async (what, id) => {
    let shown = null;
    await until(async () => (shown = await stripShown(page)).selected === id && shown.whole && shown.slivers.length === 0, 3000)
      .catch(() => assert.fail(`${what}: ${JSON.stringify(shown)}`));
  };
  for (const which of ["last", "first"]) {
    // A click of the page's own, which scrolls nothing by itself.
    await strip.locator(".tab").nth(which === "last" ? 14 : 0).evaluate((tab) => tab.click());
    await wholly(`the ${which} tab is not fully in view`, await strip.locator(".tab").nth(which === "last" ? 14 : 0).getAttribute("data-tab-id"));
  }
  // A copy opens before the snapshot lists it ("新对话"), then takes its
  // longer title: its tab grows at the end of the strip and stays whole.
  await page.getByRole("button", { name: "动量策略的更多操作" }).click();
  await page.getByRole("menuitem", { name: "创建副本" }).click();
  await wholly("the copy's tab is not fully in view", "t9");
  const before = (await stripShown(page)).item.width;
  await page.evaluate(() => {
    globalThis.__kestrovaFake.setHandler("bootstrap", { result: { snapshot: {
      revision: 2, workspaces: [{ id: "workspace-default", name: "默认", is_default: true, archived: false }],
      threads: [
        { id: "t1", workspace_id: "workspace-default", title: "动量策略", archived: false, updated_at: 2, topic_id: null },
        { id: "t9", workspace_id: "workspace-default", title: "动量策略的样本外检验与参数敏感性 副本1", archived: false, updated_at: 3, topic_id: null },
      ], topics: [] }, presentations: [] } });
    globalThis.__kestrovaFake.emit("research-changed");
  });
  await page.waitForFunction(() => document.querySelector('.pane[data-pane="0"] .tab-item.selected')?.textContent.includes("副本1"));
  await wholly("the copy's grown tab is not fully in view", "t9");
  const grown = await stripShown(page);
  assert.ok(grown.item.width > before, "the copy's tab did not grow");
  // Its icon keeps its size beside the long title.
  assert.equal(grown.icon, 14);
  // Scrolled to any offset, the strip shows no cut tab at its edges.
  const list = page.locator('.pane[data-pane="0"] [role=tablist]');
  for (const offset of [0, 37, 151, 260]) {
    await list.evaluate((element, left) => (element.scrollLeft = left), offset);
    let shown = null;
    await until(async () => (shown = await stripShown(page)).slivers.length === 0, 3000)
      .catch(() => assert.fail(`a cut tab shows at the strip's edge at ${offset}: ${JSON.stringify(shown)}`));
  }
  await run.check(assert);
  await run.context.close();
});

test("the content chooser lists open tabs newest first and live threads not open, at most 6, and shows the search shortcut as bound", async () => {
  const thread = (id, title, updated, extra = {}) =>
    ({ id, workspace_id: "workspace-default", title, archived: false, updated_at: updated, topic_id: null, ...extra });
  const snapshot = {
    ...SNAPSHOT,
    workspaces: [...SNAPSHOT.workspaces, { id: "workspace-old", name: "旧", is_default: false, archived: true }],
    threads: [
      thread("t1", "动量策略", 2), thread("t2", "均值回归", 1), thread("t5", "对话五", 5), thread("t6", "对话六", 6),
      thread("t7", "对话七", 7), thread("t8", "对话八", 8),
      thread("t3", "已归档", 98, { archived: true }), thread("t4", "归档工作区里的", 99, { workspace_id: "workspace-old" }),
    ],
  };
  const file = { kind: "file", target: { thread: "t1", workspace: "workspace-default", path: "data/报表.csv" } };
  const ui = desktopState([[0, conversation("t1")], [1, file], [0, draft("d5")], [0, draft("d1")]],
    { state: { draftTabsVersion: 1 }, layout: { selected: ["new:workspace-default:draft:d1", null] } });
  const run = await start({
    ui,
    handlers: { bootstrap: { result: { snapshot, presentations: [] } } },
  });
  const { page } = run;
  await page.evaluate(() => {
    localStorage.setItem("kestrova.shortcuts.v1", JSON.stringify({ search: "Alt+K" }));
    window.dispatchEvent(new CustomEvent("kestrova-shortcuts-changed"));
  });
  const chooser = page.locator(".tab-panel:not([hidden]) .content-chooser");
  await chooser.getByRole("button", { name: "搜索 Alt+K" }).waitFor();
  await chooser.getByText("对话八").waitFor();
  const entries = await chooser.locator(".content-chooser-recent li").evaluateAll((items) => items.map((item) =>
    [item.querySelector(".content-chooser-title").textContent, item.querySelector(".content-chooser-detail").textContent]));
  assert.deepEqual(entries, [
    ["报表.csv", "已打开 · 右栏"], ["动量策略", "已打开 · 左栏"],
    ["对话八", "对话"], ["对话七", "对话"], ["对话六", "对话"], ["对话五", "对话"],
  ]);
  assert.deepEqual(await chooser.locator(".content-chooser-action").allTextContents(), ["我的研究室", "打开文件", "终端", "搜索 Alt+K"]);
  // A thread not open opens in the chooser's pane.
  await chooser.getByRole("button", { name: /对话七/ }).click();
  await page.locator('.pane[data-pane="0"] [role=tab][data-tab-id="t7"][aria-selected=true]').waitFor();
  // So does the research room, from the chooser of the other pane's draft.
  await page.keyboard.press("Control+n");
  await page.locator('.pane[data-pane="0"] .tab-panel:not([hidden]) .content-chooser').getByRole("button", { name: "我的研究室" }).click();
  await page.locator('.pane[data-pane="0"] [role=tab][aria-selected=true]', { hasText: "我的研究室" }).waitFor();
  await run.check(assert);
  await run.context.close();
});

test("the docked sidebar's handle: keys within 220–420, double-click 342, a drag 25 px below 220 collapses it; a floating drawer closes on Escape and outside", async () => {
  const run = await start();
  const { page } = run;
  const handle = page.getByRole("separator", { name: "调整会话侧栏宽度" });
  const width = () => page.locator("aside.sidebar").evaluate((element) => Math.round(element.getBoundingClientRect().width));
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("kestrova.layout.v1") ?? "{}"));
  await handle.focus();
  for (const [key, expected] of [["ArrowRight", 352], ["Shift+ArrowLeft", 302], ["Home", 220], ["ArrowLeft", 220], ["End", 420], ["ArrowRight", 420]]) {
    await page.keyboard.press(key);
    assert.equal(await width(), expected, key);
  }
  await handle.dblclick();
  assert.equal(await width(), 342);
  assert.deepEqual(await stored(), { sidebarOpen: true, sidebarWidth: 342 });
  const box = await handle.boundingBox();
  const left = (await page.locator("aside.sidebar").boundingBox()).x;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(left + 230, box.y + 100, { steps: 4 });
  assert.equal(await page.locator("aside.sidebar").getAttribute("data-sidebar-state"), "docked", "still docked within the bounds");
  await page.mouse.move(left + 220 - 25, box.y + 100, { steps: 4 });
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector("aside.sidebar").dataset.sidebarState === "closed");
  assert.equal((await stored()).sidebarOpen, false);

  // In a narrow window it floats: latched by the toggle, Escape inside closes
  // it and hands the focus to the toggle; a pointer-down outside closes it too.
  await page.setViewportSize({ width: 880, height: 760 });
  const state = () => page.locator("aside.sidebar").getAttribute("data-sidebar-state");
  const toggle = page.getByRole("button", { name: "切换侧边栏" });
  await toggle.click();
  assert.equal(await state(), "latched");
  await page.locator(".sidebar-content").evaluate((content) => {
    const button = document.createElement("button");
    button.textContent = "侧栏里的按钮";
    content.append(button);
    button.focus();
  });
  await page.keyboard.press("Escape");
  assert.equal(await state(), "closed");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "切换侧边栏");
  await toggle.click();
  assert.equal(await state(), "latched");
  await page.mouse.click(760, 600);
  assert.equal(await state(), "closed");
  await run.check(assert);
  await run.context.close();
});

test("a pointer-down inside a pane focuses it; when the right pane closes the left selected tab takes the keyboard focus", async () => {
  const run = await start({ ui: splitState() });
  const { page } = run;
  const focusedPane = () => page.locator(".pane.focused").getAttribute("data-pane");
  assert.equal(await focusedPane(), "0");
  await page.locator('.pane[data-pane="1"] .pane-content').click({ position: { x: 200, y: 300 } });
  assert.equal(await focusedPane(), "1");
  await page.locator('.pane[data-pane="0"] .pane-content').click({ position: { x: 200, y: 300 } });
  assert.equal(await focusedPane(), "0");
  // The layout controls on the right strip leave the focus where it is.
  await page.getByRole("button", { name: "布局" }).click();
  await page.getByRole("menuitem", { name: "交换左右栏" }).waitFor();
  assert.equal(await focusedPane(), "0");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "关闭标签：均值回归" }).click();
  await page.locator(".pane-divider").waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.dataset.tabId === "t1");
  assert.equal(await focusedPane(), "0");
  await run.check(assert);
  await run.context.close();
});

test("the content chooser in the narrowest pane (400 px): each detail keeps one line beside its title, and a notice of its buttons leaves them in view", async () => {
  const long = { id: "t9", workspace_id: "workspace-default", title: "沪深三百指数成分股的动量与反转效应对比研究", archived: false, updated_at: 3, topic_id: null };
  const ui = desktopState([[1, conversation("t9")], [1, conversation("t1")], [0, draft("d1")]],
    { state: { draftTabsVersion: 1 }, layout: { split: true, ratio: 30, selected: ["new:workspace-default:draft:d1", null], focus: 0 } });
  const run = await start({ width: 1480, ui, handlers: { bootstrap: { result: { snapshot: { ...SNAPSHOT, threads: [...SNAPSHOT.threads, long] }, presentations: [] } },
                                            path_pick: { error: "文件选择器无法打开" } } });
  const { page } = run;
  const pane = page.locator('.pane[data-pane="0"]');
  const chooser = pane.locator(".tab-panel:not([hidden]) .content-chooser");
  await chooser.getByText("已打开 · 右栏").first().waitFor();
  const width = await pane.evaluate((element) => element.getBoundingClientRect().width);
  assert.ok(Math.abs(width - 400) <= 6, `the pane is ${width} px wide`);
  // Every entry as laid out: its detail's line boxes, and whether title and detail share the row inside the pane.
  const entries = await chooser.locator(".content-chooser-recent li button").evaluateAll((buttons) => buttons.map((button) => {
    const lines = (element) => {
      const range = document.createRange();
      range.selectNodeContents(element);
      return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
    };
    const title = button.querySelector(".content-chooser-title").getBoundingClientRect();
    const detail = button.querySelector(".content-chooser-detail").getBoundingClientRect();
    const row = button.getBoundingClientRect();
    return { detail: button.querySelector(".content-chooser-detail").textContent, lines: lines(button.querySelector(".content-chooser-detail")),
             besides: title.right <= detail.left && detail.right <= row.right + 0.5 };
  }));
  assert.deepEqual(entries.filter((entry) => entry.detail.startsWith("已打开")),
    [{ detail: "已打开 · 右栏", lines: 1, besides: true }, { detail: "已打开 · 右栏", lines: 1, besides: true }]);

  // "打开文件" fails: its notice and the chooser's buttons do not overlap.
  await chooser.getByRole("button", { name: "打开文件" }).click();
  const notice = page.locator('[data-notice="workspace"]');
  await notice.filter({ hasText: "文件选择器无法打开" }).waitFor();
  const noticeBox = await notice.boundingBox();
  for (const name of ["打开文件", "终端", /^搜索/]) {
    const box = await chooser.getByRole("button", { name }).boundingBox();
    const apart = box.y >= noticeBox.y + noticeBox.height || box.y + box.height <= noticeBox.y
      || box.x >= noticeBox.x + noticeBox.width || box.x + box.width <= noticeBox.x;
    assert.ok(apart, `${name}: ${JSON.stringify(box)} under the notice ${JSON.stringify(noticeBox)}`);
  }
  await run.check(assert);
  await run.context.close();
});
