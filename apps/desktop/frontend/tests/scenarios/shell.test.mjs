// The application shell's start in headless Chromium against the FakeDesktop:
// the profile and its interface state, the storage notice, the system theme
// and refused file drops.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { APPEARANCE, desktopHandlers, open, sleep, world } from "./harness.mjs";

const PENDING = "kestrova.ui-pending.v1:acct-1";
const STORAGE_NOTICE = "草稿与界面状态暂未保存，请保持应用打开后重试。";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

// Local storage as the previous page left it, written before any script of
// the page runs (on the first load only).
const withStorage = (entries) => async (page) => {
  await page.addInitScript((items) => {
    if (sessionStorage.getItem("scenario-seeded")) return;
    sessionStorage.setItem("scenario-seeded", "1");
    for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
  }, entries);
};

const appCommands = (calls) => calls.map((call) => call.command).filter((name) => !name.startsWith("plugin:"));

test("unsent changes of the previous page are sent before the state is read, with the profile scope", async () => {
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, ui_state_get: { result: { tab: "b" } } }),
    route: withStorage({ [PENDING]: JSON.stringify({ tab: "b" }) }),
  });
  await run.page.locator("[data-app=main]").waitFor();
  const calls = await run.calls();
  const names = appCommands(calls);
  assert.deepEqual(names.slice(names.indexOf("profile_scope"), names.indexOf("profile_scope") + 3),
    ["profile_scope", "ui_state_set", "ui_state_get"]);
  const set = calls.find((call) => call.command === "ui_state_set");
  assert.deepEqual(set.args, { values: { tab: "b" }, profileScope: "acct-1" });
  assert.equal(await run.page.evaluate((key) => localStorage.getItem(key), PENDING), null);
  assert.equal(await run.page.evaluate(() => localStorage.getItem("kestrova.profile.v1:acct-1:tab")), "b");
  await run.check(assert);
  await run.context.close();
});

test("an invalid pending copy is dropped with the storage notice and the start reaches the workspace", async () => {
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, ui_state_get: { result: { tab: "b" } } }),
    route: withStorage({ [PENDING]: "[1,2]" }),
  });
  await run.page.locator("[data-app=main]").waitFor();
  await run.page.getByRole("alert").filter({ hasText: STORAGE_NOTICE }).waitFor();
  const names = appCommands(await run.calls());
  assert.ok(!names.includes("ui_state_set"));
  assert.ok(names.includes("ui_state_get"));
  assert.equal(await run.page.evaluate((key) => localStorage.getItem(key), PENDING), null);
  assert.equal(await run.page.evaluate(() => localStorage.getItem("kestrova.profile.v1:acct-1:tab")), "b");
  await run.check(assert);
  await run.context.close();
});

test("a pending copy the desktop refuses as too large shows the storage notice and the start goes on", async () => {
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, ui_state_set: { error: "界面保存内容无效或过大" } }),
    route: withStorage({ [PENDING]: JSON.stringify({ huge: "x".repeat(100) }) }),
  });
  await run.page.locator("[data-app=main]").waitFor();
  await run.page.getByRole("alert").filter({ hasText: STORAGE_NOTICE }).waitFor();
  assert.equal(await run.page.evaluate((key) => localStorage.getItem(key), PENDING), null);
  await run.page.getByRole("button", { name: "关闭操作提示" }).click();
  assert.equal(await run.page.getByRole("alert").filter({ hasText: STORAGE_NOTICE }).count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("the guest sends no interface state and starts without its remembered keys", async () => {
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "guest" } }),
    route: withStorage({ "kestrova.profile.v1:guest:tab": "a", "kestrova.ui-pending.v1:guest": '{"tab":"a"}' }),
  });
  await run.page.locator("[data-app=main]").waitFor();
  assert.ok(!appCommands(await run.calls()).some((name) => name.startsWith("ui_state_")));
  assert.equal(await run.page.evaluate(() => localStorage.getItem("kestrova.profile.v1:guest:tab")), null);
  await run.check(assert);
  await run.context.close();
});

test("a profile switch hides the page and reloads it", async () => {
  const run = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "acct-1" } }) });
  await run.page.locator("[data-app=main]").waitFor();
  await run.page.evaluate(() => globalThis.__kestrovaFake.emit("profile-changed", "acct-1"));
  await sleep(100);
  assert.equal(await run.page.evaluate(() => performance.getEntriesByType("navigation")[0]?.type), "navigate");
  await run.page.evaluate(() => globalThis.__kestrovaFake.emit("profile-changed", "guest"));
  await run.page.waitForFunction(() => performance.getEntriesByType("navigation")[0]?.type === "reload");
  await run.context.close();
});

test("the \"system\" theme follows the desktop's theme reports", async () => {
  const run = await open(w, {
    colorScheme: "light",
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, appearance_get: { result: { ...APPEARANCE, theme: "system" } } }),
  });
  await run.page.locator("[data-app=main]").waitFor();
  const theme = () => run.page.evaluate(() => document.documentElement.dataset.theme);
  assert.equal(await theme(), "light");
  await run.page.evaluate(() => globalThis.__kestrovaFake.emit("desktop-theme-changed", "DARK"));
  assert.equal(await theme(), "dark");
  await run.page.evaluate(() => globalThis.__kestrovaFake.emit("desktop-theme-changed", "LIGHT"));
  assert.equal(await theme(), "light");
  await run.check(assert);
  await run.context.close();
});

test("a stored theme does not follow the desktop's theme reports", async () => {
  const run = await open(w, {
    colorScheme: "light",
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, appearance_get: { result: { ...APPEARANCE, theme: "light" } } }),
  });
  await run.page.locator("[data-app=main]").waitFor();
  await run.page.evaluate(() => globalThis.__kestrovaFake.emit("desktop-theme-changed", "DARK"));
  assert.equal(await run.page.evaluate(() => document.documentElement.dataset.theme), "light");
  await run.context.close();
});

test("a file dropped on the page does not replace it", async () => {
  const run = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "acct-1" } }) });
  await run.page.locator("[data-app=main]").waitFor();
  const url = run.page.url();
  const refused = await run.page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File(["<h1>x</h1>"], "page.html", { type: "text/html" }));
    const target = document.querySelector(".workspace");
    const over = new DragEvent("dragover", { bubbles: true, cancelable: true, dataTransfer: data });
    const drop = new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data });
    target.dispatchEvent(over);
    target.dispatchEvent(drop);
    return [over.defaultPrevented, drop.defaultPrevented, data.dropEffect];
  });
  assert.deepEqual(refused, [true, true, "none"]);
  assert.equal(run.page.url(), url);
  assert.equal(run.loads(), 1);
  await run.check(assert);
  await run.context.close();
});

// A desktop whose signed-in profile fails `failing` at every start until the
// profile is signed out; then it answers the guest's start, as the desktop's
// switch to the guest does.
const failingUntilSignedOut = (failing, text) => async (page) => {
  await page.addInitScript(([command, error]) => {
    const fake = globalThis.__kestrovaFake;
    const out = () => sessionStorage.getItem("scenario-signed-out") === "1";
    fake.setHandler("profile_scope", () => ({ result: out() ? "guest" : "acct-1" }));
    fake.setHandler(command, () => (out() ? null : { error }));
    fake.setHandler("account_logout", () => {
      sessionStorage.setItem("scenario-signed-out", "1");
      return { result: null };
    });
  }, [failing, text]);
};

for (const c of [
  { failing: "ui_state_get", text: "本地数据操作被中断" },
  { failing: "bootstrap", text: "研究记录读写失败：database disk image is malformed" },
]) {
  test(`a signed-in profile whose ${c.failing} fails at every start is left by 退出登录 for the guest's start`, async () => {
    const run = await open(w, { handlers: desktopHandlers(), route: failingUntilSignedOut(c.failing, c.text) });
    const { page } = run;
    await page.getByRole("alert").filter({ hasText: c.text }).waitFor();
    await page.getByRole("button", { name: "重试" }).waitFor();
    await page.getByRole("button", { name: "退出登录" }).click();
    await page.locator("[data-app=main]").waitFor();
    assert.equal(await page.evaluate(() => performance.getEntriesByType("navigation")[0]?.type), "reload");
    const logout = (await run.calls()).filter((entry) => entry.command === "account_logout");
    // The calls of the reloaded page: the sign-out was made by the one before.
    assert.equal(logout.length, 0);
    assert.equal(await page.evaluate(() => sessionStorage.getItem("scenario-signed-out")), "1");
    assert.equal(await page.getByRole("button", { name: "退出登录" }).count(), 0);
    await run.check(assert);
    await run.context.close();
  });
}

test("a refused sign-out on the failed start says why and keeps both ways; the guest's failed start offers no sign-out", async () => {
  const refused = "服务端会话已退出，本机凭据清理失败，请重试。";
  const run = await open(w, {
    handlers: desktopHandlers({
      profile_scope: { result: "acct-1" },
      ui_state_get: { error: "本地数据操作被中断" },
      account_logout: { error: { message: refused, code: "credential", retry_after_seconds: null } },
    }),
  });
  const { page } = run;
  await page.getByRole("button", { name: "退出登录" }).click();
  await page.getByRole("alert").filter({ hasText: refused }).waitFor();
  await page.getByRole("button", { name: "退出登录" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "重试" }).isEnabled(), true);
  const logout = (await run.calls()).find((entry) => entry.command === "account_logout");
  assert.deepEqual(logout.args, { allSessions: false, profileScope: "acct-1" });
  assert.equal(run.loads(), 1);
  await run.check(assert);
  await run.context.close();

  const guest = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "guest" }, bootstrap: { error: "无法读取研究工程。" } }) });
  await guest.page.getByRole("alert").filter({ hasText: "无法读取研究工程。" }).waitFor();
  await guest.page.getByRole("button", { name: "重试" }).waitFor();
  assert.equal(await guest.page.getByRole("button", { name: "退出登录" }).count(), 0);
  await guest.check(assert);
  await guest.context.close();
});
