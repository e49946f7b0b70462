// Closing the real desktop's window while interface state is unsaved: the
// desktop program with the built front end under Xvfb through
// WebKitWebDriver, signed in on the fixture account service (a guest keeps no
// interface state in the desktop):
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> node --test window-close.test.mjs
// The window's own close button asks the desktop to close; the page holds the
// close until `ui_state_set` has answered. A change the desktop refuses for
// good ("界面保存内容无效或过大") is dropped with the storage notice. The
// program records its exit code in the run's folder ("exit-code").

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { sleep, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { signInThroughScreen, workspaceShown } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const STORAGE_NOTICE = "草稿与界面状态暂未保存，请保持应用打开后重试。";

// The composer of the new conversation gets `text` as typed input and the
// window's close button is pressed in the same turn of the page, after the
// script has answered (a window that closes at once would lose its answer).
const typeAndClose = (run, text) => run.driver.execute(
  `const text = arguments[0];
   setTimeout(() => {
     const editor = document.querySelector('[role=textbox][aria-label="研究问题"]');
     editor.focus();
     document.execCommand("insertText", false, text);
     document.querySelector('[aria-label="关闭窗口"]').click();
   }, 0);`, [text]);
const exitCode = (run) => {
  const path = join(run.root, "exit-code");
  return existsSync(path) ? readFileSync(path, "utf8").trim() : null;
};
// What the desktop holds of the interface state, asked through the page.
const storedState = (run) => run.driver.executeAsync(
  `const done = arguments[arguments.length - 1];
   const bridge = globalThis.__KESTROVA__;
   bridge.invoke("profile_scope").then((scope) => bridge.invoke("ui_state_get", { profileScope: scope }))
     .then((values) => done(JSON.stringify(values ?? {})), (error) => done("failed: " + String(error)));`);
// Reloads the page and waits for the new one's workspace (the old page's is
// still there right after the reload was asked for).
async function reloaded(run, script = "", args = []) {
  await run.driver.execute(`window.__beforeReload = true; ${script} setTimeout(() => location.reload(), 0);`, args);
  // A script sent while the page is being replaced may fail: asked again.
  await until("the reloaded page did not open the workspace", async () => {
    try {
      return (await run.driver.execute("return window.__beforeReload === undefined;")) && await workspaceShown(run);
    } catch {
      return false;
    }
  }, 60000);
}
const noticeShown = (run) => run.driver.execute(
  "return [...document.querySelectorAll('[role=alert]')].some((node) => node.textContent.includes(arguments[0]));", [STORAGE_NOTICE]);

async function signedIn() {
  const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true });
  await signInThroughScreen(run);
  await until("no composer", () => run.driver.execute("return document.querySelector('[role=textbox][aria-label=\"研究问题\"]') !== null;"), 30000);
  return run;
}

test("closing the window with a draft not yet saved waits for ui_state_set and the program exits 0", {
  skip: !program || !accountService, timeout: 170000 }, async () => {
  const run = await signedIn();
  try {
    await typeAndClose(run, "关窗前的草稿");
    await until("the program did not exit", () => exitCode(run) !== null, 30000);
    assert.equal(exitCode(run), "0");
    await run.restart();
    await until("the restarted desktop did not open the workspace", () => workspaceShown(run), 60000);
    const stored = await storedState(run);
    assert.ok(stored.includes("关窗前的草稿"), `the desktop holds ${stored.slice(0, 300)}`);
  } finally {
    await run.stop();
  }
});

// A value cannot be made oversized through the screen in the time of a check
// (the composer takes minutes for 16 MiB), so the change the desktop refuses
// is the copy a previous page left unconfirmed, with a key over the desktop's
// limit of 512 bytes: the start sends it first.
test("a change the desktop refuses as too large is dropped, the start goes on, and the next start does not send it again", {
  skip: !program || !accountService, timeout: 170000 }, async () => {
  const run = await signedIn();
  try {
    const scope = await run.driver.executeAsync(
      "const done = arguments[arguments.length - 1]; globalThis.__KESTROVA__.invoke('profile_scope').then(done, () => done(null));");
    assert.ok(scope && scope !== "guest", `scope ${scope}`);
    const pendingKey = `kestrova.ui-pending.v1:${scope}`;
    await reloaded(run, "localStorage.setItem(arguments[0], JSON.stringify({ [arguments[1]]: 'refused' }));",
      [pendingKey, `kestrova.${"k".repeat(600)}`]);
    // The notice shows until the next confirmed write, which may come at once,
    // so the check looks at what stays: the copy is gone and nothing of it stored.
    await until("the refused copy was not dropped", async () =>
      await run.driver.execute("return localStorage.getItem(arguments[0]);", [pendingKey]) === null, 30000);
    const stored = await storedState(run);
    assert.ok(!stored.startsWith("failed"), stored);
    assert.ok(!stored.includes("kkkkkkkk"), "nothing of the refused copy is stored");

    // The next start has nothing to send: no notice, and a close closes at once.
    await reloaded(run);
    await sleep(1000);
    assert.equal(await noticeShown(run), false);
    await run.driver.execute("setTimeout(() => document.querySelector('[aria-label=\"关闭窗口\"]').click(), 0);");
    await until("the window did not close", () => exitCode(run) !== null, 30000);
    assert.equal(exitCode(run), "0");
  } finally {
    await run.stop();
  }
});
