// The composer in the desktop program itself (tests/support/desktop-under-test):
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> node --test composer.test.mjs
// Keys go through WebKitWebDriver's key actions into the real web view. The
// profile is the guest's, whose send opens the sign-in window
// ("kestrova-login-required") instead of submitting: that event tells whether
// Enter sent.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn, signIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { keys, reload } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const EDITOR = '[role="textbox"][aria-label="研究问题"]';
const ENTER = "\uE007";

// The workspace shows its panes only once the draft-tab restore has run;
// until the desktop offers `input_drafts` no composer can be shown.
async function skipWithoutDrafts(run, t) {
  // The desktop's own start-up first: until then every command waits.
  await invokeIn(run, "startup_wait");
  const restore = await run.driver.executeAsync(
    "const done = arguments[0]; globalThis.__KESTROVA__.invoke('input_drafts', {}).then(() => done(null), (error) => done(String(error)));");
  if (restore !== null && /尚未提供|not found/.test(restore)) {
    t.skip(`草稿恢复命令尚未就绪：${restore}`);
    return true;
  }
  return false;
}


// A composition that no input method started: the web view's key events say
// they are not composing, and the editor ends its own composition on them;
// the composer still holds Enter back until the composition's end.
test("Enter during a composition does not send; after the composition it does", { skip: !program, timeout: 120000 }, async (t) => {
  const run = await startUnderTest({ program, args: ["--automation"] });
  try {
    const { driver } = run;
    await until("the page did not load", async () => await driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
    if (await skipWithoutDrafts(run, t)) return;
    await until("the composer was not shown", async () =>
      await driver.execute(`return document.querySelector(${JSON.stringify(EDITOR)}) !== null;`), 40000);
    await driver.execute(`
      globalThis.__sendAttempts = 0;
      addEventListener("kestrova-login-required", () => globalThis.__sendAttempts++);
      document.querySelector(${JSON.stringify(EDITOR)}).focus();`);
    await driver.perform([keys("abc")]);
    await until("the typed text did not arrive", async () =>
      await driver.execute(`return document.querySelector(${JSON.stringify(EDITOR)}).textContent === "abc";`));

    await driver.execute(`document.querySelector(${JSON.stringify(EDITOR)}).dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true, data: "" }));`);
    await driver.perform([keys(ENTER)]);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await driver.execute("return globalThis.__sendAttempts;"), 0);

    await driver.execute(`document.querySelector(${JSON.stringify(EDITOR)}).dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "" }));`);
    await new Promise((resolve) => setTimeout(resolve, 100));
    await driver.execute(`document.querySelector(${JSON.stringify(EDITOR)}).focus();`);
    await driver.perform([keys(ENTER)]);
    await until("Enter after the composition did not send", async () => await driver.execute("return globalThis.__sendAttempts;") === 1);
  } finally {
    await run.stop();
  }
});

const TOKEN_HTML = '<span data-token="reference" data-path="/data/prices (1).csv" data-name="prices (1).csv" data-kind="file">prices</span>';
const TEXT = "看看 [prices (1).csv](/data/prices%20%281%29.csv)";

test("after a reload the editor shows the same tokens when the stored document matches the draft, plain links when the text changed", {
  skip: !program || !accountService, timeout: 170000 }, async (t) => {
  const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true });
  try {
    await until("the page did not load", async () => await run.driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
    if (await skipWithoutDrafts(run, t)) return;
    await signIn(run);
    const { driver } = run;
    const editor = JSON.stringify(EDITOR);
    await until("the composer was not shown", async () => await driver.execute(`return document.querySelector(${editor})?.getAttribute("contenteditable") === "true";`), 60000);
    await driver.execute(`document.querySelector(${editor}).focus();`);
    await driver.perform([keys("看看 ")]);
    await driver.execute(`
      const data = new DataTransfer();
      data.setData("text/html", ${JSON.stringify(TOKEN_HTML)});
      data.setData("text/plain", "prices");
      document.querySelector(${editor}).dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));`);
    const key = await driver.execute("return document.querySelector('.composer').dataset.draftKey;");
    // The draft and its stored document reach the desktop's interface state.
    await until("the draft was not saved", async () => {
      const state = await invokeIn(run, "ui_state_get");
      const desktop = JSON.parse(state.value?.["kestrova.desktop.v1"] ?? "{}");
      return desktop.drafts?.[key] === TEXT && state.value?.[`kestrova.composer.document.v1:${key}`] !== undefined;
    });
    await reload(driver);
    await until("the token did not come back", async () => await driver.execute(
      `return document.querySelector(${editor})?.querySelector('[data-token="reference"]')?.dataset.path ?? null;`) === "/data/prices (1).csv", 60000);

    // The text changed elsewhere: the stored document no longer applies.
    const state = await invokeIn(run, "ui_state_get");
    const desktop = JSON.parse(state.value["kestrova.desktop.v1"]);
    desktop.drafts[key] = `${TEXT} 改`;
    assert.equal((await invokeIn(run, "ui_state_set", { values: { "kestrova.desktop.v1": JSON.stringify(desktop) } })).ok, true);
    await reload(driver);
    // The editor itself must be there: a missing one is no link either.
    await until("the reference did not come back as a link", async () => await driver.execute(
      `return (document.querySelector(${editor})?.querySelector('a[href="/data/prices%20%281%29.csv"]') ?? null) !== null;`), 60000);
    assert.equal(await driver.execute(`return document.querySelector(${editor}).querySelectorAll("[data-token]").length;`), 0);
  } finally {
    await run.stop();
  }
});

// The fuzzy search of the "@" popup: a session of its own engine, whose
// results come back on the page's channel. A recent folder (kept in the
// signed-in profile's interface state) is one of the draft's search roots.
test("\"@\" and a few letters: the fuzzy search's results arrive through the desktop's channel and the chosen one becomes a reference", {
  skip: !program || !accountService, timeout: 200000 }, async (t) => {
  const folder = mkdtempSync(join(tmpdir(), "kestrova-fuzzy-"));
  mkdirSync(join(folder, "factors"));
  writeFileSync(join(folder, "factors", "momentum_factor.csv"), "date,value\n");
  writeFileSync(join(folder, "readme.txt"), "说明\n");
  const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true });
  try {
    const { driver } = run;
    await until("the page did not load", async () => await driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
    if (await skipWithoutDrafts(run, t)) return;
    await signIn(run);
    assert.equal((await invokeIn(run, "ui_state_set", { values: { "kestrova.composer.recent-paths.v1": JSON.stringify([folder]) } })).ok, true);
    await reload(driver);
    const editor = JSON.stringify(EDITOR);
    await until("the composer was not shown", async () => await driver.execute(`return document.querySelector(${editor})?.getAttribute("contenteditable") === "true";`), 60000);
    await driver.execute(`document.querySelector(${editor}).focus();`);
    await driver.perform([keys("看 @momfac")]);
    const row = `[...document.querySelectorAll('[role="listbox"][aria-label="输入候选项"] [role="option"]')].find((option) => option.querySelector(".completion-label")?.textContent === "momentum_factor.csv")`;
    await until("the fuzzy result was not listed", async () => await driver.execute(`return (${row}) !== undefined;`), 90000);
    // Found by the search session, not by the candidates: its matched letters are bold, its folder is its detail.
    const shown = await driver.execute(`const option = ${row}; return [option.querySelectorAll("b").length, option.querySelector(".completion-detail").textContent];`);
    assert.equal(shown[0], 6);
    assert.equal(shown[1], `${folder} / factors`);
    await driver.execute(`(${row}).click();`);
    await until("the reference was not inserted", async () => await driver.execute(
      `return document.querySelector(${editor}).querySelector('[data-token="reference"]')?.dataset.path ?? null;`) === join(folder, "factors", "momentum_factor.csv"));
    assert.equal(await driver.execute(`return document.querySelector(${editor}).textContent.startsWith("看 ");`), true);
  } finally {
    await run.stop();
    rmSync(folder, { recursive: true, force: true });
  }
});
