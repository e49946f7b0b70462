// Messages sent while a run is active, in the desktop program itself
// (tests/support/desktop-under-test) with the real engine:
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   node --test followups.test.mjs
// One desktop, signed in on the fixture account service, whose hosted model
// is relayed to a scripted model of this file that answers each turn by its
// message. A slow answer holds the run open: a message typed during the run
// is listed "排队中", "引导" turns it "等待引导" and the engine takes it into
// the running turn; a second one stays queued and becomes the next run once
// the first has ended. In a new conversation (Ctrl+N) a follow-up typed
// without a click, right after the first message or once the thread is
// shown, reaches the thread's composer and the engine, and the focus stays
// there. A double click on 发送 with the X pointer, in a new conversation
// and during a streamed answer, sends once and stops nothing; a single click
// on 停止执行 stops at once.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { sleep, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { accountStore, findFiles, keys, send, signedInComposer, sqlite, startScriptedModel, textAnswer } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));
const skip = !program || !accountService || !existsSync(engine);
const ENTER = "\uE007";
const NEW_CONVERSATION = { type: "key", id: "keyboard", actions: [
  { type: "keyDown", value: "\uE009" }, { type: "keyDown", value: "n" }, { type: "keyUp", value: "n" }, { type: "keyUp", value: "\uE009" }] };

// A new conversation's first message holds its run open for a few seconds; its follow-ups are answered at once.
const FIRST = "新对话：动量因子的回撤有多大？";
const FOLLOWUP = "追问：";
// Sent with a double click: a new conversation's question, a question whose
// answer streams for a few seconds, the follow-up double-clicked meanwhile,
// and a question whose answer is stopped.
const DOUBLE = "双击发送：";
const STREAMED = "慢慢讲：";
const DOUBLE_FOLLOWUP = "双击跟进：";
const STOPPED = "中途停下：";
const ANSWERS = {
  [DOUBLE]: [["夏普比率", "约为", "一点二。"], 300],
  [STREAMED]: [["回撤", "主要来自", "二〇一五年", "和二〇一八年", "两段行情。"], 1500],
  [DOUBLE_FOLLOWUP]: [["跟进的", "回答到了。"], 0],
  [STOPPED]: [["这段", "回答", "很长", "不会", "讲完", "。"], 1500],
};

let model = null;
let run = null;

before(async () => {
  if (skip) return;
  model = await startScriptedModel(({ serial, latest }) => {
    if (latest.includes(FIRST)) return textAnswer(serial, ["最大", "回撤约", "百分之十二。"], 1500);
    if (latest.includes(FOLLOWUP)) return textAnswer(serial, ["好的。"]);
    for (const [marker, [pieces, pause]] of Object.entries(ANSWERS)) if (latest.includes(marker)) return textAnswer(serial, pieces, pause);
    return textAnswer(serial, ["正在", "整理", "动量", "因子", "的数据，", "稍等。"], 2500);
  });
  run = await startUnderTest({ program, args: ["--automation"], accountService, modelUpstream: model.url, keyring: true, engine });
  await signedInComposer(run);
});

after(async () => {
  await run?.stop();
  await model?.close();
});

// What the page shows, and what the store holds, for a failure's message.
async function evidence() {
  const page = await run.driver.execute(`return JSON.stringify({ states: globalThis.__followupStates,
    active: document.activeElement?.outerHTML.slice(0, 200), composers: [...document.querySelectorAll(".composer")].map((composer) => [composer.dataset.draftKey, composer.offsetParent !== null, composer.innerText]),
    line: document.querySelector(".conversation-operation-error")?.textContent,
    notices: [...document.querySelectorAll("[role=alert]")].map((entry) => entry.textContent) });`).catch(() => "");
  const database = accountStore(run);
  const stored = database ? JSON.stringify(sqlite(database, `print(json.dumps([db.execute("SELECT prompt, status, error, created_at, finished_at FROM runs").fetchall(), db.execute("SELECT mode, status, error, request FROM followups").fetchall()]))`)) : "";
  return `${page}\n${stored}\nmodel: ${JSON.stringify(model.requests.map((request) => request.latest.slice(0, 60)))}`;
}

const failWith = async (error) => {
  throw new Error(`${error.message}\n${await evidence()}`);
};

test("during a run: a message is listed \"排队中\", \"引导\" makes it \"等待引导\" and the engine takes it; a queued one becomes the next run", {
  skip, timeout: 400000 }, async () => {
  try {
    // Every state text a pending message shows, as it appears.
    await run.driver.execute(`
      globalThis.__followupStates = [];
      new MutationObserver(() => {
        for (const entry of document.querySelectorAll('[aria-label="待处理消息"] li')) {
          const seen = entry.querySelector(".followup-preview")?.textContent + "=" + entry.querySelector(".followup-state")?.textContent;
          if (globalThis.__followupStates.at(-1) !== seen && !globalThis.__followupStates.includes(seen)) globalThis.__followupStates.push(seen);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);

    await send(run, "动量因子近十年表现如何？");
    // The run is active: the reply has begun and the stop button is there.
    await until("the run did not start", async () => await run.driver.execute(
      "return document.querySelector('button[aria-label=\"停止执行\"]') !== null;"), 120000);

    const steer = "只看二〇二〇年以后";
    await send(run, steer);
    await until("the message was not listed as queued", async () =>
      (await run.driver.execute("return globalThis.__followupStates;")).includes(`${steer}=排队中`), 60000);
    await run.driver.execute(`
      const entry = [...document.querySelectorAll('[aria-label="待处理消息"] li')].find((item) => item.textContent.includes(${JSON.stringify(steer)}));
      entry.querySelector('button[aria-label="引导这条消息"]').click();`);
    // Shown waiting to steer, or already being steered: when the engine is
    // ready to take it at once, the two changes of the message can reach the
    // page in one snapshot, and "等待引导" is never drawn.
    await until("the message was not shown waiting to steer", async () => {
      const states = await run.driver.execute("return globalThis.__followupStates;");
      return states.includes(`${steer}=等待引导`) || states.includes(`${steer}=正在引导…`);
    }, 60000);

    const database = (findFiles(join(run.root, "data"), "client.sqlite")[0] ?? null);
    assert.ok(database, "no store");
    // The engine took it into the running turn: delivered in steer mode, no run of its own.
    await until("the steer was not delivered", async () => {
      const rows = sqlite(database, `print(json.dumps(db.execute("SELECT mode, status, run_id FROM followups WHERE json_extract(request, '$.prompt') = ?", (${JSON.stringify(steer)},)).fetchall()))`);
      return rows.length === 1 && rows[0][0] === "steer" && rows[0][1] === "delivered";
    }, 90000);

    const queued = "再换成周频数据";
    await send(run, queued);
    await until("the second message was not listed as queued", async () =>
      (await run.driver.execute("return globalThis.__followupStates;")).includes(`${queued}=排队中`), 60000);
    assert.equal(sqlite(database, "print(json.dumps(db.execute(\"SELECT count(*) FROM runs\").fetchone()[0]))"), 1);
    // After the first run: the queued message is the next run's prompt.
    await until("the queued message did not become a run", async () => {
      const runs = sqlite(database, "print(json.dumps(db.execute(\"SELECT prompt, status FROM runs ORDER BY created_at\").fetchall()))");
      return runs.length === 2 && runs[0][1] === "succeeded" && runs[1][0] === queued;
    }, 180000);
    const followup = sqlite(database, `print(json.dumps(db.execute("SELECT mode, status FROM followups WHERE json_extract(request, '$.prompt') = ?", (${JSON.stringify(queued)},)).fetchone()))`);
    assert.deepEqual(followup, ["queue", "dispatched"]);
  } catch (error) {
    await failWith(error);
  }
});

// The shown tab's composer, read in the page: its draft key, its text, and
// whether the keyboard focus is in its text box.
const shownComposer = () => run.driver.execute(`
  const composer = [...document.querySelectorAll(".composer")].find((entry) => entry.offsetParent !== null);
  const editor = composer?.querySelector('[role="textbox"][aria-label="研究问题"]');
  return composer ? { key: composer.dataset.draftKey, text: editor?.textContent ?? null, editable: editor?.getAttribute("contenteditable") === "true",
    focused: editor !== null && editor !== undefined && editor.contains(document.activeElement) } : null;`);

// Ctrl+N, and the new conversation's text box takes the keys.
async function newConversation() {
  await run.driver.perform([NEW_CONVERSATION]);
  await until("Ctrl+N did not open a new conversation with the focus in its composer", async () => {
    const shown = await shownComposer();
    return shown?.key.startsWith("new:") && shown.text === "" && shown.focused;
  }, 30000);
}

test("a new conversation's first follow-up, typed without a click right after the first message or once the thread is shown, is shown and sent, the focus staying in the thread's composer", {
  skip, timeout: 300000 }, async () => {
  try {
    for (const [index, when] of ["right after the first message", "once the thread is shown"].entries()) {
      await newConversation();
      const question = `${FIRST}（${index + 1}）`;
      await run.driver.perform([keys(question)]);
      await until("the question did not arrive in the composer", async () => (await shownComposer())?.text === question);
      await run.driver.perform([keys(ENTER)]);
      const sent = Date.now();
      // The tab becomes the thread's, its composer a new one.
      let thread = null;
      await until("the new conversation did not become a thread", async () => {
        const shown = await shownComposer();
        thread = shown !== null && !shown.key.startsWith("new:") && shown.editable ? shown.key : null;
        return thread !== null;
      }, 60000);
      // Typed 0.25 s after Enter (later when the thread's composer takes keys only then), or once the question is shown.
      if (index === 0) {
        await sleep(Math.max(0, 250 - (Date.now() - sent)));
      } else {
        await until("the thread did not show the question", async () => await run.driver.execute(`
          return [...document.querySelectorAll('[data-slot][data-role="user"]')].some((slot) => slot.offsetParent !== null && slot.textContent.includes(${JSON.stringify(question)}));`), 60000);
      }
      const followup = `${FOLLOWUP}只看二〇二〇年以后（${index + 1}）`;
      await run.driver.perform([keys(followup)]);
      await until(`the follow-up typed ${when} did not arrive in the thread's composer`, async () => {
        const shown = await shownComposer();
        return shown?.key === thread && shown.text === followup;
      }, 20000);
      await run.driver.perform([keys(ENTER)]);
      // Shown: listed as pending during the run, or as the next message once it is a run.
      await until(`the follow-up typed ${when} was not shown`, async () => await run.driver.execute(`
        const text = ${JSON.stringify(followup)};
        return [...document.querySelectorAll('[aria-label="待处理消息"] li, [data-slot][data-role="user"]')]
          .some((entry) => entry.offsetParent !== null && entry.textContent.includes(text));`), 60000);
      await until(`the follow-up typed ${when} did not reach the engine`, async () => model.requests.some((request) => request.latest.includes(followup)), 120000);
      const shown = await shownComposer();
      assert.equal(shown.key, thread);
      assert.equal(shown.text, "");
      assert.equal(shown.focused, true, `after the follow-up typed ${when}, the focus is not in the thread's composer`);
    }
  } catch (error) {
    await failWith(error);
  }
});

// Types `text` into the shown composer, without sending it.
async function typeIn(text) {
  await until("the composer did not take the focus", async () => await run.driver.execute(`
    const editor = [...document.querySelectorAll('[role="textbox"][aria-label="研究问题"]')].find((entry) => entry.offsetParent !== null);
    if (editor?.getAttribute("contenteditable") !== "true") return false;
    editor.focus();
    return document.activeElement === editor;`), 60000);
  await run.driver.perform([keys(text)]);
  await until(`"${text}" did not arrive in the composer`, async () => (await shownComposer())?.text === text);
}

// The shown composer's send or stop button: its label and its centre in the
// window's pixels (the web view fills the window).
const shownButton = () => run.driver.execute(`
  const composer = [...document.querySelectorAll(".composer")].find((entry) => entry.offsetParent !== null);
  const button = composer?.querySelector("button.composer-send");
  if (!button) return null;
  const box = button.getBoundingClientRect();
  return { label: button.getAttribute("aria-label"), x: Math.round((box.left + box.width / 2) * devicePixelRatio),
    y: Math.round((box.top + box.height / 2) * devicePixelRatio) };`);

// Clicks (or double-clicks) the shown composer's button with the X pointer once it has `label`.
async function clickButton(kind, label) {
  let button = null;
  await until(`the button ${label} was not shown`, async () => (button = await shownButton())?.label === label, 60000);
  run.x(kind, "Kestrova", String(button.x), String(button.y));
}

// The runs of the thread whose first prompt is `prompt`, oldest first, and its follow-ups.
function threadRecords(prompt) {
  return sqlite(accountStore(run), `
thread = db.execute("SELECT thread_id FROM runs WHERE prompt = ?", (value,)).fetchone()
runs = db.execute("SELECT prompt, status FROM runs WHERE thread_id = ? ORDER BY created_at", (thread[0],)).fetchall() if thread else []
followups = db.execute("SELECT json_extract(request, '$.prompt'), status FROM followups WHERE thread_id = ?", (thread[0],)).fetchall() if thread else []
print(json.dumps({"runs": runs, "followups": followups}))`, prompt);
}

// Ends the wait at once when a run of the thread was stopped.
function notStopped(records) {
  if (records.runs.some((entry) => entry[1] === "cancelled")) throw new Error(`a run was stopped: ${JSON.stringify(records)}`);
  return records;
}

// What the shown conversation says: the answers' texts, and whether it says it was stopped.
const shownConversation = () => run.driver.execute(`
  const screen = [...document.querySelectorAll(".conversation-screen")].find((entry) => entry.offsetParent !== null);
  return { answers: [...(screen?.querySelectorAll('[data-slot][data-role="assistant"]') ?? [])].map((slot) => slot.textContent),
    stopped: screen?.innerText.includes(${JSON.stringify("你已停止这条对话")}) === true };`);

const answered = (shown, marker) => shown.answers.some((text) => text.includes(ANSWERS[marker][0].join("")));

test("a double click on 发送 sends once and stops nothing, in a new conversation and during a streamed answer; a single click on 停止执行 stops", {
  skip, timeout: 300000 }, async () => {
  try {
    // A new conversation: the second click lands on the button once it has turned into 停止执行.
    await newConversation();
    const question = `${DOUBLE}动量因子的夏普比率是多少？`;
    await typeIn(question);
    await clickButton("double-click", "发送问题");
    await until("the double-clicked question was not answered in full", async () => {
      const records = notStopped(threadRecords(question));
      return records.runs.length === 1 && records.runs[0][1] === "succeeded" && answered(await shownConversation(), DOUBLE);
    }, 60000);
    assert.deepEqual(threadRecords(question).runs, [[question, "succeeded"]]);
    assert.equal((await shownConversation()).stopped, false, "the conversation says it was stopped");

    // In the same thread, during a streamed answer: the follow-up double-clicked goes out once, the answer streams on to its end.
    const streamed = `${STREAMED}回撤主要来自哪几段行情？`;
    await send(run, streamed);
    await until("the answer did not begin streaming", async () => (await shownConversation()).answers.some((text) => text.includes("回撤")), 60000);
    const followup = `${DOUBLE_FOLLOWUP}再说说二〇二二年`;
    await typeIn(followup);
    await clickButton("double-click", "发送问题");
    await until("the streamed answer and the double-clicked follow-up were not both answered", async () => {
      const records = notStopped(threadRecords(question));
      return records.runs.length === 3 && records.runs.every((entry) => entry[1] === "succeeded")
        && answered(await shownConversation(), STREAMED) && answered(await shownConversation(), DOUBLE_FOLLOWUP);
    }, 90000);
    const records = threadRecords(question);
    assert.deepEqual(records.runs, [[question, "succeeded"], [streamed, "succeeded"], [followup, "succeeded"]]);
    assert.deepEqual(records.followups, [[followup, "dispatched"]]);
    assert.equal((await shownConversation()).stopped, false, "the conversation says it was stopped");

    // A single click on 停止执行, a moment after the click that sent, stops at once.
    const stopped = `${STOPPED}把全部因子逐个讲一遍`;
    await typeIn(stopped);
    await clickButton("click", "发送问题");
    const clicked = Date.now();
    await until("the answer to be stopped did not begin streaming", async () => (await shownConversation()).answers.some((text) => text.includes("这段")), 60000);
    await sleep(Math.max(0, 700 - (Date.now() - clicked)));
    await clickButton("click", "停止执行");
    await until("a single click on 停止执行 did not stop the run", async () => {
      const runs = threadRecords(question).runs;
      return runs.length === 4 && runs[3][1] === "cancelled" && (await shownConversation()).stopped;
    }, 20000);
    assert.equal(answered(await shownConversation(), STOPPED), false, "the stopped answer was shown in full");
  } catch (error) {
    await failWith(error);
  }
});
