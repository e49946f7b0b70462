// The resident memory of the window's web process: the desktop
// (kestrova-desktop-under-test, the desktop with its built front end) after
// start-up and a sign-in on the fixture account service, settled, against
// the same window shell (kestrova-shell-probe) showing a blank page, both
// measured in this run on displays of their own. Prints both figures in MiB
// and the ratio desktop / blank page; a figure is the median of
// KESTROVA_BENCH_REPETITIONS runs (3 by default, 1 with --smoke).
//   node bench/web_memory_bench.mjs [--smoke]
// The programs: KESTROVA_DESKTOP_UNDER_TEST, KESTROVA_ACCOUNT_SERVICE and
// KESTROVA_SHELL_PROBE, else those of build/<KESTROVA_PRESET or debug>.

import { randomUUID } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { sleep, startUnderTest, until } from "../tests/support/desktop-under-test/desktop.mjs";
import { signIn } from "../tests/support/desktop-under-test/sign-in.mjs";

const root = fileURLToPath(new URL("..", import.meta.url));
const build = join(root, "build", process.env.KESTROVA_PRESET ?? "debug");
const desktop = process.env.KESTROVA_DESKTOP_UNDER_TEST ?? join(build, "apps/desktop/kestrova-desktop-under-test");
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE ?? join(build, "tests/support/kestrova-account-service");
const probe = process.env.KESTROVA_SHELL_PROBE ?? join(build, "apps/desktop/kestrova-shell-probe");
const smoke = process.argv.includes("--smoke") || process.env.KESTROVA_BENCH_SMOKE === "1";
const repetitions = smoke ? 1 : Number(process.env.KESTROVA_BENCH_REPETITIONS ?? 3);
// The page has settled when its resident memory stays within 2 % over this long.
const SETTLE_MS = 3000;

// The resident memory in KiB of every web process on `display`.
function webProcessKiB(display) {
  let total = 0;
  for (const pid of readdirSync("/proc").filter((entry) => /^\d+$/.test(entry))) {
    try {
      if (!readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces")) continue;
      const environment = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (!environment.includes(`DISPLAY=${display}`)) continue;
      total += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))?.[1] ?? 0);
    } catch {
      // Gone meanwhile, or not ours.
    }
  }
  return total;
}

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

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mib = (kib) => (kib / 1024).toFixed(1);
const project = [], baseline = [];
for (let repetition = 0; repetition < repetitions; repetition += 1) {
  baseline.push(await blankPage());
  project.push(await signedInDesktop());
}
const [p, b] = [median(project), median(baseline)];
if (!(p > 0 && b > 0)) {
  console.error(`web_memory_bench: no web process measured (desktop ${p} KiB, blank page ${b} KiB)`);
  process.exit(1);
}
console.log(`web_memory/project   ${mib(p)} MiB resident (the desktop's web process after start-up and sign-in)`);
console.log(`web_memory/baseline  ${mib(b)} MiB resident (the window shell showing a blank page)`);
console.log(`web_memory ratio     ${(p / b).toFixed(2)}`);
