// The preparation screen "准备初始行情" in headless Chromium against the
// FakeDesktop: when it applies, that it cannot be closed, its progress and
// failure with the recovery actions, and its four scenes on one scene clock
// under Playwright's clock.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, world } from "./harness.mjs";
import { downloading, emptyStatus, readyStatus } from "./data-statuses.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const signedIn = (overrides = {}) => desktopHandlers({ profile_scope: { result: "acct-1" }, ...overrides });
const preparation = (page) => page.getByRole("dialog", { name: "准备初始行情" });

test("never for a guest; for a signed-in or still restoring account; Escape does nothing; initial_ready closes it", async () => {
  const guest = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "guest" }, account_current: { result: null },
    wechat_start: { hang: true } }), market: emptyStatus() });
  await guest.page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  await guest.page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "data_status" && call.settled).length >= 2);
  assert.equal(await preparation(guest.page).count(), 0);
  await guest.check(assert);
  await guest.context.close();

  const restoring = await open(w, { handlers: signedIn({ account_current: { hang: true } }), market: emptyStatus() });
  await preparation(restoring.page).waitFor();
  await restoring.context.close();

  const run = await open(w, { handlers: signedIn(), market: emptyStatus() });
  const { page } = run;
  await preparation(page).waitFor();
  assert.match(await preparation(page).textContent(), /首次准备可能需要几分钟，完成后即可开始使用 Kestrova。/);
  await page.getByRole("status", { name: "正在检查本地行情" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "关闭账户窗口" }).count(), 0);
  for (const name of ["最小化窗口", "最大化窗口", "关闭窗口"]) assert.ok(await page.getByRole("button", { name }).count() >= 1, name);
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 690);
  assert.equal(await preparation(page).count(), 1);
  // Nothing behind it can be reached.
  assert.equal(await page.locator(".account-content").evaluate((element) => element.inert), true);
  await page.evaluate((status) => globalThis.__kestrovaFake.market.update((state) => Object.assign(state, status)), readyStatus());
  await preparation(page).waitFor({ state: "detached" });
  assert.equal(await page.getByRole("dialog").count(), 0);
  assert.equal(await page.locator(".account-content").evaluate((element) => element.inert), false);
  await run.check(assert);
  await run.context.close();
});

test("a download of 160 MiB at 28 % shows \"28%\" and \"44.8 MB / 160.0 MB\"", async () => {
  const run = await open(w, { handlers: signedIn(), market: downloading(46976205, 167772160) });
  const { page } = run;
  await preparation(page).getByRole("progressbar", { name: "初始行情下载进度" }).waitFor();
  assert.equal(await page.locator(".preparation-amounts").textContent(), "28%44.8 MB / 160.0 MB");
  await page.getByRole("status", { name: "正在下载基础行情" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "重试" }).count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("a failure offers the recovery actions; after a failed \"重新登录\" the sign-out error is its failure", async () => {
  const run = await open(w, { handlers: signedIn({ account_logout: { error: { code: "network", message: "退出登录失败，请检查网络。", retry_after_seconds: 0 } } }),
    market: emptyStatus({ error: "无法连接行情服务" }) });
  const { page } = run;
  const dialog = preparation(page);
  await dialog.getByText("行情准备未完成").waitFor();
  await dialog.getByRole("alert").filter({ hasText: "无法连接行情服务" }).waitFor();
  await dialog.getByRole("button", { name: "重新登录" }).click();
  await dialog.getByRole("alert").filter({ hasText: "退出登录失败，请检查网络。" }).waitFor();
  assert.equal(await preparation(page).count(), 1);
  assert.deepEqual((await run.calls()).filter((call) => call.command === "account_logout").map((call) => call.args.allSessions), [false]);
  await dialog.getByRole("button", { name: "重试" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "data_sync"));
  await run.check(assert);
  await run.context.close();
});

test("the scenes on one clock: their changes, a hidden minute, the goal text, the pointer, the theme; only polls meanwhile", async () => {
  const run = await open(w, { handlers: signedIn(), market: emptyStatus(), route: (page) => page.clock.install() });
  const { page } = run;
  // Paused as soon as the page runs (a slow machine may need another try),
  // then moved on in small steps until the scenes play.
  for (let tries = 0; ; tries += 1) {
    try {
      await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
      break;
    } catch (error) {
      if (tries > 20) throw error;
    }
  }
  const frame = page.locator("[data-scene]");
  for (let step = 0; (await frame.count()) === 0; step += 1) {
    assert.ok(step < 600, "the scenes play");
    await page.clock.runFor(50);
  }
  // The window's own first report of the visible threads comes on a frame
  // of its own; it is no call of the scenes, so it is let through first.
  const reported = async () => (await run.calls()).some((call) => call.command === "notification_visibility");
  for (let step = 0; step < 100 && !(await reported()); step += 1) await page.clock.runFor(50);
  await preparation(page).waitFor();
  const read = async () => ({ key: await frame.getAttribute("data-scene"), t: Number(await frame.getAttribute("data-scene-time")) });
  const start = await read();
  assert.equal(start.key, "research");
  // The highlighted entry is a row of its own below the sidebar's rows.
  const overlaps = await page.evaluate(() => {
    const entry = document.querySelector(".scene-highlight").getBoundingClientRect();
    return [...document.querySelectorAll(".scene-sidebar > *")].map((row) => row.getBoundingClientRect())
      .filter((row) => row.bottom > entry.top && row.top < entry.bottom).map((row) => [row.top, row.bottom, entry.top, entry.bottom]);
  });
  assert.deepEqual(overlaps, []);
  const callsBefore = (await run.calls()).length;
  // `now` is the loop's time since its start.
  let now = start.t;
  const go = async (target) => {
    await page.clock.runFor(target - now);
    now = target;
    return read();
  };
  // The scene clock moves with the animation frames, which the fake clock
  // runs every 16 ms: each change is looked at 50 ms on either side.
  const key = async (target) => (await go(target)).key;
  assert.deepEqual([await key(6950), await key(7050), await key(23150)], ["research", "strategy", "strategy"]);
  // The goal scene: its pointer at 400 ms and its objective at 4650 ms.
  const early = await go(23200 + 400);
  assert.equal(early.key, "goal");
  assert.ok(early.t >= 384 && early.t <= 400, `goal scene at ${early.t}`);
  const [x, y] = await page.locator(".scene-pointer").evaluate((element) => [parseFloat(element.style.left), parseFloat(element.style.top)]);
  const p = early.t / 650;
  assert.ok(Math.abs(x - (96 - 48 * p)) < 0.01 && Math.abs(y - (284 - 24 * p)) < 0.01, `pointer (${x}, ${y}) at ${early.t}`);
  assert.ok(Math.abs(x - 66.5) < 1.3 && Math.abs(y - 269.2) < 0.7, `pointer (${x}, ${y})`);
  await go(23200 + 4650);
  assert.equal([...await page.locator(".scene-goal-typed").textContent()].length, 14);
  assert.deepEqual([await key(37650), await key(37750)], ["goal", "theme"]);
  // The theme scene: dark from 9250 to 12049 ms.
  const scheme = async (t) => (await go(37700 + t), page.locator("[data-scheme]").getAttribute("data-scheme"));
  assert.deepEqual([await scheme(9200), await scheme(9300), await scheme(12000), await scheme(12100)], ["light", "dark", "dark", "light"]);
  assert.deepEqual([await key(53150), await key(53250)], ["theme", "research"]);
  const sent = (await run.calls()).slice(callsBefore).map((call) => call.command);
  assert.ok(sent.length > 40);
  // The window's status polls: market data, the client update and the research project.
  const polls = ["data_status", "update_status", "studio_online_status", "studio_pending_sources", "studio_repair_status"];
  assert.deepEqual([...new Set(sent)].filter((name) => !polls.includes(name)), []);
  assert.ok(sent.includes("data_status"));

  // A minute hidden: the scene resumes where it stopped.
  const stopped = await read();
  const setVisibility = (state) => page.evaluate((value) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => value });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value === "hidden" });
    document.dispatchEvent(new Event("visibilitychange"));
  }, state);
  await setVisibility("hidden");
  await page.clock.runFor(60000);
  assert.deepEqual(await read(), stopped);
  await setVisibility("visible");
  await page.clock.runFor(100);
  const resumed = await read();
  assert.equal(resumed.key, stopped.key);
  assert.ok(resumed.t - stopped.t > 0 && resumed.t - stopped.t <= 100, `resumed at ${resumed.t} after ${stopped.t}`);
  await run.check(assert);
  await run.context.close();
});
