// Message content in the real web view under the product's security policy:
//   KESTROVA_SHELL_PROBE=<kestrova-shell-probe> node --test message-content.test.mjs
// The window shell shows the built front end; inside it, a frame from the
// loopback server (as research pages are framed) holds a page of the content
// components served with the product's exact policy. A reply with TeX math,
// a Mermaid flowchart and highlighted code must render there with no policy
// violation and no error.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { rm } from "node:fs/promises";
import { join } from "node:path";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { startPreview } from "../preview-server.mjs";
import { buildGallery } from "../scenarios/content-gallery/build.mjs";

const probe = process.env.KESTROVA_SHELL_PROBE;
const APPEARANCE = { theme: "light", motion: "system", font_size: 15 };
const REPLY = [
  "面积为 $x^2$，价格 $5 和 $10。",
  "",
  "$$",
  "\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}",
  "$$",
  "",
  "```mermaid",
  "flowchart TD",
  "  accTitle: 数据流程",
  "  A[读取行情] --> B{检查}",
  "  B -->|通过| C[回测]",
  "```",
  "",
  "```python",
  "def mean(values):",
  "    return sum(values) / len(values)",
  "```",
].join("\n");

let dir;
let server;
before(async () => {
  if (!probe) return;
  dir = await buildGallery();
  server = await startPreview(dir);
}, { timeout: 120000 });
after(async () => {
  await server?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test("a reply with math, a Mermaid flowchart and highlighted code renders in WebKit with no policy violation",
  { skip: !probe, timeout: 150000 }, async () => {
    const run = await startUnderTest({
      program: probe,
      isolated: false,
      args: (root) => ["--automation", "--identifier", `app.kestrova.desktop.webkit.${randomUUID()}`, "--data", join(root, "web"),
                       "--front-end", "--appearance", JSON.stringify(APPEARANCE)],
    });
    try {
      const { driver } = run;
      await until("the front end did not load", async () => await driver.execute("return document.readyState === 'complete';"), 60000);
      const entries = [{ kind: "message", role: "assistant", text: REPLY, context: { thread: "t1", workspace: "w1" } }];
      const frame = await driver.execute(`
        const frame = document.createElement("iframe");
        frame.src = arguments[0];
        frame.style.cssText = "position:fixed;inset:40px;width:900px;height:700px;z-index:99999;background:#fff";
        document.body.append(frame);
        return frame;`, [`${server.url}/#${encodeURIComponent(JSON.stringify(entries))}`]);
      await driver.request("POST", driver.s("/frame"), { id: frame });
      const seen = async () => driver.execute(`
        const drawing = document.querySelector("[role=img][aria-label='Mermaid 图表'] svg");
        return {
          ready: document.readyState === "complete",
          katex: document.querySelectorAll(".katex").length,
          display: document.querySelectorAll(".katex-display").length,
          drawn: drawing !== null,
          labels: drawing ? [...drawing.querySelectorAll("text")].map((node) => node.textContent).join(" ") : "",
          forbidden: drawing ? drawing.querySelectorAll("foreignObject, a, image, title, [href], [title]").length : -1,
          desc: drawing ? [...drawing.querySelectorAll("desc")].map((node) => node.textContent) : [],
          keyword: document.querySelector(".content-code[data-language=python] .hljs-keyword")?.textContent ?? null,
          failed: document.querySelector(".content-diagram-error")?.textContent ?? null,
          problems: globalThis.__galleryProblems ?? ["the page did not start"],
        };`);
      let state = null;
      await until("the reply did not render", async () => {
        state = await seen();
        return state.ready && state.drawn && state.katex >= 2 || state.failed !== null || state.problems.length > 0;
      }, 60000).catch(() => {});
      assert.ok(state, "the frame answered");
      assert.deepEqual(state.problems, []);
      assert.equal(state.failed, null);
      assert.equal(state.katex, 2, JSON.stringify(state));
      assert.equal(state.display, 1);
      assert.ok(state.drawn, JSON.stringify(state));
      assert.match(state.labels, /读取行情/);
      assert.equal(state.forbidden, 0);
      assert.ok(state.desc.includes("数据流程"));
      assert.equal(state.keyword, "def");
      // The product page itself reported nothing either.
      await driver.request("POST", driver.s("/frame"), { id: null });
      assert.equal(await driver.execute("return document.documentElement.lang;"), "zh-CN");
    } finally {
      await run.stop();
    }
  });
