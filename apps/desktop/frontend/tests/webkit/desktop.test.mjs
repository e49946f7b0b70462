// The desktop program itself with the built front end, on an isolated data
// root under Xvfb (tests/support/desktop-under-test):
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> node --test desktop.test.mjs
// The front end boots in the real window: its scripts run under the served
// policy and its start-up commands reach the desktop's own handlers. The
// window stays hidden until the boot's `appearance_ready` (or the fallback a
// few seconds after start-up) shows it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { removeTestFolder, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const TITLE = "Kestrova";

const run_ready = async (run) =>
  await run.driver.execute("return document.readyState === 'complete' && document.querySelector('.startup-shell') !== null;");

const invokeScript = (command) =>
  "const done = arguments[arguments.length - 1];" +
  `globalThis.__KESTROVA__.invoke(${JSON.stringify(command)}).then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`;

test("the desktop boots the built front end and shows the window through appearance_ready", { skip: !program, timeout: 120000 },
  async () => {
    const run = await startUnderTest({ program, args: ["--automation"] });
    try {
      await until("the start-up screen was not rendered", async () =>
        await run.driver.execute("return document.readyState === 'complete' && document.querySelector('.startup-shell') !== null;"));
      assert.match(await run.driver.url(), /^kestrova:\/\/app\//);
      assert.equal(await run.driver.execute("return document.title;"), "Kestrova");
      assert.equal(await run.driver.execute("return document.documentElement.dataset.theme;"), "light");

      // The front end's boot has asked for it already; asking again shows it again.
      await until("the window was not shown", () => run.x("state", TITLE).mapped === true);
      assert.deepEqual(await run.driver.executeAsync(invokeScript("appearance_ready")), { ok: true, value: null });
      // No start-up failure; once the start-up is done the main view may
      // already show its own notices (no model configured yet).
      assert.equal(await run.driver.execute("return document.querySelector('.startup-shell [role=alert]')?.textContent ?? '';"), "");

      // The default record, as the front end reads it.
      const appearance = await run.driver.executeAsync(invokeScript("appearance_get"));
      assert.deepEqual(appearance, { ok: true, value: {
        theme: "system", font_size: 15, content_font_size: 15, code_font_size: 15, ui_font: "Alibaba Sans", code_font: "system",
        content_font: "ui", ui_font_face: null, content_font_face: null, code_font_face: null, motion: "system" } });

      // The desktop's own start-up finishes for the page.
      assert.deepEqual(await run.driver.executeAsync(invokeScript("startup_wait")), { ok: true, value: null });
    } finally {
      await run.stop();
    }
  });

test("a stored dark appearance: the window is mapped dark and shows the painted start-up screen", { skip: !program, timeout: 120000 },
  async () => {
    // A data root that an earlier run has claimed, holding the stored settings.
    const data = mkdtempSync(join(tmpdir(), "kestrova-appearance-"));
    const env = { KESTROVA_DATA_DIR: data, KESTROVA_INSTANCE_ID: `under-test-${randomUUID()}` };
    const first = await startUnderTest({ program, args: ["--automation"], env });
    await until("the first run did not claim its data root", async () =>
      await run_ready(first));
    await first.stop();
    writeFileSync(join(data, "config", "appearance.json"), JSON.stringify({ theme: "dark", font_size: 15, content_font_size: 15 }));
    const run = await startUnderTest({ program, args: ["--automation"], env, firstFrameOf: TITLE });
    try {
      const events = await run.firstFrame.mapped();
      const mapped = events.find((event) => event.event === "mapped");
      assert.ok(mapped, "the window was mapped");
      const { frame, later } = mapped;
      assert.equal(frame.white, 0, `no white in the first frame: ${JSON.stringify(frame)}`);
      assert.equal(mapped.white_frames, 0, `no white frame after it: ${JSON.stringify(mapped)}`);
      assert.ok(later.titlebar > 0 && later.content > 0, `the start-up screen is painted: ${JSON.stringify(later)}`);
      assert.equal(await run.driver.execute("return document.documentElement.dataset.theme;"), "dark");
      const appearance = await run.driver.executeAsync(invokeScript("appearance_get"));
      assert.equal(appearance.value.theme, "dark");
    } finally {
      await run.stop();
      await removeTestFolder(data);
    }
  });
