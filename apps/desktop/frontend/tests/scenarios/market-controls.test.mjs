// The market-data controls in headless Chromium against the FakeDesktop: the
// title-bar status and its popover, the sync panel of the data page, the
// location dialog, and the order of their commands.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, world } from "./harness.mjs";
import { downloading, emptyStatus, RANGE, readyStatus } from "./data-statuses.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const signedIn = (overrides = {}) => desktopHandlers({ profile_scope: { result: "acct-1" }, ...overrides });
const commands = async (run, name) => (await run.calls()).filter((call) => call.command === name);
const subscribed = (fields = {}) => {
  const status = readyStatus(fields);
  status.catalog.access.tier = "regular";
  return status;
};

async function openDataPage(page) {
  await page.getByRole("button", { name: /^行情状态：/ }).click();
  await page.getByRole("dialog", { name: "行情状态" }).getByRole("button", { name: "数据设置" }).click();
  await page.getByRole("heading", { name: "数据", level: 1 }).waitFor();
}

test("the status button and popover: ready, then \"数据设置\" opens the page 数据", async () => {
  const run = await open(w, { handlers: signedIn() });
  const { page } = run;
  const button = page.getByRole("button", { name: "行情状态：已同步当前可用行情" });
  await button.waitFor();
  assert.equal(await button.textContent(), "2025-06-30");
  await button.click();
  const popover = page.getByRole("dialog", { name: "行情状态" });
  assert.match(await popover.textContent(), /A 股日线2025-06-30/);
  assert.match(await popover.textContent(), new RegExp(`已获取范围${RANGE.start} 至 ${RANGE.end}`));
  assert.equal(await popover.getByRole("button", { name: "检查并同步" }).count(), 1);
  await popover.getByRole("button", { name: "数据设置" }).click();
  await page.getByRole("main", { name: "数据设置" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "数据", exact: true }).getAttribute("aria-current"), "page");
  assert.equal(await popover.count(), 0);
  // Once for the signed-in account, however often the status is read.
  assert.deepEqual((await commands(run, "data_reconcile")).map((call) => call.args), [{ profileScope: "acct-1" }]);
  await run.check(assert);
  await run.context.close();
});

test("a guest's popover offers \"登录后准备行情\", which opens the sign-in window", async () => {
  const run = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "guest" }, account_current: { result: null }, wechat_start: { hang: true } }) });
  const { page } = run;
  await page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  await page.getByRole("button", { name: "关闭账户窗口" }).click();
  await page.getByRole("button", { name: /^行情状态：/ }).click();
  const popover = page.getByRole("dialog", { name: "行情状态" });
  assert.equal(await popover.getByRole("button", { name: "检查并同步" }).count(), 0);
  await popover.getByRole("button", { name: "登录后准备行情" }).click();
  await page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  assert.equal(await page.getByRole("dialog", { name: "准备初始行情" }).count(), 0);
  assert.equal((await commands(run, "data_reconcile")).length, 0);
  await run.check(assert);
  await run.context.close();
});

test("running with total 0 shows \"正在检查…\" and no percentage", async () => {
  const run = await open(w, { handlers: signedIn({ data_status: { result: readyStatus({ running: true, phase: "downloading", completed_bytes: 0, total_bytes: 0 }) } }) });
  const { page } = run;
  await openDataPage(page);
  const sync = page.getByRole("button", { name: "正在检查…" });
  await sync.waitFor();
  assert.equal(await sync.isDisabled(), true);
  assert.equal(await page.getByRole("progressbar").count(), 0);
  assert.equal(await page.getByRole("button", { name: "行情状态：正在下载行情" }).textContent(), "下载中");
  assert.doesNotMatch(await page.locator(".settings-body").textContent(), /%/);
  await run.check(assert);
  await run.context.close();
});

test("downloading with a known total: the MB line and the progress bar", async () => {
  const run = await open(w, { handlers: signedIn({ data_status: { result: readyStatus({ ...downloading(1048575, 1048577), initial_ready: true }) } }) });
  const { page } = run;
  await openDataPage(page);
  await page.getByText("正在下载 0 / 2 MB").waitFor();
  assert.equal(await page.getByRole("progressbar", { name: "数据下载进度" }).count(), 1);
  assert.equal(await page.getByRole("button", { name: "正在同步…" }).isDisabled(), true);
  await run.check(assert);
  await run.context.close();
});

test("data_sync false while idle: the status's error \"X\", else \"无法开始同步，请重试。\"", async () => {
  for (const [error, shown] of [["X", "X"], [null, "无法开始同步，请重试。"]]) {
    const run = await open(w, { handlers: signedIn({ data_sync: { result: false }, data_status: [{ result: readyStatus() }, { result: readyStatus({ catalog: null, error }) }] }) });
    const { page } = run;
    await openDataPage(page);
    await page.getByRole("button", { name: "检查并同步" }).click();
    await page.getByRole("alert").filter({ hasText: shown }).first().waitFor();
    assert.equal(await page.getByRole("alert").filter({ hasText: shown }).count(), 1, String(error));
    await run.check(assert);
    await run.context.close();
  }
});

test("a sync ending not current says so; one ending current says it is current", async () => {
  const run = await open(w, { handlers: signedIn() });
  const { page } = run;
  await openDataPage(page);
  const finish = (release) => page.evaluate((id) => globalThis.__kestrovaFake.market.update((state) => {
    Object.assign(state, { running: false, phase: "ready" });
    state.installed[0].request.release_id = id;
  }), release);
  await page.getByRole("button", { name: "检查并同步" }).click();
  await page.getByRole("button", { name: "正在检查…" }).waitFor();
  await finish("older-release");
  await page.getByText("尚未同步至当前可用的最新版本，请重试。").waitFor();
  await page.getByRole("button", { name: "检查并同步" }).click();
  await page.getByRole("button", { name: "正在检查…" }).waitFor();
  await finish(readyStatus().catalog.release_id);
  await page.getByText("已同步至当前可用的最新版本").waitFor();
  assert.equal(await page.getByText("尚未同步至当前可用的最新版本，请重试。").count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("automatic sync: switching on sends data_preferences, data_reconcile, data_status; absent when not subscribed", async () => {
  const run = await open(w, { handlers: signedIn(), market: subscribed({ auto_sync: false }) });
  const { page } = run;
  await openDataPage(page);
  const toggle = page.getByRole("switch", { name: "自动同步数据" });
  assert.equal(await toggle.getAttribute("aria-checked"), "false");
  const before = (await run.calls()).length;
  await toggle.click();
  await page.waitForFunction((from) => globalThis.__kestrovaFake.calls.slice(from).some((call) => call.command === "data_status" && call.settled), before);
  // A poll begun before the click may come first; none runs during the action.
  const sent = (await run.calls()).slice(before).map((call) => call.command).filter((name) => name.startsWith("data_"));
  assert.deepEqual(sent.slice(sent.indexOf("data_preferences"), sent.indexOf("data_preferences") + 3), ["data_preferences", "data_reconcile", "data_status"]);
  assert.deepEqual((await commands(run, "data_preferences"))[0].args, { enabled: true, profileScope: "acct-1" });

  assert.equal(await page.evaluate(() => globalThis.__kestrovaFake.market.state().auto_sync), true);
  await page.getByRole("switch", { name: "自动同步数据", checked: true }).waitFor();
  await run.check(assert);
  await run.context.close();

  const free = await open(w, { handlers: signedIn() });
  await openDataPage(free.page);
  await free.page.getByRole("heading", { name: "免费行情" }).waitFor();
  assert.equal(await free.page.getByText("自动同步数据").count(), 0);
  assert.equal(await free.page.getByRole("switch", { name: "自动同步数据" }).count(), 0);
  await free.check(assert);
  await free.context.close();
});

test("a poll answer that arrives after a move began is dropped", async () => {
  const run = await open(w, { handlers: signedIn({ data_location: { result: null } }) });
  const { page } = run;
  await openDataPage(page);
  await page.getByRole("button", { name: "更改" }).click();
  const dialog = page.getByRole("dialog", { name: "更改行情数据位置" });
  const field = dialog.getByRole("textbox", { name: "行情数据位置" });
  assert.equal(await field.inputValue(), readyStatus().location);
  await field.fill("  E:\\行情  ");
  // The next poll hangs; the move's own read answers the new place.
  await page.evaluate((status) => globalThis.__kestrovaFake.setHandler("data_status", [{ hang: true }, { result: status }]),
    readyStatus({ location: "E:\\行情" }));
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "data_status" && call.settled === null));
  await dialog.getByRole("button", { name: "移动行情" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual((await commands(run, "data_location"))[0].args, { path: "E:\\行情", profileScope: "acct-1" });
  await page.evaluate((status) => globalThis.__kestrovaFake.release("data_status", { result: status }), readyStatus({ location: "D:\\旧位置" }));
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.every((call) => call.settled !== null));
  await page.getByText("E:\\行情").waitFor();
  assert.equal(await page.getByText("D:\\旧位置").count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("the location dialog: \"浏览\" fills the field, a picker failure says to type the path, a refused move shows its text", async () => {
  const run = await open(w, { handlers: signedIn({ data_pick_location: [{ result: "F:\\数据" }, { result: null }, { error: "目录选择被中断" }],
    data_location: { error: "请关闭集成终端后更改行情位置" } }) });
  const { page } = run;
  await openDataPage(page);
  await page.getByRole("button", { name: "更改" }).click();
  const dialog = page.getByRole("dialog", { name: "更改行情数据位置" });
  const field = dialog.getByRole("textbox", { name: "行情数据位置" });
  await dialog.getByRole("button", { name: "浏览" }).click();
  await page.waitForFunction(() => document.querySelector('input[aria-label="行情数据位置"]')?.value === "F:\\数据");
  await dialog.getByRole("button", { name: "浏览" }).click();
  await dialog.getByRole("button", { name: "浏览" }).click();
  await dialog.getByRole("alert").filter({ hasText: "无法打开文件夹选择器，请直接输入完整路径。" }).waitFor();
  assert.equal(await field.inputValue(), "F:\\数据");
  await dialog.getByRole("button", { name: "移动行情" }).click();
  await dialog.getByRole("alert").filter({ hasText: "请关闭集成终端后更改行情位置" }).waitFor();
  await field.fill("   ");
  assert.equal(await dialog.getByRole("button", { name: "移动行情" }).isDisabled(), true);
  await dialog.getByRole("button", { name: "取消" }).click();
  await dialog.waitFor({ state: "detached" });
  await run.check(assert);
  await run.context.close();
});

test("a move from the preparation screen is followed by data_sync", async () => {
  const failed = emptyStatus({ error: "行情对象下载失败" });
  const run = await open(w, { handlers: signedIn(), market: failed });
  const { page } = run;
  const preparation = (where) => where.getByRole("dialog", { name: "准备初始行情" });
  await preparation(page).getByRole("alert").filter({ hasText: "行情对象下载失败" }).waitFor();
  await preparation(page).getByRole("button", { name: "更改行情位置" }).click();
  const dialog = page.getByRole("dialog", { name: "更改行情数据位置" });
  await dialog.getByRole("textbox", { name: "行情数据位置" }).fill("G:\\market");
  await dialog.getByRole("button", { name: "移动行情" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "data_sync"));
  const names = (await run.calls()).map((call) => call.command);
  assert.ok(names.lastIndexOf("data_location") < names.indexOf("data_sync"));
  assert.equal(await page.evaluate(() => globalThis.__kestrovaFake.market.state().location), "G:\\market");
  // The job runs: no failure any more, the preparation screen goes on.
  await preparation(page).getByRole("status", { name: "正在检查可用行情" }).waitFor();
  await run.check(assert);
  await run.context.close();
});
