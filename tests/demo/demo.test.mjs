// scripts/demo as a person starts it without a display (xvfb-run): both
// services on 127.0.0.1 with their addresses printed (the account service
// with its release service, the studio's release folder its packed 1.0.0), the desktop on a data
// root of its own in a temporary folder, inside a private D-Bus session and
// keyring (never the caller's HOME, data folder or session bus), the SMS codes
// and scan addresses on the terminal; closing the window ends both services.

import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import test from "node:test";
import { removeTestFolder } from "../support/desktop-under-test/cleanup.mjs";

const source = fileURLToPath(new URL("../..", import.meta.url));
const demo = join(source, "scripts", "demo");
const xwindow = join(source, "tests", "support", "desktop-under-test", "xwindow.py");
const build = process.env.KESTROVA_BUILD_DIR;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A wait that keeps no process alive once the race is decided.
const deadline = (ms, value) => new Promise((resolve) => setTimeout(() => resolve(value), ms).unref());

async function until(what, check, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function accepts(url) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve) => {
    const socket = connect({ host: hostname, port: Number(port) });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// The environment of the running desktop of this demo instance.
function desktopEnvironment(instance) {
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const command = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0];
      if (!command.endsWith("/kestrova-desktop")) continue;
      const environment = Object.fromEntries(
        readFileSync(`/proc/${pid}/environ`, "utf8")
          .split("\0")
          .filter(Boolean)
          .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]),
      );
      if (environment.KESTROVA_INSTANCE_ID === instance) return { pid: Number(pid), environment };
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return null;
}

function xwindowCall(environment, ...args) {
  const result = spawnSync("python3", [xwindow, ...args], {
    env: { ...process.env, DISPLAY: environment.DISPLAY, XAUTHORITY: environment.XAUTHORITY ?? "" },
    encoding: "utf8",
    timeout: 20000,
  });
  if (result.status !== 0) throw new Error(`xwindow ${args.join(" ")}: ${result.stderr}`);
  return result.stdout.trim();
}

test("the demo runs on services and a data root of its own and ends them when the window closes",
  { skip: !build && "KESTROVA_BUILD_DIR is not set", timeout: 150000 }, async () => {
    const outer = mkdtempSync(join(tmpdir(), "kestrova-demo-test."));
    const outerData = join(outer, "share");
    const child = spawn("xvfb-run", ["-a", demo], {
      env: {
        ...process.env,
        HOME: outer,
        XDG_DATA_HOME: outerData,
        XDG_CONFIG_HOME: join(outer, "config"),
        TMPDIR: outer,
        KESTROVA_BUILD_DIR: build,
      },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    const ended = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
    try {
      const line = (pattern) => () => output.match(pattern);
      const model = (await until("the model address", line(/演示模型服务：(\S+)/)))[1];
      const account = (await until("the account address", line(/演示账户服务：(\S+)/)))[1];
      const [, root, instance] = await until("the data root", line(/数据目录：(.+)（实例 (\S+)）/));
      assert.match(model, /^http:\/\/127\.0\.0\.1:\d+\//);
      assert.match(account, /^http:\/\/127\.0\.0\.1:\d+\//);
      assert.match(instance, /^demo-[a-z]{8}$/);
      assert.ok(root.startsWith(outer), root);
      // The suite's preparation and releases are of this checkout's source: reused, not made again.
      assert.doesNotMatch(output, /正在准备研究工程/);

      await until("config/runtime.lock in the demo's data root", () => existsSync(join(root, "config", "runtime.lock")));
      const desktop = await until("the desktop", () => desktopEnvironment(instance));
      const env = desktop.environment;
      assert.equal(env.KESTROVA_DATA_DIR, root);
      assert.equal(env.KESTROVA_PRIVATE_KEYRING, "1");
      assert.ok(env.DBUS_SESSION_BUS_ADDRESS, "a session bus of its own");
      assert.notEqual(env.DBUS_SESSION_BUS_ADDRESS, process.env.DBUS_SESSION_BUS_ADDRESS);
      assert.notEqual(env.HOME, outer);
      assert.ok(!existsSync(join(outerData, "Kestrova")), "nothing under the caller's data folder");
      // The studio starts from the packed 1.0.0 and updates from the fixture release service.
      assert.ok(existsSync(join(env.KESTROVA_RESEARCH_RELEASE, "release.json")), env.KESTROVA_RESEARCH_RELEASE);
      assert.ok(existsSync(env.KESTROVA_RELEASE_CA_FILE), "the release host's authority");
      assert.match(env.KESTROVA_RELEASE_CONNECT_TO, /127\.0\.0\.1:\d+/);

      // The codes and scan addresses reach the terminal.
      const sms = await fetch(new URL("auth/sms", account), {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ phone: "13800000000" }),
      });
      assert.equal(sms.status, 200);
      await until("the SMS code on the terminal", line(/短信验证码 13800000000：\S+/), 10000);
      const scan = await fetch(new URL("auth/wechat", account), {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ client_id: "demo-test" }),
      });
      assert.equal(scan.status, 200);
      await until("the scan address on the terminal", line(/微信扫码地址：http:\/\/127\.0\.0\.1:\d+\/\S+/), 10000);

      await until("the window", () => JSON.parse(xwindowCall(env, "state", "Kestrova")).mapped);
      xwindowCall(env, "close", "Kestrova");
      const code = await Promise.race([ended, deadline(30000, "still running")]);
      assert.notEqual(code, "still running", output);
      assert.equal(await accepts(model), false, "the model service ended");
      assert.equal(await accepts(account), false, "the account service ended");
      assert.ok(!existsSync(root), "the temporary folder is gone");
      assert.ok(!existsSync(join(outerData, "Kestrova")));
    } finally {
      if (child.exitCode === null) {
        process.kill(-child.pid, "SIGTERM");
        await Promise.race([ended, deadline(10000)]);
      }
      await removeTestFolder(outer);
    }
  });
