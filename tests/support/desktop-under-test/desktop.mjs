// The desktop under test: a window program of ours (the desktop itself with
// the built front end, kestrova-desktop-under-test, or the shell probe) run
// through WebKitWebDriver's automation mode on an X server and window manager
// of the test's own, with a temporary HOME and XDG folders and, for the
// desktop, an isolated data root with an instance id of its own. Later checks
// of the real desktop start it here and drive it with the WebDriver client
// (tests/support/webdriver/client.mjs) and the X helper (xwindow.py).
//
//   const run = await startUnderTest({ program, args, engine });
//   await run.driver.execute("return document.title;");
//   await run.stop();
//
// `accountService` (the kestrova-account-service program) starts the fixture
// account service on 127.0.0.1 with mock SMS codes and its request log, and
// points the desktop at it through a server.env of the run (KESTROVA_ENV_FILE);
// with `modelUpstream` (a model provider's base address) the service relays
// the hosted model paths there, and `accountServiceArgs` are further options
// of the service's program (such as "--data-slow-objects"; with "--https" the
// desktop trusts its authority, with "--releases" it reaches the fixture
// release service through KESTROVA_RELEASE_CA_FILE and
// KESTROVA_RELEASE_CONNECT_TO, which then also carries the update host);
// `keyring` runs WebKitWebDriver, and so every desktop it starts, inside the
// private keyring of tests/support/with-keyring, which lives until stop(), so
// a restarted desktop finds what the first one stored; the keyring session has
// a HOME and XDG folders of its own, and `keyringKeeps` names the variables of
// the run (such as XDG_CONFIG_HOME) that the desktop keeps inside it. The account service
// always carries the fixture data service (a small free plan, its objects on
// loopback under the dataset host's name), and the desktop gets its authority
// and address mapping (KESTROVA_DATA_CA_FILE, KESTROVA_DATA_CONNECT_TO), so
// that a signed-in desktop's own sync makes its market data ready.

import { spawn, spawnSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startDriverOnFreePort, WebDriver } from "../webdriver/client.mjs";
import { removeTestFolder } from "./cleanup.mjs";
import { running } from "./processes.mjs";

export { removeTestFolder };


const xwindowScript = fileURLToPath(new URL("./xwindow.py", import.meta.url));
const withKeyring = fileURLToPath(new URL("../with-keyring", import.meta.url));
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The window program `program` running on `display` (the one the driver started).
function programPid(program, display) {
  const exe = realpathSync(program);
  for (const entry of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== exe || !running(Number(entry))) continue;
      if (readFileSync(`/proc/${entry}/environ`, "utf8").split("\0").includes(`DISPLAY=${display}`)) return Number(entry);
    } catch {
      // Gone meanwhile, or not ours.
    }
  }
  throw new Error(`${program} is not running on ${display}`);
}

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

// Lines the program printed on standard output (through the driver, which
// starts it), with a way to wait for one.
class Lines {
  constructor() {
    this.lines = [];
    this.waiters = [];
    this.rest = "";
  }
  push(chunk) {
    this.rest += chunk.toString();
    const parts = this.rest.split("\n");
    this.rest = parts.pop();
    for (const line of parts) {
      this.lines.push({ line, at: performance.now() });
      for (const waiter of [...this.waiters]) waiter();
    }
  }
  wait(pattern, ms = 20000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const found = this.lines.find((entry) => pattern.test(entry.line));
        if (!found) return false;
        this.waiters = this.waiters.filter((waiter) => waiter !== check);
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((waiter) => waiter !== check);
        reject(new Error(`no line matching ${pattern}`));
      }, ms);
      if (!check()) this.waiters.push(check);
    });
  }
}

// program: the window program; args: its arguments (with "--automation" for
// the desktop), or a function of the temporary folder that answers them; engine: KESTROVA_CODEX_BIN (the scripted fake engine or the
// real one); isolated: an isolated data root (the desktop; the probe takes
// --data instead).
// firstFrameOf: the title of a window whose first frame to watch for from
// before the program starts (run.firstFrame.mapped()).
export async function startUnderTest({ program, args = [], engine, isolated = true, accountService, modelUpstream,
                                       accountServiceArgs = [], keyring = false, keyringKeeps = [], env: extraEnv = {},
                                       firstFrameOf }) {
  const root = mkdtempSync(join(tmpdir(), "kestrova-under-test-"));
  const children = [];
  const output = new Lines();
  const log = new Lines();
  const pageConsole = new Lines();
  // On its port once started (startDriverOnFreePort).
  const driver = new WebDriver(0);
  // Ended gently first: the keyring wrapper then ends its daemon and removes its folder.
  const gentle = [];
  const terminated = new Set();
  // Drivers attached to the running desktop later (attach()).
  const attached = [];
  const stop = async () => {
    for (const other of attached) await other.stop();
    await driver.stop();
    for (const { pidFile, child } of gentle) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      try {
        process.kill(Number(readFileSync(pidFile, "utf8")), "SIGTERM");
      } catch {
        // Not started or gone already.
      }
      await Promise.race([ended, sleep(5000)]);
    }
    for (const child of children.reverse()) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      // The fixture services end on SIGTERM and remove their certificate
      // folders then; SIGKILL only when one does not end.
      if (terminated.has(child)) {
        child.kill("SIGTERM");
        await Promise.race([ended, sleep(5000)]);
        if (child.exitCode !== null || child.signalCode !== null) continue;
      }
      child.kill("SIGKILL");
      await Promise.race([ended, sleep(5000)]);
    }
    // Its web processes may still be writing their caches for a moment.
    await removeTestFolder(root);
  };
  try {
    const { server, display } = await startDisplay();
    children.push(server);
    const env = Object.fromEntries(Object.entries(process.env).filter(([key]) => !key.startsWith("KESTROVA_")));
    Object.assign(env, {
      DISPLAY: display, NO_AT_BRIDGE: "1", GDK_BACKEND: "x11", HOME: join(root, "home"), XDG_CACHE_HOME: join(root, "cache"),
      XDG_CONFIG_HOME: join(root, "config"), XDG_DATA_HOME: join(root, "share"), XDG_RUNTIME_DIR: root,
      KESTROVA_TEST_EXIT_RECORD: join(root, "exit-code"),
      // The web process paints on its main thread: the painting threads of
      // the software GL under Xvfb crash it now and then on a loaded machine.
      WEBKIT_SKIA_GPU_PAINTING_THREADS: "0",
      // The software GL draws each frame on one thread: with a thread for
      // each core it took an eighth more CPU time for the same frames (the
      // window checks, two cores), spent handing the work around.
      LP_NUM_THREADS: "1",
      // The update checks of the build's service host lead to a closed
      // loopback port: no run reaches the product's host.
      KESTROVA_RELEASE_CONNECT_TO: "kestrova.com:443:127.0.0.1:1",
    });
    if (isolated) {
      mkdirSync(join(root, "data"));
      Object.assign(env, { KESTROVA_DATA_DIR: join(root, "data"), KESTROVA_INSTANCE_ID: `under-test-${randomUUID()}` });
    }
    if (engine) env.KESTROVA_CODEX_BIN = engine;
    let service = null;
    if (accountService !== undefined) {
      service = await startAccountService(accountService, env, modelUpstream, accountServiceArgs);
      children.push(service.child);
      terminated.add(service.child);
      const authority = service.ca === null ? "" : `KESTROVA_SERVER_CA_FILE=${service.ca}\n`;
      writeFileSync(join(root, "server.env"), `KESTROVA_SERVER_URL=${service.url}\n${authority}`);
      env.KESTROVA_ENV_FILE = join(root, "server.env");
      Object.assign(env, { KESTROVA_DATA_CA_FILE: service.dataCa, KESTROVA_DATA_CONNECT_TO: service.dataConnectTo });
      if (service.releaseCa !== null) {
        Object.assign(env, { KESTROVA_RELEASE_CA_FILE: service.releaseCa, KESTROVA_RELEASE_CONNECT_TO: service.releaseConnectTo });
      }
    }
    Object.assign(env, extraEnv);
    mkdirSync(env.HOME, { recursive: true });
    children.push(spawn("openbox", ["--sm-disable"], { env, stdio: "ignore" }));
    const watchFirstFrame = (title, seconds = 30) => {
      const watcher = spawn("python3", [xwindowScript, "first-frame", title, String(seconds)], { env, stdio: ["ignore", "pipe", "pipe"] });
      children.push(watcher);
      const events = new Lines();
      watcher.stdout.on("data", (chunk) => events.push(chunk));
      return {
        // The line comes once the window is mapped and its first painted frame
        // was seen (or 30 s after the mapping).
        mapped: () => events.wait(/"mapped"/, (seconds + 40) * 1000).then(() => events.lines.map((entry) => ({ ...JSON.parse(entry.line), at: entry.at }))),
      };
    };
    const firstFrame = firstFrameOf === undefined ? null : watchFirstFrame(firstFrameOf);
    let bus = null;
    // The driver on a port chosen free a moment before (started again on
    // another port while another program takes it first).
    const startDriver = async (number) => {
      const port = `--port=${number}`;
      let webDriver;
      if (keyring) {
        // The session bus address and the driver's pid, written from inside the wrapper.
        const busFile = join(root, "keyring-bus"), pidFile = join(root, "webdriver-pid");
        rmSync(busFile, { force: true });
        rmSync(pidFile, { force: true });
        webDriver = spawn(withKeyring, ["bash", "-c",
          'printf "%s" "$DBUS_SESSION_BUS_ADDRESS" > "$1"; echo $$ > "$2"; for kept in "${@:4}"; do export "$kept"; done; exec WebKitWebDriver "$3"',
          "keyring", busFile, pidFile, port, ...keyringKeeps.map((name) => `${name}=${env[name]}`)], { env, stdio: ["ignore", "pipe", "pipe"] });
        gentle.push({ pidFile, child: webDriver });
        const ended = () => webDriver.exitCode !== null || webDriver.signalCode !== null;
        await until("the keyring did not start", () => ended() || (existsSync(pidFile) && existsSync(busFile)), 60000);
        if (!ended()) bus = readFileSync(busFile, "utf8");
      } else {
        webDriver = spawn("WebKitWebDriver", [port], { env, stdio: ["ignore", "pipe", "pipe"] });
      }
      webDriver.stdout.on("data", (chunk) => output.push(chunk));
      // The program's own lines (such as a web process that ended) reach the
      // check's output and run.log; the toolkit's chatter does neither. With
      // KESTROVA_WEBVIEW_CONSOLE set, the pages' console messages go to
      // run.console, each without its source and level.
      webDriver.stderr.on("data", (chunk) => {
        for (const line of String(chunk).split("\n")) {
          const message = /CONSOLE [A-Z]+ (.*)$/.exec(line);
          if (message) pageConsole.push(`${message[1]}\n`);
          if (!line.startsWith("kestrova: ")) continue;
          process.stderr.write(`${line}\n`);
          log.push(`${line}\n`);
        }
      });
      children.push(webDriver);
      return webDriver;
    };
    await startDriverOnFreePort(driver, startDriver);
    const programArgs = typeof args === "function" ? args(root) : args;
    await driver.start(program, programArgs);
    // The desktop starts its page in a new web process at a change of
    // profile, and the driver's session goes with the old process: the next
    // request opens a session on the new page through the program's
    // inspector server (one attached driver, a new session on it each time).
    const home = driver.base;
    let onPage = null;
    let pagePid = null;
    driver.reattach = async () => {
      if (onPage === null) {
        pagePid = programPid(program, display);
        onPage = await attach(pagePid);
      } else {
        onPage.session = (await onPage.send("POST", "/session", { capabilities: {} })).sessionId;
      }
      driver.base = onPage.base;
      driver.session = onPage.session;
    };
    // A desktop the first session no longer holds is not ended by the driver
    // that started it (the end of an attached session leaves the program
    // running): it is ended here, as that driver ends the one it holds.
    const leftBehind = async () => {
      if (pagePid === null) return;
      const pid = pagePid;
      pagePid = null;
      for (const signal of ["SIGTERM", "SIGKILL"]) {
        if (!running(pid)) return;
        try { process.kill(pid, signal); } catch {}
        for (let waited = 0; waited < 5000 && running(pid); waited += 50) await sleep(50);
      }
    };
    // The session's end (also a check's own driver.stop() before it starts
    // the program again) leaves the driver on the one that started the program.
    const endSession = driver.stop.bind(driver);
    driver.stop = async () => {
      await endSession();
      await leftBehind();
      driver.base = home;
      onPage = null;
    };
    // Ends the desktop's session and starts the program again on the same
    // data root, keyring and services.
    const restart = async () => {
      await driver.stop();
      await driver.start(program, programArgs);
    };
    const x = (...command) => {
      const result = spawnSync("python3", [xwindowScript, ...command], { env, timeout: 20000 });
      if (result.status !== 0) throw new Error(`xwindow ${command.join(" ")}: ${result.stderr}`);
      return JSON.parse(result.stdout.toString().trim().split("\n").pop() || "null");
    };
    // The window's pixels in a box of it read frame after frame (xwindow.py
    // frames): `started()` once the first was read, `seen()` whether one came
    // that a test waits for, `stop()` answers them all. `blankFrames` reads
    // whether the whole window is one colour (xwindow.py blank-frames) the same way.
    const frames = (title, [left, top, width, height], seconds = 60) =>
      watchFrames(["frames", title, ...[left, top, width, height].map((value) => String(Math.round(value))), String(seconds)]);
    const blankFrames = (title, seconds = 60) => watchFrames(["blank-frames", title, String(seconds)]);
    const watchFrames = (command) => {
      const watcher = spawn("python3", [xwindowScript, ...command], { env, stdio: ["ignore", "pipe", "pipe"] });
      children.push(watcher);
      const read = new Lines();
      watcher.stdout.on("data", (chunk) => read.push(chunk));
      const ended = new Promise((resolve) => watcher.once("exit", resolve));
      return {
        started: () => read.wait(/"t"/, 20000),
        // Whether the frames read so far are what `accept` waits for, within `ms`.
        seen: async (accept, ms) => {
          const end = Date.now() + ms;
          for (;;) {
            if (accept(read.lines.map((entry) => JSON.parse(entry.line)))) return true;
            if (Date.now() > end) return false;
            await sleep(50);
          }
        },
        stop: async () => {
          watcher.kill("SIGTERM");
          await ended;
          return read.lines.map((entry) => JSON.parse(entry.line));
        },
      };
    };
    const credentials = bus === null ? null : () => keyringItems(bus);
    // A new driver session on the desktop `pid` while it runs, through the
    // inspector server the first driver started it with: the first session
    // is lost with its page when the page's web process ends.
    const attach = async (pid) => {
      const server = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").find((entry) => entry.startsWith("WEBKIT_INSPECTOR_SERVER="));
      if (server === undefined) throw new Error(`the program ${pid} has no inspector server`);
      const other = new WebDriver(0);
      await startDriverOnFreePort(other, (number) => {
        const child = spawn("WebKitWebDriver", [`--port=${number}`, `--target=${server.split("=")[1]}`], { env, stdio: "ignore" });
        children.push(child);
        return child;
      });
      other.session = (await other.request("POST", "/session", { capabilities: {} })).sessionId;
      attached.push(other);
      return other;
    };
    // The program's process id, while it runs.
    const pid = () => programPid(program, display);
    return { driver, root, env, display, output, log, console: pageConsole, x, frames, blankFrames, firstFrame, stop, restart, attach, pid, accountService: service, credentials };
  } catch (error) {
    await stop();
    throw error;
  }
}

// A script cut off by the page's own navigation (a reload while it ran), or
// one the driver lost without a reason, answers one of these; the condition
// is asked again until the time is up.
const NAVIGATED = /Could not parse script result|no such frame|unload|^unknown error: ?$/i;

// Polls `condition` until it holds or `ms` have passed.
export async function until(what, condition, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await condition()) return;
    } catch (error) {
      if (!NAVIGATED.test(String(error?.message ?? error)) || Date.now() > end) throw error;
    }
    if (Date.now() > end) throw new Error(what);
    await sleep(100);
  }
}

// The fixture account service as a program: its address, and its lines (the
// SMS codes, the scan addresses, one line per request).
async function startAccountService(program, env, modelUpstream, extra) {
  const upstream = modelUpstream === undefined ? [] : ["--model-upstream", modelUpstream];
  const child = spawn(program, ["--sms-delivery", "mock", "--log-requests", "--data", ...upstream, ...extra],
                      { env, stdio: ["ignore", "pipe", "inherit"] });
  const lines = new Lines();
  child.stdout.on("data", (chunk) => lines.push(chunk));
  const value = async (key) => (await lines.wait(new RegExp(`^${key} `), 10000)).line.slice(key.length + 1).trim();
  const url = await value("address");
  // With "--https", its authority (KESTROVA_SERVER_CA_FILE).
  const ca = extra.includes("--https") ? await value("ca") : null;
  const dataCa = await value("data-ca");
  const dataConnectTo = await value("data-connect-to");
  // With "--releases", the fixture release service's pair of settings.
  const releases = extra.includes("--releases");
  const releaseCa = releases ? await value("release-ca") : null;
  const releaseConnectTo = releases ? await value("release-connect-to") : null;
  return {
    child,
    url,
    ca,
    dataCa,
    dataConnectTo,
    releaseCa,
    releaseConnectTo,
    lines,
    // The code the service sent to `phone` last, once it has.
    async codeFor(phone, ms = 10000) {
      const pattern = new RegExp(`^短信验证码 ${phone}：(\\d+)$`);
      await lines.wait(pattern, ms);
      return lines.lines.filter((entry) => pattern.test(entry.line)).pop().line.match(pattern)[1];
    },
    scanAddresses: () => lines.lines.map((entry) => entry.line.match(/^微信扫码地址：(.+)$/)?.[1]).filter(Boolean),
    requests: () => lines.lines.map((entry) => entry.line.match(/^请求 (\S+) (\S+)（(带凭据|无凭据)）$/))
      .filter(Boolean).map(([, method, path, bearer]) => ({ method, path, bearer: bearer === "带凭据" })),
  };
}

// The targets of the desktop's items in the private keyring.
function keyringItems(bus) {
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus };
  const gdbus = (...args) => {
    const result = spawnSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.secrets", ...args], { env, timeout: 10000 });
    if (result.status !== 0) throw new Error(`gdbus: ${result.stderr}`);
    return result.stdout.toString();
  };
  const found = gdbus("--object-path", "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
    "{'xdg:schema': 'app.kestrova.desktop.Credential'}");
  const paths = [...found.matchAll(/'(\/org\/freedesktop\/secrets\/collection\/[^']+)'/g)].map((match) => match[1]);
  return paths.map((path) => {
    const attributes = gdbus("--object-path", path, "--method", "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Item", "Attributes");
    return attributes.match(/'target': '([^']*)'/)?.[1] ?? "";
  });
}
