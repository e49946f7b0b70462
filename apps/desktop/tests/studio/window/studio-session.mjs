// What the window checks of the studio share: the desktop under test
// (tests/support/desktop-under-test) on Xvfb through WebKitWebDriver, its
// sign-in kept in a private keyring, the fixture account service over HTTPS
// carrying the fixture data and release services (the packed releases of the
// fixture research package, their list held back until a file exists); a
// phone sign-in on the screen and the account's studio "ready" from the
// shipped 1.0.0. Also the studio's status, the research frames and
// screenshots into KESTROVA_TEST_OUTPUT_DIR/<name> (the system's temporary
// folder when unset).

import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { removeTestFolder, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { signInThroughScreen } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";

export const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
export const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
export const seeder = process.env.KESTROVA_SEED_PACKAGE_CACHE;
export const releases = process.env.KESTROVA_RESEARCH_RELEASES;
export const missing = !program || !accountService || !seeder || !releases;
export const FRAME = "iframe.research-frame";

export const releaseId = (version) => JSON.parse(readFileSync(join(releases, version, "release.json"), "utf8")).id;

// The official release the profile's research project is on, and its build
// (research/state/active.json beside the status's library folder).
export function activeBuild(status) {
  const active = JSON.parse(readFileSync(join(dirname(status.results), "research", "state", "active.json"), "utf8"));
  return { baseline: active.baseline, build: active.build };
}

export function readLog(path) {
  try {
    return readFileSync(path, "utf8").slice(-4000);
  } catch {
    return "";
  }
}

export async function studioStatus(run) {
  const answer = await invokeIn(run, "studio_status");
  if (!answer.ok) throw new Error(`studio_status: ${JSON.stringify(answer.error)}`);
  return answer.value;
}

// Waits for a studio status that `done` accepts; a failed build or
// activation fails at once with its text and log (unless `failing` is set,
// for a check that waits for a failure).
export async function studioUntil(run, what, done, ms, failing = false) {
  let last = null;
  await until(what, async () => {
    last = await studioStatus(run);
    if (last.phase === "error" && !failing) throw new Error(`${what}: ${JSON.stringify(last)}${last.log ? `\n${readLog(last.log)}` : ""}`);
    return done(last);
  }, ms).catch((error) => {
    throw new Error(`${error.message} (last status ${JSON.stringify(last)})`);
  });
  return last;
}

// Screenshots of the window into the output folder `name`.
export function screenshots(name) {
  const folder = join(process.env.KESTROVA_TEST_OUTPUT_DIR ?? tmpdir(), name);
  return async (run, t, shot) => {
    mkdirSync(folder, { recursive: true });
    const file = join(folder, `${shot}.png`);
    writeFileSync(file, Buffer.from(await run.driver.screenshot(), "base64"));
    t.diagnostic(`screenshot: ${file}`);
  };
}

// The desktop signed in by phone, its account's studio ready from the
// shipped release. The release list stays held back until `listFile` is
// written (`release`), so no research update runs meanwhile. `close` stops
// the desktop and removes the session's folder. `serviceArgs` are further
// options of the fixture account service, `env` further variables of the
// desktop, `modelUpstream` the model provider the service relays its hosted
// model to (with `https` false the service's own address is plain HTTP: the
// hosted model's gateway trusts the system's roots only, not the service's
// test authority), and `ready` the studio status to wait for (with
// `failing`, a failed build may come first).
export async function signedInStudio(phone, prefix, { serviceArgs = [], env = {}, modelUpstream, https = true, ready = null, failing = false } = {}) {
  const own = mkdtempSync(join(tmpdir(), `kestrova-${prefix}-`));
  const listFile = join(own, "release-list");
  let run = null;
  const close = async () => {
    await run?.stop();
    await removeTestFolder(own);
  };
  try {
    run = await startUnderTest({
      program, args: ["--automation"], keyring: true, accountService, modelUpstream,
      accountServiceArgs: [...(https ? ["--https"] : []), "--releases", releases, "--hold-release-list-until-file", listFile, ...serviceArgs],
      env: { KESTROVA_RESEARCH_RELEASE: join(releases, "research-release"), ...env },
    });
    await signInThroughScreen(run, phone);
    const first = await studioUntil(run, "the account's studio did not come up ready",
      ready ?? ((status) => status.mode === "account" && status.phase === "ready"), 120000, failing);
    return { run, first, close, release: () => writeFileSync(listFile, "") };
  } catch (error) {
    await close();
    throw error;
  }
}

// The research cache of the signed-in account (one account cache in the run's data root).
export function accountCache(run) {
  const caches = spawnSync("find", [join(run.root, "data"), "-type", "d", "-path", "*/cache/accounts/*", "-prune"], { encoding: "utf8" })
    .stdout.trim().split("\n").filter(Boolean);
  if (caches.length !== 1) throw new Error(`one account cache expected: ${caches}`);
  return caches[0];
}

// Fills the account's package caches from those of scripts/setup, offline,
// for the research project's builds and checks.
export function seedPackageCaches(cache) {
  const seeded = spawnSync(seeder, [join(cache, "research"), "npm", "uv"], { encoding: "utf8", timeout: 120000 });
  if (seeded.status !== 0) throw new Error(`seeding the package caches failed: ${seeded.stderr}`);
  // npm's user configuration of the profile's builds (NPM_CONFIG_USERCONFIG):
  // offline, or npm asks the registry about every package of the lock
  // before it takes it from the cache.
  writeFileSync(join(cache, "research", "npmrc"), "offline=true\n");
}

// Runs `body` inside the frame the element `frame` names (the first
// research frame when unset), back in the window afterwards.
export async function insideFrame(run, body, frame = null) {
  await run.driver.switchToFrame(frame ?? await run.driver.find(FRAME));
  try {
    return await body();
  } finally {
    await run.driver.switchToParentFrame();
  }
}

// Clicks, in the current document, the element `selector` whose text is
// `text` once it is enabled (a control of a disabled fieldset is not): the
// element's own click, as content that loads meanwhile can move what a
// click at a position would hit.
export async function clickIn(run, selector, text, ms = 20000) {
  await until(`no "${text}" in the page`, async () => await run.driver.execute(`
    const node = [...document.querySelectorAll(arguments[0])].find((one) => one.textContent.trim() === arguments[1] && !one.matches(":disabled"));
    node?.click();
    return node !== undefined;`, [selector, text]), ms);
}
