// The update road as a user meets it: 0.3.3 of the desktop (the desktop
// under test, stripped, with the tool host and a desktop-release.json naming
// the release fixture and the road's key) installed by the fixture installer,
// started from its program folder under Xvfb through WebKitWebDriver; its
// automatic task finds 0.3.4 on the release fixture, downloads and verifies
// it; `update_install` starts the installer, which waits for 0.3.3 to end,
// commits 0.3.4 and starts it. The packages come from UpdateRoad.Pack
// (tests/support/update-road):
// A second run signs in on the fixture account service with a terminal
// running: the title bar's "更新" asks "停止任务并重启更新？", and
// "停止任务并重启" ends the terminal's process and exits into the installer,
// the verified candidate. A third has the installer's first download refused:
// the page 更新 offers "重试", then "下载更新" with the download's progress,
// then "重启并更新".
//   KESTROVA_UPDATE_ROAD=<build>/tests/update-road KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   KESTROVA_SETUP=<kestrova-setup> node --test update-road.test.mjs
// The terminal's engine is runtime/codex/bin/codex of the source tree unless
// KESTROVA_CODEX_BIN names another.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { removeTestFolder, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn, signIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";

const road = process.env.KESTROVA_UPDATE_ROAD;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const setup = process.env.KESTROVA_SETUP;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));
const TITLE = "Kestrova";
const RUNNING = "Kestrova 正在运行，请正常关闭后重新检查。";

const ownEnv = () => Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith("KESTROVA_")));
const alive = (pid) => existsSync(`/proc/${pid}`) && !readFileSync(`/proc/${pid}/stat`, "utf8").match(/\) Z /);
const readJson = (path) => { try { return JSON.parse(readFileSync(path, "utf8")); } catch { return null; } };

// Every file below `root` ("/"-separated path -> bytes).
function tree(root, prefix = "", found = new Map()) {
  for (const entry of readdirSync(join(root, prefix))) {
    const path = prefix ? `${prefix}/${entry}` : entry;
    if (statSync(join(root, path)).isDirectory()) tree(root, path, found);
    else found.set(path, readFileSync(join(root, path)));
  }
  return found;
}

// The setup program's result file: UTF-16LE with its byte-order mark, "[result]" and key=value lines.
function setupResult(path) {
  const lines = readFileSync(path).subarray(2).toString("utf16le").split("\r\n").filter((line) => line && line !== "[result]");
  return Object.fromEntries(lines.map((line) => [line.slice(0, line.indexOf("=")), line.slice(line.indexOf("=") + 1)]));
}

// The release fixture with 0.3.4 published: its authority and host mapping.
function startReleases(folder, extra = []) {
  mkdirSync(join(folder, "releases"));
  const child = spawn(accountService, ["--releases", join(folder, "releases"), "--publish-update", "0.3.4",
    join(road, "v2", "installer"), "修复若干问题", ...extra], { env: ownEnv(), stdio: ["ignore", "pipe", "inherit"] });
  let text = "";
  const values = new Promise((resolve, reject) => {
    child.stdout.on("data", (chunk) => {
      text += chunk.toString();
      const ca = text.match(/^release-ca (.+)$/m), connectTo = text.match(/^release-connect-to (.+)$/m);
      const published = text.match(/^update-published (\S+) /m);
      if (ca && connectTo && published) resolve({ ca: ca[1], connectTo: connectTo[1], published: published[1] });
    });
    child.on("exit", () => reject(new Error("the release fixture ended")));
  });
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
  return { values, stop };
}

// The parent of every process, by pid.
function parents() {
  const found = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      found.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

// `pid` and every process below it.
function family(pid) {
  const all = parents();
  const members = [pid];
  for (let i = 0; i < members.length; i++) {
    for (const [child, parent] of all) if (parent === members[i]) members.push(child);
  }
  return members;
}

// The processes running `path`.
const running = (path) => [...parents().keys()].filter((pid) => {
  try {
    return readlinkSync(`/proc/${pid}/exe`).replace(/ \(deleted\)$/, "") === path;
  } catch {
    return false;
  }
});

// The road's folders: the user's HOME and registry store, the installation's three folders and
// the installer's record, in a fresh temporary folder.
function roadFolders() {
  const folder = mkdtempSync(join(tmpdir(), "kestrova-update-road-"));
  mkdirSync(join(folder, "home"));
  return {
    folder, home: join(folder, "home"), config: join(folder, "config"), program: join(folder, "program"),
    data: join(folder, "data"), market: join(folder, "market"), record: join(folder, "installer-record.json"),
    user: { HOME: join(folder, "home"), XDG_CONFIG_HOME: join(folder, "config") },
  };
}

// 0.3.3 installed as a user runs the installer, the release fixture serving 0.3.4, and 0.3.3
// started from its program folder until its automatic task has 0.3.4 ready (unless `ready` is
// false).
async function startInstalled(f, releases, options = {}, ready = true) {
  const first = spawnSync(join(road, "v1", "installer"), ["--program", f.program, "--application", f.data, "--market", f.market],
    { env: { ...ownEnv(), ...f.user, KESTROVA_FIXTURE_INSTALLER_RECORD: join(f.folder, "first-install.json") }, encoding: "utf8", timeout: 120000 });
  assert.equal(first.status, 0, first.stderr);
  assert.equal(readJson(join(f.program, ".kestrova-install.json")).package.version, "0.3.3");

  const { ca, connectTo, published } = await releases.values;
  assert.equal(published, "0.3.4");
  // The extra root that both versions' desktop-release.json name.
  copyFileSync(ca, join(road, "release-ca.pem"));

  // The private keyring carries the installation's credentials for both versions; the packages
  // hold no private git, so both take the system's.
  const run = await startUnderTest({ program: join(f.program, "kestrova-desktop"), args: ["--automation"], isolated: false,
    keyring: true, keyringKeeps: ["HOME", "XDG_CONFIG_HOME"], ...options,
    env: { ...f.user, KESTROVA_RELEASE_CONNECT_TO: connectTo, KESTROVA_FIXTURE_INSTALLER_RECORD: f.record, KESTROVA_GIT_BIN: "/usr/bin/git" } });
  try {
    await until("the main frame did not start", async () =>
      await run.driver.execute("return document.querySelector('[data-app=main]') !== null;"), 60000)
      .catch(async (error) => { throw new Error(`${error.message}: ${JSON.stringify(await invokeIn(run, "startup_wait"))}`); });
    if (!ready) return run;
    // The record's data root, and the automatic task's check and download.
    let status = null;
    await until("update_status did not reach ready", async () => {
      status = await invokeIn(run, "update_status");
      return status.ok && status.value.phase === "ready";
    }, 120000).catch((error) => { throw new Error(`${error.message}: ${JSON.stringify(status)}`); });
    assert.equal(status.value.current, "0.3.3", JSON.stringify(status.value));
    assert.equal(status.value.available, "0.3.4", JSON.stringify(status.value));
    assert.ok(existsSync(join(f.data, "config", "update.json")), "the candidate is kept in the record's data root");
  } catch (error) {
    await run.stop();
    throw error;
  }
  return run;
}

test("0.3.3 installed by the installer updates itself to 0.3.4 and the new version runs", { skip: !road, timeout: 300000 }, async () => {
  const f = roadFolders();
  const { folder, config, program, data, market, record } = f;
  const userEnv = f.user;
  const releases = startReleases(folder);
  let run = null;
  try {
    run = await startInstalled(f, releases);

    const [v1] = running(join(program, "kestrova-desktop"));
    assert.ok(v1, "0.3.3 runs from its program folder");
    const left = new Set(family(v1));

    // The desktop begins its exit as it answers: on a busy machine its page
    // may be gone before the driver reads the script's result, and the driver
    // says so. The installer's record below shows what the command did.
    const answer = await invokeIn(run, "update_install", { confirmed: false }).catch((error) => {
      if (/Could not parse script result|no such window|no such frame/i.test(String(error?.message ?? error))) return null;
      throw error;
    });
    if (answer !== null) assert.deepEqual(answer, { ok: true, value: "installing" });
    // 0.3.3 ends with 0, the installer commits and starts 0.3.4.
    await until("the installer did not start", () => readJson(record) !== null, 30000);
    const oldPid = Number(readJson(record).argv.find((arg) => arg.startsWith("/WAITPID=")).slice(9));
    assert.equal(oldPid, v1);
    const installerPath = readJson(record).argv[0];
    for (const pid of running(installerPath)) left.add(pid);
    await until("0.3.3 did not end", () => !alive(oldPid), 120000);
    const exitRecord = join(run.root, "exit-code");
    assert.equal(existsSync(exitRecord) ? readFileSync(exitRecord, "utf8").trim() : null, "0", "0.3.3's exit code");
    await until("the installer did not start 0.3.4", () => readJson(record)?.started != null || readJson(record)?.error != null, 120000);
    const installed = readJson(record);
    assert.equal(installed.error, null);
    assert.deepEqual(installed.steps.map((step) => `${step.step}=${step.exit}`), ["inspect=0", "prepare=0", "commit=0"]);
    assert.deepEqual([installed.steps[0].keys.mode, installed.steps[0].keys.previous], ["upgrade", "0.3.3"]);
    const newPid = installed.started;
    assert.equal(readlinkSync(`/proc/${newPid}/exe`), join(program, "kestrova-desktop"));
    await until("0.3.4's window was not shown", () => run.x("state", TITLE).mapped === true, 150000);
    for (const pid of family(newPid)) left.add(pid);

    // The program folder is 0.3.4's package, file by file; the record and the registration say so.
    const expected = tree(join(road, "v2", "package"));
    const actual = tree(program);
    actual.delete(".kestrova-install.json");
    assert.deepEqual([...actual.keys()].sort(), [...expected.keys()].sort());
    for (const [path, bytes] of expected) assert.ok(bytes.equals(actual.get(path)), `${path} differs from the package`);
    assert.equal(readJson(join(program, ".kestrova-install.json")).package.version, "0.3.4");
    const registry = readJson(join(config, "kestrova", "registry.json"));
    const instance = readFileSync(join(road, "instance"), "utf8");
    for (const key of [`Software\\Kestrova\\Installations\\${instance}`,
      `Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Kestrova-${instance}`]) {
      assert.equal(registry.keys[key]?.DisplayVersion?.data, "0.3.4", key);
    }
    // Nothing of the job is left; 0.3.4 drops the candidate, which is not newer than itself.
    assert.ok(!existsSync(join(data, "config", "setup.json")));
    const job = installed.steps.find((step) => step.step === "prepare").keys.job;
    assert.ok(job.startsWith(join(data, "temp", "setup")), job);
    assert.ok(!existsSync(job), "the job folder is gone");
    await until("config/update.json was kept", () => !existsSync(join(data, "config", "update.json")), 60000);
    // The setup program sees the running desktop.
    const inspect = spawnSync(setup, ["--result", join(folder, "inspect.ini"), "inspect", "--package",
      join(road, "v2", "package", "setup-package.json"), "--program", program, "--application", data, "--market", market],
      { env: { ...ownEnv(), ...userEnv }, encoding: "utf8", timeout: 60000 });
    assert.equal(inspect.status, 1, inspect.stderr);
    assert.equal(setupResult(join(folder, "inspect.ini")).error, RUNNING);

    // Closing 0.3.4's window ends it; nothing of either version is left.
    rmSync(exitRecord);
    run.x("close", TITLE);
    await until("0.3.4 did not end", () => !alive(newPid), 120000);
    assert.equal(existsSync(exitRecord) ? readFileSync(exitRecord, "utf8").trim() : null, "0", "0.3.4's exit code");
    const remaining = () => [...left].filter(alive).concat(running(installerPath), running(join(program, "kestrova-desktop")));
    await until("processes of either version were left", () => remaining().length === 0, 30000)
      .catch((error) => { throw new Error(`${error.message}: ${remaining().join(", ")}`); });
  } finally {
    if (run) await run.stop();
    await releases.stop();
    await removeTestFolder(folder);
  }
});

test("a running terminal asks 停止任务并重启更新？; confirmed, it ends and the desktop exits into the verified candidate",
  { skip: !road || !accountService || !existsSync(engine), timeout: 300000 }, async () => {
    const f = roadFolders();
    const releases = startReleases(f.folder);
    let run = null;
    try {
      run = await startInstalled(f, releases, { accountService, engine });
      // The execution environment is not part of these packages: signed in without it.
      await signIn(run, undefined, { environment: false });
      const candidate = readJson(join(f.data, "config", "update.json"));
      assert.ok(candidate, "a candidate is held");

      // A terminal of the account, a long command running in it.
      await until("no content chooser", async () => await run.driver.execute(
        "return [...document.querySelectorAll('.content-chooser-action')].some((button) => button.textContent === '终端');"), 60000);
      await run.driver.execute("[...document.querySelectorAll('.content-chooser-action')].find((button) => button.textContent === '终端').click();");
      await until("the terminal did not run", async () => await run.driver.execute(
        "return document.querySelector('[data-terminal-status]')?.dataset.terminalStatus === 'running';"), 60000);
      // Typed once the shell shows its prompt and the terminal has the focus:
      // keys sent to a terminal not yet drawn went nowhere on a busy machine.
      await until("the terminal showed no prompt", async () => await run.driver.execute(`
        const area = document.querySelector('.xterm textarea');
        if (area === null || (document.querySelector('.xterm-rows')?.textContent ?? '').trim() === '') return false;
        area.focus();
        return document.activeElement === area;`), 60000);
      await run.driver.perform([{ type: "key", id: "keyboard",
        actions: [..."sleep 987654\uE007"].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]) }]);
      const sleeper = () => [...parents().keys()].filter((pid) => {
        try {
          return readFileSync(`/proc/${pid}/cmdline`, "utf8") === "sleep\u0000987654\u0000" && alive(pid);
        } catch {
          return false;
        }
      });
      await until("the terminal's command did not start", () => sleeper().length === 1, 30000);

      // The title bar's install button asks first.
      await until("the title bar offers no update", async () => await run.driver.execute(
        "return document.querySelector('button[aria-label=\"更新客户端\"]') !== null;"), 30000);
      await run.driver.execute("document.querySelector('button[aria-label=\"更新客户端\"]').click();");
      await until("no confirmation", async () => await run.driver.execute(
        "return [...document.querySelectorAll('[role=alertdialog]')].some((dialog) => dialog.textContent.includes('停止任务并重启更新？'));"), 30000);
      assert.equal(readJson(f.record), null, "nothing was started before the confirmation");
      assert.equal(sleeper().length, 1, "the terminal still runs");
      await run.driver.execute("[...document.querySelectorAll('[role=alertdialog] button')].find((button) => button.textContent === '停止任务并重启').click();");

      // The terminal's process ends and the desktop exits into the installer it verified.
      await until("the installer did not start", () => readJson(f.record) !== null, 60000);
      const started = readJson(f.record);
      assert.ok(started.argv[0].startsWith(join(f.data, "cache", "updates")), started.argv[0]);
      assert.ok(readFileSync(started.argv[0]).equals(readFileSync(join(road, "v2", "installer"))), "the installer is the signed candidate");
      assert.deepEqual(started.argv.slice(1, 3), ["/UPDATE", "/R"]);
      await until("the terminal's command was left running", () => sleeper().length === 0, 60000);
      const oldPid = Number(started.argv.find((arg) => arg.startsWith("/WAITPID=")).slice(9));
      await until("0.3.3 did not end", () => !alive(oldPid), 120000);
      // The installer goes on to 0.3.4, which is closed again.
      await until("the installer did not start 0.3.4", () => readJson(f.record)?.started != null || readJson(f.record)?.error != null, 120000);
      assert.equal(readJson(f.record).error, null);
      const newPid = readJson(f.record).started;
      await until("0.3.4's window was not shown", () => run.x("state", TITLE).mapped === true, 150000);
      run.x("close", TITLE);
      await until("0.3.4 did not end", () => !alive(newPid), 120000);
    } finally {
      if (run) await run.stop();
      await releases.stop();
      await removeTestFolder(f.folder);
    }
  });

test("a refused download is tried again from the page 更新: 下载更新 shows its progress, then 重启并更新", { skip: !road, timeout: 300000 },
  async () => {
    const f = roadFolders();
    // The installer's first download (the automatic task's, at start-up) is refused; the next is
    // served in pieces. The task's next pass comes 60 s later, long after the steps here.
    const releases = startReleases(f.folder, ["--update-refused-then-slow", "1048576:200"]);
    let run = null;
    try {
      run = await startInstalled(f, releases, {}, false);
      const row = '.setting-row[data-setting="client"]';
      const rowText = (selector) => run.driver.execute(`return document.querySelector(${JSON.stringify(`${row} ${selector}`)})?.textContent ?? null;`);
      const press = (label) => run.driver.execute(
        `[...document.querySelectorAll(${JSON.stringify(`${row} button`)})].find((button) => button.textContent === ${JSON.stringify(label)}).click();`);
      await run.driver.execute(`window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "updates" }));`);
      let status = null;
      await until("the automatic download did not fail", async () => {
        status = await invokeIn(run, "update_status");
        return status.ok && status.value.phase === "error";
      }, 120000).catch((error) => { throw new Error(`${error.message}: ${JSON.stringify(status)}`); });
      await until("the row offers no 重试", async () => (await rowText("button")) === "重试", 30000);
      await press("重试");
      await until("the row offers no 下载更新", async () => (await rowText("button")) === "下载更新", 60000);
      assert.equal(await rowText(".setting-row-description"), "Kestrova 0.3.3，可更新至 0.3.4");
      await press("下载更新");
      let seen = null;
      await until("no download progress was shown", async () => {
        seen = await run.driver.execute(`const bar = document.querySelector(${JSON.stringify(`${row} progress[aria-label="更新下载进度"]`)});
          return bar === null ? null : { value: bar.getAttribute("value"), text: bar.nextElementSibling?.textContent ?? "" };`);
        return seen !== null;
      }, 30000);
      assert.match(seen.text, /^(\d+%|下载中)$/, JSON.stringify(seen));
      await until("the row offers no 重启并更新", async () => (await rowText("button")) === "重启并更新", 120000);
      assert.equal(await rowText(".setting-row-description"), "Kestrova 0.3.3，重启后更新至 0.3.4");
      assert.ok(existsSync(join(f.data, "config", "update.json")), "the downloaded update is the candidate");
    } finally {
      if (run) await run.stop();
      await releases.stop();
      await removeTestFolder(f.folder);
    }
  });
