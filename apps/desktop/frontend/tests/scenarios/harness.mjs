// What the Chromium scenarios share: Chromium's headless shell
// (/usr/bin/chromium-headless-shell; KESTROVA_CHROMIUM names another build,
// /usr/bin/chromium for the whole browser), the preview server over the
// built front end, and pages with the FakeDesktop installed before the boot
// module. The shell runs the same engine without the browser around it: a
// scenario takes under half the CPU time the whole browser in its headless
// mode takes (docs/BUILD.md).

import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startPreview } from "../preview-server.mjs";
import { readyStatus } from "./data-statuses.mjs";

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

export const CHROMIUM = process.env.KESTROVA_CHROMIUM ?? "/usr/bin/chromium-headless-shell";
export const contract = JSON.parse(readFileSync(here("../../contract/commands.json"), "utf8"));
const fakeSource = readFileSync(here("../fake-desktop.js"), "utf8");

export const APPEARANCE = {
  theme: "system",
  motion: "system",
  font_size: 15,
  content_font_size: 16,
  code_font_size: 13,
  ui_font: "Alibaba Sans",
  ui_font_face: null,
  content_font: "Alibaba Sans",
  content_font_face: null,
  code_font: "JetBrains Mono",
  code_font_face: null,
};

// An answer recorded by the C++ test of the command that produces it
// (contract/golden/<command>.json), for handlers that must answer as the
// desktop does. A command whose test records none yet cannot be used.
// A command with operations (`commerce_request`) keeps one answer per
// operation: golden(command, operation) reads <command>/<operation>.json.
export function golden(command, operation) {
  const name = operation === undefined ? command : `${command}/${operation}`;
  const path = here(`../../contract/golden/${name}.json`);
  if (!existsSync(path)) throw new Error(`命令 ${name} 的样例记录尚未就绪（contract/golden/${name}.json）`);
  return JSON.parse(readFileSync(path, "utf8"));
}

// The session of the signed-in account "acct-1": the desktop's recorded
// answer of a sign-in under that id.
const recordedSession = golden("account_login");
export const SESSION = { ...recordedSession, account: { ...recordedSession.account, id: "acct-1" } };

// Handlers of a desktop whose start-up succeeds, signed in as "acct-1".
export function desktopHandlers(overrides = {}) {
  return {
    account_current: { result: SESSION },
    appearance_get: { result: APPEARANCE },
    appearance_ready: { result: null },
    startup_wait: { result: null },
    startup_restart: { reload: true },
    "plugin:window|is_maximized": { result: false },
    ...overrides,
  };
}

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
}

// One scenario's world: a preview server and a browser, closed by close().
export async function world() {
  const preview = await startPreview();
  const browser = await launch();
  return {
    preview,
    browser,
    async close() {
      await browser.close();
      await preview.close();
    },
  };
}

// Opens the front end in a fresh context, its market data ready unless
// `market` gives another status. `desktop: false` leaves the page
// interface out (an ordinary browser). Records security-policy refusals and
// page errors; check() fails on any of them and on contract violations.
export async function open(w, { desktop = true, handlers = desktopHandlers(), latencyMs = 0, colorScheme = "dark",
                                reducedMotion = "no-preference", path = "/", route, conversation, commerce,
                                market = readyStatus(), clock } = {}) {
  const context = await w.browser.newContext({ colorScheme, reducedMotion, viewport: { width: 1000, height: 700 } });
  const page = await context.newPage();
  // A scenario that drives time installs the page's clock before anything runs.
  if (clock !== undefined) await page.clock.install(clock);
  const problems = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (/Content Security Policy|Refused to/i.test(message.text())) problems.push(`policy: ${message.text()}`);
  });
  if (desktop) {
    await page.addInitScript(`${fakeSource}\ninstallFakeDesktop(${JSON.stringify({ contract, handlers, latencyMs, conversation, market, commerce: commerceWorld(commerce) })});`);
  }
  if (route) await route(page);
  let loads = 0;
  page.on("load", () => loads++);
  await page.goto(`${w.preview.url}${path}`);
  return {
    page,
    context,
    problems,
    loads: () => loads,
    calls: () => page.evaluate(() => globalThis.__kestrovaFake.calls),
    violations: () => page.evaluate(() => globalThis.__kestrovaFake.violations),
    async check(assert) {
      if (desktop) assert.deepEqual(await page.evaluate(() => globalThis.__kestrovaFake?.violations ?? []), []);
      assert.deepEqual(problems, []);
    },
  };
}

// The commerce world starts from the desktop's recorded catalog unless the
// scenario gives its own.
const commerceWorld = (given) => (given === undefined ? undefined : { catalog: golden("commerce_request", "catalog"), ...given });

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The contrast ratio of two computed "rgb(…)" colours.
export function contrast(first, second) {
  const luminance = (colour) => {
    const [r, g, b] = colour.match(/[\d.]+/g).slice(0, 3).map((part) => {
      const c = Number(part) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}
