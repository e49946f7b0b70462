// Sending from the composer and recovering sends whose answer was lost, in
// headless Chromium against the FakeDesktop's conversation world.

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

export const MODEL = {
  id: "m1", version: "1", name: "Fixture 模型", caption: "", preset: "kestrova", model: "fixture-model", efforts: ["low", "medium", "high"],
  default_effort: "medium", fast: true, image: false, adapter: { options: [] }, test: null,
};
export const SETTINGS = { plain_text: false, predicted_messages: false, show_context: true, send_shortcut: "enter", followup_mode: "steer" };

const handlers = (overrides = {}) => desktopHandlers({
  profile_scope: { result: "acct-1" },
  list_models: { result: [MODEL] },
  general_get: { result: SETTINGS },
  ...overrides,
});
const editor = (page) => page.getByRole("textbox", { name: "研究问题" });
const calls = async (run, command) => (await run.calls()).filter((call) => call.command === command);
const world_ = (page) => page.evaluate(() => globalThis.__kestrovaFake.world.state());

async function type(page, text) {
  await editor(page).focus();
  await page.keyboard.type(text);
}

test("a lost answer and a reload: recovery finds the run, the draft becomes the thread under the send title, one submit", async () => {
  const run = await open(w, { handlers: handlers(), conversation: {} });
  const { page } = run;
  await editor(page).waitFor();
  await page.evaluate(() => globalThis.__kestrovaFake.world.loseNext("submit"));
  await type(page, "  ");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("研究动量策略的回撤");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("第二行");
  await page.keyboard.press("Control+Enter");
  await page.getByText("暂时无法确认消息是否已发送。草稿已保留，再次发送会先核对结果。").waitFor();
  assert.equal((await calls(run, "submit")).length, 1);
  await page.reload();
  await page.locator(".conversation-title").filter({ hasText: "研究动量策略的回撤" }).waitFor();
  assert.equal((await calls(run, "submit")).length, 0);
  assert.equal((await calls(run, "submission")).length, 1);
  const state = await world_(page);
  assert.equal(state.runs.length, 1);
  // The thread keeps the model it was sent with; the draft is empty.
  const models = JSON.parse(state.ui["kestrova.composer.models.v1"]);
  assert.deepEqual(models.drafts[state.threads[0].id], { config_id: "m1", version: "1", effort: "medium", fast: false });
  assert.equal(await editor(page).textContent(), "");
  await page.waitForFunction(() => globalThis.__kestrovaFake.world.state().ui["kestrova.composer.pending.v2"] === undefined);
  await run.check(assert);
  await run.context.close();
});

test("an edited resend is refused until \"取消这次发送\"; then the new text goes out", async () => {
  const run = await open(w, { handlers: handlers({ submit: { error: "连接已断开" } }), conversation: {} });
  const { page } = run;
  await type(page, "第一版");
  await page.keyboard.press("Enter");
  const notice = page.getByText("暂时无法确认消息是否已发送。草稿已保留，再次发送会先核对结果。");
  await notice.waitFor();
  await page.keyboard.type("，改过");
  await page.keyboard.press("Enter");
  await page.getByRole("alert").filter({ hasText: /^上次发送尚未确认，请先核对或放弃该请求，再修改消息。$/ }).waitFor();
  assert.equal((await calls(run, "submit")).length, 1);
  assert.equal((await calls(run, "submission")).length, 0);
  const first = (await calls(run, "submit"))[0].args.request.client_request_id;
  await page.getByRole("button", { name: "取消这次发送" }).click();
  await notice.waitFor({ state: "detached" });
  assert.deepEqual((await calls(run, "abandon_submission")).map((call) => call.args.requestId), [first]);
  await page.evaluate(() => globalThis.__kestrovaFake.setHandler("submit", undefined));
  await editor(page).focus();
  await page.keyboard.press("Enter");
  await page.locator(".conversation-title").filter({ hasText: "第一版，改过" }).waitFor();
  const submits = await calls(run, "submit");
  assert.equal(submits.length, 2);
  assert.notEqual(submits[1].args.request.client_request_id, first);
  assert.equal(submits[1].args.request.prompt, "第一版，改过");
  await run.check(assert);
  await run.context.close();
});

test("abandoning a request that the desktop had accepted opens its thread", async () => {
  const run = await open(w, { handlers: handlers(), conversation: {} });
  const { page } = run;
  await editor(page).waitFor();
  await page.evaluate(() => globalThis.__kestrovaFake.world.loseNext("submit"));
  await type(page, "已受理的问题");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "取消这次发送" }).click();
  await page.locator(".conversation-title").filter({ hasText: "已受理的问题" }).waitFor();
  const state = await world_(page);
  assert.equal(state.threads.length, 1);
  assert.equal(await page.locator("[data-notification-thread]").getAttribute("data-notification-thread"), state.threads[0].id);
  assert.equal((await calls(run, "submit")).length, 1);
  await run.check(assert);
  await run.context.close();
});

test("an invalid stored value sends no command; \"清除无效记录\" abandons what it can read and removes it", async () => {
  const invalid = JSON.stringify([{ draftKey: "new:w1", request: { client_request_id: "r-old", prompt: "旧" } }]);
  const run = await open(w, { handlers: handlers(), conversation: { ui: { "kestrova.composer.pending.v2": invalid } } });
  const { page } = run;
  await page.locator('[data-notice="workspace-operation"]').filter({ hasText: "发送恢复记录无效，已停止发送以避免重复执行" }).waitFor();
  await type(page, "新问题");
  await page.keyboard.press("Enter");
  await page.getByRole("alert").filter({ hasText: "消息未发送：发送恢复记录无效，已停止发送以避免重复执行" }).waitFor();
  for (const command of ["submit", "submission", "followup_send", "abandon_submission"]) assert.equal((await calls(run, command)).length, 0, command);
  await page.getByRole("button", { name: "清除无效记录" }).click();
  await page.getByRole("button", { name: "确认清除" }).click();
  await page.getByRole("button", { name: "清除无效记录" }).waitFor({ state: "detached" });
  assert.deepEqual((await calls(run, "abandon_submission")).map((call) => call.args.requestId), ["r-old"]);
  await page.waitForFunction(() => globalThis.__kestrovaFake.world.state().ui["kestrova.composer.pending.v2"] === undefined);
  await editor(page).focus();
  await page.keyboard.press("Enter");
  await page.locator(".conversation-title").filter({ hasText: "新问题" }).waitFor();
  await run.check(assert);
  await run.context.close();
});

const activeWorld = () => ({
  threads: [{ id: "t1", workspace_id: "w1", title: "进行中的研究", archived: false, updated_at: 1, topic_id: null }],
  runs: [{ id: "r1", thread_id: "t1", client_request_id: "c1", status: "running", profile: { model: "fixture-model" }, prompt: "开始",
    created_at: 1, finished_at: null, content_schema: 1, error: null, recovery: null }],
  messages: [{ id: "m1", run_id: "r1", role: "user", content: "开始", partial: false }],
  ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "t1", workspace: "w1" }) },
});

test("a follow-up during an active run goes through followup_send with the followup_mode setting and recovers through followup_get", async () => {
  const run = await open(w, { handlers: handlers(), conversation: activeWorld() });
  const { page } = run;
  await page.locator(".conversation-message").filter({ hasText: "开始" }).waitFor();
  await page.evaluate(() => globalThis.__kestrovaFake.world.loseNext("followup_send"));
  await type(page, "顺便看看波动率");
  await page.keyboard.press("Enter");
  await page.getByText("暂时无法确认消息是否已发送。草稿已保留，再次发送会先核对结果。").waitFor();
  const [sent] = await calls(run, "followup_send");
  assert.equal(sent.args.request.mode, "steer");
  assert.equal(sent.args.request.run_id, "r1");
  assert.equal(sent.args.request.request.thread_id, "t1");
  // The run ends meanwhile; the reload still settles the follow-up.
  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => void (state.runs[0].status = "succeeded")));
  await page.reload();
  await editor(page).waitFor();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "followup_get" && call.settled));
  await page.getByText("暂时无法确认消息是否已发送").waitFor({ state: "detached" });
  assert.deepEqual((await calls(run, "followup_get")).map((call) => call.args.requestId), [sent.args.request.request.client_request_id]);
  assert.equal((await calls(run, "followup_send")).length, 0);
  assert.equal((await calls(run, "submission")).length, 0);
  await page.waitForFunction(() => globalThis.__kestrovaFake.world.state().ui["kestrova.composer.pending.v2"] === undefined);
  await run.check(assert);
  await run.context.close();
});

test("a follow-up refused for unread settings says why and goes once they are read", async () => {
  const run = await open(w, { handlers: handlers({ general_get: [{ error: "设置服务未响应" }, { hang: true }] }), conversation: activeWorld() });
  const { page } = run;
  await page.locator(".conversation-message").filter({ hasText: "开始" }).waitFor();
  await type(page, "顺便看看波动率");
  const wait = page.locator(".composer-wait");
  await wait.filter({ hasText: "无法读取设置：设置服务未响应，正在重试。" }).waitFor();
  await page.keyboard.press("Enter");
  assert.equal((await calls(run, "followup_send")).length, 0);
  assert.match(await editor(page).innerText(), /顺便看看波动率/);
  // The retry was already asked for: it answers now.
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "general_get").length === 2);
  await page.evaluate((settings) => globalThis.__kestrovaFake.release("general_get", { result: settings }), SETTINGS);
  await wait.waitFor({ state: "detached" });
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "followup_send"));
  const [sent] = await calls(run, "followup_send");
  assert.equal(sent.args.request.mode, "steer");
  assert.match(sent.args.request.request.prompt, /^顺便看看波动率/);
  await run.check(assert);
  await run.context.close();
});

test("a second press while the send is in flight does nothing", async () => {
  const run = await open(w, { handlers: handlers({ submit: { hang: true } }), conversation: {} });
  const { page } = run;
  await type(page, "第一句");
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "正在确认发送" }).waitFor();
  await page.keyboard.press("Enter");
  // Disabled for assistive technology: the click goes through and does nothing.
  await page.getByRole("button", { name: "正在确认发送" }).click({ force: true });
  await sleep(100);
  assert.equal((await calls(run, "submit")).length, 1);
  assert.equal(await editor(page).getAttribute("contenteditable"), "false");
  const request = (await calls(run, "submit"))[0].args.request;
  // The world carries the request out and the answer arrives.
  await page.evaluate((request) => {
    const fake = globalThis.__kestrovaFake;
    fake.setHandler("submit", undefined);
    const answer = fake.world.run("submit", { request });
    fake.release("submit", { result: answer.value });
  }, request);
  await page.locator(".conversation-title").filter({ hasText: "第一句" }).waitFor();
  assert.equal((await world_(page)).runs.length, 1);
  await run.check(assert);
  await run.context.close();
});
