// The built front end in the real window shell under Xvfb, driven through
// WebKitWebDriver and real X input:
//   KESTROVA_SHELL_PROBE=<kestrova-shell-probe> node --test startup-window.test.mjs
// The shell probe serves the embedded front end (--front-end) and answers the
// start-up commands as a desktop still starting, with a dark appearance and a
// delay before it shows the window.

import { test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { join } from "node:path";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";

const probe = process.env.KESTROVA_SHELL_PROBE;
const TITLE = "Kestrova";
const DARK = { theme: "dark", motion: "system", font_size: 15 };

test("the window stays unmapped until appearance_ready, then shows the painted start-up screen, and its title bar moves and maximises it",
  { skip: !probe, timeout: 120000 }, async () => {
    const run = await startUnderTest({
      program: probe,
      isolated: false,
      firstFrameOf: TITLE,
      args: (root) => ["--automation", "--identifier", `app.kestrova.desktop.webkit.${randomUUID()}`, "--data", join(root, "web"),
                       "--front-end", "--appearance", JSON.stringify(DARK), "--ready-delay-ms", "1500"],
    });
    try {
      const ready = await run.output.wait(/^CALL appearance_ready$/);
      const shown = await run.output.wait(/^SHOWN main$/);
      const events = await run.firstFrame.mapped();
      const unmapped = events.find((event) => event.event === "unmapped");
      const mapped = events.find((event) => event.event === "mapped");
      assert.ok(unmapped, "the window exists unmapped while the start-up screen is prepared");
      assert.ok(unmapped.at < shown.at, "seen unmapped before it was shown");
      assert.ok(mapped.at > shown.at, "mapped only after appearance_ready");
      assert.ok(ready.at < shown.at);

      // WebKitGTK paints nothing while the window is hidden: the first frame
      // the X server gives is the window's dark canvas (or not yet drawn at
      // all), and the painted start-up screen follows without any white frame.
      const { frame, later } = mapped;
      assert.equal(frame.white, 0, `no white in the first frame: ${JSON.stringify(frame)}`);
      assert.equal(mapped.white_frames, 0, `no white frame after it: ${JSON.stringify(mapped)}`);
      assert.deepEqual(later.titlebar_middle, [32, 32, 32], "the drawn title bar is painted");
      assert.ok(later.content > 0, `the mark and the window buttons are painted: ${JSON.stringify(later)}`);
      assert.deepEqual(later.body_corner, [24, 24, 24]);

      assert.equal(await run.driver.execute("return document.documentElement.dataset.theme;"), "dark");
      assert.equal(await run.driver.execute("return document.querySelector('.startup-shell [role=status]')?.getAttribute('aria-label');"),
        "正在打开 Kestrova");

      // Dragging the title bar moves the window. A drag that the window
      // manager did not take up (the press reached it before the window was
      // ready for a move) is tried again, as a person would, at most three times.
      let moved = false;
      for (let attempt = 0; attempt < 3 && !moved; attempt++) {
        const before = run.x("state", TITLE);
        run.x("drag", TITLE, "300", "18", "150", "100");
        moved = await until("", () => {
          const now = run.x("state", TITLE);
          return Math.abs(now.x - before.x - 150) <= 12 && Math.abs(now.y - before.y - 100) <= 12;
        }, 8000).then(() => true, () => false);
      }
      assert.ok(moved, "the window did not move");

      // A double click on it maximises the window; the middle button follows.
      // The first press of a double click also asks the window manager for a
      // move; when that request reaches it after the button is up, it may take
      // the second click for the end of the move. A person clicks again; so
      // does the test, at most three times.
      let maximised = false;
      for (let attempt = 0; attempt < 3 && !maximised; attempt++) {
        await new Promise((resolve) => setTimeout(resolve, 500));
        run.x("double-click", TITLE, "300", "18");
        maximised = await until("", () => run.x("state", TITLE).width >= 1900, 4000).then(() => true, () => false);
      }
      assert.ok(maximised, `the window was not maximised; the shell was called: ${run.output.lines.map((entry) => entry.line).join(", ")}`);
      await until("the middle button did not switch to 还原窗口", async () =>
        (await run.driver.execute("return document.querySelectorAll('button[aria-label=\"还原窗口\"]').length;")) === 1);
    } finally {
      await run.stop();
    }
  });
