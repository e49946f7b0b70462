// The boot sequence in headless Chromium against the FakeDesktop.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { APPEARANCE, desktopHandlers, open, world } from "./harness.mjs";

const STARTUP_FAILED = "无法打开本地工作区，请检查数据目录与文件权限后重试。";
const STARTUP_ABORTED = "启动已中止。";
const CLOSING = "应用正在关闭。";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const names = (calls) => calls.map((call) => call.command);

test("the window is shown after two painted frames, then the main module loads while the desktop finishes", async () => {
  // The desktop finishes only once the main module has been fetched: the two run together.
  // The module as served marks when it has run, which is a task after its fetch ended.
  const marked = async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, body: `${await response.text()}\nperformance.mark("test-main-module-ran");\n` });
  };
  const run = await open(w, {
    handlers: desktopHandlers({ startup_wait: { hang: true } }),
    route: (page) => page.route(/\/assets\/startApplication-[^/]+\.js$/, marked),
  });
  await run.page.waitForFunction(() => performance.getEntriesByType("resource")
    .some((entry) => /\/assets\/startApplication-[^/]+\.js$/.test(entry.name) && entry.responseEnd > 0));
  await run.page.evaluate(() => globalThis.__kestrovaFake.release("startup_wait"));
  await run.page.locator("[data-app=main]").waitFor();
  const calls = await run.calls();
  const appCalls = calls.filter((call) => !call.command.startsWith("plugin:"));
  const startupCalls = appCalls.slice(0, 3);
  assert.deepEqual(names(startupCalls), ["appearance_get", "appearance_ready", "startup_wait"]);
  assert.deepEqual(names(appCalls.slice(3, 5)), ["profile_scope", "ui_state_get"], "the main module learns the profile first");
  assert.ok(appCalls[3].at >= startupCalls[2].settled.at);
  const [get, ready, wait] = startupCalls;
  assert.equal(calls[0].command, "appearance_get", "the appearance is read before anything else");
  assert.ok(ready.frame - get.frame >= 2, `two frames between appearance_get and appearance_ready (${get.frame}, ${ready.frame})`);
  assert.ok(ready.at >= get.settled.at);
  assert.ok(wait.at >= ready.settled.at, "startup_wait starts once the window is shown");

  const timing = await run.page.evaluate(() => ({
    main: performance.getEntriesByType("resource").filter((entry) => /\/assets\/startApplication-[^/]+\.js$/.test(entry.name))
      .map((entry) => ({ start: entry.startTime, end: entry.responseEnd })),
    shown: performance.getEntriesByName("startup-window-shown").map((entry) => entry.startTime),
    ran: performance.getEntriesByName("test-main-module-ran").map((entry) => entry.startTime),
  }));
  assert.equal(timing.main.length, 1, "the main module is fetched once");
  assert.equal(timing.shown.length, 1);
  assert.ok(timing.shown[0] >= ready.settled.at);
  assert.ok(timing.main[0].start >= ready.settled.at, "the main module is fetched only after the window is shown");
  // Together, not one after the other: startup_wait is asked for before the
  // module has run (a busy page may start it only after the fetch has ended),
  // and the module is fetched before startup_wait has answered.
  assert.equal(timing.ran.length, 1, "the main module runs once");
  assert.ok(timing.main[0].start < wait.settled.at && wait.at < timing.ran[0], "the main module and startup_wait run together");
  await run.check(assert);
  await run.context.close();
});

const themeCases = [
  { name: "system theme on a dark system", record: { ...APPEARANCE, theme: "system" }, scheme: "dark", theme: "dark" },
  { name: "no record on a light system", record: null, scheme: "light", theme: "light" },
  { name: "no record on a dark system", record: null, scheme: "dark", theme: "dark" },
  { name: "stored light on a dark system", record: { ...APPEARANCE, theme: "light" }, scheme: "dark", theme: "light" },
  { name: "stored dark on a light system", record: { ...APPEARANCE, theme: "dark" }, scheme: "light", theme: "dark" },
  { name: "a record without font_size", record: { theme: "dark", motion: "full" }, scheme: "light", theme: "dark", motion: "full" },
  { name: "a record with its own size", record: { ...APPEARANCE, font_size: 17 }, scheme: "light", theme: "light", size: "17px" },
  { name: "a record without motion", record: { theme: "light", font_size: 13 }, scheme: "dark", theme: "light", size: "13px" },
];

for (const c of themeCases) {
  test(`appearance: ${c.name}`, async () => {
    const appearance = c.record === null ? { error: "无法读取外观设置。" } : { result: c.record };
    const run = await open(w, { colorScheme: c.scheme, handlers: desktopHandlers({ appearance_get: appearance, startup_wait: { hang: true } }) });
    await run.page.locator(".startup-shell").waitFor();
    const applied = await run.page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      motion: document.documentElement.dataset.motion,
      size: document.documentElement.style.getPropertyValue("--ui-font-size"),
      canvas: getComputedStyle(document.querySelector(".startup-body")).backgroundColor,
    }));
    assert.deepEqual(
      { theme: applied.theme, motion: applied.motion, size: applied.size },
      { theme: c.theme, motion: c.motion ?? "system", size: c.size ?? "15px" },
    );
    if (c.theme === "dark") assert.equal(applied.canvas, "rgb(24, 24, 24)");
    await run.check(assert);
    await run.context.close();
  });
}

for (const text of [STARTUP_FAILED, STARTUP_ABORTED, CLOSING]) {
  test(`a failed start-up shows "${text}" and 重试 restarts the application`, async () => {
    const run = await open(w, { handlers: desktopHandlers({ startup_wait: { error: text }, startup_restart: { result: null } }) });
    await run.page.getByRole("alert").filter({ hasText: text }).waitFor();
    await run.page.getByRole("button", { name: "重试" }).click();
    await run.page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "startup_restart"));
    assert.equal(run.loads(), 1, "a restart the desktop accepts does not reload the page");
    await run.check(assert);
    await run.context.close();
  });
}

test("a restart the desktop refuses reloads the page, which boots again", async () => {
  const run = await open(w, { handlers: desktopHandlers({ startup_wait: { error: CLOSING }, startup_restart: { error: CLOSING } }) });
  await run.page.getByRole("button", { name: "重试" }).click();
  await run.page.waitForFunction(() => performance.getEntriesByType("navigation")[0]?.type === "reload");
  await run.page.getByRole("alert").filter({ hasText: CLOSING }).waitFor();
  assert.deepEqual(names(await run.calls()).filter((name) => !name.startsWith("plugin:")),
    ["appearance_get", "appearance_ready", "startup_wait"], "the reloaded page runs the start-up commands again");
  await run.check(assert);
  await run.context.close();
});

test("a main module that cannot be loaded shows the generic failure", async () => {
  const run = await open(w, {
    route: (page) => page.route(/\/assets\/startApplication-[^/]+\.js$/, (route) => route.abort()),
  });
  await run.page.getByRole("alert").filter({ hasText: "无法打开应用，请重试。" }).waitFor();
  await run.page.getByRole("button", { name: "重试" }).waitFor();
  assert.deepEqual(await run.violations(), []);
  await run.context.close();
});

test("a window that cannot be shown says so and offers a restart", async () => {
  const run = await open(w, { handlers: desktopHandlers({ appearance_ready: { error: "无法显示应用窗口。" }, startup_restart: { result: null } }) });
  await run.page.getByRole("alert").filter({ hasText: "无法显示应用窗口。" }).waitFor();
  await run.page.getByRole("button", { name: "重试" }).click();
  await run.page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "startup_restart"));
  const commands = names(await run.calls());
  assert.ok(!commands.includes("startup_wait"), "nothing is loaded behind a hidden window");
  await run.check(assert);
  await run.context.close();
});

test("without the page interface: no command, the start-up screen, then the main module", async () => {
  const requests = [];
  const run = await open(w, {
    desktop: false,
    colorScheme: "light",
    route: async (page) => {
      page.on("request", (request) => requests.push(request.url()));
      await page.addInitScript(() => {
        globalThis.__seen = [];
        new MutationObserver(() => {
          for (const name of ["startup-shell", "app-frame"]) {
            if (document.querySelector(`.${name}`) && !globalThis.__seen.includes(name)) globalThis.__seen.push(name);
          }
        }).observe(document, { childList: true, subtree: true });
      });
    },
  });
  await run.page.locator("[data-app=main]").waitFor();
  assert.deepEqual(await run.page.evaluate(() => globalThis.__seen), ["startup-shell", "app-frame"]);
  assert.equal(await run.page.evaluate(() => document.documentElement.dataset.theme), "light");
  for (const url of requests) assert.ok(url.startsWith(w.preview.url), `no request leaves the front end: ${url}`);
  // The window buttons do nothing.
  await run.page.getByRole("button", { name: "最小化窗口" }).click();
  assert.equal(await run.page.getByRole("alert").count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("a right click opens no context menu", async () => {
  const run = await open(w, { handlers: desktopHandlers({ startup_wait: { hang: true } }) });
  await run.page.locator(".startup-shell").waitFor();
  await run.page.evaluate(() => {
    globalThis.__menu = null;
    addEventListener("contextmenu", (event) => setTimeout(() => (globalThis.__menu = event.defaultPrevented)));
  });
  await run.page.mouse.click(400, 300, { button: "right" });
  await run.page.waitForFunction(() => globalThis.__menu !== null);
  assert.equal(await run.page.evaluate(() => globalThis.__menu), true);
  await run.check(assert);
  await run.context.close();
});
