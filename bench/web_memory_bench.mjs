// The resident memory of the window's web process: the desktop
// (kestrova-desktop-under-test, the desktop with its built front end) after
// start-up and a sign-in on the fixture account service, settled, against
// the same window shell (kestrova-shell-probe) showing a blank page, both
// measured in this run on displays of their own. Then a session of a
// signed-in studio in the same desktop: idle once the account's studio is
// ready, after the research room with three readers (the room, the seeded
// strategy and a backtest's result) and the result's file in a tab of its
// own, those tabs closed again, and after the settings pages 账户 and
// 归档记录, the settings closed. Prints the figures in MiB with the ratios
// desktop / blank page and end of the session / its idle; a figure is the
// median of KESTROVA_BENCH_REPETITIONS runs (3 by default, 1 with --smoke,
// which leaves the session out).
//   node bench/web_memory_bench.mjs [--smoke]
// The programs: KESTROVA_DESKTOP_UNDER_TEST, KESTROVA_ACCOUNT_SERVICE,
// KESTROVA_SHELL_PROBE, KESTROVA_SEED_PACKAGE_CACHE and the packed research
// releases KESTROVA_RESEARCH_RELEASES, else those of build/<KESTROVA_PRESET
// or debug>.

import { randomUUID } from "node:crypto";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { sleep, startUnderTest, until } from "../tests/support/desktop-under-test/desktop.mjs";
import { signIn } from "../tests/support/desktop-under-test/sign-in.mjs";
import { press } from "../tests/support/desktop-under-test/sign-in-screen.mjs";
import { readWebProcesses } from "../tests/support/webdriver/web-processes.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
const build = join(root, "build", process.env.KESTROVA_PRESET ?? "debug");
const desktop = process.env.KESTROVA_DESKTOP_UNDER_TEST ?? join(build, "apps/desktop/kestrova-desktop-under-test");
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE ?? join(build, "tests/support/kestrova-account-service");
const probe = process.env.KESTROVA_SHELL_PROBE ?? join(build, "apps/desktop/kestrova-shell-probe");
// The studio session's helpers read their programs from the environment.
process.env.KESTROVA_DESKTOP_UNDER_TEST = desktop;
process.env.KESTROVA_ACCOUNT_SERVICE = accountService;
process.env.KESTROVA_SEED_PACKAGE_CACHE ??= join(build, "tests/support/kestrova-seed-package-cache");
process.env.KESTROVA_RESEARCH_RELEASES ??= join(build, "tests/research-release");
const studio = await import("../apps/desktop/tests/studio/window/studio-session.mjs");
const tabs = await import("../apps/desktop/tests/studio/window/research-tabs.mjs");
const smoke = process.argv.includes("--smoke") || process.env.KESTROVA_BENCH_SMOKE === "1";
const repetitions = smoke ? 1 : Number(process.env.KESTROVA_BENCH_REPETITIONS ?? 3);
// The page has settled when its resident memory stays within 2 % over this long.
const SETTLE_MS = 3000;

// The resident memory in KiB of every web process on `display`.
const webProcessKiB = (display) => readWebProcesses(display, "status")
  .reduce((total, status) => total + Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0), 0);

async function settled(display) {
  let last = webProcessKiB(display);
  for (let round = 0; round < 20; round += 1) {
    await sleep(SETTLE_MS);
    const now = webProcessKiB(display);
    if (last > 0 && Math.abs(now - last) <= last * 0.02) return now;
    last = now;
  }
  return last;
}

async function blankPage() {
  const run = await startUnderTest({
    program: probe, isolated: false,
    args: (folder) => ["--automation", "--identifier", `app.kestrova.desktop.bench.${randomUUID()}`, "--data", join(folder, "web"), "--page", "empty-page.html"],
  });
  try {
    await until("the blank page did not load", async () => await run.driver.execute("return document.readyState === 'complete' && document.title === '空白';"), 60000);
    return await settled(run.display);
  } finally {
    await run.stop();
  }
}

async function signedInDesktop() {
  const run = await startUnderTest({ program: desktop, args: ["--automation"], accountService, keyring: true });
  try {
    await until("the page did not load", async () => await run.driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
    await signIn(run);
    return await settled(run.display);
  } finally {
    await run.stop();
  }
}

// The research tabs of the session closed from their tab strips, as a
// user closes them; what is left is the conversation tabs.
async function closeResearchTabs(run) {
  await until("the research tabs did not close", async () => await run.driver.execute(`
    const open = [...document.querySelectorAll("[role=tab]")].filter((tab) => arguments[0].some((title) => tab.textContent.includes(title)));
    open[0]?.parentElement.querySelector(".tab-close")?.click();
    return open.length === 0 && document.querySelectorAll("iframe.research-frame").length === 0;`,
  [[tabs.STRATEGY, RESULT, "result.csv", "我的研究室"]]), 60000).catch(async (error) => {
    const left = await run.driver.execute(`return {
      tabs: [...document.querySelectorAll("[role=tab]")].map((tab) => tab.textContent.trim()),
      frames: [...document.querySelectorAll("iframe.research-frame")].map((frame) => frame.title),
      dialogs: [...document.querySelectorAll("[role=dialog], [role=alertdialog]")].map((node) => node.textContent.slice(0, 200)),
    };`);
    throw new Error(`${error.message}: ${JSON.stringify(left)}`);
  });
}

const RESULT = "回测结果 fast=5, slow=20";

// The settings opened at `page`, once it has drawn its main area.
async function settingsPage(run, page, label) {
  await run.driver.execute("window.dispatchEvent(new CustomEvent('kestrova-open-settings', { detail: arguments[0] }));", [page]);
  await until(`the settings page ${page} did not open`, async () => await run.driver.execute(`
    const frame = document.querySelector(".settings-frame");
    return frame !== null && !frame.hidden && frame.dataset.settingsPage === arguments[0] &&
      [...frame.querySelectorAll("h1, h2")].some((node) => node.textContent.includes(arguments[1]));`, [page, label]), 60000);
}

// The studio session: idle, then each step, every figure settled.
async function session() {
  const { run, close } = await studio.signedInStudio("13800000095", "web-memory");
  try {
    const figures = { idle: await settled(run.display) };
    studio.seedPackageCaches(studio.accountCache(run));
    await tabs.openSeededStrategy(run);
    await tabs.inShownFrame(run, "the strategy's page did not paint", () => tabs.untilShown("the strategy's chart was not drawn",
      () => run.driver.execute("return document.querySelectorAll('.research-chart-area[role=img] svg path').length;"), (paths) => paths > 0), tabs.STRATEGY);
    await tabs.startBacktest(run, 5);
    await tabs.resultShown(run, RESULT);
    await tabs.inShownFrame(run, "the result's page went away", () => studio.clickIn(run, ".research-file-link", "结果表"), RESULT);
    await until("the result's file did not open", async () => await run.driver.execute(`
      return [...document.querySelectorAll('.publication-file-tab .file-table tbody tr')].some((row) => row.getClientRects().length > 0);`), 60000);
    figures.research = await settled(run.display);
    await closeResearchTabs(run);
    await settingsPage(run, "account", "账户");
    await settingsPage(run, "archives", "归档");
    await press(run, "返回应用", ".settings-back");
    await until("the settings did not close", async () => await run.driver.execute(
      "return document.querySelector('.settings-frame')?.hidden !== false;"), 30000);
    figures.session = await settled(run.display);
    return figures;
  } finally {
    await close();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);
const project = [], baseline = [], sessions = [];
for (let repetition = 0; repetition < repetitions; repetition += 1) {
  baseline.push(await blankPage());
  project.push(await signedInDesktop());
  if (!smoke) sessions.push(await session());
}
const [p, b] = [median(project), median(baseline)];
if (!(p > 0 && b > 0)) {
  console.error(`web_memory_bench: no web process measured (desktop ${p} KiB, blank page ${b} KiB)`);
  process.exit(1);
}
console.log(`web_memory/project   ${mib(p)} MiB resident (the desktop's web process after start-up and sign-in)`);
console.log(`web_memory/baseline  ${mib(b)} MiB resident (the window shell showing a blank page)`);
console.log(`web_memory ratio     ${(p / b).toFixed(2)}`);
if (sessions.length > 0) {
  const [idle, research, end] = ["idle", "research", "session"].map((step) => median(sessions.map((one) => one[step])));
  console.log(`web_memory/session_idle      ${mib(idle)} MiB resident (signed in, the account's studio ready)`);
  console.log(`web_memory/session_research  ${mib(research)} MiB resident (the room, two readers, a backtest and its file open): ${(research / idle).toFixed(2)}x idle`);
  console.log(`web_memory/session_end       ${mib(end)} MiB resident (those tabs closed, then the settings 账户 and 归档记录): ${(end / idle).toFixed(2)}x idle`);
  console.log(`web_memory session ratio     ${(end / idle).toFixed(2)}`);
}
