// A new user's first sign-in in the real desktop: the desktop program with
// the built front end under Xvfb through WebKitWebDriver, on a fresh data
// root, the fixture account service and a private keyring
// (tests/support/desktop-under-test):
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> node --test sign-in.test.mjs
// Everything is done through the screen as a person would: buttons are
// clicked and fields typed into through WebDriver's element input, the
// guest's questions pasted with the X server's Ctrl+V from a real clipboard
// owner (KESTROVA_CLIPBOARD_OWNER, tests/support/clipboard-owner). Through
// each change of account the window is read from the display frame after
// frame: each reload starts the page in a new web process, and no frame may
// be blank meanwhile.

import { test } from "node:test";
import assert from "node:assert/strict";
import { sleep, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { DIALOG_TITLE, dialogTitle, press, signInThroughScreen, workspaceShown } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { holdClipboard } from "../../../../../tests/support/desktop-under-test/clipboard.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { readWebProcesses } from "../../../../../tests/support/webdriver/web-processes.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const clipboardOwner = process.env.KESTROVA_CLIPBOARD_OWNER;
const PHONE = "13800000000";
const QUESTION = "动量因子在震荡市的表现";
const SECOND_QUESTION = "沪深300的低波动策略回撤多大？";
const HELD_NOTE = "登录后即可发送你的消息，消息已保留在输入框中。";

const triggerName = (run) => run.driver.execute("return document.querySelector('.account-trigger-name')?.textContent ?? null;");
// The sign-in itself, not the installation's identity or the profile copy.
const credentialTargets = (run) => run.credentials().filter((target) => /\/account\/[0-9a-f]{64}$/.test(target));
// The ids of the window's running web processes.
const webProcesses = (run) => readWebProcesses(run.display, "stat").map((stat) => Number(stat.split(" ")[0]));
// The composer's text box of the tab shown.
const SHOWN_EDITOR = `[...document.querySelectorAll('[role="textbox"][aria-label="研究问题"]')].find((editor) => editor.offsetParent !== null)`;
const heldNoteShown = (run) => run.driver.execute(
  `return document.querySelector("[role=dialog] .account-held-message")?.textContent === ${JSON.stringify(HELD_NOTE)};`);

// The guest's `question` on the display's clipboard, pasted into the shown
// composer with the X server's Ctrl+V: it arrives as text and asks for no
// sign-in. Whatever the paste set off at the desktop has been answered once
// two calls made after it came back; the page has drawn that twice more.
async function pasteAsGuest(run, question) {
  await until("the sign-in dialog did not close", async () => (await dialogTitle(run)) === null);
  const owner = await holdClipboard(clipboardOwner, run, ["--text", question]);
  try {
    await until("the composer did not take the focus", async () => await run.driver.execute(`
      const editor = ${SHOWN_EDITOR};
      if (editor?.getAttribute("contenteditable") !== "true") return false;
      editor.focus();
      return document.activeElement === editor;`), 60000);
    run.x("keys", "Kestrova", "Control_L+v");
    await until("the pasted question did not arrive in the composer", async () =>
      await run.driver.execute(`return ${SHOWN_EDITOR}?.textContent;`) === question);
  } finally {
    owner.kill();
  }
  for (let call = 0; call < 2; call += 1) await invokeIn(run, "profile_scope");
  await run.driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
  assert.equal(await dialogTitle(run), null, "the pasted text opened the sign-in dialog");
  assert.equal(await run.driver.execute(`return document.activeElement === ${SHOWN_EDITOR};`), true, "the composer lost the focus");
}

// Once the page has been shown after the sign-in: `question` waits in its composer, unsent.
async function questionWaits(run, question) {
  await until("the guest's question is not in the signed-in page's composer", async () =>
    await run.driver.execute(`return ${SHOWN_EDITOR}?.textContent;`) === question, 30000);
  assert.equal(await run.driver.execute("return document.querySelector('.conversation-title') === null;"), true, "the question was sent");
}

// `body` (a change of account) while the whole window is read from the
// display, one frame after another (about every 20 ms), until the page has
// drawn twice after it and twenty frames more have been read. A blank frame
// is one colour from edge to edge: not even the title bar and the window
// buttons, which the page draws. That is the light theme's white as well as
// any other colour: the page's frames, its start-up screen among them, always
// show them. Answers the blank frames' times and colours.
async function blankFramesWhile(run, body) {
  const watch = run.blankFrames("Kestrova", 170);
  await watch.started();
  let read;
  try {
    await body();
    // (A script that meets the page's reload fails; `until` tries again in the new page.)
    await until("the page did not draw after the change of account", () => run.driver.executeAsync(
      "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"), 30000);
    let after = null;
    await watch.seen((frames) => (after ??= frames.length) + 20 <= frames.length, 20000);
  } finally {
    read = await watch.stop();
  }
  return read.filter((frame) => frame.blank).map((frame) => `${frame.t} ms rgb(${frame.colour.join(",")})`);
}

test("a new user pastes a question, sends it and signs in with a phone code, stays signed in across a restart, signs out, " +
  "pastes another and signs in by a WeChat scan from the account button, each question waiting in the signed-in composer",
  { skip: !program || !accountService || !clipboardOwner, timeout: 170000 }, async () => {
    const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true });
    try {
      // The first start: the sign-in dialog; the profile switch reloads the page once into the workspace.
      await until("the sign-in dialog did not open", async () => (await dialogTitle(run)) === DIALOG_TITLE, 60000);
      assert.deepEqual(credentialTargets(run), []);
      const guestPages = webProcesses(run);
      assert.equal(guestPages.length, 1, `the guest's page runs in one web process: ${guestPages}`);
      // The guest's pasted question, sent by the X server's Enter, asks for the sign-in and waits for it.
      await press(run, "关闭账户窗口");
      await pasteAsGuest(run, QUESTION);
      run.x("keys", "Kestrova", "Return");
      await until("the sign-in dialog did not say the message waits", () => heldNoteShown(run));
      assert.deepEqual(await blankFramesWhile(run, () => signInThroughScreen(run, PHONE)), [], "blank frames through the sign-in");
      await run.driver.execute("window.__afterSignIn = true;");
      await until("the menu does not show the masked number", async () => (await triggerName(run)) === "138****0000");
      await questionWaits(run, QUESTION);
      await sleep(1500);
      assert.equal(await run.driver.execute("return window.__afterSignIn === true;"), true, "a second reload");
      assert.equal(credentialTargets(run).length, 1);
      // The profile switch's reload started the page in a new web process;
      // the guest's process has ended. A reload within the profile keeps its
      // process (the page hears "pagehide" there).
      await until("the guest's web process still runs", () => {
        const now = webProcesses(run);
        return now.length === 1 && !guestPages.includes(now[0]);
      });
      const signedIn = webProcesses(run);
      await run.driver.execute("window.__beforeReload = true; setTimeout(() => location.reload(), 0);");
      await until("the page did not reload", async () =>
        await run.driver.execute("return window.__beforeReload === undefined;") && await workspaceShown(run), 60000);
      assert.deepEqual(webProcesses(run), signedIn);

      // A restart opens the workspace directly.
      await run.restart();
      await until("the restarted desktop did not open the workspace", () => workspaceShown(run), 60000);
      assert.equal(await dialogTitle(run), null);
      assert.equal(await triggerName(run), "138****0000");

      // Sign-out, once confirmed: the dialog again, the service saw the bearer, the keyring is empty.
      await press(run, "应用菜单");
      await press(run, "退出登录", "[role=menuitem]");
      await until("the sign-out did not ask", async () => (await dialogTitle(run)) === "退出登录？");
      assert.deepEqual(await blankFramesWhile(run, async () => {
        await press(run, "确认退出", "[role=dialog] button");
        await until("the sign-in dialog did not open after sign-out", async () => (await dialogTitle(run)) === DIALOG_TITLE, 60000);
      }), [], "blank frames through the sign-out");
      const logout = run.accountService.requests().filter((request) => request.path === "auth/logout");
      assert.deepEqual(logout, [{ method: "POST", path: "auth/logout", bearer: true }]);
      assert.deepEqual(credentialTargets(run), []);

      // After the sign-out: a pasted question waits too when the account button opens the sign-in. An Enter
      // in the dialog edits nothing behind it (the Escape after it closes the dialog: both have arrived).
      await press(run, "关闭账户窗口");
      await pasteAsGuest(run, SECOND_QUESTION);
      await press(run, "登录", ".account-trigger");
      await until("the sign-in dialog did not say the message waits", () => heldNoteShown(run));
      run.x("keys", "Kestrova", "Return", "Escape");
      await until("Escape did not close the sign-in dialog", async () => (await dialogTitle(run)) === null);
      assert.deepEqual(await run.driver.execute(`return [...${SHOWN_EDITOR}.children].map((line) => line.textContent);`), [SECOND_QUESTION],
        "the Enter in the dialog edited the composer behind it");
      // Opened again, the dialog keeps the question again.
      await press(run, "登录", ".account-trigger");
      await until("the sign-in dialog did not say the message waits", () => heldNoteShown(run));

      // A WeChat scan: its data-URL picture loads under the page's policy; the fixture marks it scanned.
      await until("the scan's picture did not load", async () => await run.driver.execute(
        "const image = document.querySelector('.qr-frame[data-phase=ready] img.qr-picture');" +
        "return image !== null && image.complete && image.naturalWidth > 0 && image.src.startsWith('data:image/');"), 30000);
      const address = run.accountService.scanAddresses().pop();
      assert.ok(address, "the service announced the scan");
      assert.deepEqual(await blankFramesWhile(run, async () => {
        // The guest's page shows the workspace too: the scan's sign-in is
        // the new account's page, after the reload.
        await run.driver.execute("window.__beforeSignIn = true;");
        const scanned = await fetch(address);
        assert.equal(scanned.status, 200);
        await until("the scan did not sign in", async () =>
          (await run.driver.execute("return window.__beforeSignIn === undefined;")) && await workspaceShown(run), 60000);
      }), [], "blank frames through the scan's sign-in");
      await until("the menu does not show the WeChat user", async () => (await triggerName(run)) === "微信用户");
      await questionWaits(run, SECOND_QUESTION);
      assert.equal(credentialTargets(run).length, 1);
      // The signed-in pages sent their heartbeats with the account's bearer.
      await until("no heartbeat reached the service", () =>
        run.accountService.requests().filter((request) => request.path === "account/heartbeat" && request.bearer).length >= 2);
    } finally {
      await run.stop();
    }
  });
