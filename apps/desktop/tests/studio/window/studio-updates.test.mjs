// The research project's updates in the real window, as a new user meets
// them (studio-session.mjs: signed in by phone, the account's studio ready
// from the shipped 1.0.0 of the fixture research package):
// - a newer release, 1.1.0: the automatic download's first copy fails its
//   check (the fixture release host sends bytes beyond the listed size,
//   --research-download-damaged-once), so the package rests and the page
//   "更新" offers it: "研究工程有可用更新" beside "我的研究室", "下载更新" in the
//   research row, which downloads, builds and activates it, and the row then
//   names 1.1.0;
// - a bound development source (KESTROVA_RESEARCH_SOURCE, a copy of the
//   fixture package's source) whose page does not compile: the page item
//   first in the research row, no indicator, the research tab's mark
//   "研究页面存在代码问题", and "让 Agent 处理" opening the repair
//   conversation "修复研究页面".
// Screenshots, light and dark, go to KESTROVA_TEST_OUTPUT_DIR/studio-updates.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test>
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service>
//   KESTROVA_SEED_PACKAGE_CACHE=<kestrova-seed-package-cache>
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test studio-updates.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { appendFileSync, cpSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { removeTestFolder, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import {
  accountCache, activeBuild, clickIn, missing, releaseId, screenshots, seedPackageCaches, signedInStudio, studioUntil,
} from "./studio-session.mjs";

const screenshot = screenshots("studio-updates");
const packageSource = fileURLToPath(new URL("../../../../../tests/support/research-package/source", import.meta.url));
const RESEARCH_ROW = '.setting-row[data-setting="research"]';
const PAGE_ITEM_TEXT = "该页面不是最新状态，需让智能体解决代码问题。";

// The research row of the page "更新" and the indicator beside "我的研究室"
// (mounted under the settings, from the same store), read together.
const researchShown = (run) => run.driver.execute(`
  const row = document.querySelector(${JSON.stringify(RESEARCH_ROW)});
  return {
    description: row?.querySelector(".setting-row-description")?.textContent ?? null,
    buttons: row ? [...row.querySelectorAll("button")].map((button) => button.textContent) : [],
    progress: row?.querySelector("progress") !== null && row?.querySelector("progress") !== undefined,
    indicator: document.querySelector(".research-indicator")?.textContent ?? null,
  };`);

async function researchUntil(run, what, done, ms = 60000) {
  let last = null;
  await until(what, async () => done(last = await researchShown(run)), ms).catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last)}, ${JSON.stringify(await invokeIn(run, "studio_online_status"))}`);
  });
  return last;
}

const openedUpdates = (run) => until("the page 更新 did not open", async () => await run.driver.execute(
  "const page = document.querySelector('[aria-label=\"更新设置\"]'); return page !== null && page.offsetParent !== null;"));

const openUpdates = async (run) => {
  await run.driver.execute('window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "updates" }));');
  await openedUpdates(run);
};

// Once the window has painted what its page now holds.
const painted = (run) => run.driver.executeAsync(
  "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");

// A screenshot in the light theme and one in the dark.
async function bothThemes(run, t, name) {
  await painted(run);
  await screenshot(run, t, name);
  const theme = await run.driver.execute("const before = document.documentElement.dataset.theme; document.documentElement.dataset.theme = 'dark'; return before ?? null;");
  await painted(run);
  await screenshot(run, t, `${name}-dark`);
  await run.driver.execute("if (arguments[0] === null) delete document.documentElement.dataset.theme; else document.documentElement.dataset.theme = arguments[0];", [theme]);
}

test("a newer research release offered on the page 更新: 下载更新 installs it and the row names it",
  { skip: missing, timeout: 340000 }, async (t) => {
    let session = null;
    try {
      session = await signedInStudio("13800000098", "studio-updates", { serviceArgs: ["--research-download-damaged-once", "1.1.0"] });
      const { run, first } = session;
      seedPackageCaches(accountCache(run));
      session.release();
      await run.accountService.lines.wait(/^release-list-released$/, 10000);

      // The automatic pass finds 1.1.0; its download fails its check and
      // the indicator asks for attention.
      await until("the failed download was not shown beside 我的研究室", async () => await run.driver.execute(
        "return document.querySelector('.research-indicator')?.textContent === '研究工程更新需要处理';"), 120000);
      await press(run, "研究工程更新需要处理", ".research-indicator");
      await openedUpdates(run);
      await researchUntil(run, "the research row does not show the failed download",
        (shown) => shown.description === "研究更新下载或校验失败，将自动重试。" && shown.buttons.includes("重试"));

      // A new check offers the release again; the damaged package rests, so
      // nothing downloads it by itself.
      await clickIn(run, `${RESEARCH_ROW} button`, "重试");
      const offered = await researchUntil(run, "the research row does not offer 1.1.0",
        (shown) => shown.description === "MirvResearch 1.0.0，可更新至 1.1.0");
      assert.deepEqual(offered.buttons, ["下载更新"]);
      assert.equal(offered.indicator, "研究工程有可用更新");
      await press(run, "返回应用", ".settings-back");
      await until("the indicator does not offer the update", async () => await run.driver.execute(
        "const indicator = document.querySelector('.research-indicator'); return indicator?.textContent === '研究工程有可用更新' && indicator.offsetParent !== null;"));
      await bothThemes(run, t, "indicator-available");
      await press(run, "研究工程有可用更新", ".research-indicator");
      await openedUpdates(run);
      await researchUntil(run, "the page 更新 does not offer 下载更新", (shown) => shown.buttons.includes("下载更新"));
      await bothThemes(run, t, "research-available");

      // 下载更新: downloaded, built and checked offline, activated.
      await clickIn(run, `${RESEARCH_ROW} button`, "下载更新");
      const next = await studioUntil(run, "1.1.0 was not activated",
        (status) => status.phase === "ready" && status.build !== first.build, 240000);
      assert.deepEqual(activeBuild(next), { baseline: releaseId("1.1.0"), build: next.build });
      const installed = await researchUntil(run, "the research row does not name 1.1.0",
        (shown) => shown.description === "MirvResearch 1.1.0" && shown.indicator === null);
      assert.ok(!installed.buttons.includes("下载更新"), JSON.stringify(installed));
      await bothThemes(run, t, "research-installed");
    } finally {
      await session?.close();
    }
  });

test("a bound development source whose page does not compile: the page item, the tab's mark and the repair conversation",
  { skip: missing, timeout: 240000 }, async (t) => {
    const own = mkdtempSync(join(tmpdir(), "kestrova-development-source-"));
    let session = null;
    try {
      // The developer's copy of the package, with a type error in its page.
      // A link in it keeps the studio's watch from reading it (and so from
      // building it with npm, which would reach for the registry) until the
      // profile's package caches are seeded.
      const source = join(own, "source");
      cpSync(packageSource, source, { recursive: true });
      appendFileSync(join(source, "frontend", "src", "App.tsx"), '\nexport const unfinished: number = "研究页面";\n');
      const link = join(source, "frontend", "src", "notes.md");
      symlinkSync("../../README.md", link);

      session = await signedInStudio("13800000099", "studio-development", {
        env: { KESTROVA_RESEARCH_SOURCE: source },
        ready: (status) => status.mode === "source" && status.results.includes("/accounts/") && status.revision === "source-unavailable",
        failing: true,
      });
      const { run } = session;
      seedPackageCaches(accountCache(run));
      rmSync(link);
      const failed = await studioUntil(run, "the source's build did not fail in its type check",
        (status) => status.phase === "error" && status.code_problem === true, 150000, true);
      assert.equal(failed.error, "研究工程检查或构建失败，请查看构建日志");
      assert.match(readFileSync(failed.log, "utf8"), /error TS2322/);

      // The research room's tab carries the mark.
      await press(run, "我的研究室", ".sidebar-entry");
      await until("the research tab has no code-problem mark", async () => await run.driver.execute(
        "return [...document.querySelectorAll('[role=tab]')].some((tab) => tab.querySelector('.tab-mark[aria-label=\"研究页面存在代码问题\"]') !== null);"),
      60000);
      await bothThemes(run, t, "tab-mark");

      // The page 更新: the page item first, the development source's row
      // without an update indicator.
      await openUpdates(run);
      const shown = await researchUntil(run, "the research row does not show the page item first",
        (row) => row.description === PAGE_ITEM_TEXT);
      assert.deepEqual(shown.buttons, ["让 Agent 处理"]);
      assert.equal(shown.indicator, null, "an indicator stands beside 我的研究室");
      assert.equal(shown.progress, false);
      await bothThemes(run, t, "page-item");

      // 让 Agent 处理 opens the repair conversation.
      await clickIn(run, `${RESEARCH_ROW} button`, "让 Agent 处理");
      await until("the repair conversation did not open", async () => await run.driver.execute(`
        const settings = document.querySelector('[aria-label="更新设置"]');
        return (settings === null || settings.offsetParent === null) &&
          [...document.querySelectorAll("[role=tab]")].some((tab) => tab.textContent.includes("修复研究页面") && tab.getAttribute("aria-selected") === "true");`),
      60000).catch(async (error) => {
        await screenshot(run, t, "repair-failed");
        throw new Error(`${error.message}: ${JSON.stringify(await researchShown(run))}`);
      });
      await until("the repair conversation does not show its request", async () => await run.driver.execute(
        "return document.querySelector('.thread-view, main')?.textContent.includes(arguments[0]) ?? false;", ["保留现有研究内容，修复研究页面更新失败的问题。"]),
      60000);
      await bothThemes(run, t, "repair-conversation");
    } finally {
      await session?.close();
      await removeTestFolder(own);
    }
  });
