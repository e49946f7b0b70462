// A research room whose research environment could not be prepared, in the
// real window: the account's package caches stay empty and the desktop's
// environment names, as the certificates its children trust, only those of an
// authority no package index uses, so uv cannot reach the index and the room
// shows its failure; "重新加载" pressed again and again
// as an impatient user does, each press taking the room through its frame and
// the studio's commands anew, ends with the window alive and answering.
// Screenshots go to KESTROVA_TEST_OUTPUT_DIR/research-reload.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service>
//   KESTROVA_SEED_PACKAGE_CACHE=<kestrova-seed-package-cache>
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test research-reload.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readlinkSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { FRAME, missing, program, screenshots, signedInStudio } from "./studio-session.mjs";

const screenshot = screenshots("research-reload");
const RELOADS = 20;

// A certificate file and folder that hold only a fresh authority of the test's own.
function foreignAuthority(folder) {
  const file = join(folder, "authority.pem");
  const made = spawnSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", join(folder, "authority.key"),
    "-out", file, "-subj", "/CN=Kestrova research reload authority", "-days", "1"], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`openssl failed: ${made.stderr}`);
  const directory = join(folder, "certificates");
  mkdirSync(directory);
  return { SSL_CERT_FILE: file, SSL_CERT_DIR: directory };
}

// What the room shows: the host's failure and its button, and the frames.
const roomShown = (run) => run.driver.execute(`
  const host = document.querySelector(".research-host");
  return {
    alert: host?.querySelector(".research-host-error [role=alert]")?.textContent ?? null,
    reload: [...(host?.querySelectorAll(".research-host-error button") ?? [])].some((node) => node.textContent.trim() === "重新加载"),
    frames: [...document.querySelectorAll(${JSON.stringify(FRAME)})].map((frame) => frame.dataset.channel ?? null),
  };`);

// The desktop's processes of this build (the program's path names the build).
const desktopProcesses = () => readdirSync("/proc").filter((pid) => /^\d+$/.test(pid)).filter((pid) => {
  try {
    return readlinkSync(`/proc/${pid}/exe`) === realpathSync(program);
  } catch {
    return false;
  }
});

// Waits until the room shows its failure with the button, on a frame other than `before`'s.
async function untilFailureShown(run, before, what) {
  let last = null;
  await until(what, async () => {
    last = await roomShown(run);
    return last.reload && Boolean(last.alert) && last.frames.length === 1 && last.frames[0] !== before;
  }, 60000).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)}`);
  });
  return last;
}

test("twenty reloads of a failed research room end with the window alive", { skip: missing, timeout: 170000 }, async (t) => {
  let session = null;
  const own = mkdtempSync(join(tmpdir(), "kestrova-research-reload-"));
  try {
    session = await signedInStudio("13800000097", "research-reload", { env: foreignAuthority(own) });
    const { run } = session;
    await press(run, "我的研究室", ".sidebar-entry");
    let shown = await untilFailureShown(run, null, "the room did not show its failure");
    t.diagnostic(`the room's failure: ${shown.alert}`);
    await screenshot(run, t, "failed");
    const [desktop] = desktopProcesses();
    assert.ok(desktop !== undefined, "no desktop process of this build");

    for (let reload = 1; reload <= RELOADS; reload += 1) {
      await press(run, "重新加载", ".research-host-error button");
      shown = await untilFailureShown(run, shown.frames[0], `reload ${reload} did not show the failure again`);
    }
    await screenshot(run, t, "reloaded");

    // The same window process, alive and answering its page.
    assert.deepEqual(desktopProcesses(), [desktop]);
    const status = await invokeIn(run, "studio_status");
    assert.ok(status.ok, JSON.stringify(status.error));
    assert.equal(await run.driver.execute("return document.querySelectorAll('.research-host').length;"), 1);
  } catch (error) {
    if (session !== null) await screenshot(session.run, t, "failed-check").catch(() => {});
    throw error;
  } finally {
    await session?.close();
    rmSync(own, { recursive: true, force: true });
  }
});
