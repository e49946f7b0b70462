// The conversation sidebar, the global search and the shortcuts in the
// desktop program itself (tests/support/desktop-under-test), signed in on the
// fixture account service inside a private keyring:
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> node --test sidebar.test.mjs
// A topic made through the name dialog comes back from the desktop's own
// snapshot as a group; Ctrl+K typed as real keys opens the search, whose
// query runs against the desktop's conversation search. Ctrl+Shift+Tab on
// the X server's keyboard selects the previous tab, and the shortcut
// recorder of the settings takes it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn, signIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { keys } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const CONTROL = "\uE009";

const chord = (modifier, key) => ({
  type: "key", id: "keyboard",
  actions: [{ type: "keyDown", value: modifier }, { type: "keyDown", value: key }, { type: "keyUp", value: key }, { type: "keyUp", value: modifier }],
});
const click = (selector) => `const element = document.querySelector(${JSON.stringify(selector)}); if (!element) return false; element.click(); return true;`;

test("a new topic appears as a group from the desktop's snapshot; Ctrl+K searches the desktop's conversations; Ctrl+Shift+Tab selects the previous tab and is recorded", {
  skip: !program || !accountService, timeout: 170000 }, async (t) => {
  const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true });
  try {
    const { driver } = run;
    await until("the page did not load", async () =>
      await driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
    await invokeIn(run, "startup_wait");
    const drafts = await invokeIn(run, "input_drafts");
    if (!drafts.ok && /尚未提供|not found/.test(JSON.stringify(drafts.error))) {
      t.skip(`草稿恢复命令尚未就绪：${JSON.stringify(drafts.error)}`);
      return;
    }
    await signIn(run);
    await until("the sidebar was not shown", async () =>
      await driver.execute("return document.querySelector('[aria-label=\"主题与最近对话\"]') !== null;"), 60000);

    // New topic through the name dialog; the group comes with the next snapshot.
    await until("the new-topic button was not there", async () => await driver.execute(click('button[aria-label="新建主题"]')));
    await until("the name dialog did not open", async () =>
      await driver.execute("return document.querySelector('[role=dialog][aria-label=\"新建主题\"] input') !== null;"));
    await driver.execute("document.querySelector('[role=dialog][aria-label=\"新建主题\"] input').focus();");
    await driver.perform([keys("动量研究")]);
    await driver.execute(click('[role=dialog][aria-label="新建主题"] button[type=submit]'));
    await until("the topic group did not appear", async () =>
      await driver.execute("return document.querySelector('.sidebar-group[aria-label=\"动量研究\"]') !== null;"), 30000);
    const topics = await invokeIn(run, "bootstrap");
    assert.deepEqual(topics.value.snapshot.topics.map((topic) => topic.name), ["动量研究"]);

    // The search shortcut as real keys; the query runs against the desktop.
    // The name dialog is gone first: while it is open it keeps the keys.
    await until("the name dialog did not close", async () =>
      await driver.execute("return document.querySelector('[role=dialog]') === null;"), 20000);
    // A loaded machine may take the first chord before the sidebar's focus
    // has settled: the chord is pressed again while the search is not open.
    const paletteOpen = () => driver.execute("return document.querySelector('.search-palette input[role=combobox]') !== null;");
    await until("the search did not open", async () => {
      if (await paletteOpen()) return true;
      await driver.execute("document.activeElement?.blur();");
      await driver.perform([chord(CONTROL, "k")]);
      for (let wait = 0; wait < 15; wait += 1) {
        if (await paletteOpen()) return true;
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      return false;
    }, 30000);
    await driver.execute("document.querySelector('.search-palette input[role=combobox]').focus();");
    await driver.perform([keys("不存在的内容")]);
    // The conversations answer with nothing found; the publications come
    // from the studio's research service, which this desktop has not
    // started, so their search may fail alone and says so.
    await until("the search did not answer", async () => await driver.execute(
      "return [...document.querySelectorAll('.search-status')].some((line) => line.textContent === '没有找到匹配内容') || document.querySelector('.search-error') !== null;"), 20000);
    const failed = await driver.execute("return document.querySelector('.search-error')?.textContent ?? null;");
    if (failed !== null) {
      assert.ok(!failed.includes("对话暂时无法搜索"), `the conversation search failed: ${failed}`);
      assert.ok(failed.includes("研究成果暂时无法搜索："), failed);
    }

    // Ctrl+Shift+Tab from a conversation on the X server's keyboard, where
    // Shift with Tab is the key symbol ISO_Left_Tab: the previous tab of
    // three, then the last one from the first.
    run.x("keys", "Kestrova", "Escape");
    await until("the search did not close", async () => !await paletteOpen(), 10000);
    const tabs = () => driver.execute(`
      const tabs = [...document.querySelectorAll(".pane.focused [role=tab]")];
      const composer = [...document.querySelectorAll(".composer")].find((entry) => entry.offsetParent !== null);
      const editor = composer?.querySelector('[role="textbox"][aria-label="研究问题"]');
      return { count: tabs.length, selected: tabs.findIndex((tab) => tab.getAttribute("aria-selected") === "true"),
        draft: editor?.textContent ?? null, focused: editor != null && editor.contains(document.activeElement) };`);
    // New conversations with a draft each (an empty one is reused), the last one empty.
    for (const draft of ["第一份草稿", "第二份草稿", ""]) {
      const before = (await tabs()).count;
      run.x("keys", "Kestrova", "Control_L+n");
      let shown = null;
      await until("Ctrl+N did not open a new conversation with the focus in its composer", async () => {
        shown = await tabs();
        return shown.count >= before && shown.draft === "" && shown.focused;
      }, 20000).catch((error) => { throw new Error(`${error.message}: ${JSON.stringify(shown)}`); });
      if (draft !== "") await driver.perform([keys(draft)]);
    }
    const last = await tabs();
    assert.ok(last.count >= 3 && last.selected === last.count - 1, JSON.stringify(last));
    run.x("keys", "Kestrova", "Control_L+Shift_L+Tab");
    await until("Ctrl+Shift+Tab did not select the previous tab", async () => (await tabs()).selected === last.count - 2, 10000);
    assert.equal((await tabs()).draft, "第二份草稿");
    for (let at = last.count - 2; at > 0; at -= 1) run.x("keys", "Kestrova", "Control_L+Shift_L+Tab");
    await until("Ctrl+Shift+Tab did not reach the first tab", async () => (await tabs()).selected === 0, 10000);
    run.x("keys", "Kestrova", "Control_L+Shift_L+Tab");
    await until("Ctrl+Shift+Tab from the first tab did not select the last", async () => (await tabs()).selected === last.count - 1, 10000);

    // 设置 → 键盘快捷键 → 修改 records Ctrl+Shift+Y, then Ctrl+Shift+Tab again.
    run.x("keys", "Kestrova", "Control_L+comma");
    await until("Ctrl+, did not open the settings", async () => await driver.execute(
      "return document.querySelector('.settings-nav') !== null;"), 10000);
    await press(run, "键盘快捷键", ".settings-nav-item");
    const bound = () => driver.execute(
      "return document.querySelector('[data-shortcut=previous] kbd')?.textContent ?? (document.activeElement?.matches('[data-shortcut=previous] input') ? 'recording' : null);");
    for (const [chordKeys, name] of [["Control_L+Shift_L+y", "Ctrl+Shift+Y"], ["Control_L+Shift_L+Tab", "Ctrl+Shift+Tab"]]) {
      await press(run, "修改前一个标签快捷键");
      await until("the recording field did not take the focus", async () => await bound() === "recording", 10000);
      run.x("keys", "Kestrova", chordKeys);
      await until(`the recorder did not take ${name}`, async () => await bound() === name, 10000);
    }
  } finally {
    await run.stop();
  }
});
