// The studio's page framed in the real window: the desktop under test
// (tests/support/desktop-under-test) on Xvfb, driven through WebKitWebDriver,
// and the studio's page server on its own (kestrova-studio-server-probe)
// serving the fixture research package's built page.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_STUDIO_SERVER_PROBE=<kestrova-studio-server-probe>
//   KESTROVA_RESEARCH_BUILD=<the fixture's front-end build> node --test framed-page.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { request } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { removeTestFolder, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const probe = process.env.KESTROVA_STUDIO_SERVER_PROBE;
const researchBuild = process.env.KESTROVA_RESEARCH_BUILD;
const TITLE = "Kestrova";
const PROTOCOL = "kestrova.research.v1";

// A build folder of the fixture's page with its digest list.
function buildFolder(root) {
  const folder = join(root, "b1");
  mkdirSync(folder, { recursive: true });
  const manifest = {};
  for (const name of ["research.js", "research.css"]) {
    copyFileSync(join(researchBuild, name), join(folder, name));
    manifest[name] = createHash("sha256").update(readFileSync(join(folder, name))).digest("hex");
  }
  writeFileSync(join(folder, "build.json"), JSON.stringify(manifest));
  return folder;
}

// The probe's server: its base address, until stop().
async function startProbe(folder) {
  const child = spawn(probe, [folder, "b1"], { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk.toString();
      const found = text.match(/^url (\S+)\n/m);
      if (found) resolve(found[1]);
    });
    child.on("exit", (code) => reject(new Error(`the probe ended with ${code}`)));
  });
  const ended = new Promise((resolve) => child.once("exit", resolve));
  return { url, stop: async () => { child.stdin.end(); await ended; } };
}

// The origins the server lets embed its page, from its answer's policy.
function frameAncestors(address) {
  const url = new URL(address);
  return new Promise((resolve, reject) => {
    const sent = request({ host: "127.0.0.1", port: url.port, path: url.pathname + url.search, headers: { host: url.host } },
      (answer) => {
        answer.resume();
        const policy = answer.headers["content-security-policy"] ?? "";
        resolve(policy.match(/frame-ancestors ([^;]*)/)?.[1].split(" ") ?? []);
      });
    sent.on("error", reject);
    sent.end();
  });
}

// A page of another loopback origin that embeds `address` in a frame of its
// own and tells the window when that frame has loaded.
function startOtherOrigin(address) {
  const page = `<!doctype html><html><body><iframe id="inner" sandbox="allow-scripts allow-forms" src="${address}"></iframe>` +
    `<script>document.getElementById("inner").addEventListener("load", () => parent.postMessage({ outer: "loaded" }, "*"));` +
    `addEventListener("message", (event) => parent.postMessage({ outer: "relayed", data: event.data }, "*"));</script></body></html>`;
  const server = createServer((incoming, answer) => {
    answer.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    answer.end(page);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    origin: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((done) => server.close(done)),
  })));
}

// Frames `src` in the main page, sandboxed as the studio view frames it, and
// records every window message; on the first "ready" of `channel` from the
// frame it sends "init" with a dark appearance and one publication.
const frameScript = `
  const [src, channel, protocol, id] = arguments;
  const frame = document.createElement("iframe");
  frame.id = id;
  frame.setAttribute("sandbox", "allow-scripts allow-forms");
  frame.style.cssText = "position:fixed;left:0;top:0;width:600px;height:400px;z-index:99999;border:0;background:#fff";
  const record = (window.__studioMessages ??= {})[id] = [];
  let initialized = false;
  addEventListener("message", (event) => {
    if (event.source !== frame.contentWindow) return;
    record.push({ origin: event.origin, data: event.data });
    const data = event.data;
    if (!initialized && data && data.protocol === protocol && data.channel === channel && data.type === "ready") {
      initialized = true;
      frame.contentWindow.postMessage({ protocol, channel, type: "init", payload: {
        publications: [{ reference: { kind: "study", id: "${randomUUID()}", version: "1" }, title: "市场概览" }],
        appearance: { theme: "dark", reducedMotion: true, variables: { "--canvas": "#101418", "Bad Name": "x" } },
        shortcuts: {}, storage: {} } }, "*");
    }
  });
  frame.src = src;
  document.body.append(frame);
  return true;`;

const messages = (run, id) => run.driver.execute(`return (window.__studioMessages ?? {})[${JSON.stringify(id)}] ?? [];`);

test("the studio's page in the real window: framed by the application's origin it paints; from another origin it shows nothing",
  { skip: !program || !probe || !researchBuild, timeout: 150000 }, async () => {
    const root = mkdtempSync(join(tmpdir(), "kestrova-studio-frame-"));
    const server = await startProbe(buildFolder(root));
    let run = null, other = null;
    try {
      run = await startUnderTest({ program, args: ["--automation"] });
      await until("the front end did not load", async () => await run.driver.execute("return document.readyState === 'complete';"));
      await until("the window was not shown", () => run.x("state", TITLE).mapped === true, 60000);

      // The main page's origin is the first origin the server lets embed its page.
      const origin = await run.driver.execute("return window.origin;");
      const channel = randomUUID();
      const address = `${server.url}/b1/${channel}?parent=${encodeURIComponent(origin)}`;
      const allowed = await frameAncestors(address);
      assert.deepEqual(allowed, ["kestrova://app", "http://127.0.0.1:1420"]);
      assert.equal(origin, allowed[0]);

      // Framed by the window: "ready", then "painted" after "init", both from the opaque origin.
      await run.driver.execute(frameScript, [address, channel, PROTOCOL, "direct"]);
      await until("no painted came", async () =>
        (await messages(run, "direct")).some((message) => message.data?.type === "painted"), 30000);
      // The list's request for its first page (unanswered here) and the
      // page's word on the keyboard focus and the pointer aside.
      const own = (list) => list.filter((message) => !["query-publications", "focus", "pointer-activity"].includes(message.data?.type));
      const seen = own(await messages(run, "direct"));
      assert.deepEqual(seen.map((message) => [message.origin, message.data.type]), [["null", "ready"], ["null", "painted"]]);
      assert.deepEqual(seen[1].data, { protocol: PROTOCOL, channel, type: "painted" });
      assert.deepEqual(seen[0].data.payload, { capabilities: ["publication-reader-v1", "view-checkpoint-v1"] });

      // Inside the frame: the appearance applied, the list shown, and the fixture's fetch refused.
      await run.driver.switchToFrame(await run.driver.find("#direct"));
      const html = await run.driver.find("html");
      assert.equal(await run.driver.attribute(html, "data-theme"), "dark");
      assert.equal(await run.driver.attribute(html, "data-motion"), "reduce");
      await until("the fetch did not settle", async () => (await run.driver.attribute(html, "data-fetch")) !== null);
      assert.equal(await run.driver.attribute(html, "data-fetch"), "refused");
      // The research room list, waiting for its first page (this host lists nothing).
      assert.ok(await run.driver.find(".research-title"));
      assert.ok(await run.driver.find("nav[aria-label='我的研究室板块']"));
      await run.driver.switchToParentFrame();

      // The same address inside a page of another loopback origin: the frame stays empty.
      other = await startOtherOrigin(address);
      await run.driver.execute(frameScript, [`${other.origin}/`, channel, PROTOCOL, "nested"]);
      await until("the other origin's frame did not load", async () =>
        (await messages(run, "nested")).some((message) => message.data?.outer === "loaded"), 30000);
      await run.driver.switchToFrame(await run.driver.find("#nested"));
      await run.driver.switchToFrame(await run.driver.find("#inner"));
      await assert.rejects(run.driver.find("#root"), /no such element/);
      await run.driver.switchToParentFrame();
      await run.driver.switchToParentFrame();
      const nested = await messages(run, "nested");
      assert.deepEqual(nested.filter((message) => message.data?.outer !== "loaded"), []);
      assert.ok(!own(await messages(run, "direct")).slice(2).length, "no further message reached the window");
    } finally {
      await run?.stop();
      await other?.stop();
      await server.stop();
      await removeTestFolder(root);
    }
  });
