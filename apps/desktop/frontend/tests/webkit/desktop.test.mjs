// The desktop program itself with the built front end, on an isolated data
// root under Xvfb (tests/support/desktop-under-test):
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> node --test desktop.test.mjs
// The front end boots in the real window: its scripts run under the served
// policy and its start-up commands reach the desktop's own handlers. The
// window stays hidden for as long as `appearance_ready` has not succeeded.

import { test } from "node:test";
import assert from "node:assert/strict";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const TITLE = "Kestrova";

const invokeScript = (command) =>
  "const done = arguments[arguments.length - 1];" +
  `globalThis.__KESTROVA__.invoke(${JSON.stringify(command)}).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`;

test("the desktop boots the built front end and shows the window only through appearance_ready", { skip: !program, timeout: 120000 },
  async () => {
    const run = await startUnderTest({ program, args: ["--automation"] });
    try {
      await until("the start-up screen was not rendered", async () =>
        await run.driver.execute("return document.readyState === 'complete' && document.querySelector('.startup-shell') !== null;"));
      assert.match(await run.driver.url(), /^kestrova:\/\/app\//);
      assert.equal(await run.driver.execute("return document.title;"), "Kestrova");
      assert.ok(["light", "dark"].includes(await run.driver.execute("return document.documentElement.dataset.theme;")));

      const ready = await run.driver.executeAsync(invokeScript("appearance_ready"));
      if (!ready.ok) {
        // The desktop refuses to show the window: it stays unmapped and the
        // start-up screen says so.
        await until("the start-up screen did not report the hidden window", async () =>
          (await run.driver.execute("return document.querySelector('[role=alert]')?.textContent ?? '';")) === "无法显示应用窗口。");
        const state = run.x("state", TITLE);
        assert.ok(!state.found || !state.mapped, `the window stays hidden: ${JSON.stringify(state)}`);
      } else {
        await until("the window was not shown", () => run.x("state", TITLE).mapped === true);
      }

      // The desktop's own start-up finishes for the page.
      assert.deepEqual(await run.driver.executeAsync(invokeScript("startup_wait")), { ok: true, value: null });
    } finally {
      await run.stop();
    }
  });
