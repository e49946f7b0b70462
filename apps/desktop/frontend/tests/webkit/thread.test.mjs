// The thread view in the desktop program itself (tests/support/desktop-under-test),
// under Xvfb through WebKitWebDriver:
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   KESTROVA_MODEL_PROVIDER=<kestrova-model-provider> \
//   node --test thread.test.mjs
// First a conversation written into a signed-in account's store before the
// desktop starts is read back through the reading commands, with its Chinese
// glyphs drawn; the guest's Enter asks for a sign-in instead of sending. Then the
// road of one message: sign in on the fixture account service, market data
// ready on the data root, a question typed and sent, and the answer of the
// real engine (runtime/codex unless KESTROVA_CODEX_BIN names another) on the
// hosted model, which the service relays to the fixture model provider,
// streamed into the thread view piece by piece.
// The screenshot of the glyph check is kept in KESTROVA_TEST_OUTPUT_DIR (the
// system's temporary folder when unset).

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn, signIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { decodePng } from "../../../../../tests/support/webdriver/client.mjs";
import { accountStore, keys, findFiles, reload, signedIn, sqlite, startModelProvider, writeConversation } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const modelProvider = process.env.KESTROVA_MODEL_PROVIDER;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));
const outputDir = process.env.KESTROVA_TEST_OUTPUT_DIR ?? tmpdir();
const EDITOR = '[role="textbox"][aria-label="研究问题"]';
const ENTER = "\uE007";
// A code point no installed font draws: its glyph is the missing-glyph box.
const NO_GLYPH = "\u{10FFFD}";

const pageLoaded = (run) => until("the page did not load", async () =>
  await run.driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);

const PROFILE = JSON.stringify({ model: "fixture-model", provider: "fixture", base_url: "", reasoning_effort: "", version: "1" });
const T0 = Date.parse("2026-12-15T09:05:00+08:00");
// Three runs: Chinese text, a command the agent ran, a failed run.
const STORED = {
  thread: { id: "thread-stored", title: "动量因子研究" },
  runs: [
    { id: "run-a", status: "succeeded", prompt: `请研究动量因子的回撤${NO_GLYPH}`, answer: "动量因子在二〇二四年的最大回撤为百分之十二。", error: null },
    { id: "run-b", status: "succeeded", prompt: "再跑一次回测脚本", answer: "回测完成，夏普比率为一点三。", error: null,
      tool: { call_id: "call-1", name: "commandExecution", arguments: { command: "python backtest.py" }, result: { exit_code: 0, output: "夏普 1.3" } } },
    { id: "run-c", status: "failed", prompt: "换成周频数据", answer: null, error: "模型服务暂时不可用，请稍后重试。" },
  ],
};


// What the thread view shows of each message slot, in order.
const shownSlots = (run) => run.driver.execute(`
  return [...document.querySelectorAll("[data-slot]")].map((slot) => ({
    message: slot.dataset.message, run: slot.dataset.run, role: slot.dataset.role, loaded: slot.dataset.loaded,
    text: slot.querySelector("[data-message-body]")?.textContent ?? "",
    outcome: slot.querySelector(".thread-outcome")?.textContent ?? "",
  }));`);

// The process of the run with a command is opened and checked each time; after
// a reload its fold comes back open and reads the deferred process itself.
async function expectStored(run) {
  try {
    await until("the stored conversation was not shown", async () => {
      const slots = await shownSlots(run);
      return slots.length >= 6 && slots.every((slot) => slot.loaded === "true");
    }, 60000);
  } catch (error) {
    const text = await run.driver.execute("return document.body.innerText.slice(0, 600);")
      + JSON.stringify(await invokeIn(run, "ui_state_get")).slice(0, 400) + JSON.stringify(await invokeIn(run, "bootstrap")).slice(0, 600);
    throw new Error(`${error.message}; the window shows: ${text}`);
  }
  // The reply of the run with a command: its process opened, level by level.
  let process = "";
  await until("the command of run-b was not shown", async () => {
    await run.driver.execute(`document.querySelectorAll('[data-run="run-b"][data-role="assistant"] .timeline-disclosure-toggle[aria-expanded="false"]').forEach((button) => button.click());`);
    process = (await shownSlots(run)).find((slot) => slot.message === "run-b-reply")?.text ?? "";
    return process.includes("已运行");
  }, 20000)
    .catch((error) => {
      throw new Error(`${error.message}: ${process}`);
    });
  const slots = await shownSlots(run);
  assert.deepEqual(slots.map((slot) => [slot.message, slot.run, slot.role]), [
    ["run-a-user", "run-a", "user"], ["run-a-reply", "run-a", "assistant"],
    ["run-b-user", "run-b", "user"], ["run-b-reply", "run-b", "assistant"],
    ["run-c-user", "run-c", "user"], ["reply:run-c", "run-c", "assistant"],
  ]);
  for (const stored of STORED.runs) {
    const user = slots.find((slot) => slot.message === `${stored.id}-user`);
    assert.equal(user.text, stored.prompt);
  }
  assert.equal(slots[1].text, STORED.runs[0].answer);
  assert.ok(slots[3].text.includes(STORED.runs[1].answer), slots[3].text);
  assert.ok(slots[3].text.includes("backtest"), slots[3].text);
  assert.equal(slots[5].outcome, STORED.runs[2].error);
}

// Crops of characters of the first user bubble, from a screenshot of the
// window. The scrolled bubble is painted a few frames later, on a busy
// machine some time later: screenshots are taken until every character but
// the last (the missing glyph) shows ink, for at most 20 s.
const inked = (crop) => new Set(crop).size > 1;
async function glyphCrops(run, characters) {
  const rects = await run.driver.execute(`
    const body = document.querySelector('[data-message="run-a-user"] [data-message-body]');
    body.scrollIntoView({ block: "center" });
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    const found = {};
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      for (const character of arguments[0]) {
        const at = node.data.indexOf(character);
        if (at < 0 || found[character]) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + character.length);
        const box = range.getBoundingClientRect();
        found[character] = { x: box.left, y: box.top, width: box.width, height: box.height };
      }
    }
    return { found, ratio: devicePixelRatio };`, [characters]);
  const boxes = characters.map((character) => rects.found[character]);
  assert.ok(boxes.every((box) => box && box.width > 0 && box.height > 0), JSON.stringify(rects));
  // Same-size crops: the smallest box of them.
  const width = Math.floor(Math.min(...boxes.map((box) => box.width)) * rects.ratio);
  const height = Math.floor(Math.min(...boxes.map((box) => box.height)) * rects.ratio);
  const painted = Date.now() + 20000;
  for (;;) {
    const shot = await run.driver.screenshot();
    const image = decodePng(shot);
    const crop = ({ x, y }) => {
      const out = [];
      for (let row = 0; row < height; row += 1) {
        for (let column = 0; column < width; column += 1) {
          const at = ((Math.round(y * rects.ratio) + row) * image.width + Math.round(x * rects.ratio) + column) * image.channels;
          out.push(image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]);
        }
      }
      return Buffer.from(out);
    };
    const crops = boxes.map(crop);
    if (crops.slice(0, -1).every(inked) || Date.now() > painted) return { shot, crops };
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

test("a conversation written into the store is shown as it stands, its Chinese glyphs drawn, and after a reload the same", {
  skip: !program || !accountService, timeout: 240000 }, async (t) => {
  const args = ["--automation"];
  const run = await startUnderTest({ program, args, accountService, keyring: true });
  try {
    await pageLoaded(run);
    await signIn(run);
    const database = accountStore(run);
    assert.ok(database, "the account's store was not made");
    await run.driver.stop();
    writeConversation(database, STORED, T0, PROFILE);
    await run.driver.start(program, args);
    await pageLoaded(run);
    await signedIn(run);
    await expectStored(run);

    const { shot, crops } = await glyphCrops(run, ["动", "量", NO_GLYPH]);
    const kept = join(outputDir, "thread-glyphs.png");
    mkdirSync(outputDir, { recursive: true });
    writeFileSync(kept, Buffer.from(shot, "base64"));
    t.diagnostic(`screenshot: ${kept}`);
    const [first, second, missing] = crops;
    assert.ok(inked(first) && inked(second), "the Chinese characters were not drawn");
    assert.notDeepEqual(first, second, "two different characters drew the same pixels");
    assert.notDeepEqual(first, missing, "a Chinese character drew as the missing-glyph box");
    assert.notDeepEqual(second, missing, "a Chinese character drew as the missing-glyph box");

    await reload(run.driver);
    await expectStored(run);
  } finally {
    await run.stop();
  }
});

test("on the guest's start-up Enter sends nothing and asks for a sign-in", { skip: !program, timeout: 120000 }, async () => {
  const run = await startUnderTest({ program, args: ["--automation"] });
  try {
    await pageLoaded(run);
    await until("the composer was not shown", async () =>
      await run.driver.execute(`return document.querySelector(${JSON.stringify(EDITOR)})?.getAttribute("contenteditable") === "true";`), 60000);
    await run.driver.execute(`
      globalThis.__loginRequired = 0;
      addEventListener("kestrova-login-required", () => globalThis.__loginRequired++);
      document.querySelector(${JSON.stringify(EDITOR)}).focus();`);
    await run.driver.perform([keys("继续")]);
    await run.driver.perform([keys(ENTER)]);
    await until("Enter did not ask for a sign-in", async () => await run.driver.execute("return globalThis.__loginRequired;") >= 1);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(await run.driver.execute("return globalThis.__loginRequired;"), 1);
    // The guest's store holds no run and no submission.
    const stores = findFiles(join(run.root, "data"), "client.sqlite");
    assert.ok(stores.length > 0);
    for (const database of stores) {
      assert.deepEqual(sqlite(database, `print(json.dumps([db.execute("SELECT count(*) FROM runs").fetchone()[0], db.execute("SELECT count(*) FROM submissions").fetchone()[0]]))`),
        [0, 0], `Enter reached the store ${database}`);
    }
  } finally {
    await run.stop();
  }
});


test("the road of one message: signed in, a question sent, the real engine's answer streamed into the thread view", {
  skip: !program || !accountService || !modelProvider || !existsSync(engine), timeout: 280000 }, async (t) => {
  const pieces = ["动量因子", "在样本外", "依然有效，", "年化收益约百分之九。"];
  const provider = await startModelProvider(modelProvider, pieces, 3000);
  const run = await startUnderTest({ program, args: ["--automation"], accountService, modelUpstream: provider.url, keyring: true, engine });
  try {
    await pageLoaded(run);
    await signIn(run);
    const editor = JSON.stringify(EDITOR);
    await until("the composer was not shown", async () =>
      await run.driver.execute(`return document.querySelector(${editor})?.getAttribute("contenteditable") === "true";`), 60000);
    // The hosted model is chosen once the catalog is read.
    await until("no model was chosen", async () => await run.driver.execute(
      "return [...document.querySelectorAll('button[aria-label=\"选择模型和思考强度\"]')].some((button) => button.textContent.trim() !== '' && button.textContent.trim() !== '选择模型');"), 60000);
    await run.driver.execute(`document.querySelector(${editor}).focus();`);
    // Longer than the title the model gives the conversation.
    const question = "动量因子在样本外还有效吗？请对比沪深 300 与中证 500 的结果。";
    await run.driver.perform([keys(question)]);
    await until("the question did not arrive in the composer", async () =>
      await run.driver.execute(`return document.querySelector(${editor}).textContent;`) === question);
    await run.driver.perform([keys(ENTER)]);

    const reply = () => run.driver.execute(`
      const slot = [...document.querySelectorAll('[data-slot][data-role="assistant"]')].pop();
      return slot ? { text: slot.querySelector("[data-message-body]")?.textContent ?? "", error: document.querySelector(".conversation-operation-error")?.textContent ?? "",
        done: slot.querySelector('[aria-label="回复操作"]') !== null, outcome: slot.querySelector(".thread-outcome")?.textContent ?? "" } : null;`);
    await until("the question was not shown in the thread", async () => await run.driver.execute(
      `return [...document.querySelectorAll('[data-slot][data-role="user"] [data-message-body]')].some((body) => body.textContent === ${JSON.stringify(question)});`), 90000);
    // A part of the answer first, then all of it.
    let partial = null;
    await until("no part of the answer was shown", async () => {
      const shown = await reply();
      if (shown?.outcome) throw new Error(`the run ended: ${shown.outcome}`);
      if (shown && shown.text.includes(pieces[0]) && !shown.text.includes(pieces.at(-1)) && partial === null) {
        partial = shown.text;
        const kept = join(outputDir, "thread-streaming.png");
        mkdirSync(outputDir, { recursive: true });
        writeFileSync(kept, Buffer.from(await run.driver.screenshot(), "base64"));
        t.diagnostic(`partial answer: ${partial} (screenshot ${kept})`);
      }
      return partial !== null || (shown?.text.includes(pieces.at(-1)) ?? false);
    }, 120000);
    assert.notEqual(partial, null, "the answer was shown only whole");
    await until("the whole answer was not shown", async () => {
      const shown = await reply();
      return shown?.done === true && shown.text.includes(pieces.join(""));
    }, 120000);
    const shown = await reply();
    t.diagnostic(`whole answer: ${shown.text}`);
    assert.equal(shown.outcome, "");
    // The title the model gave the conversation, in the sidebar: cut words end in "…".
    let title = null;
    await until("the sidebar did not show the conversation's summary title", async () =>
      (title = await run.driver.execute("return document.querySelector('.thread-row .thread-title')?.textContent ?? null;")) !== null &&
      title !== question, 60000).catch((error) => { throw new Error(`${error.message}: ${title}`); });
    assert.ok(title.endsWith("…") && question.startsWith(title.slice(0, -1)), `the title is cut without an ellipsis: ${title}`);
    // Cut where a word of the question ends, by the window's own word breaks, not inside "300".
    const ends = await run.driver.execute(`return [...new Intl.Segmenter("zh", { granularity: "word" }).segment(arguments[0])]
      .map((part) => part.index + part.segment.length);`, [question]);
    assert.ok(ends.includes(title.length - 1) && !/\s…$/.test(title), `the title is cut inside a word: ${title} (${JSON.stringify(ends)})`);
    // The engine asked the provider through the service's hosted model path, with the account's bearer.
    assert.ok(run.accountService.requests().some((request) => request.path === "model/v1/responses" && request.bearer),
      JSON.stringify(run.accountService.requests()));

    // With the model's upstream gone, the next question's line is the gateway's sentence alone.
    provider.child.kill("SIGTERM");
    await new Promise((resolve) => provider.child.exitCode !== null ? resolve() : provider.child.once("exit", resolve));
    await run.driver.execute(`document.querySelector(${editor}).focus();`);
    await run.driver.perform([keys("上游不在时会怎样？")]);
    await until("the second question did not arrive in the composer", async () =>
      await run.driver.execute(`return document.querySelector(${editor}).textContent;`) === "上游不在时会怎样？");
    await run.driver.perform([keys(ENTER)]);
    let line = "";
    await until("the failed run showed no line", async () => {
      const slots = await shownSlots(run);
      line = slots.filter((slot) => slot.role === "assistant").at(-1)?.outcome ?? "";
      return slots.filter((slot) => slot.role === "assistant").length >= 2 && line !== "";
    }, 90000).catch((error) => { throw new Error(`${error.message}: ${line}`); });
    assert.equal(line, "模型请求已记录，请在账户页检查用量；本次未重复调用。");
  } finally {
    await run.stop();
    provider.child.kill("SIGTERM");
  }
});
