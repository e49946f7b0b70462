// The shared elements and the close held for unsaved interface state, in
// headless Chromium against the FakeDesktop.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, sleep, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const account = (overrides = {}) => desktopHandlers({ profile_scope: { result: "acct-1" }, ...overrides });
const tooltip = (page) => page.getByRole("tooltip").filter({ hasText: "切换侧边栏" });

test("the tooltip opens 350 ms after the pointer rests, again on the next rest, and not on a click's focus", async () => {
  const run = await open(w, { handlers: account() });
  const { page } = run;
  await page.locator("[data-app=main]").waitFor();
  const toggle = page.getByRole("button", { name: "切换侧边栏" });
  const box = await toggle.boundingBox();
  // The page measures from the pointer's arrival to the tooltip's.
  await page.evaluate(() => {
    globalThis.__tooltipTimes = [];
    let entered = 0;
    document.querySelector(".titlebar-sidebar").addEventListener("pointerenter", () => (entered = performance.now()));
    new MutationObserver(() => {
      if (document.querySelector("[role=tooltip]") && entered) {
        globalThis.__tooltipTimes.push(performance.now() - entered);
        entered = 0;
      }
    }).observe(document.body, { childList: true, subtree: true });
  });
  for (let round = 0; round < 2; round += 1) {
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await tooltip(page).waitFor({ timeout: 2000 });
    await page.mouse.move(500, 400);
    await tooltip(page).waitFor({ state: "detached", timeout: 2000 });
  }
  const times = await page.evaluate(() => globalThis.__tooltipTimes);
  assert.equal(times.length, 2);
  for (const time of times) assert.ok(time >= 345, `the tooltip waited ${time} ms`);
  await toggle.click();
  await page.mouse.move(500, 400);
  await sleep(500);
  assert.equal(await tooltip(page).count(), 0, "a click's focus opens nothing");
  await page.evaluate(() => document.activeElement?.blur());
  await page.keyboard.press("Tab");
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") !== null);
  let tabs = 0;
  while (tabs < 40 && (await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) !== "切换侧边栏") {
    await page.keyboard.press("Tab");
    tabs += 1;
  }
  await tooltip(page).waitFor({ timeout: 1000 });
  await run.check(assert);
  await run.context.close();
});

test("moving from one trigger to the next waits the full delay again, and one tooltip shows at a time", async () => {
  const run = await open(w, { handlers: account() });
  const { page } = run;
  await page.locator("[data-app=main]").waitFor();
  const first = await page.getByRole("button", { name: "切换侧边栏" }).boundingBox();
  const second = await page.locator(".tab-new").first().boundingBox();
  const anyTooltip = page.getByRole("tooltip");
  // The page measures from the pointer's arrival on the second trigger.
  await page.evaluate(() => {
    globalThis.__secondWait = null;
    let entered = 0;
    document.querySelector(".tab-new").closest(".tooltip-trigger").addEventListener("pointerenter", () => (entered = performance.now()));
    new MutationObserver(() => {
      const shown = [...document.querySelectorAll("[role=tooltip]")].map((node) => node.textContent);
      if (shown.includes("新对话") && entered && globalThis.__secondWait === null) globalThis.__secondWait = performance.now() - entered;
    }).observe(document.body, { childList: true, subtree: true });
  });
  await page.mouse.move(first.x + first.width / 2, first.y + first.height / 2);
  await tooltip(page).waitFor({ timeout: 2000 });
  await page.mouse.move(second.x + second.width / 2, second.y + second.height / 2, { steps: 4 });
  await tooltip(page).waitFor({ state: "detached", timeout: 1000 });
  await anyTooltip.filter({ hasText: "新对话" }).waitFor({ timeout: 2000 });
  const waited = await page.evaluate(() => globalThis.__secondWait);
  assert.ok(waited >= 345, `the second tooltip waited ${waited} ms`);
  assert.equal(await anyTooltip.count(), 1);
  // A tooltip held open by the keyboard gives way to the one the pointer opens.
  await page.mouse.move(500, 400);
  await anyTooltip.first().waitFor({ state: "detached", timeout: 1000 });
  await page.keyboard.press("Tab");
  let tabs = 0;
  while (tabs < 40 && (await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))) !== "切换侧边栏") {
    await page.keyboard.press("Tab");
    tabs += 1;
  }
  await tooltip(page).waitFor({ timeout: 1000 });
  await page.mouse.move(second.x + second.width / 2, second.y + second.height / 2);
  await anyTooltip.filter({ hasText: "新对话" }).waitFor({ timeout: 2000 });
  assert.equal(await anyTooltip.count(), 1);
  await run.check(assert);
  await run.context.close();
});

test("Escape closes a tooltip in a dialog and leaves the dialog open; the next Escape closes the dialog", async () => {
  const run = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "guest" }, account_current: { result: null } }) });
  const { page } = run;
  await page.locator("[data-app=main]").waitFor();
  // A guest's start opens the sign-in dialog.
  const dialog = page.getByRole("dialog");
  await dialog.waitFor();
  const closeLabel = await dialog.locator(".dialog-close button").getAttribute("aria-label");
  let tabs = 0;
  while (tabs < 30 && (await page.evaluate(() => document.activeElement?.closest(".dialog-close") !== null)) === false) {
    await page.keyboard.press("Tab");
    tabs += 1;
  }
  const bubble = page.getByRole("tooltip").filter({ hasText: closeLabel });
  await bubble.waitFor({ timeout: 1000 });
  await page.keyboard.press("Escape");
  await bubble.waitFor({ state: "detached", timeout: 1000 });
  assert.equal(await dialog.count(), 1, "the dialog stays");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached", timeout: 1000 });
  await run.check(assert);
  await run.context.close();
});

const motionCases = [
  { motion: "reduce", system: "no-preference", still: true },
  { motion: "system", system: "reduce", still: true },
  { motion: "full", system: "reduce", still: false },
  { motion: "system", system: "no-preference", still: false },
];

for (const c of motionCases) {
  test(`motion "${c.motion}" with the system asking ${c.system}: spinner and pulse ${c.still ? "stand still" : "move"}`, async () => {
    const run = await open(w, {
      reducedMotion: c.system,
      handlers: account({ appearance_get: { result: { theme: "light", motion: c.motion, font_size: 15 } } }),
    });
    const { page } = run;
    await page.locator("[data-app=main]").waitFor();
    const styles = await page.evaluate((c) => {
      const holder = document.createElement("div");
      holder.innerHTML = '<svg class="spinner"><circle class="spinner-arc" r="9"></circle></svg><span class="placeholder"></span>';
      document.body.append(holder);
      const spinner = getComputedStyle(holder.querySelector(".spinner")).animationName;
      const arc = getComputedStyle(holder.querySelector(".spinner-arc"));
      const placeholder = getComputedStyle(holder.querySelector(".placeholder"));
      return { spinner, arc: arc.animationName, dash: arc.strokeDasharray, pulse: placeholder.animationName,
               opacity: c.still ? placeholder.opacity : undefined };
    }, c);
    if (c.still) {
      assert.deepEqual(styles, { spinner: "none", arc: "none", dash: "70px, 30px", pulse: "none", opacity: "1" });
    } else {
      assert.equal(styles.spinner, "spinner-turn");
      assert.equal(styles.arc, "spinner-dash");
      assert.match(styles.pulse, /placeholder-pulse/);
    }
    await run.context.close();
  });
}

const CLOSE = "kestrova://close-requested";
const names = async (run) => (await run.calls()).map((call) => call.command);

test("closing the window with a write pending waits for ui_state_set, then closes", async () => {
  const run = await open(w, { handlers: account({ ui_state_set: { hang: true }, "plugin:window|destroy": { result: null } }) });
  const { page } = run;
  await page.locator("[data-app=main]").waitFor();
  await page.getByRole("button", { name: "切换侧边栏" }).click();
  await page.evaluate((event) => globalThis.__kestrovaFake.emit(event, null), CLOSE);
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "ui_state_set"));
  await sleep(100);
  assert.ok(!(await names(run)).includes("plugin:window|destroy"), "the window stays while the write runs");
  await page.evaluate(() => globalThis.__kestrovaFake.release("ui_state_set", { result: null }));
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "plugin:window|destroy"));
  const calls = await names(run);
  assert.ok(calls.lastIndexOf("ui_state_set") < calls.indexOf("plugin:window|destroy"));
  await run.check(assert);
  await run.context.close();
});

test("a value the desktop refuses as too large: the notice shows, a second close closes, the next start goes on", async () => {
  const run = await open(w, {
    handlers: account({ ui_state_set: { hang: true }, "plugin:window|destroy": { result: null } }),
  });
  const { page } = run;
  await page.locator("[data-app=main]").waitFor();
  await page.getByRole("button", { name: "切换侧边栏" }).click();
  await page.evaluate((event) => globalThis.__kestrovaFake.emit(event, null), CLOSE);
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "ui_state_set"));
  await page.evaluate(() => globalThis.__kestrovaFake.release("ui_state_set", { error: "界面保存内容无效或过大" }));
  await page.getByRole("alert").filter({ hasText: "草稿与界面状态暂未保存，请保持应用打开后重试。" }).first().waitFor();
  assert.ok(!(await names(run)).includes("plugin:window|destroy"));
  assert.equal(await page.evaluate(() => localStorage.getItem("kestrova.ui-pending.v1:acct-1")), null);
  await page.evaluate((event) => globalThis.__kestrovaFake.emit(event, null), CLOSE);
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "plugin:window|destroy"));
  await page.reload();
  await page.locator("[data-app=main]").waitFor();
  // The FakeDesktop's log starts again with the reloaded page.
  assert.ok((await names(run)).includes("ui_state_get"));
  assert.ok(!(await names(run)).includes("ui_state_set"), "the refused batch is not sent again at the next start");
  await run.check(assert);
  await run.context.close();
});
