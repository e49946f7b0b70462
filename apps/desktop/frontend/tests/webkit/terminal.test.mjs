// The terminal view in the real desktop with the real engine: the desktop
// program with the built front end under Xvfb through WebKitWebDriver, on a
// fresh data root, signed in on the fixture account service (a guest may not
// start terminals):
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   KESTROVA_CLIPBOARD_OWNER=<kestrova-clipboard-owner> node --test terminal.test.mjs
// (with the clipboard owner, text on the display's real clipboard for Ctrl+V).
// The engine is runtime/codex/bin/codex of the source tree unless
// KESTROVA_CODEX_BIN names another.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { sleep, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { signIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { holdClipboard } from "../../../../../tests/support/desktop-under-test/clipboard.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const clipboardOwner = process.env.KESTROVA_CLIPBOARD_OWNER;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));

// Keys typed through WebDriver's key actions, one character at a time.
const typeKeys = (run, text) => run.driver.perform([{
  type: "key", id: "keyboard",
  actions: [...text].flatMap((key) => [{ type: "keyDown", value: key }, { type: "keyUp", value: key }]),
}]);
const ENTER = "\uE007";
const CONTROL = "\uE009";
const chord = (run, modifier, key) => run.driver.perform([{
  type: "key", id: "keyboard",
  actions: [{ type: "keyDown", value: modifier }, { type: "keyDown", value: key }, { type: "keyUp", value: key }, { type: "keyUp", value: modifier }],
}]);
const screenText = (run) => run.driver.execute("return document.querySelector('.xterm-rows')?.textContent ?? '';");
// The screen's rows one by one: the text of all of them runs together, so a
// row's start is found only here.
const screenLines = (run) => run.driver.execute("return [...(document.querySelector('.xterm-rows')?.children ?? [])].map((row) => row.textContent);");

test("typing \"echo 你好\" and Enter shows 你好, a resize of the window reaches the shell once, Ctrl+V pastes the clipboard's text or else reaches the shell, and a paste runs nothing of itself", {
  skip: !program || !accountService || !existsSync(engine), timeout: 170000 }, async (t) => {
  const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true, engine });
  const scratch = mkdtempSync(join(tmpdir(), "kestrova-paste-"));
  try {
    await signIn(run);
    // A desktop without a command this needs answers "该功能尚未提供：" + its name
    // (or "Command … not found"): the check waits for it.
    const missing = (text) => /该功能尚未提供|Command \S+ not found/.test(text);
    let restoreError = "";
    await until("no content chooser", async () => {
      restoreError = await run.driver.execute("return document.querySelector('.workspace-restore [role=alert]')?.textContent ?? '';");
      return restoreError !== "" || await run.driver.execute(
        "return [...document.querySelectorAll('.content-chooser-action')].some((button) => button.textContent === '终端');");
    }, 60000);
    if (missing(restoreError)) {
      t.skip(`桌面命令尚未就绪：${restoreError}`);
      return;
    }
    assert.equal(restoreError, "");
    await run.driver.execute("[...document.querySelectorAll('.content-chooser-action')].find((button) => button.textContent === '终端').click();");
    let status = "";
    await until("the terminal did not run", async () => ["running", "failed"].includes(status = await run.driver.execute(
      "return document.querySelector('[data-terminal-status]')?.dataset.terminalStatus ?? '';")), 60000);
    if (status === "failed") {
      const error = await run.driver.execute("return document.querySelector('.terminal-error')?.textContent ?? '';");
      if (missing(error)) {
        t.skip(`终端命令尚未就绪：${error}`);
        return;
      }
      assert.fail(`the terminal failed: ${error}`);
    }
    await run.driver.execute("document.querySelector('.xterm textarea')?.focus();");
    await typeKeys(run, "echo 你好");
    await typeKeys(run, ENTER);
    await until("你好 did not appear", async () => (await screenText(run)).split("你好").length - 1 >= 2, 30000);

    // The window grows: the shell learns the new size once, after the
    // debounce. A child shell reports every size change it is told of.
    const reports = async () => (await screenLines(run)).map((line) => /^\s*WINCH (\d+) (\d+)\s*$/.exec(line)).filter(Boolean);
    await typeKeys(run, `bash -c 'trap "echo WINCH \\$(stty size)" WINCH; while :; do sleep 0.05; done'`);
    await typeKeys(run, ENTER);
    await sleep(1000);
    assert.equal((await reports()).length, 0);
    const gridRows = () => run.driver.execute("return document.querySelector('.xterm-rows').children.length;");
    const rowsBefore = await gridRows();
    await run.driver.request("POST", run.driver.s("/window/rect"), { width: 1300, height: 900 });
    await until("the grid did not grow", async () => await gridRows() > rowsBefore, 20000);
    await until("the shell was not told of the new size", async () => (await reports()).length >= 1, 20000);
    await sleep(1000);
    const told = await reports();
    assert.deepEqual(told.map((match) => Number(match[1])), [await gridRows()], "one size change, the new size, reached the shell");
    assert.equal(await run.driver.execute("return document.querySelector('[data-terminal-status]').dataset.terminalStatus;"), "running");
    await chord(run, CONTROL, "c");
    await typeKeys(run, "clear");
    await typeKeys(run, ENTER);

    if (clipboardOwner) {
      // Ctrl+V with text on the clipboard pastes it; the Enter after it runs it.
      const owner = await holdClipboard(clipboardOwner, run, ["--text", "echo pasted-$((20+22))-line"]);
      try {
        await chord(run, CONTROL, "v");
        await until("the pasted text did not reach the shell", async () => (await screenText(run)).includes("echo pasted-$((20+22))-line"), 20000);
        await typeKeys(run, ENTER);
        await until("the pasted command did not run", async () => (await screenLines(run)).some((line) => line.trim() === "pasted-42-line"), 20000);
        assert.ok(!(await screenText(run)).includes("^M"), "the Enter after Ctrl+V went in as a quoted character");
      } finally {
        owner.kill();
      }
      // With no text on the clipboard the key is the shell's: Ctrl+V, Ctrl+A
      // put the character in the line as "^A".
      await until("the clipboard owner did not let go", async () => owner.exitCode !== null || owner.signalCode !== null, 10000);
      await typeKeys(run, "echo quoted-");
      await chord(run, CONTROL, "v");
      await chord(run, CONTROL, "a");
      await typeKeys(run, "-end");
      await until("Ctrl+V did not reach the shell", async () => (await screenText(run)).includes("echo quoted-^A-end"), 20000);

      // A paste that holds the paste's end marker and controls, by the X
      // server's Ctrl+V, Ctrl+Shift+V and Shift+Insert and by the middle
      // button (the primary selection),
      // stays one paste at the prompt: nothing of it runs, the controls are
      // dropped. (A Ctrl+C would flush what the shell had not read yet, so
      // the first one has none.)
      await chord(run, CONTROL, "c");
      const ran = join(scratch, "injected-ran");
      const middle = async () => {
        const [x, y] = await run.driver.execute(`const box = document.querySelector(".xterm-screen").getBoundingClientRect();
          return [Math.round((box.left + box.width / 2) * devicePixelRatio), Math.round((box.top + box.height / 2) * devicePixelRatio)];`);
        run.x("middle-click", "Kestrova", String(x), String(y));
      };
      for (const { road, selection, text, shown, paste } of [
        { road: "Ctrl+V", selection: [], text: `echo harmless\x1b[201~; touch ${ran}\nls\x04\x01 -l\u009b`,
          shown: `echo harmless[201~; touch ${ran}`, paste: () => run.x("keys", "Kestrova", "Control_L+v") },
        ...[["Ctrl+Shift+V", "Control_L+Shift_L+v"], ["Shift+Insert", "Shift_L+Insert"]].map(([road, keys], index) => ({
          road, selection: [], text: `echo road-${index}\x1b[201~; touch ${ran}\n`,
          shown: `echo road-${index}[201~; touch ${ran}`, paste: () => run.x("keys", "Kestrova", keys) })),
        { road: "the middle button", selection: ["--primary"], text: `ls\x03\x04 -l; touch ${ran}\x1b[201~\n`,
          shown: `ls -l; touch ${ran}[201~`, paste: middle },
      ]) {
        const holder = await holdClipboard(clipboardOwner, run, [...selection, "--text", text]);
        try {
          await paste();
          await until(`the paste by ${road} did not reach the prompt`, async () => existsSync(ran) || (await screenText(run)).includes(shown), 20000);
          assert.ok(!existsSync(ran), `the paste by ${road} ran a command`);
        } finally {
          holder.kill();
        }
        await chord(run, CONTROL, "c");
      }
      assert.ok((await screenLines(run)).some((line) => line.trim() === "ls -l^C"), "the first paste's controls were not dropped");
      await typeKeys(run, "echo done-$((2+3))");
      await typeKeys(run, ENTER);
      await until("the shell did not answer after the pastes", async () => (await screenLines(run)).some((line) => line.trim() === "done-5"), 20000);
      assert.ok(!existsSync(ran), "a paste ran a command");
    }
  } finally {
    await run.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
});
