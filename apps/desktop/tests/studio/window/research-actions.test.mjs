// What a new user does with the seeded strategy in the research page's
// reader, in the real window (studio-session.mjs, research-tabs.mjs):
// "引用图表" stages a chart quote in the composer of a new conversation;
// "开始回测" runs a backtest whose saved result opens in a research tab of
// its own, and so does a second one during which the window reloads; the
// result's data/result.csv opens in a publication-file tab at its first 100
// rows, the trading days of the market data's calendar under the strategy
// table's headers; "@" in the composer offers a seeded study and the fixture's skill,
// and the study's token opens the study. Screenshots, light and dark, go to
// KESTROVA_TEST_OUTPUT_DIR/research-actions.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service>
//   KESTROVA_SEED_PACKAGE_CACHE=<kestrova-seed-package-cache>
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test research-actions.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { keys, reload } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { accountCache, clickIn, missing, screenshots, seedPackageCaches, signedInStudio } from "./studio-session.mjs";
import { chooseDark, composerShown, inShownFrame, openSeededStrategy, painted, panelShown, readerTitle, resultShown, selectTab, startBacktest, STRATEGY, tabTexts, untilShown } from "./research-tabs.mjs";

const screenshot = screenshots("research-actions");
// The newest study of the seeded library, and the skill of the package's project.
const STUDY = "情绪换手与成本（第 44 号）";
const SKILL = "fixture-research";
const EDITOR = '[role="textbox"][aria-label="研究问题"]';

test("the seeded strategy's chart quoted, two backtests opened, a result file paged and a study mentioned in the composer",
  { skip: missing, timeout: 400000 }, async (t) => {
    let session = null;
    try {
      session = await signedInStudio("13800000097", "research-actions");
      const { run, first } = session;
      seedPackageCaches(accountCache(run));
      await openSeededStrategy(run);

      // "引用图表": the composer of a new conversation shows the chart's quote.
      await inShownFrame(run, "the strategy's page did not paint", async () => {
        await untilShown("the strategy's chart was not drawn", () => run.driver.execute(
          "return document.querySelectorAll('.research-chart-area[role=img] svg path').length;"), (paths) => paths > 0, 60000);
        await clickIn(run, ".research-chart-header button", "引用图表");
      }, STRATEGY);
      await untilShown("the chart's quote was not staged", () => composerShown(run), (shown) => shown.chips.includes("1 个图表引用"), 60000);
      await press(run, "1 个图表引用", ".attachment-chip button");
      const quoted = await untilShown("the quote's dialog did not name its source", () => run.driver.execute(`
        return [...document.querySelectorAll("[role=dialog] .attachment-selection-source")].map((node) => node.textContent.trim());`),
      (shown) => shown.length === 1, 30000);
      assert.deepEqual(quoted, ["策略 · 图表 · inline"]);
      await painted(run);
      await screenshot(run, t, "chart-quoted");
      await press(run, "关闭", "[role=dialog] button");
      await until("the quote's dialog stayed open", async () => await run.driver.execute(
        "return document.querySelector('[role=dialog]') === null;"), 30000);

      // "开始回测": the saved result opens in a research tab of its own.
      await selectTab(run, STRATEGY);
      await startBacktest(run, 5);
      await resultShown(run, "回测结果 短期均线 5 日，长期均线 20 日");
      await painted(run);
      await screenshot(run, t, "backtest-result");

      // A second backtest, the window reloaded while its job runs: the
      // service answers no job status until the reload is over, so the
      // reloaded page must take the job up again itself.
      const faults = join(first.results, "fixture-faults.json");
      writeFileSync(faults, JSON.stringify({ operations: { job: { error: "研究服务繁忙" } } }));
      await selectTab(run, STRATEGY);
      await startBacktest(run, 8);
      await inShownFrame(run, "the strategy's page went away", () => untilShown("the job's status was not asked",
        () => panelShown(run), (shown) => shown?.alert.includes("研究服务繁忙"), 30000), STRATEGY);
      await reload(run.driver);
      await selectTab(run, STRATEGY);
      await inShownFrame(run, "the strategy's page did not come back", () => untilShown("the reloaded page did not resume the job",
        () => panelShown(run), (shown) => shown?.button === "正在回测…" && shown.alert.includes("研究服务繁忙"), 60000), STRATEGY);
      rmSync(faults);
      await resultShown(run, "回测结果 短期均线 8 日，长期均线 20 日");

      // The result's data/result.csv from its reader: a publication-file tab
      // at its first 100 rows of the half year's 117 trading days (no
      // weekend, no closing day), then the next page.
      await inShownFrame(run, "the result's page went away", () => clickIn(run, ".research-file-link", "结果表"), "回测结果 短期均线 8 日，长期均线 20 日");
      const fileTab = () => run.driver.execute(`
        const tab = [...document.querySelectorAll('.publication-file-tab[data-publication-file="data/result.csv"]')].find((node) => node.getClientRects().length > 0);
        return tab === undefined ? null : {
          label: tab.querySelector(".table-pager-label")?.textContent ?? null,
          headers: [...tab.querySelectorAll(".file-table thead th")].map((cell) => cell.textContent),
          first: [...(tab.querySelector(".file-table tbody tr")?.children ?? [])].map((cell) => cell.textContent),
          days: [...tab.querySelectorAll(".file-table tbody tr")].map((row) => row.children[1]?.textContent ?? ""),
          alerts: [...tab.querySelectorAll("[role=alert]")].map((node) => node.textContent),
        };`);
      const page = await untilShown("the file did not open at its first rows", fileTab, (shown) => shown?.label === "第 1–100 行", 60000);
      assert.deepEqual(page.headers, ["#", "日期", "净值", "基准", "仓位"]);
      assert.deepEqual(page.first.slice(0, 2), ["1", "2024-01-02"]);
      const weekends = (days) => days.filter((day) => [0, 6].includes(new Date(`${day}T00:00:00Z`).getUTCDay()));
      assert.deepEqual(weekends(page.days), []);
      await painted(run);
      await screenshot(run, t, "result-file-light");
      await press(run, "下一页", '.publication-file-tab[data-publication-file="data/result.csv"] .table-pager-bar button');
      const next = await untilShown("the file's next page did not come", fileTab, (shown) => shown?.label === "第 101–117 行", 60000);
      assert.deepEqual(weekends(next.days), []);

      // "@" in the composer, dark: a seeded study and the fixture's skill;
      // the study chosen becomes a token, which opens the study.
      await chooseDark(run);
      // The quote's conversation, behind the file's tab in the other pane.
      await until("no conversation tab in the other pane", async () => await run.driver.execute(`
        const tab = [...document.querySelectorAll('.pane[data-pane="1"] [role=tab]')].find((one) => one.textContent.includes("新对话"));
        tab?.click();
        return tab !== undefined;`), 30000);
      await until("the composer did not take the focus", async () => await run.driver.execute(`
        const editor = [...document.querySelectorAll(arguments[0])].find((node) => node.getClientRects().length > 0);
        if (editor?.getAttribute("contenteditable") !== "true") return false;
        editor.focus();
        return document.activeElement === editor;`, [EDITOR]), 60000);
      await run.driver.perform([keys("@")]);
      const rows = () => run.driver.execute(`
        return [...document.querySelectorAll(".completion-popup .completion-row")].map((row) => row.querySelector(".completion-label")?.textContent ?? "");`);
      const offered = await untilShown("\"@\" did not offer the study and the skill", rows,
        (shown) => shown.includes(STUDY) && shown.includes(SKILL), 120000);
      assert.ok(offered.indexOf(STUDY) < offered.indexOf(SKILL), `publications come before skills: ${offered}`);
      await painted(run);
      await screenshot(run, t, "mention-dark");
      await until("the study's row was not chosen", async () => await run.driver.execute(`
        const row = [...document.querySelectorAll(".completion-popup .completion-row")].find((one) => one.querySelector(".completion-label")?.textContent === arguments[0]);
        row?.click();
        return row !== undefined;`, [STUDY]), 10000);
      let token = null;
      await until("the study's token was not inserted", async () => (token = await run.driver.execute(`
        return [...document.querySelectorAll(arguments[0] + ' span[data-token="publication"]')].find((node) => node.getClientRects().length > 0 &&
          node.textContent === arguments[1]) ?? null;`, [EDITOR, STUDY])) !== null, 30000);
      await run.driver.click(token);
      await until("the token opened no tab for the study", async () => (await tabTexts(run)).some((text) => text.includes(STUDY)), 60000);
      await inShownFrame(run, "the study's page did not paint", () =>
        untilShown("the study's reader did not show it", () => readerTitle(run), (shown) => shown === STUDY, 60000), STUDY);
      await painted(run);
      await screenshot(run, t, "study-from-token-dark");

      await selectTab(run, "result.csv");
      await untilShown("the file's tab did not come back", fileTab, (shown) => shown?.label !== null && shown?.label !== undefined, 60000);
      await painted(run);
      await screenshot(run, t, "result-file-dark");
    } catch (error) {
      if (session !== null) await screenshot(session.run, t, "failed").catch(() => {});
      throw error;
    } finally {
      await session?.close();
    }
  });
