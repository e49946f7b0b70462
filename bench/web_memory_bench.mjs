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
// which leaves the session out). Then each run's figures with the web
// process's anonymous, file and shared memory and the releases seen while
// the figure settled, to tell where runs differ.
//   node bench/web_memory_bench.mjs [--smoke]
// The programs: KESTROVA_DESKTOP_UNDER_TEST, KESTROVA_ACCOUNT_SERVICE,
// KESTROVA_SHELL_PROBE, KESTROVA_SEED_PACKAGE_CACHE and the packed research
// releases KESTROVA_RESEARCH_RELEASES, else those of build/<KESTROVA_PRESET
// or debug>.

import { randomUUID } from "node:crypto";
import { appendFileSync } from "node:fs";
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
// The page has settled when its resident memory stays within 2 % over
// SETTLE_SPAN_MS, read every second. The web process releases what it can at
// a poll of 10 s, and what one release frees lands only by the poll after it
// (its collection runs after the release has trimmed the heap), later still
// on a busy machine: a span shorter than two polls ends between a release
// and its effect as often as not. The smoke run only starts the programs.
const SETTLE_SPAN_MS = smoke ? 3000 : 25000;
const SETTLE_READ_MS = 1000;
const SETTLE_LIMIT_MS = 180000;

// The resident memory in KiB of every web process on `display`.
const webProcessKiB = (display) => readWebProcesses(display, "status")
  .reduce((total, status) => total + Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0), 0);

// The resident memory of those processes by kind, in KiB, from their
// smaps_rollup: `anonymous` (the heaps; what the web process weighs against
// its budget's shares), `file` (the rest: mapped code and data, shared
// memory) and, of that, `shared` (pages another process maps too).
function webProcessKinds(display) {
  const field = (rollup, name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(rollup)?.[1] ?? 0);
  const rollups = readWebProcesses(display, "smaps_rollup");
  const sum = (read) => rollups.reduce((total, rollup) => total + read(rollup), 0);
  const anonymous = sum((rollup) => field(rollup, "Anonymous"));
  return {
    processes: rollups.length, anonymous,
    file: sum((rollup) => field(rollup, "Rss")) - anonymous,
    shared: sum((rollup) => field(rollup, "Shared_Clean") + field(rollup, "Shared_Dirty")),
  };
}

// A fall of the anonymous memory by at least this much between two readings
// a second apart is taken for a release of the web process (its poll every
// 10 s hands the heap's free pages back); smaller moves are the page's own.
const RELEASE_FALL_KIB = 1024;

// The settled figure, or the last one read once SETTLE_LIMIT_MS have passed,
// with its breakdown and what the readings saw of the releases: `settleS`
// the seconds from the first reading, `releases` the falls seen (seconds
// before the last reading, MiB given back).
// With KESTROVA_BENCH_TRACE naming a file, every reading is appended to it as
// a line of JSON (`what` names the figure).
const trace = process.env.KESTROVA_BENCH_TRACE;
async function settled(display, what) {
  const readings = [];
  const releases = [];
  const start = Date.now();
  const limit = start + SETTLE_LIMIT_MS;
  let before = null;
  for (;;) {
    const last = { at: Date.now(), kib: webProcessKiB(display) };
    const kinds = webProcessKinds(display);
    if (before !== null && before.anonymous - kinds.anonymous >= RELEASE_FALL_KIB) {
      releases.push({ at: last.at, kib: before.anonymous - kinds.anonymous });
    }
    before = kinds;
    if (trace) appendFileSync(trace, `${JSON.stringify({ what, at: last.at, kib: last.kib, ...kinds })}\n`);
    readings.push(last);
    // The oldest reading kept is the newest at least the span before the last.
    while (readings.length > 2 && last.at - readings[1].at >= SETTLE_SPAN_MS) readings.shift();
    const values = readings.map((reading) => reading.kib);
    const low = Math.min(...values);
    const done = last.at - readings[0].at >= SETTLE_SPAN_MS && low > 0 && Math.max(...values) - low <= low * 0.02;
    if (done || last.at > limit) {
      return {
        kib: last.kib, ...kinds, gaveUp: !done, settleS: Math.round((last.at - start) / 1000),
        releases: releases.map((release) => ({ ago: Math.round((last.at - release.at) / 1000), mib: release.kib / 1024 })),
      };
    }
    await sleep(SETTLE_READ_MS);
  }
}

// One settled figure as a line: the figure, its breakdown, the settling and
// the releases seen during it (the last three, the newest first).
function described(figure) {
  const seen = figure.releases.slice(-3).reverse().map((release) => `${release.ago} s ago -${release.mib.toFixed(1)}`);
  return `${mib(figure.kib)} MiB (anon ${mib(figure.anonymous)}, file ${mib(figure.file)}, shared ${mib(figure.shared)}; ` +
    `${figure.processes} process${figure.processes === 1 ? "" : "es"}; ` +
    `${figure.gaveUp ? "not settled" : "settled"} after ${figure.settleS} s; ` +
    `${figure.releases.length} release${figure.releases.length === 1 ? "" : "s"} seen${seen.length > 0 ? `, ${seen.join(", ")} MiB` : ""})`;
}

async function blankPage() {
  const run = await startUnderTest({
    program: probe, isolated: false,
    args: (folder) => ["--automation", "--identifier", `app.kestrova.desktop.bench.${randomUUID()}`, "--data", join(folder, "web"), "--page", "empty-page.html"],
  });
  try {
    await until("the blank page did not load", async () => await run.driver.execute("return document.readyState === 'complete' && document.title === '空白';"), 60000);
    return await settled(run.display, "baseline");
  } finally {
    await run.stop();
  }
}

async function signedInDesktop() {
  const run = await startUnderTest({ program: desktop, args: ["--automation"], accountService, keyring: true });
  try {
    await until("the page did not load", async () => await run.driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
    await signIn(run);
    return await settled(run.display, "project");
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
    const figures = { idle: await settled(run.display, "session_idle") };
    studio.seedPackageCaches(studio.accountCache(run));
    await tabs.openSeededStrategy(run);
    await tabs.inShownFrame(run, "the strategy's page did not paint", () => tabs.untilShown("the strategy's chart was not drawn",
      () => run.driver.execute("return document.querySelectorAll('.research-chart-area[role=img] svg path').length;"), (paths) => paths > 0), tabs.STRATEGY);
    await tabs.startBacktest(run, 5);
    await tabs.resultShown(run, RESULT);
    await tabs.inShownFrame(run, "the result's page went away", () => studio.clickIn(run, ".research-file-link", "结果表"), RESULT);
    await until("the result's file did not open", async () => await run.driver.execute(`
      return [...document.querySelectorAll('.publication-file-tab .file-table tbody tr')].some((row) => row.getClientRects().length > 0);`), 60000);
    figures.research = await settled(run.display, "session_research");
    await closeResearchTabs(run);
    await settingsPage(run, "account", "账户");
    await settingsPage(run, "archives", "归档");
    await press(run, "返回应用", ".settings-back");
    await until("the settings did not close", async () => await run.driver.execute(
      "return document.querySelector('.settings-frame')?.hidden !== false;"), 30000);
    figures.session = await settled(run.display, "session_end");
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
const [p, b] = [median(project.map((one) => one.kib)), median(baseline.map((one) => one.kib))];
if (!(p > 0 && b > 0)) {
  console.error(`web_memory_bench: no web process measured (desktop ${p} KiB, blank page ${b} KiB)`);
  process.exit(1);
}
console.log(`web_memory/project   ${mib(p)} MiB resident (the desktop's web process after start-up and sign-in)`);
console.log(`web_memory/baseline  ${mib(b)} MiB resident (the window shell showing a blank page)`);
console.log(`web_memory ratio     ${(p / b).toFixed(2)}`);
if (sessions.length > 0) {
  const [idle, research, end] = ["idle", "research", "session"].map((step) => median(sessions.map((one) => one[step].kib)));
  console.log(`web_memory/session_idle      ${mib(idle)} MiB resident (signed in, the account's studio ready)`);
  console.log(`web_memory/session_research  ${mib(research)} MiB resident (the room, two readers, a backtest and its file open): ${(research / idle).toFixed(2)}x idle`);
  console.log(`web_memory/session_end       ${mib(end)} MiB resident (those tabs closed, then the settings 账户 and 归档记录): ${(end / idle).toFixed(2)}x idle`);
  console.log(`web_memory session ratio     ${(end / idle).toFixed(2)}`);
  console.log(`web_memory session runs      ${sessions.map((one) => `${(one.session.kib / one.idle.kib).toFixed(2)}x`).join(" ")} (each run's end / its idle)`);
}
// Each repetition's figures with their breakdown, to tell where runs differ.
const steps = [["baseline", baseline], ["project", project],
  ...["idle", "research", "session"].map((step) => [`session_${step === "session" ? "end" : step}`, sessions.map((one) => one[step])])];
for (const [name, figures] of steps) {
  figures.forEach((figure, index) => console.log(`web_memory run ${index + 1} ${name.padEnd(16)} ${described(figure)}`));
}
