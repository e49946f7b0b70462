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
