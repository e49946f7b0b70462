// What the window checks of the research page share, on a signed-in studio
// (studio-session.mjs): the research frame shown in the window, the tabs of
// the window, the seeded strategy opened in a research tab, a backtest of it
// started and its result opened, and the dark theme chosen in the page 外观.

import assert from "node:assert/strict";
import { until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { keys, reload } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { clickIn, FRAME, insideFrame } from "./studio-session.mjs";

export const STRATEGY = "双均线动量策略";
export const STRATEGY_REFERENCE = { kind: "strategy", id: "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30", version: "1" };
const DESKTOP_KEY = "kestrova.desktop.v1";

// A research frame shown in the window (the room's and every research
// tab's are in the page; hidden tabs keep theirs), once it has painted: the
// first, or the one whose publication is `title` (the frame's own title).
const shownFrame = (run, title) => run.driver.execute(`
  const shown = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility === "visible";
  return [...document.querySelectorAll(${JSON.stringify(FRAME)})].find((frame) => shown(frame) && frame.dataset.ready === "true" &&
    (arguments[0] === null || frame.title === arguments[0])) ?? null;`, [title]);

// Runs `body` inside the shown research frame (of the publication `title`),
// once there is one; fails with what the window shows of its frames when
// none comes.
export async function inShownFrame(run, what, body, title = null) {
  let frame = null;
  await until(what, async () => (frame = await shownFrame(run, title)) !== null, 120000).catch(async (error) => {
    const frames = await run.driver.execute(`return [...document.querySelectorAll(${JSON.stringify(FRAME)})].map((frame) =>
      ({ title: frame.title, src: frame.src, ready: frame.dataset.ready ?? null, rects: frame.getClientRects().length }));`);
    const host = await run.driver.execute(`return [...document.querySelectorAll(".research-host, .research-reader, [role=alert]")].map((node) => node.className + ": " + node.textContent.slice(0, 200));`);
    throw new Error(`${error.message}: ${JSON.stringify(frames)} ${JSON.stringify(host)}`);
  });
  return insideFrame(run, body, frame);
}

export const tabTexts = (run) => run.driver.execute("return [...document.querySelectorAll('[role=tab]')].map((tab) => tab.textContent.trim());");

// Selects the tab whose name holds `title`, as a click on it does.
export const selectTab = (run, title) => until(`no tab "${title}" to select`, async () => await run.driver.execute(`
  const tab = [...document.querySelectorAll("[role=tab]")].find((one) => one.textContent.includes(arguments[0]));
  tab?.click();
  return tab !== undefined;`, [title]), 30000);

// Waits until `done` accepts what `read` answers; a time-out names the last answer.
export async function untilShown(what, read, done, ms = 60000) {
  let last = null;
  await until(what, async () => done(last = await read()), ms).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)}`);
  });
  return last;
}

// The staged quotes of the shown composer and the alerts of the window.
export const composerShown = (run) => run.driver.execute(`
  const shown = (node) => node.getClientRects().length > 0;
  return {
    chips: [...document.querySelectorAll('[aria-label="待发送附件与引用"] .attachment-chip')].filter(shown).map((node) => node.querySelector("button")?.textContent.trim() ?? ""),
    alerts: [...document.querySelectorAll("[role=alert]")].filter(shown).map((node) => node.textContent),
  };`);

// Resolves once the window has drawn two frames since the call, so that a
// screenshot shows what was just put on the page.
export const painted = (run) => run.driver.executeAsync(
  "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");

// The heading of the publication in the page's reader.
export const readerTitle = (run) => run.driver.execute("return document.querySelector('article.research-reader h1')?.textContent ?? null;");

// The frames of the pane while the research room opens (from the sidebar,
// or as `open` brings it), until its cards show, as the window drew them: each is the
// loading overlay (its ink, the spinner and "正在打开研究室", in the middle
// of the pane; after a reload the workspace's "正在恢复工作台" comes first,
// centred in the workspace without its tab strip, a little higher, and is
// not taken for it), the cards (ink reaching down the pane) or neither. Answers
// how many showed the overlay and the cards, and those that came after the
// first overlay and before the first cards showing neither (a blank pane, a
// page still without its cards).
export async function roomOpening(run, open = () => press(run, "我的研究室", ".sidebar-entry")) {
  const pane = await run.driver.execute(`const box = document.querySelector(".pane.focused .pane-content").getBoundingClientRect();
    return [box.left, box.top, box.width, box.height].map((value) => value * devicePixelRatio);`);
  const watch = run.frames("Kestrova", pane);
  await watch.started();
  await open();
  await inShownFrame(run, "the research room did not paint", () => until("the room listed nothing", async () => await run.driver.execute(
    "return document.querySelectorAll('.research-card').length > 0;"), 60000));
  await painted(run);
  const [, , width, height] = pane;
  const kind = (frame) => {
    const box = frame.box;
    if (box !== null && box[3] > 0.6 * height) return "cards";
    if (box !== null && box[3] - box[1] < 60 && box[2] - box[0] < 300 &&
      Math.abs((box[0] + box[2]) / 2 - width / 2) < 150 && Math.abs((box[1] + box[3]) / 2 - height / 2) < 8) return "overlay";
    return "neither";
  };
  const firstCards = (frames) => {
    const first = frames.findIndex((frame) => frame.kind === "overlay");
    return [first, first < 0 ? -1 : frames.findIndex((frame, at) => at > first && frame.kind === "cards")];
  };
  // The frames are read as fast as the display gives them, behind the page
  // on a busy machine: the cards' first frame after the overlay (a reload
  // shows the last page's cards before it) may come a while after they
  // painted.
  await watch.seen((frames) => firstCards(frames.map((frame) => ({ kind: kind(frame) })))[1] >= 0, 20000);
  await new Promise((resolve) => setTimeout(resolve, 300));
  const read = (await watch.stop()).map((frame) => ({ ...frame, kind: kind(frame) }));
  const [first, cards] = firstCards(read);
  return {
    overlay: read.filter((frame) => frame.kind === "overlay").length,
    cards: cards < 0 ? 0 : read.length - cards,
    between: first < 0 || cards < 0 ? [] : read.slice(first, cards).filter((frame) => frame.kind === "neither"),
  };
}

// The research room painted from the shipped build, then the seeded
// strategy in a research tab of its own, selected: it comes back as a
// research tab of the window's kept layout, as after a restart (the room's
// strategies list it too: research-quotes.test.mjs opens it from there).
export async function openSeededStrategy(run) {
  await press(run, "我的研究室", ".sidebar-entry");
  await inShownFrame(run, "the research room did not paint", () => until("the room listed nothing", async () => await run.driver.execute(
    "return document.querySelectorAll('.research-card').length > 0;"), 60000));
  const kept = await invokeIn(run, "ui_state_get");
  assert.ok(kept.ok, JSON.stringify(kept.error));
  const desktop = JSON.parse(kept.value[DESKTOP_KEY] ?? "{}");
  const layout = desktop.contentLayout ?? { version: 1, tabs: [], selected: [null, null], focus: 0, split: false, ratio: 50 };
  layout.tabs = [...layout.tabs, { id: "seeded-strategy", pane: 0, content: { kind: "research-artifact", target: { ...STRATEGY_REFERENCE, title: STRATEGY } } }];
  layout.selected = ["seeded-strategy", layout.selected?.[1] ?? null];
  layout.focus = 0;
  const written = await invokeIn(run, "ui_state_set", { values: { [DESKTOP_KEY]: JSON.stringify({ ...desktop, contentLayout: layout }) } });
  assert.ok(written.ok, JSON.stringify(written.error));
  await reload(run.driver);
  await selectTab(run, STRATEGY);
  await until("no tab names the strategy", async () => (await tabTexts(run)).some((text) => text.includes(STRATEGY)), 30000);
}

// The dark theme from the page 外观, back in the application.
export async function chooseDark(run) {
  await run.driver.execute('window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "appearance" }));');
  await press(run, "深色", ".theme-choice");
  await until("the window did not turn dark", async () => await run.driver.execute("return document.documentElement.dataset.theme === 'dark';"));
  await press(run, "返回应用", ".settings-back");
}

// The backtest panel of the shown page: its start button's text and alert.
export const panelShown = (run) => run.driver.execute(`
  const panel = document.querySelector("details.research-backtest");
  return panel === null ? null : {
    button: panel.querySelector("button[type=submit]")?.textContent ?? null,
    alert: panel.querySelector("[role=alert]")?.textContent ?? "",
  };`);

// Starts a backtest of the shown strategy with the short average `fast`,
// typed as a user types it, and waits until its job runs.
export async function startBacktest(run, fast) {
  await inShownFrame(run, "the strategy's page was not shown", async () => {
    await run.driver.execute("document.querySelector('details.research-backtest').scrollIntoView({ block: 'center' });");
    if (!await run.driver.execute("return document.querySelector('details.research-backtest').open;")) {
      await clickIn(run, "details.research-backtest summary", "回测这套策略");
    }
    await untilShown("the backtest form was not ready", () => panelShown(run), (shown) => shown?.button === "开始回测", 30000);
    await run.driver.execute(`
      const input = document.querySelector("details.research-backtest input[name=fast]");
      input.focus();
      input.select();`);
    await run.driver.perform([keys(String(fast))]);
    await until("the short average was not typed", async () => await run.driver.execute(
      "return document.querySelector('details.research-backtest input[name=fast]').value === arguments[0];", [String(fast)]), 10000);
    await clickIn(run, "details.research-backtest button[type=submit]", "开始回测", 30000);
    await untilShown("the backtest did not start", () => panelShown(run), (shown) => shown?.button === "正在回测…", 30000);
  }, STRATEGY);
}

// The research tab of the run titled `title` opened and shown with its reader.
export async function resultShown(run, title) {
  await until(`no tab opened for "${title}"`, async () => (await tabTexts(run)).some((text) => text.includes(title)), 120000)
    .catch(async (error) => {
      const alerts = await inShownFrame(run, "the strategy's page went away", () => panelShown(run), STRATEGY).catch(() => null);
      throw new Error(`${error.message}: tabs ${JSON.stringify(await tabTexts(run))}, panel ${JSON.stringify(alerts)}`);
    });
  await selectTab(run, title);
  await inShownFrame(run, `the result "${title}" did not paint`, () =>
    untilShown("the result's reader did not show it", () => readerTitle(run), (shown) => shown === title, 60000), title);
}
