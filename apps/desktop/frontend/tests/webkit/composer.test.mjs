// The composer in the desktop program itself (tests/support/desktop-under-test):
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> node --test composer.test.mjs
// Keys go through WebKitWebDriver's key actions into the real web view. The
// profile is the guest's, whose send opens the sign-in window
// ("kestrova-login-required") instead of submitting: that event tells whether
// Enter sent.

import { test } from "node:test";
import assert from "node:assert/strict";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const EDITOR = '[role="textbox"][aria-label="研究问题"]';
const ENTER = "\uE007";

const keys = (text) => ({
  type: "key", id: "keyboard",
  actions: [...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]),
});

test("Enter during a composition does not send; after the composition it does", { skip: !program, timeout: 120000 }, async () => {
  const run = await startUnderTest({ program, args: ["--automation"] });
  try {
    const { driver } = run;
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
