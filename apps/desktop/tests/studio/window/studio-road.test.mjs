// The studio road in the real window, as a new user meets it: the desktop
// under test (tests/support/desktop-under-test) on Xvfb through
// WebKitWebDriver, its sign-in kept in a private keyring, the fixture account
// service over HTTPS with its own authority, carrying the fixture data service
// and the fixture release service (the packed official releases 1.0.0, 1.1.0
// and 1.2.0-rc.1 of the fixture research package). A phone sign-in on the
// screen; the account's studio comes up "ready" from the shipped 1.0.0; the
// research update task finds 1.1.0, downloads it over TLS and verifies it; the
// studio watch merges it, builds its front end with the real npm and Vite and
// checks it with the real uv and Python, all offline from the package caches
// of scripts/setup (the profile's caches are filled from them while the
// release list is held back); the candidate is activated and its page,
// served on loopback, replaces the 1.0.0 page in the research room, where it
// paints and names its release. After the exit no process of the desktop is
// left and no studio port accepts. Screenshots go to
// KESTROVA_TEST_OUTPUT_DIR/studio-road (the system's temporary folder when unset).
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service>
//   KESTROVA_SEED_PACKAGE_CACHE=<kestrova-seed-package-cache>
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test studio-road.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { removeTestFolder, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { press, signInThroughScreen } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const seeder = process.env.KESTROVA_SEED_PACKAGE_CACHE;
const releases = process.env.KESTROVA_RESEARCH_RELEASES;
const outputDir = join(process.env.KESTROVA_TEST_OUTPUT_DIR ?? tmpdir(), "studio-road");
const FRAME = "iframe.research-frame";

const releaseId = (version) => JSON.parse(readFileSync(join(releases, version, "release.json"), "utf8")).id;

// The official release the profile's research project is on, and its build
// (research/state/active.json beside the status's library folder).
function activeBuild(status) {
  const active = JSON.parse(readFileSync(join(dirname(status.results), "research", "state", "active.json"), "utf8"));
  return { baseline: active.baseline, build: active.build };
}

async function screenshot(run, t, name) {
  mkdirSync(outputDir, { recursive: true });
  const file = join(outputDir, `${name}.png`);
  writeFileSync(file, Buffer.from(await run.driver.screenshot(), "base64"));
  t.diagnostic(`screenshot: ${file}`);
}

async function studioStatus(run) {
  const answer = await invokeIn(run, "studio_status");
  if (!answer.ok) throw new Error(`studio_status: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

// Waits for a studio status that `done` accepts; a failed build or
// activation fails at once with its text and log.
async function studioUntil(run, what, done, ms) {
  let last = null;
  await until(what, async () => {
    last = await studioStatus(run);
    if (last.phase === "error") throw new Error(`${what}: ${JSON.stringify(last)}${last.log ? `\n${readLog(last.log)}` : ""}`);
    return done(last);
  }, ms).catch((error) => {
    throw new Error(`${error.message} (last status ${JSON.stringify(last)})`);
  });
  return last;
}

function readLog(path) {
  try {
    return readFileSync(path, "utf8").slice(-4000);
  } catch {
    return "";
  }
}

// The shown research frame: its address, whether it painted, and what its
// page says of its release.
const roomFrame = (run) => run.driver.execute(`
  const frame = document.querySelector(${JSON.stringify(FRAME)});
  return frame === null ? null : { src: frame.src, ready: frame.dataset.ready === "true", channel: frame.dataset.channel };`);

async function insideFrame(run, body) {
  await run.driver.switchToFrame(await run.driver.find(FRAME));
  try {
    return await body();
  } finally {
    await run.driver.switchToParentFrame();
  }
}

const releaseMark = (run) => insideFrame(run, () => run.driver.execute(
  "const mark = document.querySelector('.research-release'); return mark === null ? null : { text: mark.textContent, shown: mark.offsetParent !== null };"));

// The processes below `pid` (its children, theirs, ...), from /proc.
function descendants(pid) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      parents.set(Number(name), Number(fields[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  const found = [];
  const walk = (parent) => {
    for (const [child, of] of parents) if (of === parent && !found.includes(child)) {
      found.push(child);
      walk(child);
    }
  };
  walk(pid);
  return found;
}

const alive = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
};

// The desktop program of this run: the process with the run's instance id.
function desktopPid(run) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const environment = readFileSync(`/proc/${name}/environ`, "utf8").split("\0");
      if (environment.includes(`KESTROVA_INSTANCE_ID=${run.env.KESTROVA_INSTANCE_ID}`) &&
          readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0")[0] === program) return Number(name);
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return null;
}

// Whether something accepts on 127.0.0.1:`port`.
const accepts = (port) => new Promise((resolve) => {
  const socket = connect({ host: "127.0.0.1", port });
  socket.once("connect", () => {
    socket.destroy();
    resolve(true);
  });
  socket.once("error", () => resolve(false));
});

test("the studio road: signed in, the studio ready from 1.0.0, updated to 1.1.0 and its page shown in the research room",
  { skip: !program || !accountService || !seeder || !releases, timeout: 600000 }, async (t) => {
    const own = mkdtempSync(join(tmpdir(), "kestrova-studio-road-"));
    const listFile = join(own, "release-list");
    let run = null;
    try {
      run = await startUnderTest({
        program, args: ["--automation"], keyring: true, accountService,
        accountServiceArgs: ["--https", "--releases", releases, "--hold-release-list-until-file", listFile],
        env: { KESTROVA_RESEARCH_RELEASE: join(releases, "research-release") },
      });
      assert.match(run.accountService.url, /^https:\/\/127\.0\.0\.1:/);
      await signInThroughScreen(run, "13800000097");

      // The account's studio: ready from the shipped release, served on loopback.
      const first = await studioUntil(run, "the account's studio did not come up ready",
        (status) => status.mode === "account" && status.phase === "ready", 120000);
      assert.deepEqual(activeBuild(first), { baseline: releaseId("1.0.0"), build: first.build });
      assert.match(first.url, /^http:\/\/127\.0\.0\.1:\d+\/[^/]+$/);
      const ports = new Set([Number(new URL(first.url).port)]);

      // The profile's package caches, filled before anything is built or synced.
      const accounts = join(run.root, "data");
      const caches = spawnSync("find", [accounts, "-type", "d", "-path", "*/cache/accounts/*", "-prune"], { encoding: "utf8" })
        .stdout.trim().split("\n").filter(Boolean);
      assert.equal(caches.length, 1, `one account cache: ${caches}`);
      const seeded = spawnSync(seeder, [join(caches[0], "research"), "npm", "uv"], { encoding: "utf8", timeout: 120000 });
      assert.equal(seeded.status, 0, seeded.stderr);

      // The research room as a new user opens it: the 1.0.0 page, painted.
      await press(run, "我的研究室", ".sidebar-entry");
      await until("the research room did not paint", async () => (await roomFrame(run))?.ready === true, 120000);
      let frame = await roomFrame(run);
      assert.ok(frame.src.startsWith(`${first.url}/${first.build}/${frame.channel}?parent=`), frame.src);
      assert.equal(await releaseMark(run), null, "the shipped build carries no release mark");
      await screenshot(run, t, "room-1.0.0");

      // The release list goes out: the update task downloads 1.1.0, the
      // watch builds and checks its candidate and activates it.
      writeFileSync(listFile, "");
      await run.accountService.lines.wait(/^release-list-released$/, 10000);
      const next = await studioUntil(run, "1.1.0 was not activated",
        (status) => status.phase === "ready" && status.build !== first.build, 420000);
      assert.deepEqual(activeBuild(next), { baseline: releaseId("1.1.0"), build: next.build });
      ports.add(Number(new URL(next.url).port));
      // The indicator under "我的研究室" no longer says it is updating.
      await until("the research indicator still shows an update", async () => await run.driver.execute(
        "return document.querySelector('.research-indicator') === null;"), 30000).catch(async (error) => {
        const shown = await run.driver.execute("return document.querySelector('.research-indicator')?.textContent;");
        throw new Error(`${error.message}: "${shown}", ${JSON.stringify(await invokeIn(run, "studio_online_status"))}`);
      });

      // The room follows the new build: the 1.1.0 page, painted, naming its release.
      await until("the room did not switch to the new build", async () => {
        const shown = await roomFrame(run);
        return shown?.ready === true && shown.src.startsWith(`${next.url}/${next.build}/`);
      }, 120000);
      let mark = null;
      await until("the new page does not name its release", async () => (mark = await releaseMark(run)) !== null, 30000);
      assert.deepEqual(mark, { text: "研究工程 1.1.0", shown: true });
      frame = await roomFrame(run);
      assert.ok(frame.src.startsWith(`${next.url}/${next.build}/${frame.channel}?parent=`), frame.src);
      await screenshot(run, t, "room-1.1.0");

      // The exit: the desktop ends, and with it every process it started.
      const pid = desktopPid(run);
      assert.notEqual(pid, null, "the desktop's process was not found");
      const started = descendants(pid);
      // Closed as a user closes it; the script answers before the window goes.
      await run.driver.execute("setTimeout(() => document.querySelector('[aria-label=\"关闭窗口\"]').click(), 0);");
      await until("the desktop did not end", async () => !alive(pid), 60000);
      await until("the desktop recorded no exit", async () => existsSync(join(run.root, "exit-code")), 10000);
      await until("a process of the desktop was left", async () => started.filter(alive).length === 0, 30000)
        .catch((error) => {
          const left = started.filter(alive).map((one) => `${one} ${readFileSync(`/proc/${one}/cmdline`, "utf8").replaceAll("\0", " ")}`);
          throw new Error(`${error.message}: ${left.join("; ")}`);
        });
      assert.equal(readFileSync(join(run.root, "exit-code"), "utf8").trim(), "0");
      for (const port of ports) assert.equal(await accepts(port), false, `the studio port ${port} still accepts`);
    } finally {
      await run?.stop();
      await removeTestFolder(own);
    }
  });
