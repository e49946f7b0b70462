// A long conversation keeps its latest turn in view, in the desktop program
// itself (tests/support/desktop-under-test) with the real engine:
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   KESTROVA_CLIPBOARD_OWNER=<kestrova-clipboard-owner> node --test follow.test.mjs
// One desktop, signed in on the fixture account service, whose hosted model
// is relayed to a scripted model of this file. Questions are sent as a user
// sends a pasted one: a click on the composer, Ctrl+V of a text a clipboard
// owner of the test holds, Return. Never scrolled, a new conversation (Ctrl+N)
// follows its answers at three spacings of the turns, and so does the last
// of them opened again in a new page; so does a thread whose content shrinks
// and grows in one frame with the scroll offset clamped between (what a reply
// does when its placeholder gives way to its first text). The reader's own
// scroll up, by the wheel and by a key, leaves the latest turn where the
// reader put it; "回到底部" brings the view back and it follows again.
//
// The check mostly waits between the turns, as the user does; it runs beside
// the rest of the suite (no RUN_SERIAL), where the view must follow as well.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { sleep, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { keys, reload, signedInComposer, startScriptedModel, textAnswer } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { holdClipboard } from "../../../../../tests/support/desktop-under-test/clipboard.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const clipboardOwner = process.env.KESTROVA_CLIPBOARD_OWNER;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));
const skip = !program || !accountService || !clipboardOwner || !existsSync(engine);
const ENTER = "\uE007";
const PAGE_UP = "\uE00E";
const withControl = (key) => ({ type: "key", id: "keyboard", actions: [
  { type: "keyDown", value: "\uE009" }, { type: "keyDown", value: key }, { type: "keyUp", value: key }, { type: "keyUp", value: "\uE009" }] });

// The turns' answers: the short reply of the demo's model service on odd
// turns; on even ones 24 paragraphs streamed one by one (each grows the
// thread by about a line), 15 to 60 ms apart from turn to turn.
const TURN = "轮：动量因子的表现如何？";
const PARAGRAPHS = 24;
const SHORT_END = "这是演示用的模型服务的回答。";
const turnOf = (latest) => Number(/第 (\d+) 轮/.exec(latest)?.[1] ?? 0);
const paragraphs = () => Array.from({ length: PARAGRAPHS }, (_, index) => `${index > 0 ? "\n\n" : ""}第 ${index + 1} 段：动量因子在这一段的表现。`);
const longAnswer = (turn) => turn % 2 === 0;

let model = null;
let run = null;
const owners = [];

before(async () => {
  if (skip) return;
  model = await startScriptedModel(({ serial, latest }) => {
    const turn = turnOf(latest);
    return longAnswer(turn) ? textAnswer(serial, paragraphs(), 15 * (1 + (turn / 2) % 4)) : textAnswer(serial, ["你好，", SHORT_END]);
  });
  run = await startUnderTest({ program, args: ["--automation"], accountService, modelUpstream: model.url, keyring: true, engine });
  await signedInComposer(run);
});

after(async () => {
  for (const owner of owners) if (owner.exitCode === null) owner.kill();
  await run?.stop();
  await model?.close();
});

const SHOWN_EDITOR = `[...document.querySelectorAll('[role="textbox"][aria-label="研究问题"]')].find((entry) => entry.offsetParent !== null)`;
const SHOWN_AREA = `[...document.querySelectorAll(".thread-scroll")].find((entry) => entry.offsetParent !== null)`;

// The shown thread view's distance from its end and "回到底部" shown or not, two frames on.
const shownEnd = () => run.driver.executeAsync(`
  const done = arguments[0];
  requestAnimationFrame(() => requestAnimationFrame(() => {
    const area = ${SHOWN_AREA};
    done({ distance: Math.round(area.scrollHeight - area.scrollTop - area.clientHeight), overflow: area.scrollHeight > area.clientHeight,
      button: [...document.querySelectorAll(".thread-to-latest")].some((button) => button.offsetParent !== null) });
  }));`);

// Puts `text` on the display's clipboard: a clipboard owner of the test's
// own holds it until the next one takes the selection.
async function toClipboard(text) {
  owners.push(await holdClipboard(clipboardOwner, run, ["--text", text]));
}

// A click on the shown composer, Ctrl+V of `text` and Return.
async function pasteAndSend(text) {
  await toClipboard(text);
  let editor = null;
  await until("the composer did not take text", async () => {
    editor = await run.driver.execute(`const editor = ${SHOWN_EDITOR}; return editor?.getAttribute("contenteditable") === "true" ? editor : null;`);
    return editor !== null;
  }, 60000);
  await run.driver.click(editor);
  await run.driver.perform([withControl("v")]);
  await until(`"${text}" was not pasted into the composer`, async () => await run.driver.execute(`return ${SHOWN_EDITOR}?.textContent;`) === text);
  await run.driver.perform([keys(ENTER)]);
}

// What the page shows, for a failure's message: the last messages, the
// composer's text and error line, the notices.
const evidence = () => run.driver.execute(`return JSON.stringify({
  slots: [...document.querySelectorAll("[data-slot]")].filter((slot) => slot.offsetParent !== null).slice(-3).map((slot) => slot.dataset.role + ": " + slot.innerText.slice(0, 160)),
  composer: ${SHOWN_EDITOR}?.textContent, line: document.querySelector(".conversation-operation-error")?.textContent,
  notices: [...document.querySelectorAll("[role=alert]")].map((entry) => entry.textContent) });`).catch((error) => String(error));

// The answer of the question `prompt`, shown whole with its actions.
const answered = (prompt) => until(`the answer of "${prompt}" was not shown whole`, async () => await run.driver.execute(`
  const user = [...document.querySelectorAll('[data-slot][data-role="user"]')].find((slot) => slot.offsetParent !== null && slot.textContent.includes(${JSON.stringify(prompt)}));
  const reply = user ? document.querySelector('[data-slot][data-role="assistant"][data-run="' + user.dataset.run + '"]') : null;
  return reply !== null && (reply.textContent.includes("第 ${PARAGRAPHS} 段") || reply.textContent.includes(${JSON.stringify(SHORT_END)}))
    && reply.querySelector('[aria-label="回复操作"]') !== null;`), 60000);

// Every time "回到底部" is shown from now on, with the number of turns shown then.
const watchToLatest = () => run.driver.execute(`
  globalThis.__toLatest = [];
  globalThis.__toLatestObserver?.disconnect();
  let shown = false;
  globalThis.__toLatestObserver = new MutationObserver(() => {
    const now = [...document.querySelectorAll(".thread-to-latest")].some((button) => button.offsetParent !== null);
    if (now && !shown) globalThis.__toLatest.push(document.querySelectorAll('[data-slot][data-role="user"]').length);
    shown = now;
  });
  globalThis.__toLatestObserver.observe(document.body, { subtree: true, childList: true });`);

// Sends `turns` pasted questions into the shown conversation, `spacings[i]`
// ms (in turn) after each answer was shown whole, never scrolling; answers
// what went wrong: the turns after which the view was not at its end, and
// the turns at which "回到底部" showed.
async function followedTurns(label, turns, spacings) {
  await watchToLatest();
  const behind = [];
  let overflowed = 0;
  for (let turn = 1; turn <= turns; turn += 1) {
    const prompt = `${label}第 ${turn} ${TURN}`;
    await pasteAndSend(prompt);
    await answered(prompt);
    const end = await shownEnd();
    if (end.overflow) overflowed += 1;
    if (end.distance > 24 || end.button) behind.push(`turn ${turn}: ${end.distance} px above the end${end.button ? ", \"回到底部\" shown" : ""}`);
    if (turn < turns) await sleep(spacings[(turn - 1) % spacings.length]);
  }
  const shown = await run.driver.execute("return globalThis.__toLatest;");
  if (shown.length > 0) behind.push(`"回到底部" shown at ${shown.join(", ")} turns`);
  process.stderr.write(`${label}: ${turns} turns, ${behind.length === 0 ? "followed" : behind.join("; ")}\n`);
  // The answers reached below the fold for most of the turns.
  assert.ok(overflowed >= turns / 2, `${label}: the conversation overflowed the view in only ${overflowed} turns`);
  return behind;
}

// In the page: the last message of the shown thread shrinks by `shrink` px
// with the offset clamped at once, and grows by `grow` px within the same frame (the
// scroll event of the clamp reaches the page before the size change). Answers
// the distance from the end and "回到底部" two frames later.
const shrinksAndGrows = (shrink, grow) => run.driver.executeAsync(`
  const [shrink, grow, done] = arguments;
  const area = ${SHOWN_AREA};
  const last = [...area.querySelectorAll("[data-slot]")].at(-1);
  const base = parseFloat(getComputedStyle(last).paddingBottom);
  const frames = (then) => requestAnimationFrame(() => requestAnimationFrame(then));
  last.style.paddingBottom = base + shrink + "px";
  frames(() => {
    last.style.paddingBottom = base + "px";
    void area.scrollTop;
    last.style.paddingBottom = base + grow + "px";
    frames(() => {
      const result = { distance: Math.round(area.scrollHeight - area.scrollTop - area.clientHeight),
        button: [...document.querySelectorAll(".thread-to-latest")].some((button) => button.offsetParent !== null) };
      last.style.paddingBottom = "";
      frames(() => done(result));
    });
  });`, [shrink, grow]);

// The reader's own scroll up leaves follow mode: "回到底部" shows and the
// view stays where the reader put it while the next answer grows below;
// "回到底部" brings the view back to the end.
async function readerLeavesAndComesBack(label, scrollUp) {
  await scrollUp();
  await until(`${label}: "回到底部" was not shown after the reader scrolled up`, async () => (await shownEnd()).button, 10000);
  const left = await shownEnd();
  // An even turn: a long answer.
  const prompt = `${label}第 2 ${TURN}`;
  await pasteAndSend(prompt);
  await answered(prompt);
  const grown = await shownEnd();
  assert.ok(grown.button && grown.distance > left.distance + 100,
    `${label}: after the reader scrolled up the view followed the answer (${left.distance} px, then ${grown.distance} px above the end)`);
  await run.driver.click(await run.driver.execute(`return [...document.querySelectorAll(".thread-to-latest")].find((button) => button.offsetParent !== null);`));
  await until(`${label}: "回到底部" did not bring the view to the end`, async () => {
    const end = await shownEnd();
    return end.distance <= 1 && !end.button;
  }, 10000);
}

test("a long conversation, never scrolled, follows its latest turn at every spacing, new or opened again, whatever shrinks and grows in a frame; the reader's own scroll up leaves it and \"回到底部\" comes back", {
  skip, timeout: 1200000 }, async () => {
  try {
    await followedAndLeft();
  } catch (error) {
    throw new Error(`${error.message}\n${await evidence()}\nmodel: ${JSON.stringify(model.requests.map((request) => request.latest.slice(0, 40)).slice(-4))}`);
  }
});

async function followedAndLeft() {
  const failures = [];
  // A new conversation (Ctrl+N) for each spacing of the turns.
  for (const [label, spacing] of [["甲", 2000], ["乙", 4500], ["丙", 7000]]) {
    await run.driver.perform([withControl("n")]);
    await until("Ctrl+N did not open a new conversation", async () => await run.driver.execute(`return ${SHOWN_EDITOR}?.closest(".composer")?.dataset.draftKey?.startsWith("new:") === true;`), 30000);
    for (const problem of await followedTurns(label, 14, [spacing])) failures.push(`new conversation, ${spacing} ms between turns: ${problem}`);
  }
  // The last of them in a new page: shown from its stored position, at its
  // end, and followed at the three spacings in turn.
  await reload(run.driver);
  await until("the conversation was not shown again", async () => await run.driver.execute(`
    return [...document.querySelectorAll('[data-slot][data-role="user"]')].some((slot) => slot.offsetParent !== null && slot.textContent.includes("丙第 14 "));`), 60000);
  for (const problem of await followedTurns("丁", 14, [2000, 4500, 7000])) failures.push(`opened again: ${problem}`);
  // What a reply does as its placeholder gives way to its first text (6 px
  // less, then 37 px more), and as a whole answer's placeholder goes.
  for (const [shrink, grow] of [[6, 37], [343, 32]]) {
    // Each from the end in follow mode, whatever the one before did.
    if ((await shownEnd()).button) await run.driver.click(await run.driver.execute(`return [...document.querySelectorAll(".thread-to-latest")].find((button) => button.offsetParent !== null);`));
    const end = await shrinksAndGrows(shrink, grow);
    if (end.distance > 1 || end.button) failures.push(`shrunk by ${shrink} px and grown by ${grow} px in a frame: ${end.distance} px above the end${end.button ? ", \"回到底部\" shown" : ""}`);
  }
  assert.deepEqual(failures, [], "the view stopped following its latest turn");

  // The wheel turned up over the thread; PageUp after a click into the last answer.
  await readerLeavesAndComesBack("滚轮", async () => {
    const area = await run.driver.execute(`return ${SHOWN_AREA};`);
    await run.driver.perform([{ type: "wheel", id: "wheel", actions: [{ type: "scroll", x: 0, y: 0, deltaX: 0, deltaY: -400, origin: area }] }]);
  });
  await readerLeavesAndComesBack("按键", async () => {
    await run.driver.click(await run.driver.execute(`
      return [...document.querySelectorAll('[data-slot][data-role="assistant"] [data-message-body] p')].filter((entry) => entry.offsetParent !== null).at(-1);`));
    await run.driver.perform([keys(PAGE_UP)]);
  });
}
