// A synchronous question of the agent, in the desktop program itself
// (tests/support/desktop-under-test) with the real engine:
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   node --test questions.test.mjs
// Signed in on the fixture account service, whose hosted model is relayed to
// a scripted model of this file: its first answer of the turn calls the
// engine's question tool, which holds the run open; the question is answered
// in the composer's panel, the engine hands the answer to the model, and the
// turn goes on to its final answer.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { findFiles, MODEL_USAGE, send, signedInComposer, sqlite, sseEvent, startScriptedModel, textAnswer } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));
const PANEL = JSON.stringify('[aria-label="Agent 提问"]');

const QUESTION = "研究哪个市场？";
const FINAL = "好的，按 A股 的日线数据继续研究。";

function questionCall(serial, callId) {
  const call = { type: "function_call", id: `fc_${serial}`, call_id: callId, name: "request_user_input" };
  const args = { questions: [{ id: "market", header: "市场", question: QUESTION, options: [
    { label: "A股", description: "沪深两市" }, { label: "美股", description: "纽约与纳斯达克" },
  ] }] };
  return [
    sseEvent({ type: "response.created", response: { id: `resp_${serial}` } }),
    sseEvent({ type: "response.output_item.added", output_index: 0, item: { ...call, arguments: "" } }),
    sseEvent({ type: "response.output_item.done", output_index: 0, item: { ...call, arguments: JSON.stringify(args), status: "completed" } }),
    sseEvent({ type: "response.completed", response: { id: `resp_${serial}`, usage: MODEL_USAGE } }),
  ];
}

// The scripted model: the first request of the conversation's own turn (the
// one offered the desktop's tools) gets the question tool call; the request
// that carries that call's output gets the final answer, and every other
// request (a title, the engine's side threads) a short text. Each request is
// noted with that output.
function startQuestionModel() {
  let question = null;
  return startScriptedModel((request) => {
    const output = question === null ? undefined : request.input.find((item) => item?.type === "function_call_output" && item.call_id === question);
    request.output = output?.output ?? null;
    if (question === null && request.tools.includes("request_user_input") && request.tools.some((tool) => String(tool).startsWith("mcp__"))) {
      question = `call_market_${request.serial}`;
      return questionCall(request.serial, question);
    }
    return textAnswer(request.serial, [output !== undefined ? FINAL : "市场研究"]);
  });
}

test("a synchronous question of the engine is answered in the panel and the turn goes on to its answer", {
  skip: !program || !accountService || !existsSync(engine), timeout: 300000 }, async () => {
  const model = await startQuestionModel();
  const run = await startUnderTest({ program, args: ["--automation"], accountService, modelUpstream: model.url, keyring: true, engine });
  let database = null;
  try {
    await signedInComposer(run);

    await send(run, "帮我研究动量因子");
    await until("the question was not shown in the panel", async () => await run.driver.execute(
      `return document.querySelector(${PANEL})?.querySelector(".question-title")?.textContent === ${JSON.stringify(QUESTION)};`), 120000);
    database = findFiles(join(run.root, "data"), "client.sqlite")[0] ?? null;
    assert.ok(database, "no store");
    // The question holds the run open.
    const running = sqlite(database, "print(json.dumps(db.execute(\"SELECT status FROM runs\").fetchall()))");
    assert.deepEqual(running, [["running"]]);
    // A synchronous question cannot be skipped; its only question sends at once.
    const controls = await run.driver.execute(`
      const panel = document.querySelector(${PANEL});
      return [...panel.querySelectorAll(".question-actions button")].map((button) => button.textContent);`);
    assert.deepEqual(controls, ["发送"]);
    await run.driver.execute(`
      const panel = document.querySelector(${PANEL});
      [...panel.querySelectorAll('input[type="radio"]')].find((radio) => radio.closest("label").textContent.includes("A股")).click();`);
    await until("the option did not enable the send button", async () => await run.driver.execute(`
      const button = [...document.querySelector(${PANEL}).querySelectorAll(".question-actions button")].find((entry) => entry.textContent === "发送");
      return button !== undefined && !button.disabled;`), 20000);
    await run.driver.execute(`
      [...document.querySelector(${PANEL}).querySelectorAll(".question-actions button")].find((entry) => entry.textContent === "发送").click();`);

    // The engine handed the chosen option to the model, and the turn answered.
    await until("the answer did not reach the model", async () => model.requests.some((entry) => entry.output !== null), 60000);
    const handed = model.requests.find((entry) => entry.output !== null).output;
    assert.match(typeof handed === "string" ? handed : JSON.stringify(handed), /A股/);
    await until("the run did not end", async () =>
      JSON.stringify(sqlite(database, "print(json.dumps(db.execute(\"SELECT status FROM runs\").fetchall()))")) === JSON.stringify([["succeeded"]]), 90000);
    await until("the final answer was not shown", async () => await run.driver.execute(
      `return [...document.querySelectorAll("[data-message-body]")].some((body) => body.textContent.includes(${JSON.stringify(FINAL)}));`), 30000);
    // The question is answered: the panel is gone and the thread shows no open question.
    assert.equal(await run.driver.execute(`return document.querySelector(${PANEL}) === null;`), true);
  } catch (error) {
    const page = await run.driver.execute(`return JSON.stringify({ composer: document.querySelector(".composer")?.innerText,
      panel: document.querySelector(${PANEL})?.innerText, line: document.querySelector(".conversation-operation-error")?.textContent,
      notices: [...document.querySelectorAll("[role=alert]")].map((entry) => entry.textContent) });`).catch(() => "");
    database ??= findFiles(join(run.root, "data"), "client.sqlite")[0] ?? null;
    let stored = "";
    try {
      if (database) stored = JSON.stringify(sqlite(database, `print(json.dumps([db.execute("SELECT status, error FROM runs").fetchall(), db.execute("SELECT * FROM tool_calls").fetchall()]))`));
    } catch (failure) {
      stored = String(failure);
    }
    const asked = JSON.stringify(model.requests.map((entry) => ({ tools: entry.tools, output: entry.output })));
    throw new Error(`${error.message}\n${page}\n${stored}\n${asked}`);
  } finally {
    await run.stop();
    await model.close();
  }
});
