// The settings page "数据" in headless Chromium against the FakeDesktop: the
// one-minute reservation (its locked refusal, a guest's sign-in return
// record across the reload), the catalog with its search and filter, and the
// way back from a dataset's detail.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, golden, open, SESSION, world } from "./harness.mjs";
import { catalogDataset, RANGE, readyStatus } from "./data-statuses.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const RECORD_KEY = "kestrova.commerce-login.v1";
const IDS = [
  "raw/market/bars_1d_equity", "raw/market/adj_factor", "raw/market/daily_basic", "raw/market/index_daily", "raw/market/bars_1d_etf",
  "raw/fund/etf_share_size", "raw/fund/fund_nav", "raw/fund/fund_share", "raw/reference/etf_basic", "raw/reference/etf_index",
  "raw/global/fx_daily", "raw/global/dollar_index_daily", "raw/global/us_treasury_yield_daily", "raw/bond/repo_daily", "raw/funding/margin",
  "raw/macro/shibor", "raw/market/board_daily", "raw/reference/index_member", "raw/research/report_rc", "raw/reference/trade_calendar",
  "raw/reference/stock_basic", "raw/reference/stock_st_status", "new/unlisted_dataset",
];
const catalogStatus = () => {
  const status = readyStatus();
  status.catalog.datasets = IDS.map((id, index) => catalogDataset(id, `数据集 ${index + 1}`, id.endsWith("_basic") ? "snapshot" : "daily", RANGE));
  return status;
};
const signedIn = (overrides = {}) => desktopHandlers({ profile_scope: { result: "acct-1" }, data_status: { result: catalogStatus() }, ...overrides });
const guest = (overrides = {}) => desktopHandlers({ profile_scope: { result: "guest" }, account_current: { result: null },
  wechat_start: { hang: true }, data_status: { result: catalogStatus() }, ...overrides });

async function openDataPage(page) {
  await page.getByRole("button", { name: /^行情状态：/ }).click();
  await page.getByRole("dialog", { name: "行情状态" }).getByRole("button", { name: "数据设置" }).click();
  await page.getByRole("heading", { name: "数据", level: 1 }).waitFor();
}

// commerce_request as the account service answers it: the profile, the
// stored reservation (none until the refusal), and a locked reservation.
const commerce = () => {
  let stored = null;
  globalThis.__kestrovaFake.setHandler("commerce_request", ({ request }) => {
    if (request.operation === "minute_reservation") return { result: { market: stored } };
    if (request.operation === "reserve_minute") {
      stored = "etf";
      return { error: { code: "reservation_locked", message: "你已预约过分钟数据", retry_after_seconds: 0 } };
    }
    return { result: null };
  });
};

test("a \"reservation_locked\" refusal selects the stored choice and disables the choices", async () => {
  const run = await open(w, { handlers: signedIn(), route: (page) => page.addInitScript(commerce) });
  const { page } = run;
  await openDataPage(page);
  const reserve = page.getByRole("button", { name: "预约", exact: true });
  await reserve.click();
  const dialog = page.getByRole("dialog", { name: "预约分钟数据" });
  const submit = dialog.getByRole("button", { name: "提交预约" });
  assert.equal(await submit.isDisabled(), true);
  await dialog.getByRole("radio", { name: "A 股 1 分钟" }).check();
  await submit.click();
  await dialog.getByRole("alert").filter({ hasText: "你已预约过分钟数据" }).waitFor();
  await page.waitForFunction(() => document.querySelector('input[value="etf"]')?.checked === true);
  for (const name of ["A 股 1 分钟", "ETF 1 分钟", "二者都需要"]) assert.equal(await dialog.getByRole("radio", { name }).isDisabled(), true, name);
  assert.equal(await submit.isDisabled(), true);
  await dialog.getByRole("button", { name: "关闭预约" }).click();
  await page.getByRole("button", { name: "已预约" }).waitFor();
  const sent = (await run.calls()).filter((call) => call.command === "commerce_request" && call.args.request.operation === "reserve_minute");
  assert.deepEqual(sent.map((call) => call.args.request), [{ operation: "reserve_minute", market: "a" }]);
  await run.check(assert);
  await run.context.close();
});

test("a guest's \"预约\" writes the return record; after the sign-in reload the page shows its search and category again", async () => {
  // After the sign-in the desktop answers as the new account.
  const afterSignIn = () => {
    if (sessionStorage.getItem("scenario-signed-in") !== "1") return;
    for (const [command, result] of [["profile_scope", "acct-1"], ["account_current", globalThis.__scenarioSession]]) {
      globalThis.__kestrovaFake.setHandler(command, { result });
    }
  };
  const run = await open(w, { handlers: guest(), route: async (page) => {
    await page.addInitScript((session) => (globalThis.__scenarioSession = session), SESSION);
    await page.addInitScript(afterSignIn);
  } });
  const { page } = run;
  await page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  await page.getByRole("button", { name: "关闭账户窗口" }).click();
  await openDataPage(page);
  await page.getByRole("searchbox", { name: "搜索数据集" }).fill("etf");
  await page.getByRole("button", { name: "分类筛选" }).click();
  await page.getByRole("menuitemradio", { name: "ETF与基金" }).click();
  await page.locator("[data-dataset]").first().waitFor();
  const shown = await page.locator("[data-dataset]").evaluateAll((rows) => rows.map((row) => row.dataset.dataset));
  assert.deepEqual(shown, ["raw/market/bars_1d_etf", "raw/fund/etf_share_size", "raw/reference/etf_basic", "raw/reference/etf_index"]);
  await page.getByRole("button", { name: "预约", exact: true }).click();
  await page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  const record = JSON.parse(await page.evaluate((key) => sessionStorage.getItem(key), RECORD_KEY));
  assert.equal(record.page, "data");
  assert.equal(record.origin, "data");
  assert.deepEqual(Object.fromEntries(record.context), { "kestrova.data-catalog.query.v1": "etf", "kestrova.data-catalog.category.v1": "etf" });

  // The sign-in succeeds; the desktop switches the profile and the page reloads.
  await page.evaluate(() => sessionStorage.setItem("scenario-signed-in", "1"));
  const loads = run.loads();
  await page.evaluate(() => globalThis.__kestrovaFake.emit("profile-changed", "acct-1"));
  await page.waitForFunction(() => document.readyState === "complete");
  await page.getByRole("main", { name: "数据设置" }).waitFor();
  assert.ok(run.loads() > loads);
  assert.equal(await page.getByRole("searchbox", { name: "搜索数据集" }).inputValue(), "etf");
  assert.equal(await page.getByRole("button", { name: "分类筛选" }).textContent(), "ETF与基金");
  assert.equal(await page.evaluate((key) => sessionStorage.getItem(key), RECORD_KEY), null);
  await run.check(assert);
  await run.context.close();
});

test("a return record older than 15 minutes, or with origin \"account\", is discarded without navigation", async () => {
  for (const record of [{ page: "data", origin: "data", context: [], expires: Date.now() - 1 }, { page: "plans", origin: "account", context: [], expires: Date.now() + 600000 }]) {
    const run = await open(w, { handlers: signedIn(), route: (page) => page.addInitScript(([key, value]) => sessionStorage.setItem(key, value), [RECORD_KEY, JSON.stringify(record)]) });
    const { page } = run;
    await page.getByRole("button", { name: "应用菜单" }).waitFor();
    await page.waitForFunction((key) => sessionStorage.getItem(key) === null, RECORD_KEY);
    assert.equal(await page.locator(".settings-frame:not([hidden])").count(), 0, record.origin);
    await run.check(assert);
    await run.context.close();
  }
});

test("the catalog: groups with counts, search in any case, the unknown dataset under 其他数据, the empty texts", async () => {
  const run = await open(w, { handlers: signedIn() });
  const { page } = run;
  await openDataPage(page);
  const group = (name) => page.getByRole("group", { name });
  assert.match(await group("A股行情与指标").locator("h3").textContent(), /4 项/);
  assert.match(await group("其他数据").textContent(), /数据内容以当前发布目录为准/);
  await page.getByRole("searchbox", { name: "搜索数据集" }).fill("ETF");
  assert.equal(await page.locator("[data-dataset]").count(), 4);
  await page.getByRole("searchbox", { name: "搜索数据集" }).fill("没有这种数据");
  await page.getByText("没有匹配的数据集").waitFor();
  await page.getByRole("button", { name: "清空搜索数据集" }).click();
  assert.equal(await page.locator("[data-dataset]").count(), IDS.length);
  await run.check(assert);
  await run.context.close();
});

test("back from a detail restores the list's scroll and focuses the row opened", async () => {
  const status = catalogStatus();
  status.installed[0].datasets.push({ view: catalogDataset("raw/global/fx_daily", "汇率", "daily", { start: "2020-01-01", end: "2023-12-31" }),
    manifest_sha256: "c".repeat(64), spec: {}, files: [{ sha256: "d".repeat(64), size_bytes: 1, partition: "x", dates: RANGE }] });
  status.installed[0].datasets.push({ view: catalogDataset("raw/global/fx_daily", "汇率", "daily", { start: "2023-12-31", end: "2025-06-30" }),
    manifest_sha256: "c".repeat(64), spec: {}, files: [{ sha256: "e".repeat(64), size_bytes: 1, partition: "y", dates: RANGE }] });
  const run = await open(w, { handlers: signedIn({ data_status: { result: status }, commerce_request: { result: { ...golden("commerce_request", "profile"), account_id: "acct-1" } } }) });
  const { page } = run;
  await openDataPage(page);
  const main = page.getByRole("main", { name: "数据设置" });
  await main.evaluate((box) => (box.scrollTop = 700));
  await page.waitForTimeout(50);
  const top = await main.evaluate((box) => box.scrollTop);
  assert.ok(top > 300, `the list scrolls (${top})`);
  const row = page.locator('[data-dataset="raw/global/fx_daily"]');
  await row.click();
  const heading = page.getByRole("heading", { name: "数据集 11", level: 1 });
  await heading.waitFor();
  assert.equal(await heading.evaluate((element) => element === document.activeElement), true);
  assert.match(await main.textContent(), /本机已下载2020-01-01 至 2025-06-30/);
  assert.match(await main.textContent(), /更新安排每日 08:15、18:00 后陆续发布/);
  assert.equal(await page.getByRole("button", { name: "现在订阅" }).isDisabled(), false);
  await page.getByRole("button", { name: "返回数据" }).click();
  await page.getByRole("heading", { name: "数据", level: 1 }).waitFor();
  assert.equal(await main.evaluate((box) => box.scrollTop), top);
  assert.equal(await row.evaluate((element) => element === document.activeElement), true);
  await run.check(assert);
  await run.context.close();
});
