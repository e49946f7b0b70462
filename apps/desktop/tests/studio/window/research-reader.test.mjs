// The research page's reader in the real window, as a new user meets it:
// signed in by phone, the account's studio ready from the shipped 1.0.0 of
// the fixture research package (studio-session.mjs), its real research
// service behind the page. The seeded strategy opens in the page's own
// reader: its metrics, the data table the service pages and a chart drawn as
// SVG, zoomed with its slider, which keeps its zoom when the window turns
// dark and is redrawn in the dark palette. Screenshots go to
// KESTROVA_TEST_OUTPUT_DIR/research-reader.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service>
//   KESTROVA_SEED_PACKAGE_CACHE=<kestrova-seed-package-cache>
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test research-reader.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { reload } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { FRAME, accountCache, insideFrame, missing, screenshots, seedPackageCaches, signedInStudio } from "./studio-session.mjs";

const screenshot = screenshots("research-reader");
const STRATEGY = "双均线动量策略";
const STRATEGY_REFERENCE = { kind: "strategy", id: "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30", version: "1" };
const DESKTOP_KEY = "kestrova.desktop.v1";

// The research frame shown in the window (the room's and every research
// tab's are in the page; hidden tabs keep theirs), once it has painted.
const shownFrame = (run) => run.driver.execute(`
  const shown = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility === "visible";
  return [...document.querySelectorAll(${JSON.stringify(FRAME)})].find((frame) => shown(frame) && frame.dataset.ready === "true") ?? null;`);

async function inShownFrame(run, what, body) {
  let frame = null;
  await until(what, async () => (frame = await shownFrame(run)) !== null, 120000).catch(async (error) => {
    const frames = await run.driver.execute(`return [...document.querySelectorAll(${JSON.stringify(FRAME)})].map((frame) =>
      ({ src: frame.src, ready: frame.dataset.ready ?? null, rects: frame.getClientRects().length }));`);
    const host = await run.driver.execute(`return [...document.querySelectorAll(".research-host, .research-reader, [role=alert]")].map((node) => node.className + ": " + node.textContent.slice(0, 200));`);
    throw new Error(`${error.message}: ${JSON.stringify(frames)} ${JSON.stringify(host)}`);
  });
  return insideFrame(run, body, frame);
}

// The page's reader as shown: its heading, metrics, table and chart.
const readerShown = (run) => run.driver.execute(`
  const chart = document.querySelector('.research-chart-area[role=img]');
  return {
    title: document.querySelector("article.research-reader h1")?.textContent ?? null,
    metrics: document.querySelector("article.research-reader")?.textContent.includes("0.1834%") ?? false,
    total: [...document.querySelectorAll(".research-datatable *")].map((node) => node.textContent).find((text) => /^共 \\d+ 行$/.test(text)) ?? null,
    rows: document.querySelectorAll(".research-datatable tbody tr").length,
    chart: chart?.getAttribute("aria-label") ?? null,
    paths: chart ? chart.querySelectorAll("svg path").length : 0,
    theme: document.documentElement.dataset.theme ?? null,
  };`);

// The chart's drawing: the strokes of its lines and the dates its axis labels.
const chartShown = (run) => run.driver.execute(`
  const area = document.querySelector('.research-chart-area[role=img]');
  if (area === null) return null;
  const dates = [...area.querySelectorAll("text")].map((node) => node.textContent).filter((text) => /^2024-\\d\\d-\\d\\d$/.test(text)).sort();
  return { strokes: [...new Set([...area.querySelectorAll("path")].map((path) => path.getAttribute("stroke")).filter(Boolean))], dates };`);

const tabTexts = (run) => run.driver.execute("return [...document.querySelectorAll('[role=tab]')].map((tab) => tab.textContent.trim());");

// Selects the tab whose name holds `title`, as a click on it does.
const selectTab = (run, title) => until(`no tab "${title}" to select`, async () => await run.driver.execute(`
  const tab = [...document.querySelectorAll("[role=tab]")].find((one) => one.textContent.includes(arguments[0]));
  tab?.click();
  return tab !== undefined;`, [title]));

async function untilShown(what, read, done, ms = 60000) {
  let last = null;
  await until(what, async () => done(last = await read()), ms).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)}`);
  });
  return last;
}

test("the seeded strategy in the page's reader: metrics, a served table and a chart that keeps its zoom in the dark theme",
  { skip: missing, timeout: 140000 }, async (t) => {
    let session = null;
    try {
      session = await signedInStudio("13800000098", "research-reader");
      const { run } = session;
      // The package caches the research project's environment is synced from, offline.
      seedPackageCaches(accountCache(run));

      // The room paints from the shipped build.
      await press(run, "我的研究室", ".sidebar-entry");
      await inShownFrame(run, "the research room did not paint", () => until("the room listed nothing", async () => await run.driver.execute(
        "return document.querySelectorAll('.research-card').length > 0;"), 60000));
      // The seeded strategy is in none of the catalog's pages, lists or
      // searches, so nothing on the screen leads to it: it comes back as a
      // research tab of the window's kept layout, as after a restart.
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
      const reader = await inShownFrame(run, "the strategy's page did not paint", () => untilShown("the reader did not show the strategy",
        () => readerShown(run), (shown) => shown.title === STRATEGY && shown.metrics && shown.total === "共 30 行" && shown.rows === 20 && shown.paths > 0));
      assert.equal(reader.chart, "策略净值");
      assert.equal(reader.theme, "light", "a new user's window starts light");

      // The chart, zoomed with its slider: the axis starts later.
      const light = await inShownFrame(run, "the strategy's page went away", async () => {
        await run.driver.execute("document.querySelector('.research-chart-area[role=img]').scrollIntoView({ block: 'center' });");
        const before = await chartShown(run);
        assert.equal(before.dates[0], "2024-01-01", JSON.stringify(before));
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
        return untilShown("the slider did not zoom the chart", () => chartShown(run), (shown) => shown.dates.length > 0 && shown.dates[0] > "2024-01-01", 10000);
      });
      assert.ok(light.strokes.includes("#c83932"), `light strokes: ${light.strokes}`);
      await screenshot(run, t, "reader-light");

      // The dark theme from the page 外观: the chart redrawn in the dark palette, its zoom kept.
      await run.driver.execute('window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "appearance" }));');
      await press(run, "深色", ".theme-choice");
      await until("the window did not turn dark", async () => await run.driver.execute("return document.documentElement.dataset.theme === 'dark';"));
      await press(run, "返回应用", ".settings-back");
      const dark = await inShownFrame(run, "the strategy's page did not come back", async () => {
        await run.driver.execute("document.querySelector('.research-chart-area[role=img]')?.scrollIntoView({ block: 'center' });");
        return untilShown("the chart was not redrawn dark", () => chartShown(run),
          (shown) => shown !== null && shown.strokes.includes("#ef7770") && !shown.strokes.includes("#c83932"), 30000);
      });
      // The axis places its labels anew for the new drawing; a zoom lost
      // would start it at the first day again.
      assert.ok(dark.dates[0] > "2024-01-01", `the zoom was not kept: ${dark.dates} (light ${light.dates})`);
      await screenshot(run, t, "reader-dark");
    } catch (error) {
      if (session !== null) await screenshot(session.run, t, "failed").catch(() => {});
      throw error;
    } finally {
      await session?.close();
    }
  });
