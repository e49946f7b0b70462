// The window buttons, the title bar and the loading mark's motion in headless
// Chromium against the FakeDesktop.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { APPEARANCE, desktopHandlers, golden, open, world } from "./harness.mjs";

const RESIZED = "kestrova://resize";
const FAILED = "窗口操作失败，请重试。";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

// The start-up screen held open: startup_wait never answers.
const startupScreen = (overrides = {}, options = {}) =>
  open(w, { handlers: desktopHandlers({ startup_wait: { hang: true }, ...overrides }), ...options });

test("the middle button reads 还原窗口 after a resize that reports a maximised window", async () => {
  const run = await startupScreen();
  const { page } = run;
  await page.getByRole("button", { name: "最大化窗口" }).waitFor();
  await page.waitForFunction((event) => globalThis.__kestrovaFake.listenerCount(event) === 1, RESIZED);
  await page.evaluate(() => globalThis.__kestrovaFake.setHandler("plugin:window|is_maximized", { result: true }));
  await page.evaluate((event) => globalThis.__kestrovaFake.emit(event, { width: 1920, height: 1080 }), RESIZED);
  await page.getByRole("button", { name: "还原窗口" }).waitFor();
  await page.getByRole("button", { name: "还原窗口" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "plugin:window|toggle_maximize"));
  await run.check(assert);
  await run.context.close();
});

test("a failed window operation shows its text until the next one succeeds", async () => {
  const run = await startupScreen({ "plugin:window|minimize": [{ error: "minimize failed" }, { result: null }] });
  const { page } = run;
  await page.getByRole("button", { name: "最小化窗口" }).click();
  await page.getByRole("alert").filter({ hasText: FAILED }).waitFor();
  await page.getByRole("button", { name: "关闭窗口" }).click();
  await page.getByRole("alert").filter({ hasText: FAILED }).waitFor({ state: "detached" });
  const commands = (await run.calls()).map((call) => call.command).filter((name) => /minimize|close/.test(name));
  assert.deepEqual(commands, ["plugin:window|minimize", "plugin:window|close"]);
  await run.check(assert);
  await run.context.close();
});

test("answers that arrive after unmount change nothing, and a late subscription ends at once", async () => {
  const run = await startupScreen({
    "plugin:window|is_maximized": [{ hang: true }, { result: false }],
    "plugin:event|listen": [{ hang: true }, { result: null }],
  });
  const { page } = run;
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "plugin:event|listen"));
  // The main application replaces the start-up screen and its buttons.
  await page.evaluate(() => globalThis.__kestrovaFake.release("startup_wait"));
  await page.locator("[data-app=main]").waitFor();
  await page.waitForFunction((event) => globalThis.__kestrovaFake.calls
    .filter((call) => call.command === "plugin:event|listen" && call.args.event === event).length === 2, RESIZED);
  await page.evaluate(() => {
    globalThis.__kestrovaFake.release("plugin:window|is_maximized", { result: true });
    globalThis.__kestrovaFake.release("plugin:event|listen", { result: null });
  });
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "plugin:event|unlisten"));
  assert.equal(await page.getByRole("button", { name: "最大化窗口" }).count(), 1);
  assert.equal(await page.getByRole("button", { name: "还原窗口" }).count(), 0);
  assert.equal(await page.evaluate((event) => globalThis.__kestrovaFake.listenerCount(event), RESIZED), 1,
    "only the main frame's buttons still listen");
  await run.check(assert);
  await run.context.close();
});

const motionCases = [
  { motion: "reduce", system: "no-preference", moving: false },
  { motion: "system", system: "reduce", moving: false },
  { motion: "system", system: "no-preference", moving: true },
  { motion: "full", system: "reduce", moving: true },
];

for (const c of motionCases) {
  test(`motion "${c.motion}" with the system asking ${c.system}: the mark ${c.moving ? "moves" : "stands still"}`, async () => {
    const run = await startupScreen({ appearance_get: { result: { ...APPEARANCE, motion: c.motion } } }, { reducedMotion: c.system });
    const { page } = run;
    await page.locator(".brand-loading").waitFor();
    const animations = await page.evaluate(() =>
      [".brand-loading-level", ".brand-loading-wave"].map((selector) => getComputedStyle(document.querySelector(selector)).animationName));
    assert.deepEqual(animations, c.moving ? ["brand-loading-rise", "brand-loading-wave"] : ["none", "none"]);
    await run.check(assert);
    await run.context.close();
  });
}

test("the title bar, the window buttons and the loading mark keep their measures", async () => {
  const run = await startupScreen();
  const { page } = run;
  await page.locator(".brand-loading").waitFor();
  const measures = await page.evaluate(() => {
    const bar = getComputedStyle(document.querySelector(".desktop-titlebar"));
    const buttons = [...document.querySelectorAll(".window-buttons button")];
    const mark = document.querySelector(".brand-loading");
    return {
      height: bar.height,
      paddingLeft: bar.paddingLeft,
      border: `${bar.borderBottomWidth} ${bar.borderBottomStyle}`,
      select: bar.userSelect,
      buttons: buttons.map((button) => [button.getAttribute("aria-label"), getComputedStyle(button).width, getComputedStyle(button).height]),
      drag: document.querySelector(".titlebar-drag").hasAttribute("data-kestrova-drag-region"),
      mark: { role: mark.getAttribute("role"), busy: mark.getAttribute("aria-busy"), label: mark.getAttribute("aria-label"),
              width: mark.querySelector("svg").getAttribute("width"), height: mark.querySelector("svg").getAttribute("height"),
              outline: getComputedStyle(mark.querySelector(".brand-loading-outline")).opacity,
              rise: getComputedStyle(mark.querySelector(".brand-loading-level")).animationDuration,
              wave: getComputedStyle(mark.querySelector(".brand-loading-wave")).animationDuration },
      body: document.querySelector(".startup-body").getAttribute("aria-label"),
    };
  });
  assert.deepEqual(measures, {
    height: "36px",
    paddingLeft: "10px",
    border: "1px solid",
    select: "none",
    buttons: [["最小化窗口", "46px", "35px"], ["最大化窗口", "46px", "35px"], ["关闭窗口", "46px", "35px"]],
    drag: true,
    mark: { role: "status", busy: "true", label: "正在打开 Kestrova", width: "80", height: "88", outline: "0.32", rise: "2.8s", wave: "1.4s" },
    body: "正在打开 Kestrova",
  });
  await page.getByRole("button", { name: "关闭窗口" }).hover();
  await page.waitForTimeout(50);
  const hover = await page.evaluate(() => {
    const style = getComputedStyle(document.querySelector(".window-button-close"));
    return [style.backgroundColor, style.color];
  });
  assert.deepEqual(hover, ["rgb(196, 43, 28)", "rgb(255, 255, 255)"]);
  await run.check(assert);
  await run.context.close();
});

test("the interface face loads from the embedded files in its six weights", async () => {
  const run = await startupScreen();
  const { page } = run;
  await page.locator(".brand-loading").waitFor();
  const faces = await page.evaluate(async () => {
    const weights = [300, 400, 500, 700, 800, 900];
    const loaded = await Promise.all(weights.map((weight) => document.fonts.load(`${weight} 15px "Kestrova Alibaba Sans"`, "Kestrova")));
    return {
      loaded: loaded.map((list) => list.length),
      registered: [...document.fonts].filter((face) => face.family.replaceAll('"', "") === "Kestrova Alibaba Sans")
        .map((face) => [face.weight, face.status]).sort(),
      body: getComputedStyle(document.body).fontFamily.split(",")[0].replaceAll('"', "").trim(),
    };
  });
  assert.deepEqual(faces.loaded, [1, 1, 1, 1, 1, 1]);
  assert.deepEqual(faces.registered, [["300", "loaded"], ["400", "loaded"], ["500", "loaded"], ["700", "loaded"], ["800", "loaded"], ["900", "loaded"]]);
  assert.equal(faces.body, "Kestrova Alibaba Sans");
  await run.check(assert);
  await run.context.close();
});

// Over a dialog's backdrop the window buttons and the drag region stay in
// reach: the first press on × closes the window, the dialog stays.
test("with the sign-in dialog open the window buttons and the drag region lie above its backdrop", async () => {
  const scan = { ...golden("wechat_start"), id: "scan-1" };
  const run = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "guest" }, account_current: { result: null },
    wechat_start: { result: scan }, wechat_poll: { result: scan } }) });
  const { page } = run;
  await page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  const onTop = await page.evaluate(() => [".window-button-close", ".window-buttons button:first-child", ".titlebar-drag"].map((selector) => {
    const box = document.querySelector(`[data-app=main] ${selector}`).getBoundingClientRect();
    const found = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return found?.closest(selector) !== null;
  }));
  assert.deepEqual(onTop, [true, true, true]);
  await page.getByRole("button", { name: "关闭窗口" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "plugin:window|close"));
  assert.equal(await page.getByRole("dialog", { name: "登录 Kestrova" }).count(), 1);
  await run.check(assert);
  await run.context.close();
});
