// The resident memory of the window's web process: the desktop
// (kestrova-desktop-under-test, the desktop with its built front end) after
// start-up and a sign-in on the fixture account service, settled, against
// the same window shell (kestrova-shell-probe) showing a blank page, both
// measured in this run on displays of their own. Then a long session of a
// signed-in studio in one desktop: idle once the account's studio is ready,
// then after each walk of the whole program (market data, chats with the
// engine, the research room with three readers, a backtest and its file, a
// top-up, every settings page, an archived conversation), every tab closed
// after it; two walks, or --walks N (KESTROVA_BENCH_WALKS). Prints the
// figures in MiB: desktop / blank page, each walk's resident and anonymous
// memory against the figure before it with its peak, what the second walk
// added against what the first did, and the end against the web process's
// budget. A figure is the median of KESTROVA_BENCH_REPETITIONS runs (3 by
// default); --smoke runs once, leaves the session out and walks the screens
// that need no studio in the desktop after sign-in; --session runs only the
// session. Then each run's walks, a line each: what the walk added, to the
// document's elements and to the page's script heap (read after a full
// collection, with the object types that grew most), and the mappings of the
// web process where its anonymous memory changed most; and each run's
// figures with the web process's anonymous, file and shared memory and the
// releases seen while the figure settled, to tell where runs differ.
//   node bench/web_memory_bench.mjs [--smoke | --session] [--walks N]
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
import { findShown, press } from "../tests/support/desktop-under-test/sign-in-screen.mjs";
import { send, startScriptedModel, textAnswer } from "../tests/support/desktop-under-test/fixtures.mjs";
import { readWebProcesses } from "../tests/support/webdriver/web-processes.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
const build = join(root, "build", process.env.KESTROVA_PRESET ?? "debug");
const desktop = process.env.KESTROVA_DESKTOP_UNDER_TEST ?? join(build, "apps/desktop/kestrova-desktop-under-test");
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE ?? join(build, "tests/support/kestrova-account-service");
const probe = process.env.KESTROVA_SHELL_PROBE ?? join(build, "apps/desktop/kestrova-shell-probe");
const engine = process.env.KESTROVA_CODEX_BIN ?? join(root, "runtime/codex/bin/codex");
// The studio session's helpers read their programs from the environment.
process.env.KESTROVA_DESKTOP_UNDER_TEST = desktop;
process.env.KESTROVA_ACCOUNT_SERVICE = accountService;
process.env.KESTROVA_SEED_PACKAGE_CACHE ??= join(build, "tests/support/kestrova-seed-package-cache");
process.env.KESTROVA_RESEARCH_RELEASES ??= join(build, "tests/research-release");
const studio = await import("../apps/desktop/tests/studio/window/studio-session.mjs");
const tabs = await import("../apps/desktop/tests/studio/window/research-tabs.mjs");
const smoke = process.argv.includes("--smoke") || process.env.KESTROVA_BENCH_SMOKE === "1";
// With --session only the long session runs (the desktop after sign-in and the blank page are left out).
const sessionOnly = !smoke && process.argv.includes("--session");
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
// The long session walks the program this many times in one desktop
// (--walks N or KESTROVA_BENCH_WALKS; 2 by default).
const walksArgument = process.argv.indexOf("--walks");
const WALKS = Number(walksArgument > 0 ? process.argv[walksArgument + 1] : process.env.KESTROVA_BENCH_WALKS ?? 2);
if (!Number.isInteger(WALKS) || WALKS < 2) {
  console.error("web_memory_bench: the walk count must be a whole number of at least 2");
  process.exit(2);
}
// The web process's memory budget (the window shell's memory pressure settings).
const BUDGET_MIB = 512;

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

// The anonymous memory of the web processes by mapping, in KiB, from their
// smaps: keyed by process, start address, permissions and name (the main
// heap is "[heap]", the others anonymous), each with its size, to tell in
// which mapping a walk left what it added (the malloc arenas, the script
// heap, compiled code).
function webProcessMappings(display) {
  const mappings = new Map();
  readWebProcesses(display, "smaps").forEach((smaps, process) => {
    let mapping = null;
    for (const line of smaps.split("\n")) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$/.exec(line);
      if (head) {
        mapping = { key: `${process}:${head[1]} ${head[3]} ${head[4] || "anonymous"}`, sizeKiB: (parseInt(head[2], 16) - parseInt(head[1], 16)) / 1024 };
        continue;
      }
      const anonymous = /^Anonymous:\s+(\d+)/.exec(line);
      if (anonymous && mapping !== null && Number(anonymous[1]) > 0) mappings.set(mapping.key, { kib: Number(anonymous[1]), sizeKiB: mapping.sizeKiB });
    }
  });
  return mappings;
}

// The mappings whose anonymous memory changed most from `before` to `after`
// (webProcessMappings; a mapping that came or went counts as all it holds),
// then what all the others changed by together.
function grownMappings(before, after, count = 4) {
  if (!before || !after) return "";
  const keys = new Set([...before.keys(), ...after.keys()]);
  const changes = [...keys].map((key) => [key, (after.get(key)?.kib ?? 0) - (before.get(key)?.kib ?? 0), (after.get(key) ?? before.get(key)).sizeKiB])
    .sort((a, b) => Math.abs(b[1]) - Math.abs(a[1]));
  const rest = changes.slice(count).reduce((total, [, change]) => total + change, 0);
  return changes.slice(0, count).filter(([, change]) => change !== 0)
    .map(([key, change, size]) => `${key.replace(/^\d+:/, "")} (${mib(size)} MiB) ${signed(change)}`).concat(`the others ${signed(rest)}`).join("; ");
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
    const figure = await settled(run.display, "project");
    if (!smoke) return { figure };
    // The smoke run walks the screens that need no studio once, so that the walk keeps working.
    await walk(run, 1, false);
    return { figure, walked: await settled(run.display, "smoke_walk") };
  } finally {
    await run.stop();
  }
}

// ---------------------------------------------------------------------------
// The long session: a walk of the whole program, twice in one desktop.

const ENTER = "\uE007";
const CONTROL = "\uE009";
const ESCAPE = "\uE00C";
const chord = (...values) => ({
  type: "key", id: "keyboard",
  actions: [...values.map((value) => ({ type: "keyDown", value })), ...[...values].reverse().map((value) => ({ type: "keyUp", value }))],
});

// The scripted model's answers: markdown with a table, code and math, so
// that the thread view draws what a research answer holds, streamed in
// pieces as a provider streams them.
const QUESTIONS = ["动量因子近十年的表现如何？", "换成月度调仓呢？", "波动率因子怎么构建？"];
const ANSWER = [
  "## 动量因子\n\n近十年的年化收益约 **6.2%**，",
  "最大回撤出现在 2015 年与 2020 年初。\n\n",
  "| 年份 | 收益 | 回撤 |\n|---|---|---|\n| 2019 | 12.1% | -8.3% |\n| 2020 | 4.7% | -15.2% |\n| 2021 | 9.8% | -6.1% |\n\n",
  "因子值按过去十二个月、剔除最近一个月的收益计算：\n\n$$M_t = \\prod_{k=2}^{12} (1 + r_{t-k}) - 1$$\n\n",
  "```python\nimport pandas as pd\n\ndef momentum(prices: pd.DataFrame) -> pd.DataFrame:\n",
  "    returns = prices.pct_change()\n    return (1 + returns).rolling(11).apply(lambda x: x.prod()).shift(1) - 1\n```\n\n",
  "- 换手率较高，交易成本需计入；\n- 与价值因子负相关。",
];
const answerPieces = (question) => ANSWER.map((piece, index) => (index === 0 ? piece.replace("动量因子", question.replace(/[？?]$/, "")) : piece));

// The thread shown in the window: its replies that have ended (their actions shown).
const repliesDone = (run) => run.driver.execute(`
  return [...document.querySelectorAll("[data-slot][data-role=assistant]")]
    .filter((slot) => slot.getClientRects().length > 0 && slot.querySelector('[aria-label="回复操作"]') !== null).length;`);

// A message sent in the shown composer, and its answer streamed to its end.
async function ask(run, question, replies) {
  await send(run, question);
  await until(`the answer to "${question}" did not end`, async () => await repliesDone(run) >= replies, 180000);
}

// A few chats with the engine: a new conversation of two turns, then another of one.
async function chats(run) {
  await run.driver.perform([chord(CONTROL, "n")]);
  await ask(run, QUESTIONS[0], 1);
  await ask(run, QUESTIONS[1], 2);
  await run.driver.perform([chord(CONTROL, "n")]);
  await ask(run, QUESTIONS[2], 1);
}

// The market data: the title bar's status, a check and sync from its
// popover, then the data page with one dataset's detail.
async function marketData(run) {
  await run.driver.click(await run.driver.find("button.market-status"));
  await press(run, "检查并同步", ".market-popover button");
  // The popover offers its action again once the sync has ended.
  await until("the market data did not sync", async () => await findShown(run, "检查并同步", ".market-popover button") !== null, 120000);
  await press(run, "数据设置", ".market-popover button");
  await until("the data page did not list its datasets", async () => await run.driver.execute(
    "return document.querySelectorAll('.settings-frame:not([hidden]) .data-row').length > 0;"), 60000);
  await run.driver.execute("document.querySelector('.settings-frame .data-row').click();");
  await press(run, "返回数据", ".data-back");
  await until("the data page did not come back", async () => await run.driver.execute(
    "return document.querySelectorAll('.settings-frame:not([hidden]) .data-row').length > 0;"), 30000);
}

// The research room, the seeded strategy opened from its list, a backtest
// of it and its result (three readers), and the result's file in a tab.
async function research(run, fast) {
  const result = `回测结果 短期均线 ${fast} 日，长期均线 20 日`;
  await press(run, "我的研究室", ".sidebar-entry");
  await tabs.inShownFrame(run, "the research room did not paint", async () => {
    await studio.clickIn(run, '[aria-label="我的研究室板块"] button', "策略", 60000);
    await studio.clickIn(run, ".research-row .research-card-title", tabs.STRATEGY, 60000);
  });
  await tabs.inShownFrame(run, "the strategy's page did not paint", () => tabs.untilShown("the strategy's chart was not drawn",
    () => run.driver.execute("return document.querySelectorAll('.research-chart-area[role=img] svg path').length;"), (paths) => paths > 0), tabs.STRATEGY);
  // A script's focus does not reach into the page's frame once the window's
  // focus is elsewhere (the strategy opened a second time): the field is
  // clicked first, as a user would, and the backtest started again.
  await tabs.startBacktest(run, fast).catch(async (error) => {
    console.error(`web_memory: walk ${fast - 4}: ${error.message.slice(0, 300)}; the field clicked, the backtest started again`);
    await tabs.inShownFrame(run, "the strategy's page went away", async () => {
      // The form open and its field in view, or the click is refused.
      await run.driver.execute(`
        const form = document.querySelector("details.research-backtest");
        form.open = true;
        form.querySelector("input[name=fast]").scrollIntoView({ block: "center" });`);
      await run.driver.click(await run.driver.find("details.research-backtest input[name=fast]"));
    }, tabs.STRATEGY);
    await tabs.startBacktest(run, fast);
  });
  await tabs.resultShown(run, result);
  await tabs.inShownFrame(run, "the result's page went away", () => studio.clickIn(run, ".research-file-link", "结果表"), result);
  await until("the result's file did not open", async () => await run.driver.execute(`
    return [...document.querySelectorAll('.publication-file-tab .file-table tbody tr')].some((row) => row.getClientRects().length > 0);`), 60000);
}

// A top-up of ¥20 from the account menu through the payment dialog, the
// order paid and closed.
async function topUp(run) {
  await press(run, "应用菜单");
  await press(run, "补充额度", "[role=menuitem]");
  await until("the top-up page did not open", async () => await run.driver.execute(
    "return document.querySelector('.account-page-header h1')?.textContent === '补充模型额度';"), 60000);
  await press(run, "¥20", ".recharge-choice");
  await press(run, "扫码支付", ".commerce-buy");
  await press(run, "模拟扫码进入收银台", "[role=dialog] button");
  await press(run, "模拟支付成功", "[role=dialog] button");
  await until("the order was not paid", async () => await run.driver.execute(
    "return document.querySelector('[role=dialog]')?.textContent.includes('已支付') === true;"), 30000);
  await press(run, "关闭订单");
  // Opened from the menu, the page leads back to the conversation.
  await press(run, "返回对话", ".account-page-header button");
  await until("the settings did not close", async () => await run.driver.execute(
    "return document.querySelector('.settings-frame')?.hidden !== false;"), 30000);
}

// The settings opened at `page`, once it has drawn its main area.
async function settingsPage(run, page, label) {
  await run.driver.execute("window.dispatchEvent(new CustomEvent('kestrova-open-settings', { detail: arguments[0] }));", [page]);
  await until(`the settings page ${page} did not open`, async () => await run.driver.execute(`
    const frame = document.querySelector(".settings-frame");
    return frame !== null && !frame.hidden && frame.dataset.settingsPage === arguments[0] &&
      [...frame.querySelectorAll("h1, h2")].some((node) => node.textContent.includes(arguments[1]));`, [page, label]), 60000);
}

// Every settings page in the navigation's order, by a click on its entry.
const SETTINGS = ["常规", "外观", "键盘快捷键", "个性化", "模型", "数据", "账户", "更新", "归档记录"];
async function settingsPages(run) {
  if (!await run.driver.execute("return document.querySelector('.settings-frame')?.hidden === false;")) {
    await settingsPage(run, "general", "常规");
  }
  for (const label of SETTINGS) {
    await press(run, label, ".settings-nav-item");
    await until(`the settings page ${label} did not open`, async () => await run.driver.execute(`
      const frame = document.querySelector(".settings-frame");
      return frame !== null && !frame.hidden && [...frame.querySelectorAll(".settings-body h1, .settings-body h2")]
        .some((node) => node.getClientRects().length > 0 && node.textContent.includes(arguments[0]));`, [label]), 60000);
  }
}

// The walk's first conversation archived from the sidebar's menu: the
// archive page lists it.
async function archiveChat(run) {
  await run.driver.execute("document.querySelector('.thread-more')?.click();");
  await press(run, "归档", "[role=menuitem]");
  await settingsPage(run, "archives", "归档");
  await until("the archive page listed nothing", async () => await run.driver.execute(
    "return document.querySelectorAll('.settings-frame .archive-row, .settings-frame li').length > 0;"), 30000);
}

async function closeSettings(run) {
  if (await run.driver.execute("return document.querySelector('.settings-frame')?.hidden !== false;")) return;
  await press(run, "返回应用", ".settings-back");
  await until("the settings did not close", async () => await run.driver.execute(
    "return document.querySelector('.settings-frame')?.hidden !== false;"), 30000);
}

// Every tab of the window closed from its tab strip, as a user closes them,
// until what is left is one new conversation.
async function closeTabs(run) {
  await until("the tabs did not close", async () => await run.driver.execute(`
    const open = [...document.querySelectorAll("[role=tab]")];
    const fresh = (tab) => tab.textContent.includes("新对话");
    if (open.length === 0 || (open.length === 1 && fresh(open[0]))) return document.querySelectorAll("iframe.research-frame").length === 0;
    (open.find((tab) => !fresh(tab)) ?? open[0]).parentElement.querySelector(".tab-close")?.click();
    return false;`), 60000).catch(async (error) => {
    const left = await run.driver.execute(`return {
      tabs: [...document.querySelectorAll("[role=tab]")].map((tab) => tab.textContent.trim()),
      frames: [...document.querySelectorAll("iframe.research-frame")].map((frame) => frame.title),
      dialogs: [...document.querySelectorAll("[role=dialog], [role=alertdialog]")].map((node) => node.textContent.slice(0, 200)),
    };`);
    throw new Error(`${error.message}: ${JSON.stringify(left)}`);
  });
}

// The walk: `full` with the chats, the research room and the archive (a
// studio with the engine), else the screens that need neither.
async function walk(run, number, full) {
  await marketData(run);
  await closeSettings(run);
  if (full) {
    await chats(run);
    await research(run, 4 + number);
  }
  await topUp(run);
  await settingsPages(run);
  await closeSettings(run);
  if (full) await archiveChat(run);
  await closeSettings(run);
  await closeTabs(run);
}

// What the page holds: its elements, frames and style sheets, and its
// script heap as the window's web-process extension reads it after a full
// collection (the session's desktop runs with KESTROVA_WEB_MEMORY_STATISTICS):
// the heap's size in bytes, its objects and their count by type.
const pageCounts = (run) => run.driver.execute(`
  const statistics = typeof kestrovaMemoryStatistics === "function" ? JSON.parse(kestrovaMemoryStatistics()) : null;
  return {
    elements: document.getElementsByTagName("*").length,
    frames: document.querySelectorAll("iframe").length,
    sheets: document.styleSheets.length,
    heap: statistics === null ? null : { size: statistics.heapSize, objects: statistics.objectCount, types: statistics.objectTypeCounts },
  };`);

// The object types whose count grew most from `before` to `after` (heap figures of pageCounts).
function grownTypes(before, after, count = 6) {
  if (!before?.heap || !after?.heap) return "";
  return Object.entries(after.heap.types).map(([type, number]) => [type, number - (before.heap.types[type] ?? 0)])
    .filter(([, grown]) => grown > 0).sort((a, b) => b[1] - a[1]).slice(0, count)
    .map(([type, grown]) => `${type} +${grown}`).join(", ");
}

// The web processes' largest resident memory read every second while `body` runs.
async function peakWhile(display, body) {
  let peak = 0;
  const read = () => {
    peak = Math.max(peak, webProcessKiB(display));
  };
  const timer = setInterval(read, 1000);
  try {
    await body();
  } finally {
    clearInterval(timer);
    read();
  }
  return peak;
}

// The studio session: idle, then after each walk with its tabs closed, every
// figure settled.
async function session() {
  const model = await startScriptedModel(({ serial, latest }) => {
    const question = QUESTIONS.find((entry) => latest.includes(entry));
    return textAnswer(serial, question ? answerPieces(question) : ["好的。"], 40);
  });
  let opened = null;
  try {
    opened = await studio.signedInStudio("13800000095", "web-memory", {
      modelUpstream: model.url, https: false, env: { KESTROVA_CODEX_BIN: engine, KESTROVA_WEB_MEMORY_STATISTICS: "1" } });
    const { run } = opened;
    studio.seedPackageCaches(studio.accountCache(run));
    const figures = { idle: { ...await settled(run.display, "session_idle"), mappings: webProcessMappings(run.display), page: await pageCounts(run) }, walks: [] };
    for (let number = 1; number <= WALKS; number += 1) {
      const peak = await peakWhile(run.display, () => walk(run, number, true));
      const figure = await settled(run.display, `session_walk_${number}`);
      figures.walks.push({ ...figure, mappings: webProcessMappings(run.display), peak, page: await pageCounts(run) });
    }
    return figures;
  } finally {
    await opened?.close();
    await model.close();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);
const signed = (kib) => `${kib < 0 ? "-" : "+"}${mib(Math.abs(kib))}`;
const project = [], baseline = [], smokeWalks = [], sessions = [];
for (let repetition = 0; repetition < repetitions; repetition += 1) {
  if (!sessionOnly) {
    baseline.push(await blankPage());
    const desktopRun = await signedInDesktop();
    project.push(desktopRun.figure);
    if (desktopRun.walked) smokeWalks.push(desktopRun.walked);
  }
  if (!smoke) sessions.push(await session());
}
if (!sessionOnly) {
  const [p, b] = [median(project.map((one) => one.kib)), median(baseline.map((one) => one.kib))];
  if (!(p > 0 && b > 0)) {
    console.error(`web_memory_bench: no web process measured (desktop ${p} KiB, blank page ${b} KiB)`);
    process.exit(1);
  }
  console.log(`web_memory/project   ${mib(p)} MiB resident (the desktop's web process after start-up and sign-in)`);
  console.log(`web_memory/baseline  ${mib(b)} MiB resident (the window shell showing a blank page)`);
  console.log(`web_memory ratio     ${(p / b).toFixed(2)}`);
}
if (smokeWalks.length > 0) {
  console.log(`web_memory/smoke_walk  ${mib(smokeWalks[0].kib)} MiB resident (market data, top-up and the settings pages walked once): ${(smokeWalks[0].kib / project[0].kib).toFixed(2)}x the desktop after sign-in`);
}
if (sessions.length > 0) {
  // What each walk added over the figure before it, resident and anonymous;
  // the second walk's share of the first's, per run.
  const added = (one, walk, kind) => one.walks[walk][kind] - (walk === 0 ? one.idle : one.walks[walk - 1])[kind];
  const share = (one, kind) => added(one, 1, kind) / added(one, 0, kind);
  const idle = median(sessions.map((one) => one.idle.kib));
  console.log(`web_memory/session_idle    ${mib(idle)} MiB resident, anon ${mib(median(sessions.map((one) => one.idle.anonymous)))} MiB (signed in, the account's studio ready)`);
  for (let walk = 0; walk < WALKS; walk += 1) {
    const [kib, anonymous, peak, more, moreAnonymous] = [(one) => one.walks[walk].kib, (one) => one.walks[walk].anonymous,
      (one) => one.walks[walk].peak, (one) => added(one, walk, "kib"), (one) => added(one, walk, "anonymous")].map((read) => median(sessions.map(read)));
    console.log(`web_memory/session_walk_${walk + 1}  ${mib(kib)} MiB resident, anon ${mib(anonymous)} MiB (walk ${walk + 1} done, its tabs closed): ` +
      `${signed(more)} MiB (anon ${signed(moreAnonymous)}) over ${walk === 0 ? "idle" : `walk ${walk}`}, ${(kib / idle).toFixed(2)}x idle; peak ${mib(peak)} MiB during the walk`);
  }
  console.log(`web_memory session second/first  ${median(sessions.map((one) => share(one, "kib"))).toFixed(2)} resident, ${median(sessions.map((one) => share(one, "anonymous"))).toFixed(2)} anon (what the second walk added / what the first added)`);
  const end = median(sessions.map((one) => one.walks.at(-1).kib));
  console.log(`web_memory session budget        ${mib(end)} of ${BUDGET_MIB} MiB after the last walk: ${(end / 1024 / BUDGET_MIB).toFixed(2)}`);
  console.log(`web_memory session runs          ${sessions.map((one) => `${share(one, "kib").toFixed(2)} (anon ${share(one, "anonymous").toFixed(2)})`).join(", ")} (each run's second/first)`);
}
// Each run's walks, one line each: what the walk added over the figure
// before it (resident and anonymous) and to the page's script heap, and the
// object types that grew most.
sessions.forEach((one, index) => one.walks.forEach((figure, walk) => {
  const before = walk === 0 ? one.idle : one.walks[walk - 1];
  const heap = figure.page.heap && before.page.heap
    ? `; script heap ${mib(figure.page.heap.size / 1024)} MiB (${signed((figure.page.heap.size - before.page.heap.size) / 1024)}), ` +
      `${figure.page.heap.objects} objects (${figure.page.heap.objects - before.page.heap.objects >= 0 ? "+" : ""}${figure.page.heap.objects - before.page.heap.objects})` +
      `${grownTypes(before.page, figure.page) ? `: ${grownTypes(before.page, figure.page)}` : ""}`
    : "";
  const mappings = grownMappings(before.mappings, figure.mappings);
  console.log(`web_memory run ${index + 1} walk ${walk + 1} added ${signed(figure.kib - before.kib)} MiB (anon ${signed(figure.anonymous - before.anonymous)}), ` +
    `${figure.page.elements - before.page.elements >= 0 ? "+" : ""}${figure.page.elements - before.page.elements} elements${heap}` +
    `${mappings ? `; anonymous MiB by mapping: ${mappings}` : ""}`);
}));
// Each repetition's figures with their breakdown, to tell where runs differ.
const steps = [["baseline", baseline], ["project", project], ["smoke_walk", smokeWalks], ["session_idle", sessions.map((one) => one.idle)],
  ...Array.from({ length: WALKS }, (_, walk) => [`session_walk_${walk + 1}`, sessions.map((one) => one.walks[walk])])];
for (const [name, figures] of steps) {
  figures.forEach((figure, index) => console.log(`web_memory run ${index + 1} ${name.padEnd(16)} ${described(figure)}` +
    `${figure.peak ? `; peak ${mib(figure.peak)} MiB during the walk` : ""}` +
    `${figure.page ? `; page: ${figure.page.elements} elements, ${figure.page.frames} frames, ${figure.page.sheets} style sheets` : ""}`));
}
