// The update views in the desktop program itself under Xvfb
// (tests/support/desktop-under-test), as a new user meets them: "客户端" and
// the program's version in the title bar, the page "更新" with the running
// version (the built-in update channel, not yet checked), the guest's
// research project row, a build without an update channel
// (KESTROVA_UNDER_TEST_NO_UPDATE_CHANNEL=1, read by the desktop under test
// only), and the page "开发预览" listed only with
// KESTROVA_DEVELOPMENT_PREVIEW=1. Screenshots go to
// KESTROVA_TEST_OUTPUT_DIR/updates (the system's temporary folder when unset).
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> node --test updates.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const outputDir = join(process.env.KESTROVA_TEST_OUTPUT_DIR ?? tmpdir(), "updates");

const text = (run, selector) => run.driver.execute(`return document.querySelector(${JSON.stringify(selector)})?.textContent ?? null;`);
const openSettings = (run, page) =>
  run.driver.execute(`window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: ${JSON.stringify(page)} }));`);
const navLabels = (run) => run.driver.execute("return [...document.querySelectorAll('.settings-nav-item')].map((item) => item.textContent.trim());");

async function screenshot(run, t, name) {
  mkdirSync(outputDir, { recursive: true });
  const file = join(outputDir, `${name}.png`);
  writeFileSync(file, Buffer.from(await run.driver.screenshot(), "base64"));
  t.diagnostic(`screenshot: ${file}`);
}

const mainFrame = (run) => until("the main frame did not start", async () =>
  await run.driver.execute("return document.querySelector('[data-app=main]') !== null;"), 60000);

test("the title bar's client version and the page 更新 with the running version", { skip: !program, timeout: 150000 }, async (t) => {
  const run = await startUnderTest({ program, args: ["--automation"] });
  try {
    await mainFrame(run);
    await until("the title bar shows no client version", async () => (await text(run, ".client-item")) !== null, 30000);
    assert.equal(await text(run, ".client-item-label"), "客户端");
    assert.match(await text(run, ".client-item .client-button"), /^v\d+\.\d+\.\d+$/);
    assert.equal(await run.driver.execute("return document.querySelector('.client-item .client-button').getAttribute('aria-label');"),
      `${await text(run, ".client-item .client-button")}，查看版本与更新`);
    await screenshot(run, t, "title-bar");

    await openSettings(run, "updates");
    await until("the page 更新 did not open", async () => (await text(run, '[aria-label="更新设置"]')) !== null);
    const version = (await text(run, ".client-item .client-button")).slice(1);
    // The harness maps the update host to a closed port: the automatic check
    // at start-up fails, and the row says so with its retry.
    await until("the client row did not show the failed check", async () =>
      (await text(run, '.setting-row[data-setting="client"] .setting-row-description')) === "暂时无法检查更新，请稍后重试。", 30000);
    assert.equal(await text(run, '.setting-row[data-setting="client"] button'), "重试");
    assert.match(await text(run, ".client-item .client-button"), new RegExp(`^v${version.replaceAll(".", "\\.")}$`));
    // The guest: nothing to read for the research project.
    assert.match(await text(run, '.setting-row[data-setting="research"]'), /登录后自动更新研究工程。/);
    assert.equal(await text(run, '.setting-row[data-setting="research"] .update-state'), "未登录");
    assert.ok(!(await navLabels(run)).includes("开发预览"), "no development preview without the variable");
    await screenshot(run, t, "updates-page");
  } finally {
    await run.stop();
  }
});

test("a build without an update channel says so on the page 更新", { skip: !program, timeout: 150000 }, async (t) => {
  const run = await startUnderTest({ program, args: ["--automation"], env: { KESTROVA_UNDER_TEST_NO_UPDATE_CHANNEL: "1" } });
  try {
    await mainFrame(run);
    await until("the title bar shows no client version", async () => (await text(run, ".client-item .client-button")) !== null, 30000);
    assert.match(await text(run, ".client-item .client-button"), /^v\d+\.\d+\.\d+$/);
    await openSettings(run, "updates");
    await until("the page 更新 did not open", async () => (await text(run, '[aria-label="更新设置"]')) !== null);
    let shown = null;
    await until("the client row does not say that the build has no update channel", async () => {
      shown = await run.driver.execute(`
        const row = document.querySelector('.setting-row[data-setting="client"]');
        return { description: row?.querySelector(".setting-row-description")?.textContent ?? null,
                 state: row?.querySelector(".update-state")?.textContent ?? null, buttons: row?.querySelectorAll("button").length ?? null };`);
      return shown.description === "此版本尚未配置更新通道。";
    }, 30000).catch((error) => {
      throw new Error(`${error.message}: ${JSON.stringify(shown)}`);
    });
    // Nothing to press: no check runs without a channel.
    assert.deepEqual(shown, { description: "此版本尚未配置更新通道。", state: "暂不可用", buttons: 0 });
    // The guest's sign-in dialog, closed for the screenshots.
    await run.driver.execute("document.querySelector('button[aria-label=\"关闭账户窗口\"]')?.click();");
    await until("the sign-in dialog did not close", async () => await run.driver.execute("return document.querySelector('[role=dialog]') === null;"));
    await screenshot(run, t, "no-update-channel");
    await run.driver.execute("document.documentElement.dataset.theme = 'dark';");
    await screenshot(run, t, "no-update-channel-dark");
  } finally {
    await run.stop();
  }
});

test("KESTROVA_DEVELOPMENT_PREVIEW=1 lists the page 开发预览", { skip: !program, timeout: 150000 }, async (t) => {
  const run = await startUnderTest({ program, args: ["--automation"], env: { KESTROVA_DEVELOPMENT_PREVIEW: "1" } });
  try {
    await mainFrame(run);
    await openSettings(run, "general");
    await until("the page 开发预览 is not listed", async () => (await navLabels(run)).includes("开发预览"), 30000);
    assert.deepEqual(await navLabels(run), ["常规", "外观", "键盘快捷键", "个性化", "模型", "数据", "账户", "更新", "归档记录", "开发预览"]);
    await openSettings(run, "development");
    await until("the page 开发预览 did not open", async () => (await text(run, '[aria-label="开发预览设置"]')) !== null);
    assert.match(await text(run, '[aria-label="开发预览设置"]'), /订阅状态预览/);
    await screenshot(run, t, "development-page");
    await run.driver.execute("document.querySelector('[aria-label=\"预览订单展示\"]').click();");
    await until("the orders preview did not open", async () => (await text(run, '[role=dialog] .order-list')) !== null);
    await screenshot(run, t, "development-orders");
  } finally {
    await run.stop();
  }
});
