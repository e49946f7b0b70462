// The custom model form in the real desktop: signed in on the fixture account
// service (a guest may not save models). A key too short to be one is
// refused with the form's error text. A model whose service address is a
// closed loopback port fails its test, and the form opens "无法验证模型"
// with the probe's own message; a model on a scripted Chat Completions
// service of the test's own on 127.0.0.1 passes its test through the real
// engine, is saved, and the composer's picker offers it at once; chosen, it
// answers a turn. A custom model on the demo's model service (the fixture
// model provider that scripts/demo starts) passes its test as well.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> KESTROVA_MODEL_PROVIDER=<kestrova-model-provider> \
//   node --test custom-model.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { createServer as createHttpServer } from "node:http";
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { press, signInThroughScreen, typeInto } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { keys, startModelProvider } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";

const EDITOR = '[role="textbox"][aria-label="研究问题"]';

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const modelProvider = process.env.KESTROVA_MODEL_PROVIDER;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));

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

// From the workspace: the settings' page "模型", then "添加" of a self-hosted row.
async function openNewModelForm(run, row) {
  await press(run, "应用菜单");
  await press(run, "设置Ctrl+,", "[role=menuitem]");
  await press(run, "模型");
  await until("the providers were not read", () => providersRead(run), 30000);
  await press(run, `添加 ${row}`);
  await until("the custom model form did not open", () => run.driver.execute(
    "return document.querySelector('form.custom-model-form[aria-label=\"添加自定义模型\"]') !== null;"));
}

test("a custom model on a closed port opens \"无法验证模型\" with the probe's message", { skip: !program || !accountService, timeout: 170000 },
  async () => {
    const port = await closedPort();
    const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true });
    try {
      await signInThroughScreen(run);
      await openNewModelForm(run, "自定义供应商");
      await typeInto(run, "https://api.example.com/v1", `https://127.0.0.1:${port}/v1`);
      await typeInto(run, "供应商提供的模型 ID，例如：gpt-6-astra", "closed-model");
      // A word is no key: the test refuses it and the form says why.
      await typeInto(run, "输入 API Key", "momentum");
      await press(run, "保存配置");
      const formError = () => run.driver.execute("return document.querySelector('.custom-model-form .settings-error')?.textContent ?? null;");
      await until("the short key was not refused", async () => (await formError()) === "API Key 过短（至少 16 个字符），请填写服务商提供的完整密钥");
      assert.equal(await failureDialog(run), null);
      await typeInto(run, "输入 API Key", "-closed-port-4816");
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

// A Chat Completions service on 127.0.0.1 that answers as a working model
// answers the desktop's model test: the first turn calls the probe's echo
// tool with the value the probe asked for, the turn after the tool's answer
// replies with the marker. Every request is recorded.
function startProbeService() {
  const requests = [];
  const events = (payloads) => payloads.map((payload) => `data: ${typeof payload === "string" ? payload : JSON.stringify(payload)}\n\n`).join("");
  const server = createHttpServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      let parsed = null;
      try {
        parsed = JSON.parse(body);
      } catch {
        // Recorded as it came.
      }
      requests.push({ method: request.method, url: request.url, body: parsed });
      if (request.method !== "POST" || !request.url.endsWith("/chat/completions")) {
        response.writeHead(404).end();
        return;
      }
      const answered = Array.isArray(parsed?.messages) && parsed.messages.some((message) => message.role === "tool");
      response.writeHead(200, { "content-type": "text/event-stream", connection: "close" });
      response.end(events(answered ? [
        { choices: [{ index: 0, delta: { role: "assistant", content: "KESTROVA_OK" } }] },
        { choices: [{ index: 0, delta: {}, finish_reason: "stop" }] },
        "[DONE]",
      ] : [
        { choices: [{ index: 0, delta: { role: "assistant", tool_calls: [
          { index: 0, id: "call_probe_1", type: "function", function: { name: "probe_echo", arguments: "" } }] } }] },
        { choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: JSON.stringify({ value: "kestrova-probe" }) } }] } }] },
        { choices: [{ index: 0, delta: {}, finish_reason: "tool_calls" }] },
        "[DONE]",
      ]));
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve({
      url: `http://127.0.0.1:${server.address().port}/v1`, requests, close: () => new Promise((done) => server.close(done)),
    }));
  });
}

// The names the composer's picker offers once its model list is opened.
const pickerModels = (run) => run.driver.execute(
  "return [...document.querySelectorAll('[role=menu][aria-label=\"模型\"] [role=menuitemradio]')].map((item) => item.textContent.trim());");

test("a custom model saved after a passed test is offered in the composer's picker and answers a turn; one on the demo's model service passes its test too", {
  skip: !program || !accountService || !modelProvider || !existsSync(engine), timeout: 230000 }, async () => {
  const service = await startProbeService();
  let demo = null;
  const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true, engine });
  try {
    await signInThroughScreen(run);
    // vLLM: Chat Completions without a key, under the name "vLLM".
    await openNewModelForm(run, "vLLM");
    await typeInto(run, "https://api.example.com/v1", service.url);
    await typeInto(run, "供应商提供的模型 ID，例如：gpt-6-astra", "probe-model");
    await press(run, "保存配置");
    // A passed test saves and returns to the list.
    await until("the form neither saved nor failed", async () => (await failureDialog(run)) !== null || await run.driver.execute(
      "return document.querySelector('form.custom-model-form') === null && document.querySelector('.provider-list') !== null;"), 90000);
    assert.equal(await failureDialog(run), null, "the test did not pass");
    const tested = service.requests.filter((entry) => entry.url.endsWith("/chat/completions"));
    assert.ok(tested.length >= 2, `the test sent ${tested.length} requests`);
    assert.equal(tested[0].body?.model, "probe-model");
    await until("the model was not listed among the added connections", async () => await run.driver.execute(
      "return [...document.querySelectorAll('.settings-list .provider-caption')].some((node) => node.textContent === 'probe-model');"), 30000);

    await press(run, "返回应用");
    // The question first, then the model: once chosen, Enter sends the question.
    await until("the composer was not shown", async () => await run.driver.execute(`return document.querySelector('${EDITOR}') !== null;`), 30000);
    await run.driver.execute(`document.querySelector('${EDITOR}').focus();`);
    await run.driver.perform([keys("用自定义模型回答")]);
    await press(run, "选择模型和思考强度");
    // The picker's first item opens its list of models.
    const models = ".model-menu > [role=menuitem][aria-haspopup=menu]";
    await until("the picker did not open", async () => await run.driver.execute(`return document.querySelector("${models}") !== null;`));
    await run.driver.click(await run.driver.find(models));
    // The saved model is there at once, not with the next 30 s refresh.
    await until("the picker did not offer the saved model", async () => (await pickerModels(run)).includes("vLLM"), 10000);
    // Chosen, it answers a turn.
    const item = await run.driver.execute(
      "return [...document.querySelectorAll('[role=menu][aria-label=\"模型\"] [role=menuitemradio]')].find((node) => node.textContent.trim() === 'vLLM');");
    await run.driver.click(item);
    await until("the composer did not show the chosen model", async () => await run.driver.execute(
      "return document.querySelector('[aria-label=\"选择模型和思考强度\"]')?.textContent.includes('vLLM') === true;"));
    assert.equal(await run.driver.execute(`return document.activeElement?.closest('${EDITOR}') !== null;`), true,
      `focus stayed on ${await run.driver.execute("return document.activeElement?.outerHTML.slice(0, 120) ?? null;")} after the model was chosen`);
    const before = service.requests.length;
    await run.driver.perform([keys("\uE007")]);
    await until("the turn did not reach the saved model", () => service.requests.slice(before).some((entry) =>
      entry.body?.model === "probe-model" && JSON.stringify(entry.body.messages ?? []).includes("用自定义模型回答")), 90000);
    await until("the reply did not show", async () => await run.driver.execute(
      "return [...document.querySelectorAll('.message-content')].some((node) => node.textContent.includes('KESTROVA_OK'));"), 90000);

    // The demo's model service, as scripts/demo starts it, tried as a new
    // user tries a custom provider: its test passes and it is saved.
    demo = await startModelProvider(modelProvider, [], 0);
    await openNewModelForm(run, "自定义供应商");
    await typeInto(run, "https://api.example.com/v1", demo.url);
    await typeInto(run, "供应商提供的模型 ID，例如：gpt-6-astra", "demo-model");
    await typeInto(run, "输入 API Key", "sk-demo-service-2931");
    await press(run, "保存配置");
    await until("the form neither saved nor failed", async () => (await failureDialog(run)) !== null || await run.driver.execute(
      "return document.querySelector('form.custom-model-form') === null && document.querySelector('.provider-list') !== null;"), 90000);
    assert.equal(await failureDialog(run), null, "the test against the demo's model service did not pass");
    await until("the demo's model was not listed among the added connections", async () => await run.driver.execute(
      "return [...document.querySelectorAll('.settings-list .provider-caption')].some((node) => node.textContent === 'demo-model');"), 30000);
  } finally {
    await run.stop();
    await service.close();
    demo?.child.kill("SIGTERM");
  }
});
