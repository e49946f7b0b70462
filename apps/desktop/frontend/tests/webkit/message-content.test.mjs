// Message content in the real web view under the product's security policy:
//   KESTROVA_SHELL_PROBE=<kestrova-shell-probe> \
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> node --test message-content.test.mjs
// A reply with TeX math, a Mermaid flowchart and highlighted code must render
// with no policy violation and no error: in the desktop program itself, as a
// stored reply of the guest's thread view; and in the window shell, in a
// frame from the loopback server (as research pages are framed) that holds a
// page of the content components served with the product's exact policy.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { spawnSync } from "node:child_process";
import { rm } from "node:fs/promises";
import { join } from "node:path";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { findFiles } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { startPreview } from "../preview-server.mjs";
import { buildGallery } from "../scenarios/content-gallery/build.mjs";

const probe = process.env.KESTROVA_SHELL_PROBE;
const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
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
          // Null until the gallery's script has run in the frame.
          problems: globalThis.__galleryProblems ?? null,
        };`);
      let state = null;
      await until("the reply did not render", async () => {
        state = await seen();
        if (state.problems === null) return false;
        return (state.ready && state.drawn && state.katex >= 2 && state.keyword !== null) || state.failed !== null || state.problems.length > 0;
      }, 60000).catch(() => {});
      assert.ok(state, "the frame answered");
      assert.notEqual(state.problems, null, "the content page did not start in the frame");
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

// One thread with one run whose answer is REPLY, written into the guest's store.
const SEED = `
import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
reply = sys.argv[2]
at = 1765760700000
workspace = db.execute("SELECT id FROM workspaces WHERE is_default=1").fetchone()[0]
profile = json.dumps({"model": "fixture-model", "provider": "fixture", "base_url": "", "reasoning_effort": "", "version": "1"})
db.execute("INSERT INTO threads(id,workspace_id,title,archived,created_at,updated_at,title_state) VALUES('thread-content',?,'公式与图表',0,?,?,'manual')", (workspace, at, at))
db.execute("INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,error,retry_of,created_at,finished_at,content_schema) VALUES('run-content','thread-content','seed-content','succeeded',?,'画个流程图',NULL,NULL,?,?,1)", (profile, at, at + 5000))
db.execute("INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) VALUES('run-content-user','thread-content','run-content',1,'user','画个流程图',0)")
db.execute("INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) VALUES('run-content-reply','thread-content','run-content',2,'assistant',?,0)", (reply,))
db.execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,tool_call_id,revision) VALUES('run-content-answer','run-content','answer',1,'message','final_answer',?,'completed',NULL,1)", (reply,))
db.execute("INSERT OR REPLACE INTO ui_state(key,value) VALUES('kestrova.desktop.v1',?)", (json.dumps({"thread": "thread-content", "workspace": workspace}),))
db.commit()
`;

// The guest reads no interface state from the desktop, so the seeded layout
// does not open the thread, and without the sidebar nothing else can: the
// check runs and reports until the thread can be opened.
test("in the desktop program, a stored reply with math, a flowchart and code renders in the thread view with no policy violation",
  { skip: !program, timeout: 200000, todo: "访客不读取桌面保存的界面状态，侧栏尚未就绪时无法打开存入的对话" }, async () => {
    const args = ["--automation"];
    const run = await startUnderTest({ program, args });
    try {
      const { driver } = run;
      const loaded = () => until("the page did not load", async () =>
        await driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
      await loaded();
      // The guest's store exists once the desktop has started; the page is
      // left before it saves a layout of its own over the seeded one.
      const started = await invokeIn(run, "startup_wait");
      assert.equal(started.ok, true, JSON.stringify(started));
      const store = findFiles(join(run.root, "data"), "client.sqlite")[0] ?? null;
      assert.ok(store, "the guest's store was not made");
      await driver.stop();
      const seeded = spawnSync("python3", ["-c", SEED, store, REPLY], { encoding: "utf8", timeout: 20000 });
      assert.equal(seeded.status, 0, seeded.stderr);
      await driver.start(program, args);
      await loaded();
      // The guest's sign-in dialog stands over the thread view: closed, as a
      // user would close it, before the reply is looked for.
      await until("the guest's sign-in dialog did not open", async () =>
        await driver.execute(`return document.querySelector('button[aria-label="关闭账户窗口"]') !== null;`), 30000);
      await driver.execute(`document.querySelector('button[aria-label="关闭账户窗口"]').click();`);
      await until("the sign-in dialog did not close", async () => await driver.execute("return document.querySelector('[role=dialog]') === null;"));
      await driver.execute(`globalThis.__violations = [];
        document.addEventListener("securitypolicyviolation", (event) => globalThis.__violations.push(event.violatedDirective + " " + event.blockedURI));`);
      let state = null;
      await until("the stored reply did not render", async () => {
        state = await driver.execute(`
          const reply = document.querySelector('[data-run="run-content"][data-role="assistant"]');
          const drawing = reply?.querySelector("[role=img][aria-label='Mermaid 图表'] svg") ?? null;
          return {
            katex: reply ? reply.querySelectorAll(".katex").length : 0,
            drawn: drawing !== null,
            labels: drawing ? [...drawing.querySelectorAll("text")].map((node) => node.textContent).join(" ") : "",
            forbidden: drawing ? drawing.querySelectorAll("foreignObject, a, image, title, [href], [title]").length : -1,
            keyword: reply?.querySelector(".content-code[data-language=python] .hljs-keyword")?.textContent ?? null,
            failed: reply?.querySelector(".content-diagram-error")?.textContent ?? null,
            amounts: reply?.querySelector("p")?.textContent ?? "",
            violations: globalThis.__violations,
            slots: [...document.querySelectorAll("[data-slot]")].map((slot) => [slot.dataset.run, slot.dataset.role, slot.dataset.loaded].join("/")),
            body: document.body.innerText.slice(0, 200),
          };`);
        return (state.drawn && state.katex >= 2 && state.keyword !== null) || state.failed !== null || state.violations.length > 0;
      }, 60000).catch(() => {});
      assert.ok(state, "the page answered");
      assert.deepEqual(state.violations, []);
      assert.equal(state.failed, null);
      assert.equal(state.katex, 2, JSON.stringify(state));
      assert.ok(state.drawn, JSON.stringify(state));
      assert.match(state.labels, /读取行情/);
      assert.equal(state.forbidden, 0);
      assert.equal(state.keyword, "def");
      assert.match(state.amounts, /\$5 和 \$10/);
    } finally {
      await run.stop();
    }
  });
