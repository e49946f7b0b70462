// The desktop program as a new user meets it, on an X server of the test's
// own: no variables and an empty local data folder. The window "main" opens
// on the data root under $XDG_DATA_HOME/Kestrova, `startup_wait` resolves in
// the page, a second launch hands over and ends with 0 and focuses the first,
// and closing the window ends the program with 0 and frees config/runtime.lock.
// A new user's desktop has the product's own identifier, so the test must be
// the only desktop of that identifier on the machine while it runs (tests of
// other desktops take instances of their own): one that runs (the user's own)
// fails it at once with its process named, after a short wait for one that
// is ending.
//   KESTROVA_DESKTOP_AUTOMATION=<kestrova-desktop-automation> node --test desktop.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { processTree, startDriverOnFreePort, unixListeners, WebDriver } from "./client.mjs";
import { removeTestFolder } from "../desktop-under-test/cleanup.mjs";

const program = process.env.KESTROVA_DESKTOP_AUTOMATION;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function startDisplay() {
  return new Promise((resolve, reject) => {
    const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1200x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    let number = "";
    server.stdio[3].on("data", (chunk) => {
      number += chunk.toString();
      if (number.includes("\n")) resolve({ server, display: `:${number.trim()}` });
    });
    server.on("exit", () => reject(new Error("Xvfb ended")));
    // A deadline only: unreferenced, so that it keeps no check alive once Xvfb is up.
    setTimeout(() => reject(new Error("Xvfb did not start")), 60000).unref();
  });
}

// Whether another process holds a lock on the file (a classic record lock
// conflicts with the desktop's open-file lock).
function lockHeld(path) {
  const probe = spawnSync("python3", ["-c",
    "import fcntl,sys\nf=open(sys.argv[1],'r+')\ntry:\n  fcntl.lockf(f,fcntl.LOCK_EX|fcntl.LOCK_NB)\n  print('free')\nexcept OSError:\n  print('held')\n",
    path]);
  return probe.stdout.toString().trim() === "held";
}

// The single-instance guard's name for the product's own identifier: an
// abstract socket of the user's (window/single_instance.cpp).
const GUARD = `@kestrova-single-instance-${process.getuid()}-${createHash("sha256").update("app.kestrova.desktop").digest("hex")}`;

const heldBy = (holders) => `the product's single-instance name is held by ${holders.map((holder) =>
  holder.pid === null ? `a process this check cannot see (${holder.command})` : `process ${holder.pid} (${holder.command})`).join(", ")}: ` +
  "a desktop of the product's own identifier runs on this machine, and this check's desktop would hand over to it; end it and run the check again";

// Waits up to `ms` for the name to be free (a desktop of an earlier check
// may still be ending); fails naming its holders when it stays taken.
async function guardFree(ms) {
  const end = Date.now() + ms;
  for (let holders = unixListeners(GUARD), first = true; holders.length > 0; holders = unixListeners(GUARD), first = false) {
    if (Date.now() >= end) assert.fail(heldBy(holders));
    if (first) console.log(`waiting up to ${ms / 1000} s: ${heldBy(holders)}`);
    await sleep(100);
  }
}

// Rejects as soon as a process outside `tree()` (the driver and the desktop
// it started) takes the name while the check runs. stop() ends the watch.
function watchGuard(tree) {
  let timer;
  const failure = new Promise((_, reject) => {
    const look = () => {
      const holders = unixListeners(GUARD, tree());
      if (holders.length > 0) reject(new Error(heldBy(holders)));
      else timer = setTimeout(look, 250);
    };
    look();
  });
  return { failure, stop: () => clearTimeout(timer) };
}

async function until(what, condition, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await condition()) return;
    assert.ok(Date.now() < end, what);
    await sleep(100);
  }
}

test("a new user's desktop starts, waits, hands over and closes", { skip: !program, timeout: 100000 }, async () => {
  await guardFree(5000);
  const root = mkdtempSync(join(tmpdir(), "kestrova-desktop-"));
  const children = [];
  const driver = new WebDriver(0);
  let driverPid = null;
  const watch = watchGuard(() => (driverPid === null ? new Set() : processTree(driverPid)));
  const steps = async () => {
    const { server, display } = await startDisplay();
    children.push(server);
    const env = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith("KESTROVA_")));
    Object.assign(env, { DISPLAY: display, NO_AT_BRIDGE: "1", HOME: join(root, "home"), XDG_CACHE_HOME: join(root, "cache"),
                         XDG_CONFIG_HOME: join(root, "config"), XDG_DATA_HOME: join(root, "share"), XDG_RUNTIME_DIR: root,
                         KESTROVA_TEST_EXIT_RECORD: join(root, "exit-code"),
                         // Painting on the web process's main thread (as desktop-under-test).
                         WEBKIT_SKIA_GPU_PAINTING_THREADS: "0",
                         // The update checks lead to a closed loopback port, never to the product's host.
                         KESTROVA_RELEASE_CONNECT_TO: "kestrova.com:443:127.0.0.1:1" });
    children.push(spawn("openbox", ["--sm-disable"], { env, stdio: "ignore" }));
    driverPid = (await startDriverOnFreePort(driver, (port) => {
      const child = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
      children.push(child);
      return child;
    })).pid;
    await driver.start(program, ["--automation"]);

    await until("the main window's page did not load", async () =>
      await driver.execute("return document.readyState === 'complete' && typeof globalThis.__KESTROVA__ === 'object';"));
    assert.match(await driver.url(), /^kestrova:\/\/app\//);
    const waited = await driver.executeAsync(
      "const done = arguments[arguments.length - 1];" +
      "globalThis.__KESTROVA__.invoke('startup_wait').then((value) => done({ ok: true, value }), (error) => done({ ok: false, error }));");
    assert.deepEqual(waited, { ok: true, value: null });
    const status = await driver.executeAsync(
      "const done = arguments[arguments.length - 1]; globalThis.__KESTROVA__.invoke('startup_status').then(done, done);");
    assert.deepEqual(status, { phase: "ready" });

    const data = join(root, "share", "Kestrova");
    assert.ok(existsSync(join(data, "config", "storage.json")));
    assert.ok(existsSync(join(data, "webview")));
    assert.ok(lockHeld(join(data, "config", "runtime.lock")), "the desktop holds runtime.lock");

    // A second launch hands over and ends with 0; the first shows and focuses its window.
    const second = spawnSync(program, [], { env, timeout: 20000 });
    assert.equal(second.status, 0, second.stderr.toString());
    await until("the first instance's window did not get the focus", async () =>
      await driver.execute("return document.visibilityState === 'visible' && document.hasFocus();"));

    // The window's own close, as the front end's close button asks it.
    await driver.execute("globalThis.__KESTROVA__.invoke('plugin:window|close'); return true;").catch(() => {});
    await until("the program did not end", () => existsSync(join(root, "exit-code")));
    assert.equal(readFileSync(join(root, "exit-code"), "utf8").trim(), "0");
    // The record is written as run_desktop returns; the lock lasts until the process itself has ended.
    await until("runtime.lock is still held after the exit", () => !lockHeld(join(data, "config", "runtime.lock")));
  };
  try {
    await Promise.race([steps(), watch.failure]);
  } finally {
    watch.stop();
    await driver.stop();
    for (const child of children.reverse()) child.kill("SIGKILL");
    await removeTestFolder(root);
  }
});
