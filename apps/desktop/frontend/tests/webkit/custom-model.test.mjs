// The custom model form in the real desktop: signed in on the fixture account
// service (a guest may not save models), a model whose service address is a
// closed loopback port fails its test, and the form opens "无法验证模型"
// with the probe's own message.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> node --test custom-model.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:net";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { press, signInThroughScreen, typeInto } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;

// A loopback port that nothing listens on.
const closedPort = () => new Promise((resolve, reject) => {
  const server = createServer();
  server.once("error", reject);
  server.listen(0, "127.0.0.1", () => {
    const { port } = server.address();
    server.close(() => resolve(port));
  });
});

const failureDialog = (run) => run.driver.execute(
  "const dialog = document.querySelector('[role=alertdialog][aria-label=\"无法验证模型\"]');" +
  "return dialog === null ? null : dialog.querySelector('p')?.textContent ?? '';");

// The page lists the providers once the catalog is read, which pushes the
// rows below them down; WebDriver's click goes to where the button was found,
// so the check waits for the list (both reads of the catalog) first.
const providersRead = (run) => run.driver.execute(
  "const list = document.querySelector('.provider-list');" +
  "return list !== null && list.offsetParent !== null && list.getAttribute('aria-busy') === 'false';");

test("a custom model on a closed port opens \"无法验证模型\" with the probe's message", { skip: !program || !accountService, timeout: 170000 },
  async () => {
    const port = await closedPort();
    const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true });
    try {
      await signInThroughScreen(run);
      await press(run, "应用菜单");
      await press(run, "设置Ctrl+,", "[role=menuitem]");
      await press(run, "模型");
      await until("the providers were not read", () => providersRead(run), 30000);
      await press(run, "添加 自定义供应商");
      await until("the custom model form did not open", () => run.driver.execute(
        "return document.querySelector('form.custom-model-form[aria-label=\"添加自定义模型\"]') !== null;"));
      await typeInto(run, "https://api.example.com/v1", `https://127.0.0.1:${port}/v1`);
      await typeInto(run, "供应商提供的模型 ID，例如：gpt-6-astra", "closed-model");
      await typeInto(run, "输入 API Key", "sk-closed");
      await press(run, "保存配置");
      let message = null;
      await until("the failed test did not open its dialog", async () => (message = await failureDialog(run)) !== null, 60000);
      assert.notEqual(message.trim(), "");
      assert.notEqual(message, "验证未完成，请稍后重试。");
      const error = await run.driver.execute("return document.querySelector('.custom-model-form .settings-error')?.textContent ?? null;");
      assert.equal(error, null);
    } finally {
      await run.stop();
    }
  });
