// The conversation screen and its composer in headless Chromium against the
// FakeDesktop's conversation world: read marks, stop and follow-up, the model
// picker and selection, the context ring and the prediction.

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

const MODEL = {
  id: "m1", version: "1", name: "Fixture 模型", caption: "", preset: "kestrova", model: "fixture-model", efforts: ["low", "medium", "high"],
  default_effort: "medium", fast: true, image: false, adapter: { options: [] }, test: null,
};
const OTHER = { ...MODEL, id: "m2", name: "自定义模型", preset: "custom", model: "other-model", fast: false };
const BROKEN = { ...MODEL, id: "m3", name: "测试失败的模型", preset: "custom", model: "broken", test: { passed: false } };
const SETTINGS = { plain_text: false, predicted_messages: false, show_context: true, send_shortcut: "enter", followup_mode: "queue" };

const handlers = (overrides = {}) => desktopHandlers({
  profile_scope: { result: "acct-1" },
  list_models: { result: [MODEL, OTHER, BROKEN] },
  general_get: { result: SETTINGS },
  ...overrides,
});
const editor = (page) => page.getByRole("textbox", { name: "研究问题" });
const calls = async (run, command) => (await run.calls()).filter((call) => call.command === command);

const run = (id, status, extra = {}) => ({
  id, thread_id: "t1", client_request_id: `c-${id}`, status, profile: { model: "fixture-model" }, prompt: id, created_at: 1,
  finished_at: ["queued", "running", "cancelling"].includes(status) ? null : 2, content_schema: 1, error: null, recovery: null, ...extra,
});
const threadWorld = (runs, extra = {}) => ({
  threads: [{ id: "t1", workspace_id: "w1", title: "动量研究", archived: false, updated_at: 1, topic_id: null }],
  runs,
  messages: runs.map((entry) => ({ id: `msg-${entry.id}`, run_id: entry.id, role: "user", content: `问题 ${entry.id}`, partial: false })),
  ui: {
    "kestrova.desktop.v1": JSON.stringify({ thread: "t1", workspace: "w1" }),
  },
  ...extra,
});
// Focus as the window has it; a scenario turns it off and on.
const focusControl = async (page) => {
  await page.addInitScript(() => {
    globalThis.__focused = true;
    Document.prototype.hasFocus = function hasFocus() {
      return globalThis.__focused;
    };
  });
};
const setFocus = (page, focused) => page.evaluate((focused) => {
  globalThis.__focused = focused;
  dispatchEvent(new Event(focused ? "focus" : "blur"));
}, focused);

test("read marks: an active last run is never marked; one that ended while the window was blurred is marked after focus", async () => {
  const scenario = await open(w, {
    handlers: handlers(), route: focusControl,
    conversation: threadWorld([run("r1", "running")], { attention: [{ thread_id: "t1", run_id: "r1", needs_input: false, unread: true }] }),
  });
  const { page } = scenario;
  await page.locator(".conversation-message").first().waitFor();
  await setFocus(page, true);
  await sleep(200);
  assert.equal((await calls(scenario, "mark_thread_read")).length, 0);
  await setFocus(page, false);
  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => {
    state.runs[0].status = "succeeded";
    state.runs[0].finished_at = 3;
  }));
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "reading_outline" && call.settled).length >= 2);
  await sleep(200);
  assert.equal((await calls(scenario, "mark_thread_read")).length, 0);
  await setFocus(page, true);
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "mark_thread_read"));
  assert.deepEqual((await calls(scenario, "mark_thread_read")).map((call) => [call.args.threadId, call.args.runId]), [["t1", "r1"]]);
  await scenario.check(assert);
  await scenario.context.close();
});

test("read marks: unread older runs are ignored; a failure shows \"thread-read\" and the next trigger retries", async () => {
  const older = await open(w, {
    handlers: handlers(),
    conversation: threadWorld([run("r0", "succeeded"), run("r1", "succeeded")], { attention: [{ thread_id: "t1", run_id: "r0", needs_input: false, unread: true }] }),
  });
  await older.page.locator(".conversation-message").first().waitFor();
  await older.page.evaluate(() => dispatchEvent(new Event("focus")));
  await sleep(300);
  assert.equal((await calls(older, "mark_thread_read")).length, 0);
  await older.context.close();

  const failing = await open(w, {
    handlers: handlers({ mark_thread_read: [{ error: "标记已读失败" }, { result: null }] }),
    conversation: threadWorld([run("r1", "succeeded")], { attention: [{ thread_id: "t1", run_id: "r1", needs_input: false, unread: true }] }),
  });
  const { page } = failing;
  await page.locator('[data-notice="thread-read"]').filter({ hasText: "标记已读失败" }).waitFor();
  await page.evaluate(() => dispatchEvent(new Event("kestrova-notification-visibility")));
  await page.locator('[data-notice="thread-read"]').waitFor({ state: "detached" });
  assert.equal((await calls(failing, "mark_thread_read")).length, 2);
  await failing.check(assert);
  await failing.context.close();
});

test("stop and follow-up: an empty composer stops the run, typing makes it a follow-up, cancelling shows \"正在停止…\"", async () => {
  const scenario = await open(w, { handlers: handlers(), conversation: threadWorld([run("r1", "running")]) });
  const { page } = scenario;
  await page.locator(".conversation-message").first().waitFor();
  const stop = page.getByRole("button", { name: "停止执行" });
  await stop.waitFor();
  await editor(page).focus();
  await page.keyboard.type("再看一下");
  const send = page.getByRole("button", { name: "发送问题" });
  await send.hover();
  await page.getByRole("tooltip").filter({ hasText: "发送跟进消息" }).waitFor();
  await page.keyboard.press("Control+A");
  await page.keyboard.press("Backspace");
  await stop.click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "cancel"));
  assert.deepEqual((await calls(scenario, "cancel")).map((call) => call.args.runId), ["r1"]);
  const busy = page.locator('button[aria-label="停止执行"][aria-busy="true"]');
  await busy.waitFor();
  assert.equal(await busy.getAttribute("aria-disabled"), "true");
  await page.mouse.move(0, 0);
  await busy.hover();
  await page.getByRole("tooltip").filter({ hasText: "正在停止…" }).waitFor();
  await scenario.check(assert);
  await scenario.context.close();
});

test("the model picker: two groups, a model whose test failed is disabled, a choice is stored for the draft and as the default; \"管理模型配置\" opens 模型", async () => {
  const scenario = await open(w, { handlers: handlers(), conversation: threadWorld([run("r1", "succeeded")]) });
  const { page } = scenario;
  await page.getByRole("button", { name: "选择模型和思考强度" }).filter({ hasText: "Fixture 模型" }).waitFor();
  await page.getByRole("button", { name: "选择模型和思考强度" }).click();
  await page.getByRole("menuitem", { name: "Fixture 模型" }).click();
  assert.deepEqual(await page.getByRole("menu", { name: "模型" }).getByRole("group").evaluateAll((groups) => groups.map((group) => group.getAttribute("aria-label"))),
    ["Kestrova 模型服务", "其他模型服务"]);
  assert.equal(await page.getByRole("menuitemradio", { name: "测试失败的模型" }).isDisabled(), true);
  assert.equal(await page.getByRole("menuitemradio", { name: "Fixture 模型" }).getAttribute("aria-checked"), "true");
  await page.getByRole("menuitem", { name: "管理模型配置" }).waitFor();
  await page.getByRole("menuitemradio", { name: "自定义模型" }).click();
  await page.getByRole("button", { name: "选择模型和思考强度" }).filter({ hasText: "自定义模型" }).waitFor();
  await page.waitForFunction(() => globalThis.__kestrovaFake.world.state().ui["kestrova.composer.models.v1"]?.includes("m2"));
  const store = JSON.parse((await page.evaluate(() => globalThis.__kestrovaFake.world.state())).ui["kestrova.composer.models.v1"]);
  assert.deepEqual(store.drafts.t1, { config_id: "m2", version: "1", effort: "medium", fast: false });
  assert.deepEqual(store.default, store.drafts.t1);
  // "管理模型配置" opens the settings at "模型".
  await page.getByRole("button", { name: "选择模型和思考强度" }).click();
  await page.getByRole("menuitem", { name: "管理模型配置" }).click();
  await page.getByRole("main", { name: "模型设置" }).waitFor();
  await scenario.check(assert);
  await scenario.context.close();
});

// The model button's label and whether it says it is loading, as shown.
const pickerShown = (page) => page.getByRole("button", { name: "选择模型和思考强度" }).evaluate((button) => ({
  label: button.querySelector(".model-picker-model")?.textContent ?? null, busy: button.getAttribute("aria-busy"),
  width: button.querySelector(".model-picker-model")?.getBoundingClientRect().width ?? 0,
}));

test("the configuration error shows once the model list came without a model, never while the list loads; the model button names no model meanwhile", async () => {
  const CONFIGURATION = "配置错误：缺少配置：OPENAI_LLM_MODEL_ID";
  const scenario = await open(w, {
    handlers: handlers({ list_models: { hang: true } }),
    conversation: threadWorld([run("r1", "succeeded")], { configuration_error: CONFIGURATION }),
  });
  const { page } = scenario;
  const errorLine = page.locator(".conversation-operation-error");
  // The bootstrap with the configuration's text has come, the model list not yet.
  await page.locator(".conversation-message").first().waitFor();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "bootstrap" && call.settled)
    && globalThis.__kestrovaFake.calls.some((call) => call.command === "list_models"));
  await page.getByRole("button", { name: "选择模型和思考强度" }).waitFor();
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  assert.equal(await errorLine.count(), 0);
  // Neither "选择模型" nor any name while the list loads, the name's room kept.
  const loading = await pickerShown(page);
  assert.deepEqual({ label: loading.label, busy: loading.busy }, { label: "", busy: "true" });
  assert.ok(loading.width >= 40, `the label's room: ${loading.width} px`);
  // Every read still held answers an empty list: the error is the outcome.
  await page.evaluate(() => {
    while (globalThis.__kestrovaFake.release("list_models", { result: [] }));
  });
  await errorLine.filter({ hasText: CONFIGURATION }).waitFor();
  const loaded = await pickerShown(page);
  assert.deepEqual({ label: loaded.label, busy: loaded.busy }, { label: "选择模型", busy: null });
  // A model that comes later takes its place.
  await page.evaluate((model) => {
    globalThis.__kestrovaFake.setHandler("list_models", { result: [model] });
    globalThis.__kestrovaFake.world.update(() => {});
  }, MODEL);
  await page.getByRole("button", { name: "选择模型和思考强度" }).filter({ hasText: "Fixture 模型" }).waitFor();
  await errorLine.waitFor({ state: "detached" });
  await scenario.check(assert);
  await scenario.context.close();
});

test("a stored selection of a deleted version is replaced by refresh_model_selection unless it changed meanwhile", async () => {
  const stale = { config_id: "m1", version: "0", effort: "high", fast: false };
  const seeded = (world) => ({ ...world, ui: { ...world.ui, "kestrova.composer.models.v1": JSON.stringify({ drafts: { t1: stale }, default: null }) } });
  const replaced = await open(w, {
    handlers: handlers({ refresh_model_selection: { result: { config_id: "m1", version: "1", effort: "high", fast: false } } }),
    conversation: seeded(threadWorld([run("r1", "succeeded")])),
  });
  await replaced.page.waitForFunction(() => globalThis.__kestrovaFake.world.state().ui["kestrova.composer.models.v1"]?.includes('"version":"1"'));
  assert.deepEqual((await calls(replaced, "refresh_model_selection"))[0].args.selection, stale);
  await replaced.page.getByRole("button", { name: "选择模型和思考强度" }).filter({ hasText: "高" }).waitFor();
  await replaced.context.close();

  const changed = await open(w, {
    handlers: handlers({ refresh_model_selection: { hang: true } }),
    conversation: seeded(threadWorld([run("r1", "succeeded")])),
  });
  const { page } = changed;
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "refresh_model_selection"));
  // The stored selection names no listed version: no "选择模型" while it is resolved again.
  const resolving = await pickerShown(page);
  assert.deepEqual({ label: resolving.label, busy: resolving.busy }, { label: "", busy: "true" });
  await page.getByRole("button", { name: "选择模型和思考强度" }).click();
  await page.getByRole("menuitem").first().click();
  await page.getByRole("menuitemradio", { name: "自定义模型" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.world.state().ui["kestrova.composer.models.v1"]?.includes("m2"));
  await page.evaluate(() => globalThis.__kestrovaFake.release("refresh_model_selection", { result: { config_id: "m1", version: "1", effort: "high", fast: false } }));
  await sleep(200);
  const store = JSON.parse((await page.evaluate(() => globalThis.__kestrovaFake.world.state())).ui["kestrova.composer.models.v1"]);
  assert.equal(store.drafts.t1.config_id, "m2");
  await changed.check(assert);
  await changed.context.close();
});

test("the context ring: 12,345 of 200,000 tokens", async () => {
  const scenario = await open(w, {
    handlers: handlers({ context_usage: { result: { run_id: "r1", model: "fixture-model", used_tokens: 12345, context_window: 200000 } } }),
    conversation: threadWorld([run("r1", "succeeded")]),
  });
  const { page } = scenario;
  const ring = page.getByRole("button", { name: "上下文窗口：已用 12,345 标记，共 200,000" });
  await ring.waitFor();
  assert.equal(await ring.getAttribute("data-percent"), "6");
  await ring.hover();
  const tooltip = page.getByRole("tooltip");
  await tooltip.filter({ hasText: "6% 已用" }).waitFor();
  assert.match(await tooltip.innerText(), /上下文窗口：\s*6% 已用\s*已用 12\.3k 标记，共 200k/);
  await scenario.check(assert);
  await scenario.context.close();
});

test("prediction on a fake clock: nothing before 1500 ms, then ghost text; Tab takes it, stores the flag, one prediction_cancel", async () => {
  const scenario = await open(w, {
    handlers: handlers({ general_get: { result: { ...SETTINGS, predicted_messages: true } }, prediction_get: { result: "继续比较夏普比率" } }),
    conversation: threadWorld([run("r1", "succeeded")]),
    route: async (page) => {
      await focusControl(page);
      await page.addInitScript(() => void (globalThis.__focused = false));
      await page.clock.install();
    },
  });
  const { page } = scenario;
  await page.locator(".conversation-message").first().waitFor();
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await setFocus(page, true);
  await page.clock.runFor(1499);
  assert.equal((await calls(scenario, "prediction_get")).length, 0);
  await page.clock.runFor(2);
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "prediction_get"));
  assert.deepEqual((await calls(scenario, "prediction_get"))[0].args, { thread: "t1", run: "r1", profileScope: "acct-1" });
  const ghost = page.locator("[data-prediction]");
  await ghost.filter({ hasText: "继续比较夏普比率" }).waitFor();
  assert.match(await ghost.innerText(), /按 Tab 键接受/);
  assert.equal(await editor(page).getAttribute("aria-description"), "预测消息：继续比较夏普比率。按 Tab 键或右方向键填入。");
  await editor(page).focus();
  await page.keyboard.press("Tab");
  await page.waitForFunction(() => document.querySelector('[role="textbox"]')?.textContent === "继续比较夏普比率");
  assert.equal(await page.evaluate(() => localStorage.getItem("kestrova.predictions.accepted.v1")), "true");
  await page.clock.runFor(100);
  assert.deepEqual((await calls(scenario, "prediction_cancel")).map((call) => call.args.run), ["r1"]);
  assert.equal(await ghost.count(), 0);
  await scenario.check(assert);
  await scenario.context.close();
});

test("after a reload the editor shows the same tokens when the stored document matches the draft, plain links when the text changed", async () => {
  const scenario = await open(w, { handlers: handlers(), conversation: {} });
  const { page } = scenario;
  await editor(page).focus();
  await page.keyboard.type("看看 ");
  // Pasted editor content carries the token (as a cut from another composer would).
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData("text/html", '<span data-token="reference" data-path="/data/prices (1).csv" data-name="prices (1).csv" data-kind="file">prices</span>');
    data.setData("text/plain", "[prices (1).csv](/data/prices%20%281%29.csv)");
    document.querySelector('[role="textbox"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.locator('[role="textbox"] [data-token="reference"]').waitFor();
  const key = await page.locator(".composer").getAttribute("data-draft-key");
  const text = "看看 [prices (1).csv](/data/prices%20%281%29.csv)";
  await page.waitForFunction(({ key, text }) => {
    const ui = globalThis.__kestrovaFake.world.state().ui;
    return JSON.parse(ui["kestrova.desktop.v1"] ?? "{}").drafts?.[key] === text && ui[`kestrova.composer.document.v1:${key}`] !== undefined;
  }, { key, text });
  await page.reload();
  await page.locator('[role="textbox"] [data-token="reference"]').waitFor();
  assert.equal(await page.locator('[role="textbox"] [data-token="reference"]').getAttribute("data-path"), "/data/prices (1).csv");

  // The text changed elsewhere: the stored document no longer applies.
  await page.evaluate(({ key, text }) => globalThis.__kestrovaFake.world.update((state) => {
    const desktop = JSON.parse(state.ui["kestrova.desktop.v1"]);
    desktop.drafts[key] = `${text} 改`;
    state.ui["kestrova.desktop.v1"] = JSON.stringify(desktop);
  }), { key, text });
  await page.reload();
  await page.locator('[role="textbox"] a[href="/data/prices%20%281%29.csv"]').waitFor();
  assert.equal(await page.locator('[role="textbox"] [data-token]').count(), 0);
  await scenario.check(assert);
  await scenario.context.close();
});

test("the balance notice: a quota failure of the hosted model until the wallet shows credit; \"补充额度\" opens the account", async () => {
  const quota = run("r1", "failed", { error: "账户模型额度不足，请补充额度或切换其他模型。（HTTP 402）" });
  const scenario = await open(w, {
    handlers: handlers({ commerce_request: { result: { available_micro_cny: 0 } } }),
    conversation: threadWorld([quota]),
  });
  const { page } = scenario;
  const notice = page.getByRole("status", { name: "账户模型额度不足" });
  await notice.getByText("补充额度后可继续使用 Kestrova 模型，也可切换其他模型。").waitFor();
  await page.evaluate(() => addEventListener("kestrova-open-account", (event) => void (globalThis.__account = event.detail)));
  await notice.getByRole("button", { name: "补充额度" }).click();
  assert.deepEqual(await page.evaluate(() => globalThis.__account), { page: "credits", origin: "conversation" });
  assert.ok((await calls(scenario, "commerce_request")).some((call) => call.args.request.operation === "model_wallet"));
  // The top-up page, whose back button returns to the conversation.
  await page.getByRole("heading", { name: "补充模型额度", level: 1 }).waitFor();
  await page.locator(".account-page-header").getByRole("button", { name: "返回对话" }).click();
  await page.waitForFunction(() => document.querySelector(".settings-frame")?.hidden === true);
  await page.evaluate(() => {
    globalThis.__kestrovaFake.setHandler("commerce_request", { result: { available_micro_cny: 5000000 } });
    dispatchEvent(new Event("kestrova-model-wallet-updated"));
  });
  await notice.waitFor({ state: "detached" });
  await scenario.check(assert);
  await scenario.context.close();
});

test("a typed change the composer has not read when a click switches the conversation stays in its draft", async () => {
  const threads = [
    { id: "t1", workspace_id: "w1", title: "动量研究", archived: false, updated_at: 2, topic_id: null },
    { id: "t2", workspace_id: "w1", title: "均值回归", archived: false, updated_at: 1, topic_id: null },
  ];
  const scenario = await open(w, { handlers: handlers(), conversation: threadWorld([], { threads }) });
  const { page } = scenario;
  await page.setViewportSize({ width: 1400, height: 900 });
  await editor(page).focus();
  await page.keyboard.type("研究动量");
  const key = await page.locator(".composer").getAttribute("data-draft-key");
  // The last key's change in the editor's DOM, and in the same task the
  // pointer's blur of the composer and the click on the other conversation.
  await page.evaluate(() => {
    const box = document.querySelector('[role="textbox"]');
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    let last = null;
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) last = node;
    last.textContent += "因子";
    const row = document.querySelector('.thread-row[data-thread="t2"] .thread-title');
    row.focus();
    row.click();
  });
  await page.waitForFunction((key) => document.querySelector(".composer")?.getAttribute("data-draft-key") !== key, key);
  const other = await page.locator(".composer").getAttribute("data-draft-key");
  assert.equal(await editor(page).textContent(), "", "the other conversation's composer took none of it");
  await page.locator('.thread-row[data-thread="t1"] .thread-title').click();
  await page.waitForFunction((key) => document.querySelector(".composer")?.getAttribute("data-draft-key") === key, key);
  assert.equal(await editor(page).textContent(), "研究动量因子");
  await page.waitForFunction((key) => JSON.parse(globalThis.__kestrovaFake.world.state().ui["kestrova.desktop.v1"] ?? "{}").drafts?.[key] === "研究动量因子", key);
  assert.equal(await page.evaluate((other) => JSON.parse(globalThis.__kestrovaFake.world.state().ui["kestrova.desktop.v1"]).drafts?.[other], other), undefined);
  await scenario.check(assert);
  await scenario.context.close();
});
