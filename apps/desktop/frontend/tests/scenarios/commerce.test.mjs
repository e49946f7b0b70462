// Purchases, orders and the model wallet in headless Chromium against the
// FakeDesktop's commerce world: the payment from checkout to the account
// refresh, the checkout key, the polling on the page's clock, renewals, the
// order list, the shared wallet store, the sub-pages' back buttons and the
// credit entries.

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

const signedIn = (overrides = {}) => desktopHandlers({ profile_scope: { result: "acct-1" }, ...overrides });
const operations = async (run, operation) =>
  (await run.calls()).filter((call) => call.command === "commerce_request" && (operation === undefined || call.args.request.operation === operation));
const fake = (page, body) => page.evaluate(body);
const BUY = "扫码支付";
// The sub-page's back button, named by where the user came from.
const back = (page, name) => page.locator(".account-page-header").getByRole("button", { name });

async function openAccount(page) {
  await page.getByRole("button", { name: "应用菜单" }).click();
  await page.getByRole("menuitem", { name: "账户" }).click();
  await page.getByRole("heading", { name: "账户", level: 1 }).waitFor();
}

async function openPlans(page) {
  await openAccount(page);
  await page.getByRole("button", { name: "现在订阅" }).click();
  await page.getByRole("heading", { name: "数据订阅", level: 1 }).waitFor();
  await page.getByText("¥399.00").waitFor();
}

test("a subscription from checkout to payment: the test notice, the cashier, the paid order and one account refresh", async () => {
  const run = await open(w, { handlers: signedIn(), commerce: {} });
  const { page } = run;
  await openPlans(page);
  assert.equal(await page.getByText("获取经过清洗和治理的多品类研究数据。").count(), 1);
  await page.getByText("附送 ¥50.00 模型额度").waitFor();
  await page.evaluate(() => {
    globalThis.__walletEvents = 0;
    window.addEventListener("kestrova-model-wallet-updated", () => {
      globalThis.__walletEvents += 1;
      globalThis.__eventAt = globalThis.__kestrovaFake.calls.length;
    });
  });
  await page.getByRole("button", { name: BUY }).click();
  const payment = page.getByRole("dialog", { name: "扫码支付" });
  await payment.getByText("测试环境，不会收取费用。").waitFor();
  assert.equal(await payment.getByText("使用微信或支付宝扫描二维码").count(), 1);
  await payment.getByRole("button", { name: "模拟扫码进入收银台" }).click();
  // The session now has its order: the order dialog's paying view.
  const order = page.getByRole("dialog", { name: "扫码支付" });
  await order.getByRole("button", { name: "返回订单详情" }).waitFor();
  await order.getByText("待支付").waitFor();
  const before = (await run.calls()).length;
  await order.getByRole("button", { name: "模拟支付成功" }).click();
  const details = page.getByRole("dialog", { name: "订单详情" });
  await details.getByText("已支付").waitFor();
  await details.getByText("权益已开通。").waitFor();
  await page.waitForFunction(() => globalThis.__walletEvents === 1);
  const after = (await run.calls()).slice(before);
  const names = after.map((call) => (call.command === "commerce_request" ? call.args.request.operation : call.command));
  const at = (name) => names.indexOf(name);
  for (const name of ["mock_pay", "profile", "model_wallet", "model_usage", "data_catalog", "data_reconcile"]) assert.ok(at(name) >= 0, name);
  assert.ok(at("data_catalog") < at("data_reconcile"));
  const eventAt = await page.evaluate(() => globalThis.__eventAt) - before;
  for (const name of ["profile", "model_wallet", "model_usage", "data_reconcile"]) assert.ok(at(name) < eventAt, `${name} before the event`);
  assert.equal(names.filter((name) => name === "data_reconcile").length, 1);
  await details.getByRole("button", { name: "关闭订单" }).click();
  await back(page, "账户").click();
  await page.getByRole("button", { name: "管理订阅" }).waitFor();
  assert.equal(await page.getByText("已订阅", { exact: true }).count(), 1);
  await run.check(assert);
  await run.context.close();
});

test("the checkout key: two quick clicks send one checkout, a retry after a failure reuses the request id, a closed payment draws a new one", async () => {
  const run = await open(w, { handlers: signedIn(), commerce: {} });
  const { page } = run;
  await openPlans(page);
  await fake(page, () => {
    globalThis.__kestrovaFake.commerce.failNext("checkout", { code: "request_failed", message: "支付服务繁忙，请稍后重试。", retry_after_seconds: null });
    globalThis.__kestrovaFake.commerce.slowNext("checkout", 300);
  });
  const buy = page.getByRole("button", { name: BUY });
  await buy.dblclick();
  await page.getByText("支付服务繁忙，请稍后重试。").waitFor();
  assert.equal((await operations(run, "checkout")).length, 1);
  await buy.click();
  const payment = page.getByRole("dialog", { name: "扫码支付" });
  await payment.waitFor();
  const ids = async () => (await operations(run, "checkout")).map((call) => call.args.request.request_id);
  assert.equal((await ids())[1], (await ids())[0]);
  await payment.getByRole("button", { name: "关闭支付" }).click();
  await buy.click();
  await payment.waitFor();
  const all = await ids();
  assert.equal(all.length, 3);
  assert.notEqual(all[2], all[0]);
  assert.match(all[2], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  // A failed checkout reloads the catalog and the orders.
  assert.ok((await operations(run, "catalog")).length >= 2);
  await run.check(assert);
  await run.context.close();
});

test("the payment is followed every 3000 ms on the page's clock, never twice at once, until its order appears", async () => {
  const run = await open(w, { handlers: signedIn(), commerce: {}, clock: { time: new Date("2026-06-01T08:00:00Z") } });
  const { page } = run;
  await openPlans(page);
  // The first status answer takes 5 s: the next poll waits for it.
  await fake(page, () => globalThis.__kestrovaFake.commerce.slowNext("checkout_status", 5000));
  await page.getByRole("button", { name: BUY }).click();
  await page.getByRole("dialog", { name: "扫码支付" }).waitFor();
  // From here the page's time moves only as the scenario moves it.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 200));
  // (The page's own waiting stands still with its clock: the scenario looks from outside.)
  const settledPolls = async () => (await operations(run, "checkout_status")).filter((call) => call.settled).length;
  for (let step = 0; step < 14 && (await settledPolls()) < 2; step += 1) {
    await page.clock.runFor(1000);
    await sleep(20);
  }
  const [checkout] = await operations(run, "checkout");
  const polls = await operations(run, "checkout_status");
  const first = polls[0].at - checkout.settled.at;
  assert.ok(first >= 3000 && first < 3300, `the first poll after ${first} ms`);
  for (let index = 1; index < polls.length; index += 1) {
    assert.ok(polls[index - 1].settled !== null && polls[index].at >= polls[index - 1].settled.at + 2999, `poll ${index} waited for the one before`);
  }
  // The payer opens the cashier: the next poll brings the order, then polling stops.
  await fake(page, () => {
    const world = globalThis.__kestrovaFake.commerce.state();
    for (const checkout of Object.values(world.checkouts)) checkout.scanned = true;
  });
  await page.clock.runFor(3000);
  await sleep(50);
  await page.clock.runFor(100);
  await page.getByRole("button", { name: "返回订单详情" }).waitFor();
  const polled = (await operations(run, "checkout_status")).length;
  await page.clock.runFor(9000);
  assert.equal((await operations(run, "checkout_status")).length, polled);
  await run.check(assert);
  await run.context.close();
});

test("an expired code renews at the same revision with a new attempt; a changed revision asks to confirm the new terms", async () => {
  const run = await open(w, { handlers: signedIn(), commerce: {} });
  const { page } = run;
  await openPlans(page);
  const expireAll = () => fake(page, () => {
    const world = globalThis.__kestrovaFake.commerce;
    for (const id of Object.keys(world.state().checkouts)) world.expire(id);
  });
  await page.getByRole("button", { name: BUY }).click();
  const payment = page.getByRole("dialog", { name: "扫码支付" });
  await payment.waitFor();
  await expireAll();
  const cover = payment.locator(".qr-cover", { hasText: "二维码已失效，点击刷新" });
  await cover.waitFor({ timeout: 8000 });
  await cover.click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.args?.request?.operation === "checkout").length === 2);
  const checkouts = await operations(run, "checkout");
  assert.equal(checkouts[1].args.request.revision, "r1");
  assert.notEqual(checkouts[1].args.request.request_id, checkouts[0].args.request.request_id);
  await payment.waitFor();
  await expireAll();
  await fake(page, () => globalThis.__kestrovaFake.commerce.update((state) => {
    state.catalog.offers[0].revision = "r2";
  }));
  await payment.locator(".qr-cover", { hasText: "二维码已失效，点击刷新" }).click({ timeout: 8000 });
  await page.getByText("价格或权益已更新，请确认后重新扫码支付。").waitFor();
  assert.equal((await operations(run, "checkout")).length, 2);
  assert.equal(await page.getByRole("dialog").count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("a failing account refresh after the payment, and the refresh asked again failing too", async () => {
  const run = await open(w, { handlers: signedIn({ data_reconcile: [
    // The sign-in's own reconciliation, the payment's refresh, the refresh asked again, and one more.
    { error: "行情服务暂不可用" }, { error: "行情服务暂不可用" }, { error: "行情服务暂不可用" }, { result: null }] }), commerce: {} });
  const { page } = run;
  await openAccount(page);
  await page.getByRole("button", { name: "补充额度" }).click();
  await page.getByRole("heading", { name: "补充模型额度", level: 1 }).waitFor();
  await page.getByRole("button", { name: "¥20" }).click();
  await page.getByText("实付 ¥20.00").waitFor();
  await page.getByRole("button", { name: BUY }).click();
  await page.getByRole("dialog", { name: "扫码支付" }).getByText("¥20.00").waitFor();
  await page.getByRole("button", { name: "模拟扫码进入收银台" }).click();
  await page.getByRole("button", { name: "模拟支付成功" }).click();
  const details = page.getByRole("dialog", { name: "订单详情" });
  await details.getByText("支付已确认，部分信息暂未刷新，可稍后重试。").waitFor();
  // A pure credit order: only its note.
  await details.getByText("额度已到账，永久有效").waitFor();
  assert.deepEqual(await details.locator("dt").allTextContents(), ["支付方式", "支付时间", "创建时间", "订单号"]);
  await details.getByRole("button", { name: "刷新状态" }).click();
  await details.getByText("支付状态已确认，账户信息暂未刷新，请重试。").waitFor();
  await details.getByRole("button", { name: "刷新状态" }).click();
  await page.waitForFunction(() => !document.body.textContent.includes("账户信息暂未刷新"));
  await details.getByRole("button", { name: "关闭订单" }).click();
  // The balance followed without a reload.
  await page.locator(".wallet-top-up-balance").getByText("¥20.00").waitFor();
  await run.check(assert);
  await run.context.close();
});

test("the paying view offers 模拟支付成功 only for a mock payment; a catalog of 180 days has no subscription", async () => {
  const run = await open(w, { handlers: signedIn(), commerce: { catalog: {
    payment_mode: "wechat",
    offers: [{ id: "basic-180", revision: "r1", enabled: true, product_id: "basic", name: "半年", duration_days: 180, purchasable: true,
      amount_cents: 19900, original_amount_cents: 19900, model_credit_cents: 0, custom_amount: false },
    { id: "model-credit", revision: "r1", enabled: true, product_id: "model", name: "模型额度", duration_days: 0, purchasable: true,
      amount_cents: null, original_amount_cents: null, model_credit_cents: 0, custom_amount: true }],
  } } });
  const { page } = run;
  await openAccount(page);
  await page.getByRole("button", { name: "现在订阅" }).click();
  await page.getByText("暂未开放订阅").waitFor();
  await page.getByText("支付服务暂未开放。").waitFor();
  assert.equal(await page.getByRole("button", { name: BUY }).isDisabled(), true);
  await back(page, "账户").click();
  await page.getByRole("button", { name: "补充额度" }).click();
  await page.getByRole("button", { name: "自定义" }).click();
  const amount = page.getByRole("textbox", { name: "自定义充值金额" });
  await amount.fill("10.005");
  await page.getByText("请输入 10–1000 元，最多保留两位小数。").waitFor();
  assert.equal(await page.getByRole("button", { name: BUY }).isDisabled(), true);
  await amount.fill("12.5");
  await page.getByText("实付 ¥12.50").waitFor();
  await page.getByRole("button", { name: BUY }).click();
  const payment = page.getByRole("dialog", { name: "扫码支付" });
  await payment.waitFor();
  assert.equal(await payment.getByText("测试环境，不会收取费用。").count(), 0);
  assert.equal((await operations(run, "checkout"))[0].args.request.amount_cents, 1250);
  await fake(page, () => {
    for (const checkout of Object.values(globalThis.__kestrovaFake.commerce.state().checkouts)) checkout.scanned = true;
  });
  const paying = page.getByRole("dialog", { name: "扫码支付" });
  await paying.getByRole("button", { name: "返回订单详情" }).waitFor({ timeout: 8000 });
  assert.equal(await paying.getByRole("button", { name: "模拟支付成功" }).count(), 0);
  assert.equal(await paying.getByRole("button", { name: "继续支付" }).count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("the order list: 50 orders offer the earlier ones with `before`; an order paid in its dialog replaces its row", async () => {
  const base = Date.now() - 86400000;
  const orders = Array.from({ length: 55 }, (_, index) => ({
    id: `00000000-0000-4000-8000-${String(index + 1).padStart(12, "0")}`, order_number: `KS${index + 1}`, name: `模型额度 ${index + 1}`,
    product_id: "model", amount_cents: 1000, original_amount_cents: 1000, model_credit_cents: 1000, duration_days: 0,
    state: index === 54 ? "pending" : "closed", created_at: new Date(base - (54 - index) * 3600000).toISOString(), paid_at: null,
    payment_mode: "mock", subscription_start: null, subscription_end: null,
  }));
  const run = await open(w, { handlers: signedIn(), commerce: { orders, serial: 100 } });
  const { page } = run;
  await openAccount(page);
  await page.getByRole("button", { name: /我的订单/ }).click();
  await page.getByRole("heading", { name: "我的订单", level: 1 }).waitFor();
  const rows = page.getByRole("list", { name: "订单" }).getByRole("listitem");
  await page.getByRole("button", { name: "加载更早订单" }).waitFor();
  assert.equal(await rows.count(), 50);
  await page.getByRole("button", { name: "加载更早订单" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".order-row").length === 55);
  const pages = await operations(run, "orders");
  assert.equal(pages[1].args.request.before, orders[5].created_at);
  assert.equal(await page.getByRole("button", { name: "加载更早订单" }).count(), 0);
  await rows.first().getByRole("button", { name: "继续支付" }).click();
  const dialog = page.getByRole("dialog", { name: "订单详情" });
  await dialog.getByRole("button", { name: "模拟支付成功" }).click();
  await dialog.getByText("额度已到账，永久有效").waitFor();
  await dialog.getByRole("button", { name: "关闭订单" }).click();
  await rows.first().getByText("已支付").waitFor();
  await run.check(assert);
  await run.context.close();
});

test("two screens share one wallet read per refresh; both gone, the next starts afresh; the payment event during a slow read joins it", async () => {
  const run = await open(w, { handlers: signedIn(), commerce: { wallet: { available_micro_cny: 1230000,
    expiring: { amount_micro_cny: 3000000, expires_at: "2026-09-30T04:00:00Z" }, tariffs: [] } } });
  const { page } = run;
  const wallets = async () => (await operations(run, "model_wallet")).length;
  const reads = (count) => page.waitForFunction((wanted) =>
    globalThis.__kestrovaFake.calls.filter((call) => call.args?.request?.operation === "model_wallet").length === wanted, count);
  // The menu reads the wallet while open; closed, the account page starts afresh.
  await openAccount(page);
  await page.locator(".wallet-balance").getByText("¥1.23").waitFor();
  await page.getByText("¥3.00 将于 2026/9/30 到期").waitFor();
  assert.equal(await wallets(), 2);
  await page.getByRole("button", { name: "应用菜单" }).click();
  await page.getByRole("group", { name: "账户模型余额" }).getByText("¥1.23").waitFor();
  assert.equal(await wallets(), 2);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await reads(3);
  await sleep(200);
  assert.equal(await wallets(), 3);
  // Both screens gone: the next one reads afresh.
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "返回应用" }).click();
  await page.getByRole("button", { name: "应用菜单" }).click();
  await reads(4);
  await page.keyboard.press("Escape");
  // A slow read, the payment's event during it: the event joins that read
  // and sends no request of its own; raised once it has answered, it reads
  // again and the new balance shows.
  await page.getByRole("button", { name: "应用菜单" }).click();
  await page.getByRole("menuitem", { name: "账户" }).click();
  await page.locator(".wallet-balance").getByText("¥1.23").waitFor();
  await fake(page, () => globalThis.__kestrovaFake.commerce.slowNext("model_wallet", 600));
  const before = await wallets();
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await reads(before + 1);
  await fake(page, () => globalThis.__kestrovaFake.commerce.update((state) => {
    state.wallet.available_micro_cny = 21230000;
  }));
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("kestrova-model-wallet-updated")));
  await sleep(800);
  assert.equal(await wallets(), before + 1);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("kestrova-model-wallet-updated")));
  await reads(before + 2);
  await page.locator(".wallet-balance").getByText("¥21.23").waitFor();
  await run.check(assert);
  await run.context.close();
});

test("back buttons follow where the user came from; the composer's 补充额度 opens the top-up with 返回对话", async () => {
  const run = await open(w, { handlers: signedIn(), commerce: {} });
  const { page } = run;
  await page.getByRole("button", { name: "应用菜单" }).click();
  await page.getByRole("menuitem", { name: "补充额度" }).click();
  await page.getByRole("heading", { name: "补充模型额度", level: 1 }).waitFor();
  await page.getByText("模型额度用于使用 Kestrova 模型，按实际用量扣费，余额永久有效。").waitFor();
  await back(page, "返回对话").click();
  await page.waitForFunction(() => document.querySelector(".settings-frame")?.hidden === true);
  // From the data page's dataset: "数据" goes back there.
  await page.evaluate(() => {
    sessionStorage.setItem("kestrova.profile.v1:acct-1:kestrova.account-page.v1:acct-1", "plans");
    sessionStorage.setItem("kestrova.profile.v1:acct-1:kestrova.commerce-origin.v1:acct-1", "data");
    window.dispatchEvent(new CustomEvent("kestrova-open-account"));
  });
  await page.getByRole("heading", { name: "数据订阅", level: 1 }).waitFor();
  await back(page, "数据").click();
  await page.waitForFunction(() => document.querySelector(".settings-frame")?.getAttribute("data-settings-page") === "data");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("kestrova-open-account")));
  await page.getByRole("heading", { name: "账户", level: 1 }).waitFor();
  await run.check(assert);
  await run.context.close();
});

test("credit entries: 20 need no pages, 21 make two; the entry dialog copies its order number", async () => {
  const entry = (index) => ({ id: `c${index}`, name: "模型额度充值", amount_micro_cny: 20000000, starts_at: "2026-05-20T08:00:00Z", expires_at: null,
    description: "模型额度", order_number: `KS00${index}` });
  const run = await open(w, { handlers: signedIn(), commerce: { credits: Array.from({ length: 20 }, (_, index) => entry(index)) } });
  const { page, context } = run;
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await openAccount(page);
  await page.getByRole("button", { name: "额度明细" }).click();
  await page.getByRole("heading", { name: "额度明细", level: 1 }).waitFor();
  await page.getByRole("button", { name: "入账记录" }).click();
  await page.getByText("所选期间暂无入账记录。").waitFor();
  await page.getByRole("combobox", { name: "入账时间范围" }).selectOption("0");
  await page.waitForFunction(() => document.querySelectorAll(".credit-row").length === 20);
  assert.equal(await page.getByText(/第 \d+ \/ \d+ 页/).count(), 0);
  await fake(page, () => globalThis.__kestrovaFake.commerce.update((state) => {
    state.credits.push({ ...state.credits[0], id: "c20", order_number: "KS0020" });
  }));
  await page.getByRole("button", { name: "刷新入账记录" }).click();
  await page.getByText("第 1 / 2 页").waitFor();
  await page.getByRole("button", { name: "下一页" }).click();
  await page.getByText("第 2 / 2 页").waitFor();
  await page.getByRole("button", { name: "查看详情" }).first().click();
  const dialog = page.getByRole("dialog", { name: "入账详情" });
  await dialog.getByText("永久有效").waitFor();
  await dialog.getByRole("button", { name: "复制关联订单号" }).click();
  await dialog.getByRole("button", { name: "已复制关联订单号" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "KS0020");
  await dialog.getByRole("button", { name: "复制关联订单号" }).waitFor({ timeout: 4000 });
  await run.check(assert);
  await run.context.close();
});

test("the models page's hosted row reads the shared wallet and its tariffs; its 补充额度 comes back to 模型", async () => {
  const run = await open(w, { handlers: signedIn({ list_provider_catalog: { result: { providers: [] } }, list_models: { result: [] } }), commerce: {
    wallet: { available_micro_cny: 1230000, expiring: null,
      tariffs: [{ id: "t1", name: "Kestrova 模型", input_per_million: 2000000, cached_per_million: 500000, output_per_million: 8000000 }] },
  } });
  const { page } = run;
  await page.getByRole("button", { name: "应用菜单" }).waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "models" })));
  await page.getByText("可用余额 ¥1.23").waitFor();
  await page.getByRole("button", { name: "计费说明" }).click();
  await page.getByText("Kestrova 模型 每百万 Token：输入 ¥2.00，缓存输入 ¥0.50，输出 ¥8.00。").waitFor();
  await page.getByText("按实际用量从账户模型额度中扣费。").waitFor();
  await page.locator(".provider-row").first().getByRole("button", { name: "补充额度" }).click();
  await page.getByRole("heading", { name: "补充模型额度", level: 1 }).waitFor();
  await back(page, "模型").click();
  await page.waitForFunction(() => document.querySelector(".settings-frame")?.getAttribute("data-settings-page") === "models");
  await page.getByText("可用余额 ¥1.23").waitFor();
  await run.check(assert);
  await run.context.close();
});
