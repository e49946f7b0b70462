// Quotes from the research page's reader reaching the composer as a user
// makes them, in the real window (studio-session.mjs, research-tabs.mjs):
// a study opened from the room's list, a paragraph of it selected with the
// mouse, then "引用选中文字" pressed on the floating button and, for another
// paragraph, in the region's own menu of a right click; the seeded strategy
// opened from the room's strategies and its chart quoted. The composer of
// the other pane shows the chips, and the quotes' dialog their sources.
// The next message carries the three as its inputs; while its turn runs, no
// child of the desktop holds a socket the desktop listens on, and the data
// root, made with the creation mask 022, lets nobody else in (read as the
// user nobody). Then the global search:
// a document of the package's search feed found, and the seeded strategy
// found and opened from its result.
// Screenshots go to KESTROVA_TEST_OUTPUT_DIR/research-quotes.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service>
//   KESTROVA_SEED_PACKAGE_CACHE=<kestrova-seed-package-cache>
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test research-quotes.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { keys } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { environmentReady, invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { descendants, fileIdentities, inheritedListeners, looseEntries, readAsAnotherUser } from "../../../../../tests/support/desktop-under-test/privacy.mjs";
import { accountCache, clickIn, missing, screenshots, seedPackageCaches, signedInStudio } from "./studio-session.mjs";
import { composerShown, inShownFrame, painted, readerTitle, selectTab, STRATEGY, tabTexts, untilShown } from "./research-tabs.mjs";

const screenshot = screenshots("research-quotes");
const checkout = fileURLToPath(new URL("../../../../../", import.meta.url));
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";
// The newest study of the seeded library.
const STUDY = "情绪换手与成本（第 44 号）";
const PASSAGE = "情绪因子的换手与成本结果见下表与图。";
const SECOND_PASSAGE = "数据文件 data/returns.csv，笔记见 研究笔记。";

const mouse = (actions) => ({ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions });
// A pointer move to `x`, `y` from the centre of `element`.
const over = (element, x = 0, y = 0) => ({
  type: "pointerMove", origin: typeof element === "string" ? { [ELEMENT]: element } : element, x: Math.round(x), y: Math.round(y), duration: 50,
});

// The element of the body's paragraph whose text is `text`, and its size.
async function paragraph(run, text) {
  let found = null;
  await until(`no paragraph "${text}" in the reader`, async () => (found = await run.driver.execute(`
    const node = [...document.querySelectorAll("#body p")].find((one) => one.textContent.trim() === arguments[0]);
    if (node === undefined) return null;
    node.scrollIntoView({ block: "center" });
    const box = node.getBoundingClientRect();
    return { node, width: box.width, height: box.height };`, [text])) !== null, 60000);
  return found;
}

// Drags the mouse over the paragraph's text from its first to its last character.
async function selectWithMouse(run, text) {
  const { node, width, height } = await paragraph(run, text);
  const line = await run.driver.execute(`
    const range = document.createRange();
    range.selectNodeContents(arguments[0]);
    const rects = [...range.getClientRects()];
    const box = arguments[0].getBoundingClientRect();
    const first = rects[0], last = rects[rects.length - 1];
    return { x0: first.left - box.left, y0: first.top + first.height / 2 - box.top, x1: last.right - box.left, y1: last.top + last.height / 2 - box.top };`, [node]);
  await run.driver.perform([mouse([
    over(node, line.x0 - width / 2 + 1, line.y0 - height / 2),
    { type: "pointerDown", button: 0 },
    over(node, (line.x0 + line.x1) / 2 - width / 2, line.y1 - height / 2),
    over(node, line.x1 - width / 2 - 1, line.y1 - height / 2),
    { type: "pointerUp", button: 0 },
  ])]);
  await until("the mouse selected nothing", async () => await run.driver.execute(
    "return window.getSelection().toString().trim() === arguments[0];", [text]), 10000).catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(await run.driver.execute("return window.getSelection().toString();"))}`);
  });
  return node;
}

// Moves the mouse onto the shown element `selector` whose text is `text`,
// once it lies in the view, uncovered, and has kept its place for two reads
// in a row (content that loads meanwhile, a table above a chart, can move
// it), and clicks it.
async function clickWithMouse(run, selector, text) {
  let element = null;
  let last = null;
  await until(`no "${text}" shown`, async () => {
    const found = await run.driver.execute(`
      const node = [...document.querySelectorAll(arguments[0])].find((one) => one.textContent.trim() === arguments[1] &&
        one.getClientRects().length > 0 && !one.matches(":disabled"));
      if (node === undefined) return null;
      const box = node.getBoundingClientRect();
      const under = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      if (box.top >= 0 && box.bottom <= innerHeight && box.left >= 0 && box.right <= innerWidth &&
          under !== null && node.contains(under)) {
        return { node, place: [box.left, box.top, box.width, box.height].join(",") };
      }
      node.scrollIntoView({ block: "center" });
      return null;`, [selector, text]);
    const settled = found !== null && last !== null && found.place === last;
    last = found?.place ?? null;
    element = found?.node ?? null;
    return settled;
  }, 20000);
  await run.driver.perform([mouse([over(element), { type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }])]);
}

// The sources and quotes the dialog of the composer's chip `chip` lists.
const chipsSources = async (run, chip) => {
  await press(run, chip, ".attachment-chip button");
  const shown = await untilShown("the quotes' dialog did not name their sources", () => run.driver.execute(`
    return [...document.querySelectorAll("[role=dialog] .attachment-selection-source")].map((node) => node.textContent.trim());`),
  (sources) => sources.length > 0, 30000);
  const quotes = await run.driver.execute(`
    return [...document.querySelectorAll("[role=dialog] blockquote")].map((node) => node.textContent.trim());`);
  return { sources: shown, quotes };
};

const closeDialog = async (run) => {
  await press(run, "关闭", "[role=dialog] button");
  await until("the quotes' dialog stayed open", async () => await run.driver.execute("return document.querySelector('[role=dialog]') === null;"), 30000);
};

test("a passage of a study quoted by the floating button and by the menu, and the seeded strategy's chart, reach the composer",
  { skip: missing, timeout: 400000 }, async (t) => {
    let session = null;
    try {
      // The desktop starts with the usual creation mask, which lets others read.
      process.umask(0o022);
      session = await signedInStudio("13800000096", "research-quotes");
      const { run } = session;
      // The caches filled as the desktop would fill them, privately; their
      // files are hard links to those of the checkout, whose modes stay.
      const desktopMask = process.umask(0o077);
      seedPackageCaches(accountCache(run));
      process.umask(desktopMask);

      // The room's newest study, opened from its card.
      await press(run, "我的研究室", ".sidebar-entry");
      await inShownFrame(run, "the research room did not paint", () => clickIn(run, ".research-card-title", STUDY, 60000));
      await until("no tab opened for the study", async () => (await tabTexts(run)).some((text) => text.includes(STUDY)), 60000);
      await inShownFrame(run, "the study's page did not paint", () =>
        untilShown("the study's reader did not show it", () => readerTitle(run), (shown) => shown === STUDY, 60000), STUDY);

      // A paragraph selected with the mouse; the floating button pressed.
      await inShownFrame(run, "the study's page went away", async () => {
        await selectWithMouse(run, PASSAGE);
        await clickWithMouse(run, ".research-quote-float", "引用选中文字");
      }, STUDY);
      await untilShown("the passage was not staged", () => composerShown(run), (shown) => shown.chips.includes("1 个已选文本片段"), 60000);
      await painted(run);
      await screenshot(run, t, "passage-by-button");

      // Another paragraph selected with the mouse; a right click on it, then
      // "引用选中文字" of the region's menu.
      await inShownFrame(run, "the study's page went away", async () => {
        const node = await selectWithMouse(run, SECOND_PASSAGE);
        await run.driver.perform([mouse([over(node, -20, 0), { type: "pointerDown", button: 2 }, { type: "pointerUp", button: 2 }])]);
      }, STUDY);
      await painted(run);
      await screenshot(run, t, "passage-menu");
      await inShownFrame(run, "the study's page went away", () => clickWithMouse(run, ".research-menu [role=menuitem]", "引用选中文字"), STUDY);
      await untilShown("the second passage was not staged", () => composerShown(run), (shown) => shown.chips.includes("2 个已选文本片段"), 60000);
      const passages = await chipsSources(run, "2 个已选文本片段");
      assert.deepEqual(passages, { sources: ["研究 · 所选正文", "研究 · 所选正文"], quotes: [PASSAGE, SECOND_PASSAGE] });
      await painted(run);
      await screenshot(run, t, "passages-dialog");
      await closeDialog(run);

      // The room's strategies list the seeded strategy; opened from its row,
      // its chart quoted with the mouse.
      await selectTab(run, "我的研究室");
      await inShownFrame(run, "the research room went away", async () => {
        await clickIn(run, '[aria-label="我的研究室板块"] button', "策略");
        await untilShown("the room's strategies did not list the seeded one", () => run.driver.execute(
          "return [...document.querySelectorAll('.research-row .research-card-title')].map((node) => node.textContent.trim());"),
        (titles) => titles.includes(STRATEGY), 60000);
        await clickWithMouse(run, ".research-row .research-card-title", STRATEGY);
      });
      await inShownFrame(run, "the strategy's page did not paint", async () => {
        await untilShown("the strategy's chart was not drawn", () => run.driver.execute(
          "return document.querySelectorAll('.research-chart-area[role=img] svg path').length;"), (paths) => paths > 0, 60000);
        await clickWithMouse(run, ".research-chart-header button", "引用图表");
      }, STRATEGY);
      await untilShown("the chart's quote was not staged", () => composerShown(run), (shown) => shown.chips.includes("1 个图表引用"), 60000);
      const chart = await chipsSources(run, "1 个图表引用");
      assert.deepEqual(chart.sources, ["策略 · 图表 · inline"]);
      await painted(run);
      await screenshot(run, t, "chart-quoted");
      await closeDialog(run);

      // The next message carries the three quotes as its inputs.
      await environmentReady(run);
      // The composer of the pane the quotes went to (the other pane holds a
      // hidden one of the same name).
      await until("the composer did not take the focus", async () => await run.driver.execute(`
        const editor = [...document.querySelectorAll('[role="textbox"][aria-label="研究问题"]')].find((node) => node.getClientRects().length > 0);
        if (editor?.getAttribute("contenteditable") !== "true") return false;
        editor.focus();
        return document.activeElement === editor;`), 60000);
      await run.driver.perform([keys("对照这些引用说说结论")]);
      await run.driver.perform([keys("\uE007")]);
      const sent = await untilShown("the message did not carry the quotes", async () => {
        const state = await invokeIn(run, "bootstrap");
        const thread = state.ok ? state.value.snapshot.threads[0] : undefined;
        if (thread === undefined) return { thread: null };
        const conversation = await invokeIn(run, "conversation", { threadId: thread.id });
        const runId = conversation.ok ? conversation.value.runs?.[0]?.id : undefined;
        if (runId === undefined) return { conversation };
        const listed = await invokeIn(run, "input_run_list", { runId });
        return { inputs: listed.ok ? listed.value.map((input) => [input.kind, input.selection?.kind, input.selection?.quote]) : listed };
      }, (shown) => Array.isArray(shown.inputs) && shown.inputs.length === 3, 120000);
      // The chart's quote names the day the pointer last rested on in the
      // chart (its way to the button may cross it), one of the series' days.
      assert.deepEqual(sent.inputs.slice(0, 2), [["selection", "text", PASSAGE], ["selection", "text", SECOND_PASSAGE]]);
      assert.equal(sent.inputs[2][0], "selection");
      assert.equal(sent.inputs[2][1], "chart");
      assert.match(sent.inputs[2][2], /^策略净值 · inline · 2024-\d\d-\d\d$/);

      // Nothing of the researcher's for another user of the machine, with
      // the turn under way beside the research room: no child of the desktop
      // (its web processes, the engine, the tool host, the research service)
      // holds a socket the desktop listens on, no entry of the data root lets
      // group or others in, and nobody reads anything there.
      const children = await untilShown("the desktop's children did not all run", async () => descendants(run.pid()),
        (shown) => ["WebKitWebProcess", "codex", "kestrova-tool-host", "python"].every((name) =>
          shown.some((child) => child.name.startsWith(name))), 60000);
      const sockets = inheritedListeners(run.pid(), children);
      assert.ok(sockets.listening.length >= 2, `the desktop listens on ${JSON.stringify(sockets.listening)}`);
      assert.deepEqual(sockets.held, []);
      const data = join(run.root, "data");
      const loose = looseEntries(data, fileIdentities(join(checkout, "runtime", "uv", "cache"), join(checkout, "runtime", "npm", "cache")));
      assert.deepEqual(loose.slice(0, 40), [], `${loose.length} entries of the data root let others in`);
      const read = readAsAnotherUser(data);
      assert.deepEqual(read.slice(0, 20), [], `another user read ${read.length} entries of the data root`);

      // The global search finds a document of the package's search feed and
      // the seeded strategy, which opens from its result.
      const palette = async (query) => {
        await press(run, "搜索", ".sidebar-entry");
        await until("the search did not open", async () => await run.driver.execute(
          "return document.querySelector('.search-palette input[aria-label=\"搜索内容\"]') !== null;"), 30000);
        // Key presses of CJK characters reach no text field through the
        // driver: the text goes in as an input method would put it, again
        // while the field does not hold it (a palette still opening on a
        // busy machine may start its field afresh).
        const typeQuery = () => run.driver.execute(`
          const input = document.querySelector('.search-palette input[aria-label="搜索内容"]');
          if (input === null || input.value === arguments[0]) return;
          input.focus();
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, arguments[0]);
          input.dispatchEvent(new InputEvent("input", { bubbles: true, inputType: "insertText", data: arguments[0] }));`, [query]);
        // Once both searches have answered: the groups and titles of the results.
        const answered = await untilShown(`the search found nothing for "${query}"`, async () => {
          await typeQuery();
          return run.driver.execute(`
            const statuses = [...document.querySelectorAll(".search-palette .search-status")].map((node) => node.textContent);
            return {
              query: document.querySelector('.search-palette input[aria-label="搜索内容"]')?.value ?? null,
              statuses,
              rows: [...document.querySelectorAll(".search-palette .search-results > div")].map((node) =>
                [node.querySelector(".search-group")?.textContent ?? "", node.querySelector(".search-title")?.textContent ?? ""]),
            };`);
        }, (shown) => shown.query === query && !shown.statuses.includes("正在搜索…") && shown.rows.length > 0 &&
          shown.rows[0][0] !== "最近内容", 60000);
        return answered.rows;
      };
      assert.deepEqual(await palette("市场概览"), [["研究", "市场概览"]]);
      await painted(run);
      await screenshot(run, t, "search-feed-document");
      await run.driver.perform([keys("\uE00C")]);
      await selectTab(run, STUDY);
      assert.deepEqual(await palette("双均线"), [["策略", STRATEGY]]);
      await clickWithMouse(run, ".search-palette .search-title", STRATEGY);
      await until("the search's strategy was not shown", async () => await run.driver.execute(
        "return document.querySelector('.search-palette') === null;"), 30000);
      await untilShown("the search's strategy was not the selected tab", () => run.driver.execute(
        "return [...document.querySelectorAll('[role=tab][aria-selected=true]')].map((tab) => tab.textContent.trim());"),
      (selected) => selected.some((text) => text.includes(STRATEGY)), 30000);
    } catch (error) {
      if (session !== null) await screenshot(session.run, t, "failed").catch(() => {});
      throw error;
    } finally {
      await session?.close();
    }
  });
