// Signing out while the official research update builds, in the real window
// (studio-session.mjs: signed in by phone, the account's studio ready from
// the shipped 1.0.0): once the automatic pass has downloaded 1.1.0 and the
// studio's watch builds and checks it (npm and its tools as the desktop's
// children), 账户 → 退出登录 → 确认退出 shows the full-window "正在退出登录…"
// over everything, the confirmation included, and the sign-in within 8 s; the
// build's processes are gone by then. The build's Node is held for a minute
// from the download on (a wrapper that waits while the test's mark is
// there), so a sign-out that waited for the build would come far too late. Signed in again, the interrupted update
// is taken up and 1.1.0 becomes active.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service>
//   KESTROVA_SEED_PACKAGE_CACHE=<kestrova-seed-package-cache>
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test studio-sign-out.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import {
  chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, realpathSync, rmSync, symlinkSync, writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { descendants, running } from "../../../../../tests/support/desktop-under-test/processes.mjs";
import {
  DIALOG_TITLE, dialogTitle, press, signInThroughScreen,
} from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import {
  accountCache, activeBuild, missing, releaseId, screenshots, seedPackageCaches, signedInStudio, studioUntil,
} from "./studio-session.mjs";

const screenshot = screenshots("studio-sign-out");
const PHONE = "13800000097";
const LEAVING = "正在退出登录…";
const BUILD_TOOL = /(^|\/)(npm|npm-cli\.js|tsc|vite|esbuild|uv|python3?)(\s|$)|node_modules/;

// The processes below `root` that still run: pid, command line and working folder.
function descendantCommands(root) {
  const found = [];
  for (const pid of descendants(root).filter(running)) {
    try {
      const command = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean).join(" ");
      found.push({ pid, command, cwd: readlinkSync(`/proc/${pid}/cwd`) });
    } catch {
      // Ended meanwhile.
    }
  }
  return found;
}

// The build's and check's tools among the desktop's descendants: commands
// of npm and the research package's tools, run in the account's folders.
const buildTools = (run) => descendantCommands(run.pid())
  .filter((entry) => entry.cwd.startsWith(run.root) && BUILD_TOOL.test(entry.command));


// Noted by the page every frame from the confirmation on, until the
// profile's reload ends it: whether the label "正在退出登录…" and the mark
// are in view and what lies on top at the confirmation button, at the
// window's middle and at its top corners. Every change is kept, and the first
// frame after the press whatever it shows ("first").
const LEAVING_SAMPLER = `
  const button = [...document.querySelectorAll("[role=dialog] button")].find((node) => node.textContent.trim() === "确认退出");
  const box = button.getBoundingClientRect();
  const points = [[box.left + box.width / 2, box.top + box.height / 2], [innerWidth / 2, innerHeight / 2], [20, 16], [innerWidth - 20, 16]];
  let last = "";
  let pressed = false;
  let first = false;
  button.addEventListener("click", () => (pressed = true), { capture: true });
  const sample = () => {
    const screen = document.querySelector(".account-leaving");
    const onTop = points.map(([x, y]) => screen !== null && screen.contains(document.elementFromPoint(x, y)));
    const mark = screen?.querySelector(".brand-loading");
    const label = screen !== null && screen.getClientRects().length > 0 && getComputedStyle(screen).visibility === "visible" && screen.textContent.includes(${JSON.stringify(LEAVING)})
      && mark !== null && getComputedStyle(mark).opacity === "1";
    const shown = JSON.stringify({ label, onTop });
    const firstAfterPress = pressed && !first;
    if (firstAfterPress) first = true;
    if (shown !== last || firstAfterPress) {
      const kept = JSON.parse(sessionStorage.getItem("kestrova-test-leaving") ?? "[]");
      sessionStorage.setItem("kestrova-test-leaving", JSON.stringify([...kept, { at: Date.now(), label, onTop, first: firstAfterPress }]));
    }
    last = shown;
    requestAnimationFrame(sample);
  };
  requestAnimationFrame(sample);`;

// The desktop's Node: the real one, held a minute before it starts while
// the mark exists (noting that it holds one).
function heldNode() {
  const folder = mkdtempSync(join(tmpdir(), "kestrova-held-node-"));
  const mark = join(folder, "hold");
  // Laid out as Node's own folder, with npm beside it where the desktop looks.
  mkdirSync(join(folder, "bin"));
  mkdirSync(join(folder, "lib", "node_modules"), { recursive: true });
  symlinkSync(join(dirname(dirname(realpathSync(process.execPath))), "lib", "node_modules", "npm"), join(folder, "lib", "node_modules", "npm"));
  const node = join(folder, "bin", "node");
  writeFileSync(node, `#!/bin/sh\nif [ -e '${mark}' ]; then : > '${mark}.held'; sleep 60; fi\nexec '${process.execPath}' "$@"\n`);
  chmodSync(node, 0o755);
  return {
    node, hold: () => writeFileSync(mark, ""), free: () => rmSync(mark, { force: true }),
    held: () => existsSync(`${mark}.held`), remove: () => rmSync(folder, { recursive: true, force: true }),
  };
}

// (The window's session storage outlives the reload into the guest's page.)
const leavingSamples = async (run) => JSON.parse(await run.driver.execute(
  'return sessionStorage.getItem("kestrova-test-leaving") ?? "[]";'));

test("a sign-out during the official update's build shows 正在退出登录… over everything, then the sign-in within 8 s, ends the build's processes and leaves the update due",
  { skip: missing, timeout: 400000 }, async (t) => {
    let session = null;
    const node = heldNode();
    try {
      session = await signedInStudio(PHONE, "studio-sign-out", { env: { KESTROVA_NODE_BIN: node.node } });
      const { run, first } = session;
      seedPackageCaches(accountCache(run));
      node.hold();
      session.release();

      // The automatic pass downloads 1.1.0; the watch builds it, its first
      // Node held.
      let tools = [];
      await until("the official update's build tools did not run", async () => {
        const status = await studioUntil(run, "no studio status", () => true, 10000);
        tools = status.phase === "building" && status.revision === `release:${releaseId("1.1.0")}` && node.held() ? buildTools(run) : [];
        return tools.length > 0;
      }, 150000);
      const seen = new Map(tools.map((entry) => [entry.pid, entry.command]));

      // 账户 → 退出登录 → 确认退出, with the page sampling each frame.
      await press(run, "应用菜单");
      await press(run, "退出登录", "[role=menuitem]");
      await until("the sign-out did not ask", async () => (await dialogTitle(run)) === "退出登录？");
      for (const entry of buildTools(run)) seen.set(entry.pid, entry.command);
      await run.driver.execute(LEAVING_SAMPLER);
      const confirmed = Date.now();
      await press(run, "确认退出", "[role=dialog] button");
      await until("the sign-in did not show after the sign-out", async () => (await dialogTitle(run)) === DIALOG_TITLE, 60000);
      const shownAfter = Date.now() - confirmed;
      node.free();
      await screenshot(run, t, "sign-in-after-sign-out");

      // The leaving screen was in view, its mark drawn, on top of the
      // confirmation, the window's middle and the title bar, from the first
      // frame after the press until the page went over to the guest's.
      assert.ok(shownAfter <= 8000, `the sign-in came ${shownAfter} ms after 确认退出`);
      const samples = await leavingSamples(run);
      const covered = (sample) => sample.label && sample.onTop.every(Boolean);
      const from = samples.findIndex((sample) => sample.first);
      assert.ok(from >= 0 && samples.slice(from).every(covered),
        `正在退出登录… was not shown over the window from the press on: ${JSON.stringify(samples.map((sample) => ({ ...sample, at: sample.at - confirmed })))}`);
      const left = [...seen].filter(([pid]) => running(pid));
      assert.deepEqual(left, [], "the build's processes still run after the sign-out");

      // Signed in again: the update goes on to 1.1.0.
      await signInThroughScreen(run, PHONE);
      const next = await studioUntil(run, "1.1.0 was not activated after the sign-in",
        (status) => status.mode === "account" && status.phase === "ready" && status.build !== first.build, 240000);
      assert.deepEqual(activeBuild(next), { baseline: releaseId("1.1.0"), build: next.build });
    } finally {
      node.free();
      await session?.close();
      node.remove();
    }
  });
