// Purchases as a new user makes them in the real desktop: the desktop
// program under Xvfb through WebKitWebDriver on a fresh data root, the
// fixture account and data services (mock payments) and a private keyring,
// the real engine against the fixture model provider for one hosted message
// (tests/support/desktop-under-test):
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   KESTROVA_MODEL_PROVIDER=<kestrova-model-provider> node --test commerce.test.mjs
// Buttons are clicked through WebDriver as a person would; the screens are
// written to KESTROVA_TEST_OUTPUT_DIR/commerce for a person to look at.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { findShown, press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { keys, send, startModelProvider } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { signIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const modelProvider = process.env.KESTROVA_MODEL_PROVIDER;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));
const outputDir = join(process.env.KESTROVA_TEST_OUTPUT_DIR ?? tmpdir(), "commerce");

const text = (run, selector = "body") => run.driver.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? "";`);
const shows = async (run, wanted, selector = "body") => (await text(run, selector)).includes(wanted);
const heading = (run) => text(run, ".account-page-header h1");
const today = () => new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 10);

test("a new user subscribes, tops up ¥20, finds both orders paid, and sees a hosted message in the usage", {
  skip: !program || !accountService || !modelProvider || !existsSync(engine), timeout: 400000 }, async (t) => {
  const provider = await startModelProvider(modelProvider, ["收到，", "这是 Kestrova 模型的回答。"], 0);
  const run = await startUnderTest({ program, args: ["--automation"], accountService, modelUpstream: provider.url, keyring: true, engine });
  mkdirSync(outputDir, { recursive: true });
  const shot = async (name) => {
    // The window's next frames drawn first: a shot taken at once may show the one before.
    await run.driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));");
    const file = join(outputDir, `${name}.png`);
    writeFileSync(file, Buffer.from(await run.driver.screenshot(), "base64"));
    t.diagnostic(`screenshot: ${file}`);
  };
  const openAccount = async () => {
    await press(run, "应用菜单");
    await press(run, "账户", "[role=menuitem]");
    await until("the account page did not open", async () => (await heading(run)) !== "");
    if ((await heading(run)) !== "账户") await press(run, "账户", ".account-page-header button");
    await until("the overview did not show", async () => (await heading(run)) === "账户" && await shows(run, "订阅与额度"));
  };
  // Through the payment dialog to the paid order, closed again.
  const pay = async (name) => {
    await press(run, "扫码支付", ".commerce-buy");
    await until("the payment dialog did not open", () => shows(run, "测试环境，不会收取费用。", "[role=dialog]"), 30000);
    await shot(`${name}-payment`);
    await press(run, "模拟扫码进入收银台", "[role=dialog] button");
    await until("the cashier did not open", async () => await findShown(run, "返回订单详情", "[role=dialog] button") !== null, 30000);
    await press(run, "模拟支付成功", "[role=dialog] button");
    await until("the order was not paid", async () => await shows(run, "已支付", "[role=dialog]"), 30000);
    await shot(`${name}-paid`);
  };
  try {
    await until("the page did not load", async () => await run.driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
    await signIn(run);
    await openAccount(run);
    await until("the balance was not shown", () => shows(run, "可用 ¥0.00", ".account-page"), 30000);
    assert.ok(await findShown(run, "现在订阅"), "the subscription row offers 现在订阅");
    await shot("account-new");

    // The subscription.
    await press(run, "现在订阅");
    await until("the subscription page did not show its price", () => shows(run, "¥399.00", ".account-page"), 30000);
    await shot("plans");
    await pay("subscription");
    assert.ok(await shows(run, "权益已开通。", "[role=dialog]"));
    await press(run, "关闭订单");
    await press(run, "账户", ".account-page-header button");
    await until("the row did not turn into 管理订阅", async () => await findShown(run, "管理订阅") !== null, 30000);
    assert.ok(await shows(run, "已订阅", ".account-hero"));
    await until("the subscription's credit did not arrive", () => shows(run, "可用 ¥50.00", ".account-page"), 30000);
    await shot("account-subscribed");

    // The data page no longer offers the free plan once reconciled.
    await press(run, "数据", ".settings-nav-item");
    await until("the data page still shows 免费行情", async () => await shows(run, "1 分钟行情数据") && !(await shows(run, "免费行情")), 60000);
    await shot("data-subscribed");

    // A top-up of ¥20: the menu and the page follow without a reload.
    await run.driver.execute("window.__beforeTopUp = true;");
    await press(run, "账户", ".settings-nav-item");
    await until("the overview did not show", async () => (await heading(run)) !== "");
    await press(run, "补充额度", ".account-row-actions button");
    await until("the top-up page did not open", async () => (await heading(run)) === "补充模型额度");
    // 自定义 takes the amount typed next.
    await press(run, "自定义", ".recharge-choice");
    await until("the amount field did not take the focus", async () => await run.driver.execute(
      "return document.activeElement?.getAttribute('aria-label') === '自定义充值金额';"), 5000).catch(async (error) => {
      throw new Error(`${error.message}: ${await run.driver.execute("return document.activeElement?.outerHTML.slice(0, 120) ?? null;")}`);
    });
    await run.driver.perform([keys("25.5")]);
    await until("the typed amount was not taken", async () => await run.driver.execute(
      "return document.querySelector('input[aria-label=\"自定义充值金额\"]').value;") === "25.5" && await shows(run, "实付 ¥25.50", ".account-page"));
    await press(run, "¥20", ".recharge-choice");
    await until("the amount was not chosen", () => shows(run, "实付 ¥20.00", ".account-page"));
    await pay("top-up");
    await press(run, "关闭订单");
    await until("the page's balance did not rise", () => shows(run, "¥70.00", ".wallet-top-up-balance"), 30000);
    await press(run, "应用菜单");
    await until("the menu's balance did not rise", () => shows(run, "¥70.00", ".menu-balance"), 30000);
    await shot("menu-balance");
    await run.driver.perform([{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }] }]);
    assert.equal(await run.driver.execute("return window.__beforeTopUp === true;"), true, "no reload");

    // Both orders, paid.
    await press(run, "账户", ".account-page-header button");
    await run.driver.click(await run.driver.find(".account-nav-row"));
    await until("the orders were not listed", async () => await run.driver.execute(
      "return [...document.querySelectorAll('.order-row')].filter((row) => row.textContent.includes('已支付')).length === 2;"), 30000);
    await shot("orders");

    // One message to the hosted model: today's bar and the credit entries.
    await press(run, "返回应用", ".settings-back");
    await send(run, "你好");
    await until("the hosted model was not charged", () => run.accountService.requests().some((request) => request.path === "model/v1/responses"), 120000);
    await openAccount(run);
    await press(run, "额度明细");
    // Each hosted request of the turn costs the fixture's tariff, on today's Beijing date.
    const day = `${today()} 消费 `;
    await until(`no spending on ${today()}`, async () => await run.driver.execute(
      `return [...document.querySelectorAll('.usage-bar')].some((entry) => entry.getAttribute('aria-label').startsWith(${JSON.stringify(day)}) &&
        entry.getAttribute('aria-label') !== ${JSON.stringify(`${day}0.00 元`)});`), 60000);
    await shot("usage");
    await press(run, "入账记录", ".segmented button");
    await until("the credit entries were not listed", async () => await run.driver.execute(
      "return document.querySelectorAll('.credit-row').length === 2;"), 30000);
    await shot("credits");
  } finally {
    await run.stop();
    provider.child.kill("SIGTERM");
  }
});
