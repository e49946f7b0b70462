// The research page's reader in the real window, as a new user meets it:
// signed in by phone, the account's studio ready from the shipped 1.0.0 of
// the fixture research package (studio-session.mjs), its real research
// service behind the page. The seeded strategy opens in the page's own
// reader: its metrics, the data table the service pages and a chart drawn as
// SVG, zoomed with its slider, which keeps its zoom when the window turns
// dark and is redrawn in the dark palette. The room opens from its loading
// overlay straight to its cards, after the sign-in and again in dark; the
// pane divider dragged across its frame with the X server's pointer shows
// no tooltip (the toolkit's nor the page's) and selects nothing. Ctrl+B and
// Ctrl+, on the X server's keyboard with the focus in the page toggle the
// sidebar and open the settings. With two panes, a click in a research page
// gives its pane the focus, and Ctrl+Tab, Ctrl+Shift+Tab and Ctrl+W pressed
// there act on that pane whichever pane had it before; a notice shows over
// the sidebar or the pane where the user acted, its text wrapped into even
// lines with no character alone on one. The notice, and the room's card
// summaries, wrap between words at any width (never inside a word, never a
// lone character on the last line).
// Screenshots go to
// KESTROVA_TEST_OUTPUT_DIR/research-reader.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service>
//   KESTROVA_SEED_PACKAGE_CACHE=<kestrova-seed-package-cache>
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test research-reader.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { decodePng } from "../../../../../tests/support/webdriver/client.mjs";
import { accountCache, FRAME, missing, screenshots, seedPackageCaches, signedInStudio } from "./studio-session.mjs";
import { until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { chooseDark, inShownFrame, openSeededStrategy, painted, roomOpening, STRATEGY, untilShown } from "./research-tabs.mjs";

const screenshot = screenshots("research-reader");

// The page's reader as shown: its heading, metrics, table and chart.
const readerShown = (run) => run.driver.execute(`
  const chart = document.querySelector('.research-chart-area[role=img]');
  return {
    title: document.querySelector("article.research-reader h1")?.textContent ?? null,
    metrics: document.querySelector("article.research-reader")?.textContent.includes("18.34%") ?? false,
    total: [...document.querySelectorAll(".research-datatable *")].map((node) => node.textContent).find((text) => /^共 \\d+ 行$/.test(text)) ?? null,
    rows: document.querySelectorAll(".research-datatable tbody tr").length,
    chart: chart?.getAttribute("aria-label") ?? null,
    paths: chart ? chart.querySelectorAll("svg path").length : 0,
    theme: document.documentElement.dataset.theme ?? null,
  };`);

// The columns of the window's pixels that differ between two screenshots
// within the rows `top` to `bottom`, left of the column `right` when given:
// [first, last], or null.
function changedColumns(before, after, top, bottom, right = after.width) {
  let first = null, last = null;
  for (let y = Math.ceil(top); y < Math.floor(bottom); y += 1) {
    for (let x = 0; x < Math.min(right, after.width); x += 1) {
      const at = (y * after.width + x) * after.channels;
      let difference = 0;
      for (let channel = 0; channel < 3; channel += 1) difference += Math.abs(after.pixels[at + channel] - before.pixels[at + channel]);
      if (difference > 12) {
        first = first === null ? x : Math.min(first, x);
        last = last === null ? x : Math.max(last, x);
      }
    }
  }
  return first === null ? null : [first, last];
}

// A script's function `wrapOf(element)`: the element's text, its lines as
// laid out (read character by character), whether each line starts where a
// word of the window's own word breaks starts, whether every character
// fits inside the element, and the characters of its last line without
// punctuation.
const WRAP_OF = `const wrapOf = (element) => {
  const rows = new Map();
  const starts = [];
  const box = element.getBoundingClientRect();
  let offset = 0;
  let fits = true;
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let leaf = walker.nextNode(); leaf !== null; leaf = walker.nextNode()) {
    for (let at = 0; at < leaf.data.length; at += 1, offset += 1) {
      const range = document.createRange();
      range.setStart(leaf, at);
      range.setEnd(leaf, at + 1);
      const rect = range.getBoundingClientRect();
      const top = Math.round(rect.top);
      if (rect.width > 0 && (rect.left < box.left - 1 || rect.right > box.right + 1)) fits = false;
      if (!rows.has(top)) starts.push(offset);
      rows.set(top, (rows.get(top) ?? "") + leaf.data[at]);
    }
  }
  const text = element.textContent;
  const ends = new Set([...new Intl.Segmenter("zh", { granularity: "word" }).segment(text)].map((part) => part.index));
  const lines = [...rows.values()];
  return { text, lines, fits, betweenWords: starts.every((start) => ends.has(start)),
    last: (lines.at(-1) ?? "").replace(/[\\p{P}\\s]/gu, "").length };
};`;

// The chart's drawing: the strokes of its lines and the dates its axis labels.
const chartShown = (run) => run.driver.execute(`
  const area = document.querySelector('.research-chart-area[role=img]');
  if (area === null) return null;
  const dates = [...area.querySelectorAll("text")].map((node) => node.textContent).filter((text) => /^2024-\\d\\d-\\d\\d$/.test(text)).sort();
  return { strokes: [...new Set([...area.querySelectorAll("path")].map((path) => path.getAttribute("stroke")).filter(Boolean))], dates };`);

test("the seeded strategy in the page's reader: metrics, a served table and a chart that keeps its zoom in the dark theme",
  { skip: missing, timeout: 170000 }, async (t) => {
    let session = null;
    try {
      session = await signedInStudio("13800000098", "research-reader");
      const { run } = session;
      // The package caches the research project's environment is synced from, offline.
      seedPackageCaches(accountCache(run));

      // The room opened right after the sign-in: its loading overlay until
      // its cards show, no blank pane nor a page without them in between.
      const opening = await roomOpening(run);
      assert.ok(opening.overlay > 0 && opening.cards > 0, `light: ${JSON.stringify(opening)}`);
      assert.deepEqual(opening.between, [], "light: frames between the overlay and the cards");
      await openSeededStrategy(run);
      const reader = await inShownFrame(run, "the strategy's page did not paint", () => untilShown("the reader did not show the strategy",
        () => readerShown(run), (shown) => shown.title === STRATEGY && shown.metrics && shown.total === "共 22 行" && shown.rows === 20 && shown.paths > 0));
      assert.equal(reader.chart, "策略净值");
      assert.equal(reader.theme, "light", "a new user's window starts light");
      // The web process's release of memory is the window's own: the
      // research page in its frame has no way to it.
      assert.deepEqual([await run.driver.execute("return typeof kestrovaReleaseMemory;"),
        await inShownFrame(run, "the strategy's page went away", () => run.driver.execute("return typeof kestrovaReleaseMemory;"), STRATEGY)],
      ["function", "undefined"]);

      await t.test("a paragraph chosen with three clicks is highlighted within the text column", async () => {
        const frame = await run.driver.execute(`const box = [...document.querySelectorAll(${JSON.stringify(FRAME)})]
          .find((node) => node.getClientRects().length > 0 && node.title === arguments[0]).getBoundingClientRect();
          return { left: box.left, top: box.top, right: box.right };`, [STRATEGY]);
        const paragraph = await inShownFrame(run, "the strategy's page went away", () => run.driver.execute(`
          const node = document.querySelector("#body p");
          node.scrollIntoView({ block: "center" });
          const box = node.getBoundingClientRect();
          return { left: box.left, right: box.right, top: box.top, bottom: box.bottom };`), STRATEGY);
        // The rows of the paragraph, and the page's width short of the lane
        // of its overlay scrollbar, which the scroll and the pointer show and
        // which fades a while later: a highlight across the whole pane still
        // reaches well past the text column there.
        const area = [paragraph.top + frame.top + 2, paragraph.bottom + frame.top - 2, Math.floor(frame.right) - 16];
        // The scrolled page painted: two screenshots alike.
        let before = decodePng(await run.driver.screenshot());
        await until("the scrolled page did not come to rest", async () => {
          const next = decodePng(await run.driver.screenshot());
          const alike = changedColumns(before, next, ...area) === null;
          before = next;
          return alike;
        }, 10000);
        const click = [{ type: "pointerDown", button: 0 }, { type: "pointerUp", button: 0 }];
        await run.driver.perform([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
          { type: "pointerMove", x: Math.round(frame.left + paragraph.left + 20), y: Math.round((area[0] + area[1]) / 2), origin: "viewport" },
          ...click, ...click, ...click] }]);
        let painted = null;
        const column = [Math.round(frame.left + paragraph.left), Math.round(frame.left + paragraph.right)];
        // Painted once a change reaches into the text column.
        await until("the chosen paragraph was not highlighted", async () => {
          painted = changedColumns(before, decodePng(await run.driver.screenshot()), ...area);
          return painted !== null && painted[0] <= column[1] && painted[1] >= column[0];
        }, 10000);
        assert.ok(painted[0] >= column[0] - 2 && painted[1] <= column[1] + 2,
          `the highlight spans the columns ${painted} of the window, the text column ${column}`);
        await screenshot(run, t, "reader-selection");
        await inShownFrame(run, "the strategy's page went away", () => run.driver.execute("getSelection().removeAllRanges();"), STRATEGY);
      });

      await t.test("Ctrl+B and Ctrl+, pressed in the research page toggle the sidebar and open the settings", async () => {
        // A click with the X server's pointer on the page's text (a press
        // and release in place) puts the keyboard focus in its frame.
        const frame = await run.driver.execute(`const box = [...document.querySelectorAll(${JSON.stringify(FRAME)})]
          .find((node) => node.getClientRects().length > 0 && node.title === arguments[0]).getBoundingClientRect();
          return { left: box.left, top: box.top };`, [STRATEGY]);
        const text = await inShownFrame(run, "the strategy's page went away", () => run.driver.execute(`
          const box = document.querySelector("#body p").getBoundingClientRect();
          return { x: box.left + 20, y: box.top + box.height / 2 };`), STRATEGY);
        run.x("drag", "Kestrova", String(Math.round(frame.left + text.x)), String(Math.round(frame.top + text.y)), "0", "0");
        const focused = () => run.driver.execute(`const active = document.activeElement;
          return active?.matches(${JSON.stringify(FRAME)}) ? active.title : active?.tagName ?? null;`);
        await until("the click did not put the focus in the page's frame", async () => await focused() === STRATEGY, 10000)
          .catch(async (error) => { throw new Error(`${error.message}: ${await focused()}`); });
        const sidebar = () => run.driver.execute("return document.querySelector('.workspace-frame')?.dataset.sidebar ?? null;");
        assert.equal(await sidebar(), "docked");
        for (const shown of ["closed", "docked"]) {
          run.x("keys", "Kestrova", "Control_L+b");
          await until(`Ctrl+B in the research page did not leave the sidebar ${shown}`, async () => await sidebar() === shown, 10000);
        }
        run.x("keys", "Kestrova", "Control_L+comma");
        await until("Ctrl+, in the research page did not open the settings", async () => await run.driver.execute(
          "return document.querySelector('.settings-nav') !== null;"), 10000);
        await press(run, "返回应用", ".settings-back");
      });

      // The chart, zoomed with its slider: the axis starts later.
      const light = await inShownFrame(run, "the strategy's page went away", async () => {
        await run.driver.execute("document.querySelector('.research-chart-area[role=img]').scrollIntoView({ block: 'center' });");
        const before = await chartShown(run);
        assert.equal(before.dates[0], "2024-01-02", JSON.stringify(before));
        // The slider lies in the bottom 20 pixels of the drawing; its left
        // handle, at its left end, is dragged to the middle with the
        // mouse's events where the handle is drawn.
        await run.driver.execute(`
          const area = document.querySelector('.research-chart-area[role=img]');
          const box = area.getBoundingClientRect();
          const parts = [...area.querySelectorAll("svg *")].map((node) => node.getBoundingClientRect())
            .filter((rect) => rect.width > 0 && rect.top >= box.bottom - 20 && rect.bottom <= box.bottom + 1);
          const x = Math.min(...parts.map((rect) => rect.left)) + 3;
          const y = box.bottom - 10;
          const to = box.left + box.width / 2;
          const target = document.elementFromPoint(x, y);
          const send = (type, on, at, buttons) => on.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, composed: true,
            clientX: at, clientY: y, button: 0, buttons, view: window }));
          send("mousemove", target, x, 0);
          send("mousedown", target, x, 1);
          for (let step = 1; step <= 10; step += 1) send("mousemove", target, x + (to - x) * step / 10, 1);
          send("mouseup", target, to, 0);`);
        // The slider dispatches its zoom at most every 100 ms, the last
        // move's after the release: the handle's range once the drawing has
        // stayed the same for 400 ms.
        let settled = null;
        return untilShown("the slider did not zoom the chart", () => chartShown(run), (shown) => {
          if (settled === null || JSON.stringify(settled.shown) !== JSON.stringify(shown)) settled = { shown, at: Date.now() };
          return Date.now() - settled.at >= 400 && shown.dates.length > 0 && shown.dates[0] > "2024-01-02";
        }, 10000);
      });
      assert.ok(light.strokes.includes("#c83932"), `light strokes: ${light.strokes}`);
      await screenshot(run, t, "reader-light");

      // The wheel over the zoomed chart, from the X server: the page scrolls
      // up and the chart keeps its range.
      const frameBox = await run.driver.execute(`const box = [...document.querySelectorAll(${JSON.stringify(FRAME)})]
        .find((node) => node.getClientRects().length > 0 && node.title === arguments[0]).getBoundingClientRect();
        return { left: box.left, top: box.top };`, [STRATEGY]);
      const overChart = await inShownFrame(run, "the strategy's page went away", () => run.driver.execute(`
        const box = document.querySelector('.research-chart-area[role=img]').getBoundingClientRect();
        return { x: box.left + box.width / 2, y: box.top + box.height / 2, scroll: document.querySelector('.research-publication').scrollTop };`), STRATEGY);
      assert.ok(overChart.scroll > 0, JSON.stringify(overChart));
      run.x("wheel", "Kestrova", String(Math.round(frameBox.left + overChart.x)), String(Math.round(frameBox.top + overChart.y)), "-3");
      await inShownFrame(run, "the strategy's page went away", async () => {
        await until("the wheel over the chart did not scroll the page", async () =>
          await run.driver.execute("return document.querySelector('.research-publication').scrollTop;") < overChart.scroll, 10000);
        // The axis's first and last dates: the axis pointer's label, now
        // under the pointer, adds one between them.
        const ends = (shown) => [shown.dates[0], shown.dates.at(-1)];
        assert.deepEqual(ends(await chartShown(run)), ends(light), "the wheel zoomed the chart");
      }, STRATEGY);

      // The dark theme from the page 外观: the chart redrawn in the dark palette, its zoom kept.
      await chooseDark(run);
      const dark = await inShownFrame(run, "the strategy's page did not come back", async () => {
        await run.driver.execute("document.querySelector('.research-chart-area[role=img]')?.scrollIntoView({ block: 'center' });");
        return untilShown("the chart was not redrawn dark", () => chartShown(run),
          (shown) => shown !== null && shown.strokes.includes("#ef7770") && !shown.strokes.includes("#c83932"), 30000);
      });
      // The axis places its labels anew for the new drawing; a zoom lost
      // would start it at the first day again.
      assert.ok(dark.dates[0] > "2024-01-02", `the zoom was not kept: ${dark.dates} (light ${light.dates})`);
      await screenshot(run, t, "reader-dark");

      // The room, hidden since the window's reload, mounted anew in the dark theme.
      const darkOpening = await roomOpening(run);
      assert.ok(darkOpening.overlay > 0 && darkOpening.cards > 0, `dark: ${JSON.stringify(darkOpening)}`);
      assert.deepEqual(darkOpening.between, [], "dark: frames between the overlay and the cards");

      await t.test("a drag of the pane divider across the room's frame shows no tooltip and selects nothing", async () => {
        await press(run, "显示右侧分栏");
        await until("the panes were not split", async () => await run.driver.execute("return document.querySelector('.pane-divider') !== null;"));
        const divider = () => run.driver.execute(
          "const box = document.querySelector('.pane-divider').getBoundingClientRect(); return [box.left + box.width / 2, box.top + box.height / 2];");
        const [x, y] = await divider();
        // With the X server's own pointer, which the toolkit's tooltips follow.
        run.x("drag", "Kestrova", String(Math.round(x)), String(Math.round(y)), "-200", "0");
        await until("the divider did not follow the drag", async () => (await divider())[0] < x - 50);
        // The toolkit shows a tooltip half a second after the pointer rests.
        await new Promise((resolve) => setTimeout(resolve, 1000));
        assert.deepEqual(run.x("popups", "Kestrova"), [], "a tooltip window was shown");
        assert.deepEqual(await run.driver.execute(`const selection = getSelection();
          return { selected: selection.isCollapsed ? "" : selection.toString(), tooltips: [...document.querySelectorAll("[role=tooltip]")].map((node) => node.textContent) };`),
        { selected: "", tooltips: [] });
        // The room's cards at widths of their list from 240 to 600 pixels:
        // their summaries wrap between words, and a last line never holds
        // one lone character.
        const cards = await inShownFrame(run, "the room went away", () => run.driver.execute(`${WRAP_OF}
          const list = document.querySelector(".research-cards");
          const found = [];
          for (let width = 240; width <= 600; width += 9) {
            list.style.width = width + "px";
            for (const card of [...document.querySelectorAll(".research-card .research-summary")].map(wrapOf)) found.push({ width, ...card });
          }
          list.style.width = "";
          return found;`), "我的研究室内容");
        const wrapped = cards.filter((card) => card.lines.length > 1);
        assert.ok(wrapped.length > 0, `no summary wraps: ${JSON.stringify(cards.slice(0, 3))}`);
        const broken = wrapped.filter((card) => !card.betweenWords || card.last < 2 || !card.fits);
        assert.deepEqual(broken.slice(0, 5).map((card) => [card.width, card.lines, card.fits]), [],
          "summaries broken inside a word, ending on a lone character or wider than their card");
      });

      await t.test("a click in a research page gives its pane the focus and the keys; a notice shows where the user acted", async () => {
        // Each pane's tab ids, selected tab and whether its strip shows the
        // focused pane's green rule, as drawn.
        const panes = () => run.driver.execute(`return [0, 1].map((pane) => {
          const strip = document.querySelector('.tab-strip[data-pane="' + pane + '"]');
          return {
            tabs: [...strip.querySelectorAll("[role=tab]")].map((tab) => tab.dataset.tabId),
            selected: strip.querySelector("[role=tab][aria-selected=true]")?.textContent.trim() ?? null,
            rule: getComputedStyle(strip).boxShadow.includes("inset"),
          };
        });`);
        // The right pane gets the left's conversation, so that it has two tabs
        // a stray Ctrl+Tab would move between; the left keeps the room and the strategy.
        await run.driver.execute(`
          const tab = [...document.querySelectorAll('.tab-strip[data-pane="0"] [role=tab]')].find((one) => one.textContent.includes("新对话"));
          tab.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));`);
        await press(run, "移至另一栏", "[role=menuitem]");
        const before = await untilShown("the conversation did not move to the right pane", panes,
          (shown) => shown[0].selected === "我的研究室" && shown[0].tabs.length === 2 && shown[1].tabs.length === 2);
        const right = before[1];
        const focusRight = async () => {
          await run.driver.click(await run.driver.find('.tab-strip[data-pane="1"] [role=tab][aria-selected=true]'));
          await untilShown("the right pane did not take the focus", panes, (shown) => shown[1].rule && !shown[0].rule, 10000);
        };
        // The X server's click on `selector` in the research frame `title`,
        // until the left pane shows the green rule. (The window's active
        // element does not always become the frame on such a click.)
        const clickFrame = async (title, selector) => {
          const frame = await run.driver.execute(`const box = [...document.querySelectorAll(${JSON.stringify(FRAME)})]
            .find((node) => node.getClientRects().length > 0 && node.title === arguments[0]).getBoundingClientRect();
            return { left: box.left, top: box.top };`, [title]);
          const at = await inShownFrame(run, `the page "${title}" did not paint`, () => run.driver.execute(`
            const node = document.querySelector(arguments[0]);
            node.scrollIntoView({ block: "center" });
            const box = node.getBoundingClientRect();
            return { x: box.left + Math.min(20, box.width / 2), y: box.top + box.height / 2 };`, [selector]), title);
          run.x("click", "Kestrova", String(Math.round(frame.left + at.x)), String(Math.round(frame.top + at.y)));
          await untilShown(`the click in "${title}" left the green rule on the right pane`, panes, (shown) => shown[0].rule && !shown[1].rule, 10000)
            .catch(async (error) => {
              await screenshot(run, t, "panes-failed");
              throw error;
            });
        };
        const ROOM = "我的研究室内容";
        const steps = [
          { frame: ROOM, selector: "h1.research-title", key: "Control_L+Tab", left: { selected: STRATEGY, tabs: 2 } },
          { frame: STRATEGY, selector: "#body p", key: "Control_L+Shift_L+Tab", left: { selected: "我的研究室", tabs: 2 } },
          { frame: ROOM, selector: "h1.research-title", key: "Control_L+w", left: { selected: STRATEGY, tabs: 1 } },
        ];
        for (const step of steps) {
          await focusRight();
          await clickFrame(step.frame, step.selector);
          run.x("keys", "Kestrova", step.key);
          const after = await untilShown(`${step.key} in "${step.frame}" did not act on the left pane`, panes,
            (shown) => shown[0].selected === step.left.selected && shown[0].tabs.length === step.left.tabs, 10000);
          assert.deepEqual(after[1].tabs, right.tabs, `${step.key}: the right pane's tabs`);
          assert.equal(after[1].selected, right.selected, `${step.key}: the right pane's selection`);
        }

        // A notice shows over the part of the window where the user acted: the
        // sidebar's manual (no browser opens here) over the sidebar, its text
        // wrapped into even lines, with no character alone on one; the copy
        // of its link, pressed while the focus is in the right pane, over that pane.
        const notice = () => run.driver.execute(`${WRAP_OF}
          const node = document.querySelector("[data-notice=manual-link]");
          if (node === null) return null;
          const text = node.querySelector(".notice-text");
          const box = node.getBoundingClientRect();
          const boxes = ["aside.sidebar", '.pane[data-pane="0"]', '.pane[data-pane="1"]']
            .map((selector) => document.querySelector(selector).getBoundingClientRect()).map((part) => ({ left: part.left, right: part.right }));
          const style = getComputedStyle(text);
          return { ...wrapOf(text), left: box.left, right: box.right, boxes, wrap: style.textWrapStyle || style.textWrap || "" };`);
        // Within the part (0 the sidebar, 1 the left pane, 2 the right) and centred on it.
        const over = (shown, part) => {
          const { left, right } = shown.boxes[part];
          return shown.left >= left && shown.right <= right && Math.abs((shown.left + shown.right) / 2 - (left + right) / 2) <= 2;
        };
        await press(run, "用户手册", ".sidebar-entry");
        const sidebar = await untilShown("the manual's notice did not show", notice, (shown) => shown !== null, 10000);
        assert.equal(sidebar.text, "无法打开浏览器，可复制手册链接后打开。");
        assert.ok(over(sidebar, 0), `not over the sidebar: ${JSON.stringify(sidebar)}`);
        assert.match(sidebar.wrap, /balance/);
        assert.ok(sidebar.lines.length === 2 && sidebar.lines.every((line) => line.replace(/\p{P}/gu, "").length >= 5),
          `the lines: ${JSON.stringify(sidebar.lines)}`);
        // Broken between words only ("可复 / 制" splits 复制), at any width
        // the notice may have over the sidebar and in the font sizes of the
        // page 外观, and never down to a lone character at its end.
        const widths = await run.driver.execute(`${WRAP_OF}
          const node = document.querySelector("[data-notice=manual-link]");
          const found = [];
          for (const size of [13, 14, 15, 16, 18]) {
            for (let width = 196; width <= 340; width += 4) {
              node.style.maxWidth = width + "px";
              node.style.fontSize = size + "px";
              found.push({ width, size, ...wrapOf(node.querySelector(".notice-text")) });
            }
          }
          node.style.maxWidth = "";
          node.style.fontSize = "";
          return found;`);
        assert.ok(sidebar.betweenWords && widths.some((shown) => shown.lines.length > 2), JSON.stringify(sidebar.lines));
        assert.deepEqual(widths.filter((shown) => !shown.betweenWords || shown.last < 2 || !shown.fits).slice(0, 5)
          .map((shown) => [shown.width, shown.size, shown.lines, shown.fits]), [], "the notice broken inside a word, ending on a lone character or wider than its box");
        await painted(run);
        await screenshot(run, t, "notice-sidebar");
        await focusRight();
        await run.driver.execute(`[...document.querySelectorAll(".sidebar-entry")].find((node) => node.textContent === "复制用户手册链接").click();`);
        const pane = await untilShown("the manual's next notice did not show", notice,
          (shown) => shown !== null && shown.text !== sidebar.text, 10000);
        assert.ok(over(pane, 2), `not over the right pane: ${JSON.stringify(pane)}`);
        await painted(run);
        await screenshot(run, t, "notice-right");
      });
    } catch (error) {
      if (session !== null) await screenshot(session.run, t, "failed").catch(() => {});
      throw error;
    } finally {
      await session?.close();
    }
  });
