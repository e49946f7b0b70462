// The thread view in headless Chromium against the FakeDesktop's conversation
// world, on a fixed clock: following a streamed reply, staying put after the
// reader scrolls up, keeping what is read in place while content above loads,
// the stored reading position, and the turn strip.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, sleep, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const NOW = new Date("2026-12-17T10:00:00+08:00");
const SETTINGS = { plain_text: false, predicted_messages: false, show_context: false, send_shortcut: "enter", followup_mode: "queue" };
const handlers = () => desktopHandlers({ profile_scope: { result: "acct-1" }, list_models: { result: [] }, general_get: { result: SETTINGS } });
const paragraphs = (id, count) => Array.from({ length: count }, (_, at) => `${id} 的第 ${at + 1} 段分析：动量因子在样本内的表现与换手率相关。`).join("\n\n");

// A thread of `count` runs, each with a user message and a reply of `size` paragraphs; the last run's status is `last`.
function threadWorld(count, { size = 6, last = "succeeded", ui = {}, user = (at) => `问题 r${at}` } = {}) {
  const runs = Array.from({ length: count }, (_, at) => ({
    id: `r${at}`, thread_id: "t1", client_request_id: `c-${at}`, status: at === count - 1 ? last : "succeeded",
    profile: { model: "fixture-model" }, prompt: `问题 ${at}`, created_at: NOW.getTime() - 60000, finished_at: at === count - 1 && last === "running" ? null : NOW.getTime(),
    content_schema: 1, error: null, recovery: null,
  }));
  return {
    threads: [{ id: "t1", workspace_id: "w1", title: "动量研究", archived: false, updated_at: 1, topic_id: null }],
    runs,
    messages: runs.flatMap((run) => [
      { id: `msg-${run.id}-u`, run_id: run.id, role: "user", content: user(Number(run.id.slice(1))), partial: false },
      { id: `msg-${run.id}-a`, run_id: run.id, role: "assistant", content: paragraphs(run.id, size), partial: run.status === "running" },
    ]),
    items: runs.map((run) => ({ id: `item-${run.id}`, run_id: run.id, sequence: 1, kind: "message", phase: "final_answer",
      content: paragraphs(run.id, size), status: run.status === "running" ? "streaming" : "completed", tool_call_id: null, revision: 1 })),
    ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "t1", workspace: "w1" }), ...ui },
  };
}

const fixedClock = (page) => page.clock.setFixedTime(NOW);
const area = (page) => page.locator(".thread-scroll");
const geometry = (page) => area(page).evaluate((element) => ({
  top: element.scrollTop, distance: element.scrollHeight - element.scrollTop - element.clientHeight, height: element.scrollHeight,
}));
const loaded = (page, runId) => page.locator(`[data-run="${runId}"][data-role="assistant"][data-loaded="true"]`).waitFor();
const pages = async (scenario) => (await scenario.calls()).filter((call) => call.command === "reading_page" && call.settled).length;

// Grows the streaming reply of the last run by `count` paragraphs, and waits until it is on screen.
async function grow(scenario, runId, count) {
  const { page } = scenario;
  const before = await pages(scenario);
  await page.evaluate(({ runId, count }) => globalThis.__kestrovaFake.world.update((state) => {
    const item = state.items.find((entry) => entry.run_id === runId);
    item.content += Array.from({ length: count }, (_, at) => `\n\n新增第 ${at + 1} 段：回撤控制在百分之八以内。`).join("");
    item.revision += 1;
  }), { runId, count });
  await page.waitForFunction((before) => globalThis.__kestrovaFake.calls.filter((call) => call.command === "reading_page" && call.settled).length > before, before);
  await sleep(150);
}

// The first paragraph whose top is in the visible area (its text and top
// relative to the area), and where the paragraph of that text is later.
const firstVisibleBlock = (page) => area(page).evaluate((element) => {
  const box = element.getBoundingClientRect();
  for (const block of element.querySelectorAll('[data-loaded="true"] [data-message-body] p')) {
    const top = block.getBoundingClientRect().top - box.top;
    if (top >= 0 && top < element.clientHeight) return { text: block.textContent, top };
  }
  return null;
});
// Until the view has stopped changing: an answer is drawn over several
// frames (the slots it fills, then the neighbours that come near), later ones
// on a busy machine, so the view is taken as drawn once its height and its
// loaded slots have stayed the same for three frames in a row.
const drawn = (page) => area(page).evaluate((element) => new Promise((resolve) => {
  const shape = () => `${element.scrollHeight}/${element.querySelectorAll('[data-loaded="true"]').length}`;
  let last = shape();
  let same = 0;
  const frame = () => {
    const now = shape();
    same = now === last ? same + 1 : 0;
    last = now;
    if (same >= 3) resolve();
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}));
const topOfText = (page, text) => area(page).evaluate((element, text) => {
  const block = [...element.querySelectorAll('[data-message-body] p')].find((candidate) => candidate.textContent === text);
  return block === undefined ? null : block.getBoundingClientRect().top - element.getBoundingClientRect().top;
}, text);

test("follow mode stays at the bottom while the reply grows; 25 px up, the view stays while content grows below", async () => {
  const scenario = await open(w, { handlers: handlers(), route: fixedClock, conversation: threadWorld(3, { last: "running" }) });
  const { page } = scenario;
  await loaded(page, "r2");
  await page.waitForFunction(() => {
    const element = document.querySelector(".thread-scroll");
    return element.scrollHeight - element.scrollTop - element.clientHeight <= 1 && element.scrollHeight > element.clientHeight;
  });
  for (let round = 0; round < 3; round += 1) {
    await grow(scenario, "r2", 4);
    assert.ok((await geometry(page)).distance <= 1, `round ${round}: the view left the bottom`);
  }

  await area(page).hover();
  await page.mouse.wheel(0, -25);
  await page.waitForFunction(() => {
    const element = document.querySelector(".thread-scroll");
    return element.scrollHeight - element.scrollTop - element.clientHeight >= 25;
  });
  await sleep(100);
  await page.getByRole("button", { name: "回到底部" }).waitFor();
  const held = await geometry(page);
  const block = await firstVisibleBlock(page);
  assert.notEqual(block, null);
  await grow(scenario, "r2", 6);
  const after = await geometry(page);
  assert.ok(after.height > held.height, "the reply grew");
  assert.ok(Math.abs(after.top - held.top) <= 1, `the view moved from ${held.top} to ${after.top}`);
  assert.ok(Math.abs((await topOfText(page, block.text)) - block.top) <= 1);

  await page.getByRole("button", { name: "回到底部" }).click();
  await page.waitForFunction(() => {
    const element = document.querySelector(".thread-scroll");
    return element.scrollHeight - element.scrollTop - element.clientHeight <= 1;
  });
  await scenario.check(assert);
  await scenario.context.close();
});

test("content loading above leaves the first visible block where it was", async () => {
  // Replies far taller than the 350 px a slot holds before it is loaded. The
  // answers come a second and a half after they are asked for, so that a load
  // the wheel starts lands after the block it must keep has been measured,
  // also on a loaded machine.
  const scenario = await open(w, { handlers: handlers(), route: fixedClock, latencyMs: 1500, conversation: threadWorld(40, { size: 30 }) });
  const { page } = scenario;
  await loaded(page, "r39");
  await area(page).hover();
  // The reading pages answered so far, by their place in the calls.
  const answered = () => page.evaluate(() => globalThis.__kestrovaFake.calls
    .flatMap((call, at) => (call.command === "reading_page" && call.settled ? [at] : [])));
  let loads = 0;
  let landedAfter = 0;
  // Whether a page is still on its way when its slots come near depends on
  // the machine's speed (a page read ahead lands before its slots come near
  // on a busy one, and they are then drawn from what was read): reading goes
  // on past twelve steps until a load has landed above the reader.
  for (let step = 0; step < 36 && (step < 12 || loads === 0); step += 1) {
    await page.mouse.wheel(0, -900);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const heightBefore = (await geometry(page)).height;
    const before = new Set(await answered());
    const block = await firstVisibleBlock(page);
    if (block === null) continue;
    // A load the wheel started has been asked for by now; then every answer
    // is in and drawn, however slow the machine.
    await sleep(400);
    await page.waitForFunction(() => globalThis.__kestrovaFake.calls
      .filter((call) => call.command === "reading_page").every((call) => call.settled), null, { timeout: 30000 });
    await drawn(page);
    const late = (await answered()).filter((at) => !before.has(at)).length;
    if (late > 0) landedAfter += 1;
    if (late > 0 && Math.abs((await geometry(page)).height - heightBefore) > 100) loads += 1;
    const now = await topOfText(page, block.text);
    assert.ok(now !== null && Math.abs(now - block.top) <= 1, `step ${step}: the block moved from ${block.top} to ${now}`);
  }
  assert.ok(loads > 0, `content above was loaded while scrolling (steps with a page answered after the measurement: ${landedAfter})`);
  await scenario.check(assert);
  await scenario.context.close();
});

test("a stored position is restored; a missing message gives the latest and the notice", async () => {
  const position = { message: "msg-r5-a", run: "r5", block: 1, offset: 40, follow: false, top: 0 };
  const scenario = await open(w, { handlers: handlers(), route: fixedClock,
    conversation: threadWorld(12, { ui: { "kestrova.reading.v2:t1": JSON.stringify(position) } }) });
  const { page } = scenario;
  await loaded(page, "r5");
  const first = (await scenario.calls()).find((call) => call.command === "reading_page");
  assert.equal(first.args.requests[0].id, "r5", "the stored run is read first");
  await sleep(300);
  const offset = await page.evaluate(() => {
    const scroll = document.querySelector(".thread-scroll");
    const block = document.querySelector('[data-message="msg-r5-a"] [data-message-body] p:nth-of-type(2)')
      ?? [...document.querySelectorAll('[data-message="msg-r5-a"] [data-message-body] p')][1];
    return block.getBoundingClientRect().top - scroll.getBoundingClientRect().top;
  });
  assert.ok(Math.abs(offset - 40) <= 1, `the block is at ${offset}`);
  await scenario.context.close();

  const gone = await open(w, { handlers: handlers(), route: fixedClock,
    conversation: threadWorld(12, { ui: { "kestrova.reading.v2:t1": JSON.stringify({ ...position, message: "msg-gone", run: "gone" }) } }) });
  await loaded(gone.page, "r11");
  await gone.page.locator('[data-notice="reading-restore"]').filter({ hasText: "原阅读位置已不存在，已回到最新消息" }).waitFor();
  await gone.page.waitForFunction(() => {
    const element = document.querySelector(".thread-scroll");
    return element.scrollHeight - element.scrollTop - element.clientHeight <= 1;
  });
  await gone.check(assert);
  await gone.context.close();
});

test("scrolling stores the reading position in both forms, and a reload brings the reader back to the same block", async () => {
  const scenario = await open(w, { handlers: handlers(), route: fixedClock, conversation: threadWorld(12) });
  const { page } = scenario;
  await loaded(page, "r11");
  await area(page).hover();
  for (let step = 0; step < 4; step += 1) {
    await page.mouse.wheel(0, -700);
    await sleep(150);
  }
  await sleep(400);
  const block = await firstVisibleBlock(page);
  assert.notEqual(block, null);
  const stored = await page.evaluate(() => {
    const ui = globalThis.__kestrovaFake.world.state().ui;
    return { newer: JSON.parse(ui["kestrova.reading.v2:t1"] ?? "null"), older: JSON.parse(ui["kestrova.reading.v1:t1"] ?? "null"),
      top: document.querySelector(".thread-scroll").scrollTop };
  });
  assert.equal(stored.newer.follow, false);
  assert.match(stored.newer.message, /^msg-r\d+-[ua]$/);
  assert.equal(stored.newer.run, stored.newer.message.slice(4, -2));
  assert.ok(Number.isInteger(stored.newer.block) && stored.newer.block >= 0);
  assert.ok(Math.abs(stored.newer.top - stored.top) <= 1);
  assert.deepEqual(stored.older, { top: stored.newer.top, follow: false });

  await page.reload();
  await loaded(page, stored.newer.run);
  await sleep(500);
  const back = await topOfText(page, block.text);
  assert.ok(back !== null && Math.abs(back - block.top) <= 1, `the block is at ${back}, was at ${block.top}`);
  await scenario.check(assert);
  await scenario.context.close();
});

test("three user messages show no turn strip, four do", async () => {
  const three = await open(w, { handlers: handlers(), route: fixedClock, conversation: threadWorld(3, { size: 1 }) });
  await loaded(three.page, "r2");
  await sleep(200);
  assert.equal(await three.page.getByRole("navigation", { name: "对话轮次导航" }).count(), 0);
  await three.context.close();

  const four = await open(w, { handlers: handlers(), route: fixedClock, conversation: threadWorld(4, { size: 1 }) });
  await loaded(four.page, "r3");
  const strip = four.page.getByRole("navigation", { name: "对话轮次导航" });
  await strip.waitFor();
  assert.deepEqual(await strip.getByRole("button").evaluateAll((markers) => markers.map((marker) => marker.getAttribute("aria-label"))),
    ["定位到第 1 轮", "定位到第 2 轮", "定位到第 3 轮", "定位到第 4 轮"]);
  assert.equal(await strip.locator('[aria-current="location"]').getAttribute("aria-label"), "定位到第 4 轮");
  await four.check(assert);
  await four.context.close();
});

test("the turn strip: a marker jumps to its turn 24 px below the top and keeps it there, hovering previews the turn, the last marker goes to the latest", async () => {
  const scenario = await open(w, { handlers: handlers(), route: fixedClock, latencyMs: 100,
    conversation: threadWorld(8, { size: 12, user: (at) => (at === 1 ? "**看** 这张 ![净值图](nav.png) 和 [说明](doc.md)\n\n  `代码`" : `问题 r${at}`) }) });
  const { page } = scenario;
  await loaded(page, "r7");
  const strip = page.getByRole("navigation", { name: "对话轮次导航" });
  const marker = (n) => strip.getByRole("button", { name: `定位到第 ${n} 轮` });
  const userTop = (runId) => page.evaluate((runId) => {
    const slot = document.querySelector(`[data-slot][data-run="${runId}"][data-role="user"]`);
    return slot.getBoundingClientRect().top - document.querySelector(".thread-scroll").getBoundingClientRect().top;
  }, runId);

  await marker(2).hover();
  const widths = await strip.getByRole("button").evaluateAll((markers) => markers.map((entry) => entry.getBoundingClientRect().width));
  assert.deepEqual(widths.map(Math.round), [19, 26, 19, 12, 6, 6, 6, 12]);
  const preview = strip.getByRole("tooltip");
  assert.deepEqual(await preview.locator("p").allTextContents(), ["看 这张 净值图 和 说明 代码", [...paragraphs("r1", 12)].slice(0, 180).join("").replace(/\s+/g, " ").trim()]);

  await marker(2).click();
  await page.waitForFunction(() => document.querySelector('[data-slot][data-run="r1"][data-role="assistant"]')?.dataset.loaded === "true");
  await sleep(600);
  assert.ok(Math.abs((await userTop("r1")) - 24) <= 1, `the turn is at ${await userTop("r1")}`);
  await page.mouse.move(10, 10);
  await strip.locator('[aria-current="location"]').first().waitFor();
  // The turns whose span meets the visible area: the second, and the first in the 24 px above it.
  const current = await strip.locator('[aria-current="location"]').evaluateAll((markers) => markers.map((entry) => entry.getAttribute("aria-label")));
  assert.ok(current.includes("定位到第 2 轮") && !current.includes("定位到第 8 轮"), current.join());

  await marker(8).click();
  await page.waitForFunction(() => {
    const element = document.querySelector(".thread-scroll");
    return element.scrollHeight - element.scrollTop - element.clientHeight <= 1;
  });
  await scenario.check(assert);
  await scenario.context.close();
});

test("an outline that cannot be read: the failure with 重新加载 before the first showing, a line above the shown thread after it", async () => {
  const failure = "会话存储暂时不可用";
  const scenario = await open(w, { handlers: { ...handlers(), reading_outline: { error: failure } }, route: fixedClock, conversation: threadWorld(2, { size: 1 }) });
  const { page } = scenario;
  const failed = page.locator(".conversation-failed");
  await failed.getByText("暂时无法读取这段对话").waitFor();
  await failed.getByText(failure).waitFor();
  const answerFromWorld = (fail) => page.evaluate((fail) => globalThis.__kestrovaFake.setHandler("reading_outline",
    fail ? () => ({ error: "会话存储暂时不可用" }) : () => undefined), fail);
  await answerFromWorld(false);
  await failed.getByRole("button", { name: "重新加载" }).click();
  await loaded(page, "r1");

  await answerFromWorld(true);
  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => {
    state.threads[0].updated_at += 1;
  }));
  const line = page.locator(".conversation-refresh-error");
  await line.getByText(failure).waitFor();
  assert.equal(await page.locator('[data-slot][data-loaded="true"]').count(), 4, "the shown thread stays");
  await answerFromWorld(false);
  await line.getByRole("button", { name: "重新加载" }).click();
  await line.waitFor({ state: "detached" });
  await scenario.check(assert);
  await scenario.context.close();
});

test("a user message taller than 15 lines is collapsed with 显示更多 and opened with it; 收起 folds it again", async () => {
  const long = Array.from({ length: 30 }, (_, at) => `第 ${at + 1} 行：回测参数`).join("\n\n");
  const scenario = await open(w, { handlers: handlers(), route: fixedClock, conversation: threadWorld(2, { size: 1, user: (at) => (at === 1 ? long : "短问题") }) });
  const { page } = scenario;
  await loaded(page, "r1");
  const slot = page.locator('[data-slot][data-run="r1"][data-role="user"]');
  const bubble = slot.locator(".thread-bubble");
  const lines = () => bubble.evaluate((element) => element.clientHeight / parseFloat(getComputedStyle(element).lineHeight));
  await slot.getByRole("button", { name: "显示更多" }).click();
  assert.ok(await lines() > 30, `open: ${await lines()} lines`);
  await slot.getByRole("button", { name: "收起" }).click();
  const folded = await lines();
  assert.ok(folded > 14.5 && folded < 16, `folded: ${folded} lines`);
  assert.equal(await page.locator('[data-slot][data-run="r0"] .thread-collapse').count(), 0, "a short message has no toggle");
  await scenario.check(assert);
  await scenario.context.close();
});

test("the title is an opaque band over the scrolled thread, and a notice opens below it, not over it", async () => {
  const conversation = threadWorld(4);
  conversation.threads[0].title = "沪深 300 成分股的二十日动量与换手率的关系及其在样本外的回撤控制研究";
  const scenario = await open(w, {
    handlers: { ...handlers(), link_open_web: { error: "无法打开浏览器" } }, route: fixedClock, conversation, colorScheme: "light",
  });
  const { page } = scenario;
  await loaded(page, "r3");
  await area(page).evaluate((element) => { element.scrollTop = element.scrollHeight / 2; });
  await drawn(page);
  // The title's text, its band and the clip line of the scrolled lines; the
  // point 2 px above that line is the band's.
  const boxes = () => page.evaluate(() => {
    const title = document.querySelector(".conversation-title");
    const scroll = document.querySelector(".thread-scroll").getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(title);
    const text = range.getBoundingClientRect();
    const style = getComputedStyle(title);
    const above = document.elementFromPoint(scroll.left + scroll.width / 2, scroll.top - 2);
    const notice = [...document.querySelectorAll(".notice")].find((node) => node.textContent.includes("无法打开浏览器"))?.getBoundingClientRect();
    const onText = document.elementFromPoint(text.left + 8, text.top + text.height / 2);
    return {
      background: style.backgroundColor, canvas: getComputedStyle(document.body).backgroundColor,
      band: title.getBoundingClientRect().toJSON(), text: text.toJSON(), clip: scroll.top,
      aboveIsBand: above === title, onTextIsTitle: onText === title, notice: notice?.toJSON() ?? null,
    };
  });
  const shown = await boxes();
  assert.equal(shown.background, shown.canvas, JSON.stringify(shown));
  assert.ok(shown.clip - shown.text.bottom >= 6, `the scrolled lines are cut ${shown.clip - shown.text.bottom} px under the title's text`);
  assert.ok(shown.clip >= shown.band.bottom - 0.5 && shown.aboveIsBand, JSON.stringify(shown));

  await page.getByRole("button", { name: "用户手册" }).click();
  await page.locator(".notice").getByText("无法打开浏览器，可复制手册链接后打开。").waitFor();
  const noticed = await boxes();
  assert.ok(noticed.notice.top >= noticed.band.bottom, `the notice ${JSON.stringify(noticed.notice)} covers the title ${JSON.stringify(noticed.band)}`);
  assert.ok(noticed.onTextIsTitle, "the title's text is in view");
  await scenario.check(assert);
  await scenario.context.close();
});
