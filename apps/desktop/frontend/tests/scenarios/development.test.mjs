// The page "开发预览" in headless Chromium against the FakeDesktop: listed
// only with the desktop's development preview, the preview dialogs (the
// onboarding's simulated download on the page's clock, Escape and the focus),
// the conversation layouts and example orders that send nothing, and the
// subscription-state preview.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, golden, open, world } from "./harness.mjs";
import { readyStatus } from "./data-statuses.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const signedIn = (overrides = {}) => desktopHandlers({ profile_scope: { result: "acct-1" }, commerce_request: { result: golden("commerce_request", "profile") }, ...overrides });
const withPreview = (fields = {}) => {
  const status = readyStatus({ preview_available: true, ...fields });
  status.catalog.access.tier = "regular";
  return status;
};
// What runs by itself while a page is shown: the status polls and the saved interface state.
const BACKGROUND = new Set(["data_status", "update_status", "update_check", "studio_online_status", "studio_pending_sources", "studio_repair_status",
  "ui_state_set", "plugin:event|listen", "plugin:event|unlisten", "commerce_request", "list_models", "refresh_managed_models"]);

async function openDevelopment(page) {
  await page.locator(".sidebar-top").getByRole("button", { name: "我的研究室" }).waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "development" })));
  await page.getByRole("main", { name: "开发预览设置" }).waitFor();
}

test("without the development preview the page is absent and a stored \"development\" opens 常规", async () => {
  const run = await open(w, { handlers: signedIn(), route: (page) => page.addInitScript(() => localStorage.setItem("kestrova.settings-page.v1", "development")) });
  const { page } = run;
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.getByRole("main", { name: "常规设置" }).waitFor();
  const nav = page.getByRole("complementary", { name: "设置导航" });
  assert.equal(await nav.getByRole("button", { name: "开发预览" }).count(), 0);
  assert.equal(await nav.getByRole("button", { name: "更新" }).count(), 1);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "development" })));
  await page.getByRole("main", { name: "常规设置" }).waitFor();
  assert.equal(await page.getByRole("main", { name: "开发预览设置" }).count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("the onboarding preview: 28, 29 … 95, 28 on the page's clock; Escape closes only the dialog and the focus returns to its row", async () => {
  const run = await open(w, { handlers: signedIn(), market: withPreview(), clock: {} });
  const { page } = run;
  await openDevelopment(page);
  const rows = page.locator('.setting-row[data-setting^="preview-"] .setting-row-label');
  assert.deepEqual(await rows.allTextContents(), ["对话排版", "首次准备功能演示", "对话加载动画", "局部加载动画", "Skeleton", "状态徽标", "订单展示"]);
  const opener = page.getByRole("button", { name: "预览首次准备功能演示" });
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  const before = (await run.calls()).length;
  await opener.click();
  const dialog = page.getByRole("dialog", { name: "准备初始行情" });
  await dialog.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "关闭预览");
  const percentage = () => dialog.locator(".preparation-amounts span").first().textContent();
  assert.equal(await percentage(), "28%");
  assert.match(await dialog.textContent(), /正在下载基础行情/);
  const seen = ["28%"];
  for (let step = 0; step < 68; step++) {
    await page.clock.runFor(1000);
    seen.push(await percentage());
  }
  assert.deepEqual(seen.slice(0, 3), ["28%", "29%", "30%"]);
  assert.deepEqual(seen.slice(-2), ["95%", "28%"]);
  assert.match(await dialog.locator(".preparation-amounts").textContent(), /160(\.0)? MB/);
  const sent = (await run.calls()).slice(before).map((call) => call.command).filter((name) => !BACKGROUND.has(name));
  assert.deepEqual(sent, []);

  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  assert.equal(await page.getByRole("main", { name: "开发预览设置" }).isVisible(), true, "the settings stay open");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "预览首次准备功能演示");
  await run.check(assert);
  await run.context.close();
});

test("the six conversation layouts draw with the real components and send nothing; the layout is remembered", async () => {
  const run = await open(w, { handlers: signedIn(), market: withPreview() });
  const { page } = run;
  await openDevelopment(page);
  await page.getByRole("button", { name: "预览对话排版" }).click();
  const dialog = page.getByRole("dialog", { name: "对话排版预览" });
  await dialog.waitFor();
  const choice = dialog.getByRole("radiogroup", { name: "排版样例" });
  assert.equal(await choice.getByRole("radio", { checked: true }).textContent(), "完整回复");
  const before = (await run.calls()).length;
  const expected = {
    简单问答: "这是直接回答，前面没有用时统计或分割线。",
    完整回复: "核对结果",
    历史按需展开: "核对结果",
    进行中: "我会先检查数据，再核对统计口径。",
    连续问答: "已收到范围，开始核对数据。",
    失败与部分回复: "核对结果",
  };
  for (const [label, text] of Object.entries(expected)) {
    await choice.getByRole("radio", { name: label }).click();
    const reply = dialog.locator('[data-role="assistant"]');
    await reply.getByText(text).first().waitFor();
    assert.match(await dialog.locator('[data-role="user"]').textContent(), /请核对数据范围，并给出结果。/);
    if (label === "连续问答") {
      await reply.getByRole("button", { name: /用时/ }).click();
      await reply.getByText("最近一年。").waitFor();
      assert.match(await reply.textContent(), /查看哪个市场？[\s\S]*A 股市场。[\s\S]*使用哪个时间范围？[\s\S]*最近一年。/);
    }
    if (label === "失败与部分回复") await reply.getByText("示例：数据读取失败，已保留收到的内容。").first().waitFor();
  }
  const sent = (await run.calls()).slice(before).map((call) => call.command).filter((name) => !BACKGROUND.has(name));
  assert.deepEqual(sent, []);
  await dialog.getByRole("button", { name: "关闭预览" }).click();
  await page.getByRole("button", { name: "预览对话排版" }).click();
  assert.equal(await page.getByRole("radiogroup", { name: "排版样例" }).getByRole("radio", { checked: true }).textContent(), "失败与部分回复");
  await run.check(assert);
  await run.context.close();
});

test("the placeholders, loading arcs and badges: their finished states and tooltips, nothing sent", async () => {
  const run = await open(w, { handlers: signedIn(), market: withPreview() });
  const { page } = run;
  await openDevelopment(page);
  const before = (await run.calls()).length;
  await page.getByRole("button", { name: "预览Skeleton" }).click();
  const skeleton = page.getByRole("dialog", { name: "Skeleton预览" });
  await skeleton.getByRole("status", { name: "正在读取卡片示例" }).waitFor();
  await skeleton.getByRole("button", { name: "显示完成状态" }).click();
  assert.match(await skeleton.textContent(), /配置名称[\s\S]*本地[\s\S]*服务供应商[\s\S]*自定义服务[\s\S]*模型名称[\s\S]*模型默认/);
  await skeleton.getByRole("button", { name: "重新查看占位" }).click();
  await skeleton.getByRole("radio", { name: "文档" }).click();
  await skeleton.getByRole("status", { name: "正在读取文档示例" }).waitFor();
  await skeleton.getByRole("button", { name: "显示完成状态" }).click();
  await skeleton.getByRole("heading", { name: "示例文档" }).waitFor();
  await skeleton.getByRole("radio", { name: "基础形状" }).click();
  await skeleton.getByRole("status", { name: "基础形状示例" }).waitFor();
  assert.equal(await skeleton.getByRole("button", { name: "显示完成状态" }).count(), 0);
  await skeleton.getByRole("button", { name: "关闭预览" }).click();

  await page.getByRole("button", { name: "预览局部加载动画" }).click();
  const arcs = page.getByRole("dialog", { name: "局部加载动画预览" });
  assert.equal(await arcs.getByRole("status", { name: "正在读取…" }).textContent(), "正在读取…");
  assert.equal(await arcs.getByRole("status", { name: "局部等待" }).textContent(), "");
  await arcs.getByRole("button", { name: "关闭预览" }).click();

  await page.getByRole("button", { name: "预览状态徽标" }).click();
  const badges = page.getByRole("dialog", { name: "状态徽标预览" });
  assert.deepEqual(await badges.locator(".badge").allTextContents(), ["免费用户", "已订阅", "权限待确认", "校验通过", "订阅已到期", "授权失败"]);
  await badges.locator(".badge-danger").hover();
  assert.equal(await page.getByRole("tooltip").textContent(), "错误：明确失败的状态。");
  const sent = (await run.calls()).slice(before).map((call) => call.command).filter((name) => !BACKGROUND.has(name));
  assert.deepEqual(sent, []);
  await run.check(assert);
  await run.context.close();
});

test("the example orders in order; the pending one's details have 继续支付 and 取消订单 disabled; nothing is sent", async () => {
  const run = await open(w, { handlers: signedIn(), market: withPreview() });
  const { page } = run;
  await openDevelopment(page);
  const before = (await run.calls()).length;
  await page.getByRole("button", { name: "预览订单展示" }).click();
  const dialog = page.getByRole("dialog", { name: "订单展示预览" });
  await dialog.getByText("以下为示例订单，仅用于查看界面，不会创建订单或发起支付。").waitFor();
  const rows = dialog.locator(".order-row");
  assert.equal(await rows.count(), 4);
  const lines = await rows.evaluateAll((items) => items.map((item) => `${item.querySelector(".order-row-name").textContent} ${item.querySelector(".badge").textContent}`));
  assert.deepEqual(lines, ["年度数据订阅 待支付", "年度数据订阅 已支付", "模型额度充值 已支付", "年度数据订阅 已关闭"]);
  await rows.first().getByRole("button", { name: "继续支付" }).click();
  await dialog.getByRole("heading", { name: "订单详情" }).waitFor();
  assert.equal(await dialog.getByRole("button", { name: "继续支付" }).isDisabled(), true);
  assert.equal(await dialog.getByRole("button", { name: "取消订单" }).isDisabled(), true);
  assert.match(await dialog.textContent(), /20261001000000000002/);
  await dialog.getByRole("button", { name: "订单列表" }).click();
  await rows.first().waitFor();
  const sent = (await run.calls()).slice(before).map((call) => call.command).filter((name) => !BACKGROUND.has(name));
  assert.deepEqual(sent, []);
  await run.check(assert);
  await run.context.close();
});

test("\"免费用户\" sends {mode: \"free\"}: the badge reads 免费用户（预览）and the data page shows 免费行情; a failed switch says so", async () => {
  const run = await open(w, { handlers: signedIn(), market: withPreview() });
  const { page } = run;
  await openDevelopment(page);
  const choice = page.getByRole("combobox", { name: "订阅状态预览" });
  assert.equal(await choice.inputValue(), "actual");
  await choice.selectOption("free");
  await page.waitForFunction(() => document.querySelector('select[aria-label="订阅状态预览"]')?.value === "free" && !document.querySelector('select[aria-label="订阅状态预览"]').disabled);
  const previews = (await run.calls()).filter((call) => call.command === "data_subscription_preview").map((call) => call.args);
  assert.deepEqual(previews, [{ mode: "free", profileScope: "acct-1" }]);
  await page.getByRole("button", { name: "账户", exact: true }).click();
  await page.getByText("免费用户（预览）").first().waitFor();
  await page.getByRole("button", { name: "数据", exact: true }).click();
  await page.getByRole("region", { name: "免费行情" }).waitFor();

  await page.evaluate(() => __kestrovaFake.setHandler("data_subscription_preview", { error: "此设备未启用开发预览。" }));
  await page.getByRole("button", { name: "开发预览", exact: true }).click();
  await page.getByRole("combobox", { name: "订阅状态预览" }).selectOption("subscribed");
  await page.getByRole("alert").getByText("无法切换预览，请重试。").waitFor();
  assert.equal(await page.getByRole("combobox", { name: "订阅状态预览" }).inputValue(), "free");
  await run.check(assert);
  await run.context.close();
});
