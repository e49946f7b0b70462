// A reply in the thread view of the application, in headless Chromium
// against the FakeDesktop's conversation world: its Markdown, math, diagram
// and code, the fold of its process with the operations, and its links.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const NOW = new Date("2026-12-17T10:00:00+08:00").getTime();
const SETTINGS = { plain_text: false, predicted_messages: false, show_context: false, send_shortcut: "enter", followup_mode: "queue" };
const ANSWER = [
  "## 结论",
  "",
  "年化收益 $\\mu = 0.12$，费用 $5 和 $10 不计。详见 [结果](results/summary.csv:12)。",
  "",
  "```mermaid",
  "flowchart LR",
  "  A[行情] --> B[信号] --> C[回测]",
  "```",
  "",
  "```sql",
  "SELECT code, close FROM bars WHERE day > '2026-01-01';",
  "```",
].join("\n");

function conversation() {
  const run = { id: "r1", thread_id: "t1", client_request_id: "c-1", status: "succeeded", profile: { model: "fixture-model" }, prompt: "做个回测",
    created_at: NOW - 62_000, finished_at: NOW, content_schema: 1, error: null, recovery: null };
  const command = '"C:\\Program Files\\PowerShell\\7\\pwsh.exe" -NoProfile -Command python backtest.py';
  return {
    threads: [{ id: "t1", workspace_id: "w1", title: "回测", archived: false, updated_at: 1, topic_id: null }],
    runs: [run],
    messages: [
      { id: "m-u", run_id: "r1", role: "user", content: "做个回测", partial: false },
      { id: "m-a", run_id: "r1", role: "assistant", content: ANSWER, partial: false },
    ],
    items: [
      { id: "i1", run_id: "r1", sequence: 1, kind: "summary", phase: null, content: "先读取**行情**", status: "completed", tool_call_id: null, revision: 1 },
      { id: "i2", run_id: "r1", sequence: 2, kind: "tool", phase: null, content: "", status: "completed", tool_call_id: "call-1", revision: 1 },
      { id: "i3", run_id: "r1", sequence: 3, kind: "message", phase: "final_answer", content: ANSWER, status: "completed", tool_call_id: null, revision: 1 },
    ],
    tools: [{ run_id: "r1", call_id: "call-1", name: "commandExecution", arguments: { command },
      result: { output: "sharpe 1.4", exit_code: 0, duration_ms: 2500, truncated: false }, error: null, status: "completed" }],
    ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "t1", workspace: "w1" }) },
  };
}

test("a reply in the thread view: math, the diagram and code render, the process folds under its time, a link opens its menu", async () => {
  const handlers = desktopHandlers({
    profile_scope: { result: "acct-1" }, list_models: { result: [] }, general_get: { result: SETTINGS },
    link_info: { result: { path: "/w/results/summary.csv", kind: "file", size: 120 } },
  });
  const run = await open(w, { handlers, route: (page) => page.clock.setFixedTime(NOW), conversation: conversation() });
  const { page } = run;
  const reply = page.locator('[data-run="r1"][data-role="assistant"]');
  await reply.locator(".katex").first().waitFor({ timeout: 20000 });
  await reply.getByRole("img", { name: "Mermaid 图表" }).locator("svg").waitFor({ timeout: 20000 });
  assert.equal(await reply.locator(".content-code[data-language=sql] .hljs-keyword").first().textContent(), "SELECT");
  assert.match(await reply.locator("h2 + p").textContent(), /\$5 和 \$10/);

  // The work before the answer folds under its time; opened, it lists the operation with its label.
  const fold = reply.getByRole("button", { name: /用时 1 分钟 2 秒/ });
  await fold.click();
  await reply.getByRole("button", { name: /运行了 1 项操作/ }).click();
  const operation = reply.getByRole("button", { name: /已运行 pwsh -NoProfile -Command python backtest.py/ });
  await operation.click();
  const details = reply.getByRole("region", { name: "操作详情" });
  assert.match(await details.textContent(), /耗时 2\.5 秒/);
  assert.match(await details.textContent(), /sharpe 1\.4/);

  // The link resolves against the thread and keeps its line; its menu offers the file's actions.
  const link = reply.getByRole("button", { name: "结果", exact: true });
  assert.equal(await link.getAttribute("data-line"), "12");
  await link.click({ button: "right" });
  const menu = page.getByRole("menu", { name: "链接操作" });
  await menu.getByRole("menuitem", { name: "打开文件" }).waitFor();
  const infos = (await run.calls()).filter((call) => call.command === "link_info").map((call) => call.args);
  assert.ok(infos.some((args) => args.thread === "t1" && args.workspace === "w1" && args.path === "results/summary.csv" && args.checkText === true));
  await page.keyboard.press("Escape");
  await run.check(assert);
  await run.context.close();
});
