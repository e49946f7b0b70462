// A follow-up pasted and sent while the first answer ends, in the desktop
// program itself (tests/support/desktop-under-test) with the real engine:
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   KESTROVA_CLIPBOARD_OWNER=<kestrova-clipboard-owner> node --test followup-timing.test.mjs
// One desktop, signed in on the fixture account service, whose hosted model
// is relayed to a scripted model of this file that answers a question in 0.3
// to 0.6 s, as the demo's model does. In turn in a new conversation (Ctrl+N)
// and in the thread it became, a question is pasted (Ctrl+V) and sent with
// Enter, and a follow-up is pasted and sent at once 0 to 1.5 s later, in
// steps of 50 ms: across the send of the question, the thread's first frame
// and the answer's end. Each follow-up ends as a run, as a queued follow-up
// or as the thread composer's text, with the reason under it ("消息未发送，
// 草稿已保留：…") or unsent when its Enter came before any composer took
// keys; sent again from there it becomes a run. Never nowhere: the paste
// right after Enter lands in the composer, also while the new
// conversation's tab becomes the thread's.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { sleep, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { accountStore, keys, signedInComposer, sqlite, startScriptedModel, textAnswer } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { holdClipboard } from "../../../../../tests/support/desktop-under-test/clipboard.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const clipboardOwner = process.env.KESTROVA_CLIPBOARD_OWNER;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));
const skip = !program || !accountService || !clipboardOwner || !existsSync(engine);
const ENTER = "\uE007";
const CONTROL = "\uE009";
const withControl = (key) => [{ type: "keyDown", value: CONTROL }, { type: "keyDown", value: key }, { type: "keyUp", value: key }, { type: "keyUp", value: CONTROL }];
const PASTE_AND_SEND = { type: "key", id: "keyboard", actions: [...withControl("v"), { type: "keyDown", value: ENTER }, { type: "keyUp", value: ENTER }] };
const PASTE = { type: "key", id: "keyboard", actions: withControl("v") };
const NEW_CONVERSATION = { type: "key", id: "keyboard", actions: withControl("n") };

const QUESTION = "计时提问";
const FOLLOWUP = "计时追问";
const KEPT = "消息未发送，草稿已保留：";
// The delays of the follow-up after the question's Enter, each in a new conversation and in an existing one.
const DELAYS = Array.from({ length: 31 }, (_, index) => index * 50);

let model = null;
let run = null;
const owners = [];

before(async () => {
  if (skip) return;
  model = await startScriptedModel(({ serial, latest }) => {
    // A question's answer takes 0.3 to 0.6 s in three pieces; anything else is answered at once.
    if (latest.includes(QUESTION) && !latest.includes(FOLLOWUP)) {
      return textAnswer(serial, ["动量因子", "回撤约", "百分之十二。"], 150 + ((serial * 47) % 150));
    }
    return textAnswer(serial, ["好的。"]);
  });
  run = await startUnderTest({ program, args: ["--automation"], accountService, modelUpstream: model.url, keyring: true, engine });
  await signedInComposer(run);
});

after(async () => {
  for (const owner of owners) if (owner.exitCode === null) owner.kill();
  await run?.stop();
  await model?.close();
});

// Puts `text` on the display's clipboard: an owner of the test's own holds
// it until the next one takes the selection.
async function toClipboard(text) {
  const owner = await holdClipboard(clipboardOwner, run, ["--text", text]);
  owners.push(owner);
  owner.once("exit", () => owners.includes(owner) && owners.splice(owners.indexOf(owner), 1));
}

// The shown tab's composer: its draft key, text, error line, whether it
// takes text and has the focus, and whether its thread has an active run.
const shownComposer = () => run.driver.execute(`
  const composer = [...document.querySelectorAll(".composer")].find((entry) => entry.offsetParent !== null);
  const editor = composer?.querySelector('[role="textbox"][aria-label="研究问题"]');
  return composer ? { key: composer.dataset.draftKey, text: editor?.textContent ?? null, editable: editor?.getAttribute("contenteditable") === "true",
    focused: editor !== null && editor !== undefined && editor.contains(document.activeElement),
    error: composer.querySelector(".composer-error")?.textContent ?? "",
    active: composer.querySelector('button[aria-label="停止执行"]') !== null,
    unconfirmed: composer.textContent.includes("暂时无法确认消息是否已发送"),
    send: composer.querySelector(".composer-send")?.getAttribute("aria-disabled") !== "true" } : null;`);

const stored = (database, prompt) => sqlite(database, `print(json.dumps({
  "runs": db.execute("SELECT status FROM runs WHERE prompt = ?", (${JSON.stringify(prompt)},)).fetchall(),
  "followups": db.execute("SELECT status FROM followups WHERE json_extract(request, '$.prompt') = ?", (${JSON.stringify(prompt)},)).fetchall() }))`);

const FINISHED = ["succeeded", "failed", "cancelled", "interrupted"];

test("follow-ups pasted and sent 0 to 1.5 s after a question, in new and existing conversations, each end as a run, a queued follow-up or the composer's text with its reason", {
  skip, timeout: 900000 }, async () => {
  const outcomes = [];
  const lost = [];
  let database = null;
  let thread = null;
  for (const [step, delay] of DELAYS.entries()) {
    for (const kind of ["new", "existing"]) {
      const tag = `${step}${kind === "new" ? "n" : "e"}`;
      const question = `${QUESTION}（${tag}）：动量因子的回撤有多大？`;
      const followup = `${FOLLOWUP}（${tag}）：只看二〇二〇年以后`;
      if (kind === "new") {
        await run.driver.perform([NEW_CONVERSATION]);
        await until("Ctrl+N did not open a new conversation with the focus in its composer", async () => {
          const shown = await shownComposer();
          return shown?.key.startsWith("new:") && shown.text === "" && shown.editable && shown.focused;
        }, 30000);
      } else {
        await until("the thread's composer did not take text again", async () => {
          const shown = await shownComposer();
          if (shown?.key !== thread || !shown.editable || shown.active || shown.text !== "") return false;
          return run.driver.execute(`const editor = [...document.querySelectorAll('.composer[data-draft-key="${thread}"] [role="textbox"]')].find((entry) => entry.offsetParent !== null);
            editor?.focus(); return editor !== undefined && editor.contains(document.activeElement);`);
        }, 30000);
      }
      await toClipboard(question);
      await run.driver.perform([PASTE]);
      await until(`the question (${tag}) was not pasted`, async () => (await shownComposer())?.text === question, 10000);
      await toClipboard(followup);
      await run.driver.perform([{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: ENTER }, { type: "keyUp", value: ENTER }] }]);
      const sent = Date.now();
      await sleep(Math.max(0, delay - (Date.now() - sent)));
      await run.driver.perform([PASTE_AND_SEND]);
      // The first run is the thread's: the shown composer is the thread's once its tab is.
      await until(`the question (${tag}) did not become a thread's`, async () => {
        const shown = await shownComposer();
        if (shown === null || shown.key.startsWith("new:")) return false;
        thread = shown.key;
        return true;
      }, 30000);
      database ??= accountStore(run);
      // Settled: the question's run ended and the follow-up is a run, a
      // waiting follow-up or the composer's text with its reason.
      let outcome = null;
      const end = Date.now() + 20000;
      while (outcome === null && Date.now() < end) {
        const rows = stored(database, followup);
        const first = stored(database, question);
        const shown = await shownComposer();
        const firstDone = first.runs.length === 1 && FINISHED.includes(first.runs[0][0]);
        if (rows.runs.length > 0) outcome = "run";
        else if (rows.followups.some(([status]) => status === "pending" || status === "paused")) outcome = "queued";
        else if (firstDone && shown?.key === thread && shown.text === followup && shown.error.startsWith(KEPT)) outcome = `kept: ${shown.error}`;
        // Its Enter came while no composer took keys: the text waits in the thread's composer, unsent.
        else if (firstDone && shown?.key === thread && shown.text === followup && shown.error === "" && shown.send && !shown.unconfirmed) outcome = "in the composer";
        else await sleep(100);
      }
      if (outcome === null) {
        const shown = await shownComposer();
        lost.push(`${tag} at ${delay} ms: ${JSON.stringify({ shown, followup: stored(database, followup), submissions: sqlite(database,
          `print(json.dumps(db.execute("SELECT run_id FROM submissions WHERE json_extract(payload, '$.prompt') = ?", (${JSON.stringify(followup)},)).fetchall()))`) })}`);
        // The next try starts from an empty composer and an idle thread.
        if (shown?.text) {
          await run.driver.execute(`[...document.querySelectorAll('.composer[data-draft-key="${thread}"] [role="textbox"]')].find((entry) => entry.offsetParent !== null)?.focus();`);
          await run.driver.perform([{ type: "key", id: "keyboard", actions: [...withControl("a"), { type: "keyDown", value: "\uE003" }, { type: "keyUp", value: "\uE003" }] }]);
        }
        continue;
      }
      outcomes.push(`${tag}@${delay}: ${outcome}`);
      if (outcome !== "run" && outcome !== "queued") {
        // Sent again, it becomes a run.
        await until(`the kept follow-up (${tag}) could not be sent again`, async () => (await shownComposer()).send, 10000);
        await run.driver.perform([{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: ENTER }, { type: "keyUp", value: ENTER }] }]);
        await until(`the kept follow-up (${tag}) sent again did not become a run`, () => stored(database, followup).runs.length === 1, 20000);
      }
      // The thread is idle before the next try: every run of the follow-up ended.
      await until(`the follow-up (${tag}) did not end`, () => {
        const rows = stored(database, followup);
        return rows.runs.length === 1 && FINISHED.includes(rows.runs[0][0]);
      }, 30000);
    }
  }
  console.log(outcomes.join("\n"));
  assert.deepEqual(lost, [], `lost follow-ups:\n${lost.join("\n")}`);
});
