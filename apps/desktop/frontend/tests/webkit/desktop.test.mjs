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
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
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

// The web processes this check started, through the driver and the desktop:
// their pids and their parents', from a walk of /proc.
function webProcessesWithParents() {
  const parents = new Map(), names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue;  // ended meanwhile
    }
    const close = stat.lastIndexOf(")");
    names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
    parents.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
  }
  const below = (pid) => {
    for (let at = parents.get(pid); at !== undefined && at > 1; at = parents.get(at)) if (at === process.pid) return true;
    return false;
  };
  // The kernel keeps 15 bytes of the name.
  return [...names].filter(([pid, name]) => name === "WebKitWebProces" && below(pid)).map(([pid]) => ({ pid, parent: parents.get(pid) }));
}
const webProcesses = () => webProcessesWithParents().map(({ pid }) => pid);
const killAll = (pids) => {
  for (const pid of pids) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // gone already
    }
  }
};
const logCount = (run, pattern) => run.log.lines.filter((entry) => pattern.test(entry.line)).length;
const RELOADING = /^kestrova: the page's web process crashed; loading the page again$/;
const GIVEN_UP = /^kestrova: the page's web process crashed within \d+ s of loading the page, \d+ times in a row; the page is not loaded again$/;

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

test("a page whose web process was killed comes back with a working bridge; one that keeps dying is given up",
  { skip: !program, timeout: 150000 }, async () => {
    const run = await startUnderTest({ program, args: ["--automation"] });
    try {
      await until("the start-up screen was not rendered", () => run_ready(run), 30000);
      await run.driver.execute("window.__before_kill = true;");
      const first = webProcessesWithParents();
      assert.ok(first.length > 0, "the desktop runs a web process");
      const desktop = first[0].parent;
      killAll(first.map(({ pid }) => pid));

      // The driver's session went with the page; a new one on the same
      // desktop finds a new document of the app (not the old one kept) whose
      // commands reach the desktop.
      await run.log.wait(RELOADING);
      const driver = await run.attach(desktop);
      await until("the page did not come back", async () =>
        await driver.execute("return window.__before_kill === undefined && document.readyState === 'complete' && " +
          "document.querySelector('.startup-shell') !== null;"), 30000);
      assert.deepEqual(await driver.executeAsync(invokeScript("startup_wait")), { ok: true, value: null });
      assert.match(await driver.url(), /^kestrova:\/\/app\//);
      assert.equal(logCount(run, RELOADING), 1);

      // Killed again each time it is back: a few reloads, then the window
      // stops. A process killed while it is still being launched may end
      // without the view hearing of it, so each one is given a moment first.
      const killed = new Set(first.map(({ pid }) => pid));
      const seen = new Map();
      await until("the window did not give up on a page that keeps dying", () => {
        if (logCount(run, GIVEN_UP) > 0) return true;
        for (const pid of webProcesses()) {
          if (killed.has(pid)) continue;
          if (!seen.has(pid)) seen.set(pid, Date.now());
          if (Date.now() - seen.get(pid) < 1000) continue;
          killed.add(pid);
          killAll([pid]);
        }
        return false;
      }, 45000);
      assert.ok(logCount(run, RELOADING) >= 2, `reloaded before giving up: ${logCount(run, RELOADING)}`);
      assert.deepEqual(webProcesses().filter((pid) => !killed.has(pid)), [], "no web process started after giving up");
    } finally {
      await run.stop();
    }
  });
