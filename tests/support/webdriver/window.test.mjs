// The window shell driven from outside through WebKitWebDriver, on an X
// server of the test's own: CJK text renders with distinct glyphs, and a right
// click reaches the page with its default (the browser's menu) prevented; the
// page's web process has loaded the window's web-process extension from
// beside the program.
//   KESTROVA_SHELL_PROBE=<kestrova-shell-probe> node --test window.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, realpathSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { randomUUID } from "node:crypto";
import { crop, decodePng, startDriverOnFreePort, WebDriver } from "./client.mjs";
import { readWebProcesses } from "./web-processes.mjs";
import { removeTestFolder } from "../desktop-under-test/cleanup.mjs";

const probe = process.env.KESTROVA_SHELL_PROBE;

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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test("the window renders CJK glyphs and refuses the browser's menu", { skip: !probe, timeout: 90000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), "kestrova-webdriver-"));
  const children = [];
  const driver = new WebDriver(0);
  try {
    const { server, display } = await startDisplay();
    children.push(server);
    const env = { ...process.env, DISPLAY: display, NO_AT_BRIDGE: "1", XDG_CACHE_HOME: join(root, "cache"),
                  XDG_CONFIG_HOME: join(root, "config"), XDG_DATA_HOME: join(root, "share"), XDG_RUNTIME_DIR: root,
                  // Painting on the web process's main thread (as desktop-under-test).
                  WEBKIT_SKIA_GPU_PAINTING_THREADS: "0" };
    children.push(spawn("openbox", ["--sm-disable"], { env, stdio: "ignore" }));
    await startDriverOnFreePort(driver, (port) => {
      const child = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: "ignore" });
      children.push(child);
      return child;
    });
    await driver.start(probe, ["--automation", "--identifier", `app.kestrova.desktop.webdriver.${randomUUID()}`, "--data", join(root, "data"),
                               "--page", "webdriver"]);
    await driver.navigate("kestrova://app/webdriver");
    const end = Date.now() + 10000;
    while (!(await driver.execute("return document.readyState === 'complete' && window.probeReady === true;"))) {
      assert.ok(Date.now() < end, "the page did not get ready");
      await sleep(100);
    }
    assert.match(await driver.url(), /^kestrova:\/\/app\//);
    const extension = join(dirname(realpathSync(probe)), "web-extensions", "libkestrova-web-memory.so");
    const maps = readWebProcesses(display, "maps");
    assert.ok(maps.length > 0, "no web process on the test's display");
    assert.ok(maps.every((text) => text.includes(extension)), `a web process without ${extension}`);

    // Crops of one screenshot: two different characters must draw differently
    // (a missing CJK font draws the same empty box for both), and neither blank.
    // On a busy machine the glyphs may be painted some time after the page is
    // ready: take screenshots until both characters show (or give up).
    const rects = await driver.execute(
      "return ['first', 'second', 'blank'].map((id) => { const r = document.getElementById(id).getBoundingClientRect();" +
      " return { x: r.x, y: r.y, width: r.width, height: r.height }; });");
    let first, second, blank;
    const painted = Date.now() + 20000;
    for (;;) {
      const image = decodePng(await driver.screenshot());
      [first, second, blank] = rects.map((rect) => crop(image, rect));
      const drawn = !first.equals(blank) && !second.equals(blank);
      if (drawn || Date.now() > painted) break;
      await sleep(200);
    }
    assert.ok(first.length > 0 && first.length === second.length, "the crops have the same size");
    assert.notDeepEqual(first, second, "two different characters must not draw the same");
    assert.notDeepEqual(first, blank);
    assert.notDeepEqual(second, blank);

    const body = await driver.find("#first");
    await driver.perform([{
      type: "pointer", id: "mouse", parameters: { pointerType: "mouse" },
      actions: [
        { type: "pointerMove", origin: { "element-6066-11e4-a52e-4f735466cecf": body }, x: 0, y: 0 },
        { type: "pointerDown", button: 2 },
        { type: "pointerUp", button: 2 },
      ],
    }]);
    await sleep(300);
    const menu = await driver.execute("return window.probeMenu;");
    assert.deepEqual(menu, { seen: true, prevented: true });
  } finally {
    await driver.stop();
    for (const child of children.reverse()) child.kill("SIGKILL");
    await removeTestFolder(root);
  }
});
