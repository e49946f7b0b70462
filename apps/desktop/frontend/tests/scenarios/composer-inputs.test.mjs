// The composer's completion popup, staged inputs, pending messages, goal bar
// and question panel in headless Chromium against the FakeDesktop's
// conversation world.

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
  id: "m1", version: "1", name: "Fixture 模型", caption: "", preset: "kestrova", model: "fixture-model", efforts: ["medium"],
  default_effort: "medium", fast: false, image: true, adapter: { options: [] }, test: null,
};
const SETTINGS = { plain_text: false, predicted_messages: false, show_context: false, send_shortcut: "enter", followup_mode: "queue" };
const handlers = (overrides = {}) => desktopHandlers({
  profile_scope: { result: "acct-1" },
  list_models: { result: [MODEL] },
  general_get: { result: SETTINGS },
  ...overrides,
});
const editor = (page) => page.getByRole("textbox", { name: "研究问题" });
// The calls of a command, with their arguments without the profile scope.
const calls = async (scenario, command) => (await scenario.calls()).filter((call) => call.command === command).map((call) => {
  const { profileScope: _, ...args } = call.args;
  return { ...call, args };
});
const RECENT = "kestrova.composer.recent-paths.v1";
const option = (page, name) => page.getByRole("listbox", { name: "输入候选项" }).getByRole("option", { name });

const run = (id, status) => ({
  id, thread_id: "t1", client_request_id: `c-${id}`, status, profile: { model: "fixture-model" }, prompt: id, created_at: 1,
  finished_at: ["queued", "running", "cancelling"].includes(status) ? null : 2, content_schema: 1, error: null, recovery: null,
});
const followup = (id, extra = {}) => ({
  id, revision: 1, thread_id: "t1", mode: "queue", status: "pending", error: null, run_id: "r1",
  request: { client_request_id: id, prompt: `待发 ${id}`, attachments: [] }, ...extra,
});
const threadWorld = (extra = {}) => ({
  threads: [{ id: "t1", workspace_id: "w1", title: "动量研究", archived: false, updated_at: 1, topic_id: null }],
  runs: [run("r1", "succeeded")],
  messages: [{ id: "m-r1", run_id: "r1", role: "user", content: "问题", partial: false }],
  ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "t1", workspace: "w1" }) },
  ...extra,
});

async function type(page, text) {
  await editor(page).focus();
  await page.keyboard.type(text);
}

test("the popup: \"/\" lists the commands, \"/model\" and \"/goal\" are disabled during an active run", async () => {
  const scenario = await open(w, { handlers: handlers(), conversation: threadWorld({ runs: [run("r1", "running")] }) });
  const { page } = scenario;
  await type(page, "/");
  await page.getByRole("listbox", { name: "输入候选项" }).waitFor();
  assert.deepEqual(await page.getByRole("option").evaluateAll((rows) => rows.map((row) => [row.querySelector(".completion-label").textContent, row.getAttribute("aria-disabled") === "true"])),
    [["设置目标", true], ["选择模型", true], ["新对话", false], ["复制会话", false]]);
  await option(page, /设置目标/).getByText("/goal · 请等待当前执行结束后设置目标。").waitFor();
  assert.equal(await editor(page).getAttribute("aria-expanded"), "true");
  await page.keyboard.type("mo");
  await page.keyboard.press("Enter");
  // A disabled row is not chosen and nothing is sent.
  assert.equal(await editor(page).textContent(), "/mo");
  assert.equal((await calls(scenario, "followup_send")).length, 0);
  await page.keyboard.press("Escape");
  await page.getByRole("listbox", { name: "输入候选项" }).waitFor({ state: "detached" });
  await page.keyboard.type("d");
  await sleep(100);
  assert.equal(await page.getByRole("listbox", { name: "输入候选项" }).count(), 0);
  await scenario.check(assert);
  await scenario.context.close();
});

test("Enter while the rows belong to the previous query neither sends nor chooses; \"文件\" inserts the picks and stores them as recent", async () => {
  const scenario = await open(w, {
    handlers: handlers({
      path_candidates: { result: [], delayMs: 1200 },
      path_pick: { result: [{ path: "/data/a.csv", name: "a.csv", kind: "file" }, { path: "/data/old.csv", name: "old.csv", kind: "file" }] },
    }),
    conversation: threadWorld({ ui: {
      "kestrova.desktop.v1": JSON.stringify({ thread: "t1", workspace: "w1" }),
      [RECENT]: JSON.stringify(Array.from({ length: 20 }, (_, index) => (index === 5 ? "/data/old.csv" : `/r${index}`))),
    } }),
  });
  const { page } = scenario;
  await editor(page).waitFor();
  await type(page, "看 @");
  await page.getByRole("listbox", { name: "输入候选项" }).waitFor();
  await page.keyboard.press("Enter");
  await sleep(100);
  assert.equal((await calls(scenario, "path_pick")).length, 0);
  assert.equal((await calls(scenario, "submit")).length, 0);
  assert.equal(await editor(page).textContent(), "看 @");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "path_candidates" && call.settled));
  await page.waitForFunction(() => document.querySelector('[role="listbox"]')?.dataset.stale === undefined);
  await page.keyboard.press("Enter");
  await page.locator('[data-token="reference"][data-path="/data/old.csv"]').waitFor();
  assert.deepEqual((await calls(scenario, "path_pick")).map((call) => call.args), [{ directory: false }]);
  await page.waitForFunction((key) => JSON.parse(globalThis.__kestrovaFake.world.state().ui[key])[0] === "/data/a.csv", RECENT);
  const recent = JSON.parse((await page.evaluate(() => globalThis.__kestrovaFake.world.state())).ui[RECENT]);
  // The candidates ask with the first 20 recent paths.
  assert.equal((await calls(scenario, "path_candidates"))[0].args.recent.length, 20);
  assert.equal(recent.length, 20);
  assert.deepEqual(recent.slice(0, 3), ["/data/a.csv", "/data/old.csv", "/r0"]);
  assert.equal(new Set(recent).size, 20);
  assert.equal(recent.includes("/r19"), false);
  await scenario.check(assert);
  await scenario.context.close();
});

test("fuzzy search: a status for an old query is not shown, the current one is; closing the popup stops the session", async () => {
  const scenario = await open(w, { handlers: handlers({ path_search_start: { result: "search-1" }, path_candidates: { result: [] } }), conversation: threadWorld() });
  const { page } = scenario;
  await type(page, "@pri");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "path_search_update" && call.settled).length === 3);
  const start = (await calls(scenario, "path_search_start"))[0].args;
  assert.equal(start.draft, "t1");
  assert.equal(start.root, null);
  const status = (query) => JSON.stringify({ query, files: [{ path: "data/prices.csv", root: "/work", file_name: "prices.csv", match_type: "fuzzy", score: 9, indices: [5, 6, 7] }], searching: false, error: null });
  await page.evaluate(([id, message]) => globalThis.__kestrovaFake.send(id, message), [start.channel.__kestrovaChannel, status("pr")]);
  await sleep(100);
  assert.equal(await option(page, /prices\.csv/).count(), 0);
  await page.evaluate(([id, message]) => globalThis.__kestrovaFake.send(id, message), [start.channel.__kestrovaChannel, status("pri")]);
  await option(page, /prices\.csv/).getByText("/work / data").waitFor();
  assert.equal(await option(page, /prices\.csv/).locator("b").allTextContents().then((bold) => bold.join("")), "pri");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "path_search_stop"));
  assert.deepEqual((await calls(scenario, "path_search_stop")).map((call) => call.args), [{ session: "search-1" }]);
  await scenario.check(assert);
  await scenario.context.close();
});

test("pasting: 4,801 characters become a card named by its first line, a 20 MiB + 1 image fails on its card; after a reload the staged input is a ready card", async () => {
  const scenario = await open(w, { handlers: handlers(), conversation: threadWorld() });
  const { page } = scenario;
  await editor(page).waitFor();
  const paste = (build) => page.evaluate(build);
  await editor(page).focus();
  await paste(() => {
    const data = new DataTransfer();
    data.setData("text/plain", `数据说明\n${"x".repeat(4796)}`);
    document.querySelector('[role="textbox"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  const region = page.getByRole("region", { name: "待发送附件与引用" });
  await region.getByText("数据说明").waitFor();
  await region.getByRole("button", { name: "移除 数据说明" }).waitFor();
  assert.equal(await editor(page).textContent(), "");
  await paste(() => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(20 * 1024 * 1024 + 1)], "", { type: "image/png" }));
    document.querySelector('[role="textbox"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await region.getByRole("alert").filter({ hasText: "单个附件不能超过 20 MiB" }).waitFor();
  await region.getByText("粘贴的图片.png").waitFor();
  await region.getByRole("button", { name: "重试" }).waitFor();
  assert.deepEqual((await calls(scenario, "input_stage")).map((call) => [call.args.draft, call.args.name, call.args.kind]), [["t1", "数据说明", "text"]]);
  await page.reload();
  await page.getByRole("region", { name: "待发送附件与引用" }).getByRole("button", { name: "在文本框中显示 ›" }).waitFor();
  await scenario.check(assert);
  await scenario.context.close();
});

test("the image preview: zoom from 50 % to 300 % in steps of 25 %, \"适应窗口\" back to 100 %, and a failed save as a notice", async () => {
  // A 2 × 1 PNG.
  const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGP4z8DwHwyBLAAkjAT8Yo1z2QAAAABJRU5ErkJggg==";
  const scenario = await open(w, { handlers: handlers({ input_preview: { result: PNG }, input_save_file: { error: "没有写入权限" } }), conversation: threadWorld() });
  const { page } = scenario;
  await editor(page).focus();
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array([137, 80, 78, 71])], "净值.png", { type: "image/png" }));
    document.querySelector('[role="textbox"]').dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  const region = page.getByRole("region", { name: "待发送附件与引用" });
  await region.getByRole("button", { name: "预览图片：净值.png" }).locator("img").waitFor();
  await region.getByRole("button", { name: "预览图片：净值.png" }).click();
  const dialog = page.getByRole("dialog", { name: "净值.png" });
  const tools = dialog.getByRole("group", { name: "预览工具" });
  const fit = tools.getByRole("button", { name: "适应窗口" });
  await dialog.getByRole("img", { name: "净值.png" }).waitFor();
  assert.equal(await fit.textContent(), "100%");
  for (let press = 0; press < 8; press += 1) await tools.getByRole("button", { name: "放大" }).click();
  assert.equal(await fit.textContent(), "300%");
  assert.equal(await tools.getByRole("button", { name: "放大" }).isDisabled(), true);
  await fit.click();
  assert.equal(await fit.textContent(), "100%");
  await tools.getByRole("button", { name: "缩小" }).click();
  await tools.getByRole("button", { name: "缩小" }).click();
  assert.equal(await fit.textContent(), "50%");
  assert.equal(await tools.getByRole("button", { name: "缩小" }).isDisabled(), true);
  const previews = (await calls(scenario, "input_preview")).map((call) => call.args.fullSize);
  assert.deepEqual([previews.includes(false), previews.includes(true)], [true, true]);
  await tools.getByRole("button", { name: "图片另存为" }).click();
  await page.getByText("没有写入权限").waitFor();
  const [save] = await calls(scenario, "input_save_file");
  assert.equal(save.args.id, (await calls(scenario, "input_preview"))[0].args.id);
  await dialog.getByRole("button", { name: "关闭预览" }).click();
  await dialog.waitFor({ state: "detached" });
  await scenario.check(assert);
  await scenario.context.close();
});

test("two open questions: \"下一步\" then \"发送\"; an expired answer goes back into the composer with the question quoted", async () => {
  const tools = [{ run_id: "r1", call_id: "c1", name: "request_user_input", status: "running", arguments: {}, error: null, result: { questions: [
    { id: "q1", title: "选哪个区间？", options: ["2020 年起", "2015 年起"], status: "open" },
    { id: "q2", title: "要不要\n计入手续费？", options: [], status: "open" },
  ] } }];
  const scenario = await open(w, { handlers: handlers(), conversation: threadWorld({ runs: [run("r1", "running")], tools }) });
  const { page } = scenario;
  const panel = page.getByRole("region", { name: "Agent 提问" });
  await panel.getByText("选哪个区间？").waitFor();
  await panel.getByText("1 / 2").waitFor();
  assert.equal(await panel.getByRole("button", { name: "下一步" }).isDisabled(), true);
  await panel.getByRole("radio", { name: "2. 2015 年起" }).check();
  await panel.getByRole("button", { name: "下一步" }).click();
  // The first is no longer open: the second is the last one.
  await panel.getByText("计入手续费？").waitFor();
  await panel.getByRole("button", { name: "发送" }).waitFor();
  assert.deepEqual((await calls(scenario, "question_answer")).map((call) => call.args), [{ run: "r1", question: "q1", answer: "2015 年起" }]);
  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => void (state.answerStatus = "expired")));
  await panel.getByRole("textbox", { name: "自行撰写回答" }).fill("计入万三");
  await panel.getByRole("button", { name: "发送" }).click();
  await panel.waitFor({ state: "detached" });
  assert.equal(await editor(page).innerText(), "> 要不要\n> 计入手续费？\n\n计入万三");
  await scenario.check(assert);
  await scenario.context.close();
});

test("a paused question restored into the composer: its follow-up is found with followup_get and deleted while paused", async () => {
  const tools = [{ run_id: "r1", call_id: "c1", name: "request_user_input_async", status: "completed", arguments: {}, error: null, result: { questions: [
    { id: "q9", title: "继续吗？", options: [], status: "paused", answer: "继续，但缩短区间" },
  ] } }];
  const scenario = await open(w, { handlers: handlers(), conversation: threadWorld({ tools, followups: [followup("q9", { status: "paused" })] }) });
  const { page } = scenario;
  await page.waitForFunction(() => document.querySelector('[role="textbox"]')?.textContent === "继续，但缩短区间");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "followup_change" && call.settled));
  assert.deepEqual((await calls(scenario, "followup_get")).map((call) => call.args.requestId), ["q9"]);
  assert.deepEqual((await calls(scenario, "followup_change")).map((call) => call.args), [{ id: "q9", revision: 1, action: "delete", prompt: null }]);
  // An answer's follow-up is never listed among the pending messages.
  assert.equal(await page.getByRole("region", { name: "待处理消息" }).count(), 0);
  await scenario.check(assert);
  await scenario.context.close();
});

test("pending messages: \"引导\" only during an active run, \"继续排队\" disabled while it is cancelling, \"编辑消息\" pauses first and \"保存消息\" keeps it paused", async () => {
  const scenario = await open(w, {
    handlers: handlers(),
    conversation: threadWorld({ runs: [run("r1", "running")], followups: [followup("f1", { request: { client_request_id: "f1", prompt: "再算一遍", attachments: ["in-1"] } }), followup("f2", { status: "paused" })] }),
  });
  const { page } = scenario;
  const list = page.getByRole("region", { name: "待处理消息" });
  const entry = (text) => list.getByRole("listitem").filter({ hasText: text });
  await entry("再算一遍").getByText("排队中").waitFor();
  await entry("再算一遍").getByText("再算一遍 · 1 个附件").waitFor();
  await entry("再算一遍").getByRole("button", { name: "引导这条消息" }).click();
  await entry("再算一遍").getByText("等待引导").waitFor();
  await entry("再算一遍").getByRole("button", { name: "待处理消息", exact: true }).click();
  await entry("再算一遍").getByRole("menuitem", { name: "编辑消息" }).click();
  const box = entry("再算一遍").getByRole("textbox", { name: "编辑待处理消息" });
  await box.waitFor();
  await entry("再算一遍").getByText("保存后保持暂停，附件不变").waitFor();
  await box.fill("");
  // Blank text with an attachment may still be saved.
  assert.equal(await entry("再算一遍").getByRole("button", { name: "保存消息" }).isDisabled(), false);
  await box.fill("只算 2020 年起");
  await entry("再算一遍").getByRole("button", { name: "保存消息" }).click();
  await entry("只算 2020 年起").getByText("已暂停").waitFor();
  const changes = (await calls(scenario, "followup_change")).map((call) => [call.args.action, call.args.revision, call.args.prompt]);
  assert.deepEqual(changes, [["steer", 1, null], ["pause", 2, null], ["edit", 3, "只算 2020 年起"]]);
  const stored = (await page.evaluate(() => globalThis.__kestrovaFake.world.state())).followups.find((entry) => entry.id === "f1");
  assert.deepEqual([stored.status, stored.request.attachments], ["paused", ["in-1"]]);

  const resume = entry("待发 f2").getByRole("button", { name: "继续排队" });
  assert.equal(await resume.isDisabled(), false);
  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => void (state.runs[0].status = "cancelling")));
  await page.waitForFunction(() => document.querySelector('[aria-label="继续排队"]')?.disabled === true);
  assert.equal(await list.getByRole("button", { name: "引导这条消息" }).count(), 0);
  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => void (state.runs[0].status = "succeeded")));
  await page.waitForFunction(() => document.querySelector('[aria-label="继续排队"]')?.disabled === false);
  assert.equal(await list.getByRole("button", { name: "引导这条消息" }).count(), 0);
  await scenario.check(assert);
  await scenario.context.close();
});

test("the goal bar: a blocked goal offers \"继续目标\" with its reason; a failed action shows \"目标操作失败：\"; the time counts whole seconds while running", async () => {
  const goal = { id: "g1", thread_id: "t1", revision: 4, objective: "把回撤压到 10% 以内", status: "blocked", elapsed_ms: 61500, running_since: null,
    reason: "缺少 2019 年的行情数据", source_run_id: "r1", completed_run_id: null, idle_turns: 0, created_at: 1 };
  const scenario = await open(w, { handlers: handlers({ goal_change: { error: "目标已变化，请刷新后重试" } }), conversation: threadWorld({ goals: [goal] }) });
  const { page } = scenario;
  const bar = page.getByRole("region", { name: "当前目标" });
  await bar.getByText("目标受阻").waitFor();
  await bar.getByText("缺少 2019 年的行情数据").waitFor();
  await bar.getByText("61s").waitFor();
  await bar.getByRole("button", { name: "继续目标" }).click();
  await page.getByText("目标操作失败：目标已变化，请刷新后重试").waitFor();
  assert.equal(await bar.getByRole("button", { name: "继续目标" }).isDisabled(), false);
  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => Object.assign(state.goals[0], {
    status: "active", revision: 5, reason: null, elapsed_ms: 1000, running_since: Date.now() - 1500,
  })));
  await bar.getByText("进行中的目标").waitFor();
  await bar.getByRole("button", { name: "暂停目标" }).waitFor();
  const first = Number((await bar.locator(".goal-time").textContent()).replace("s", ""));
  assert.ok(first === 2 || first === 3, `time ${first}`);
  await page.waitForFunction((before) => Number(document.querySelector(".goal-time").textContent.replace("s", "")) > before, first);
  // Goal mode: "/goal" while a goal is current stays off.
  await type(page, "/goal");
  await option(page, /设置目标/).getByText("/goal · 请先完成或清除当前目标。").waitFor();
  await scenario.check(assert);
  await scenario.context.close();
});

test("goal mode: \"/goal\" turns it on, the send carries goal true, an accepted send turns it off", async () => {
  const scenario = await open(w, { handlers: handlers(), conversation: threadWorld({ runStatus: "succeeded" }) });
  const { page } = scenario;
  await type(page, "/goal");
  await option(page, /设置目标/).waitFor();
  await page.keyboard.press("Enter");
  const goalButton = page.getByRole("button", { name: "取消目标设置" });
  await goalButton.waitFor();
  assert.equal(await editor(page).textContent(), "");
  assert.equal(await editor(page).getAttribute("data-placeholder"), "描述你的目标，定义可衡量的成果，以获得最佳效果");
  await page.keyboard.type("年化超过 15%");
  await page.keyboard.press("Enter");
  await goalButton.waitFor({ state: "detached" });
  const [submit] = await calls(scenario, "submit");
  assert.equal(submit.args.request.goal, true);
  assert.equal(submit.args.request.prompt, "年化超过 15%");
  await scenario.check(assert);
  await scenario.context.close();
});

test("the thread: a dismissed question offers \"回答问题\"; a selected passage of a reply is quoted into the composer after 300 ms", async () => {
  const tools = [{ run_id: "r1", call_id: "c1", name: "request_user_input_async", status: "completed", arguments: {}, error: null, result: { questions: [
    { id: "q1", title: "换成周频吗？", options: [], status: "open" },
    { id: "q2", title: "保留止损吗？", options: [], status: "uncertain", error: "连接中断" },
  ] } }];
  const items = [{ id: "i1", run_id: "r1", sequence: 1, kind: "message", phase: "final_answer", content: "动量因子在 2020 年后明显衰减。", status: "done", tool_call_id: null, revision: 1 }];
  const scenario = await open(w, {
    handlers: handlers(),
    conversation: threadWorld({ tools, items, messages: [
      { id: "m-r1", run_id: "r1", role: "user", content: "问题", partial: false },
      { id: "a-r1", run_id: "r1", role: "assistant", content: "动量因子在 2020 年后明显衰减。", partial: false },
    ] }),
  });
  const { page } = scenario;
  const panel = page.getByRole("region", { name: "Agent 提问" });
  await panel.getByText("换成周频吗？").waitFor();
  await page.getByText("回答接收未确认，请核对本轮回复。连接中断").waitFor();
  await panel.getByRole("button", { name: "关闭提问面板" }).click();
  await panel.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "回答问题" }).click();
  await panel.getByText("换成周频吗？").waitFor();
  // Skipping an asynchronous question dismisses it too.
  await panel.getByRole("button", { name: "跳过" }).click();
  await panel.waitFor({ state: "detached" });

  await page.evaluate(() => {
    const body = [...document.querySelectorAll("[data-message-body]")].find((entry) => entry.textContent.includes("明显衰减"));
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    let node = walker.nextNode();
    while (node !== null && !node.data.startsWith("动量因子")) node = walker.nextNode();
    body.focus();
    const range = document.createRange();
    range.setStart(node, 0);
    range.setEnd(node, 4);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
  });
  const started = Date.now();
  await page.getByRole("button", { name: "引用选中文字" }).click();
  assert.ok(Date.now() - started >= 250);
  await page.getByRole("region", { name: "待发送附件与引用" }).getByRole("button", { name: "1 个已选文本片段", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "1 个已选文本片段" });
  await dialog.getByText("引用保留添加时的内容与出处。").waitFor();
  await dialog.getByText("Agent 回复 · 所选正文").waitFor();
  const [stage] = await calls(scenario, "input_stage");
  const staged = JSON.parse(Buffer.from(stage.args.encoded, "base64").toString("utf8"));
  assert.deepEqual([stage.args.draft, stage.args.name, stage.args.kind], ["t1", "动量研究 · Agent 回复", "selection"]);
  assert.deepEqual(staged, { schemaVersion: 1, kind: "text", title: "动量研究 · Agent 回复", source: "kestrova://conversation/t1", locator: "run/r1/item/i1", quote: "动量因子" });
  await dialog.getByRole("button", { name: "移除引用 动量研究 · Agent 回复" }).click();
  await page.getByRole("region", { name: "待发送附件与引用" }).waitFor({ state: "detached" });
  await scenario.check(assert);
  await scenario.context.close();
});

test("a notification's question becomes the one the panel shows", async () => {
  const tools = [{ run_id: "r1", call_id: "c1", name: "request_user_input_async", status: "completed", arguments: {}, error: null, result: { questions: [
    { id: "q1", title: "第一个问题", options: [], status: "open" },
    { id: "q2", title: "通知里的问题", options: [], status: "open" },
  ] } }];
  const scenario = await open(w, { handlers: handlers(), conversation: threadWorld({ tools }) });
  const { page } = scenario;
  const panel = page.getByRole("region", { name: "Agent 提问" });
  await panel.getByText("第一个问题").waitFor();
  await page.evaluate(() => dispatchEvent(new CustomEvent("kestrova-notification-location", { detail: { thread: "t1", workspace: "w1", question: "q2" } })));
  await panel.getByText("通知里的问题").waitFor();
  await panel.getByText("2 / 2").waitFor();
  await scenario.check(assert);
  await scenario.context.close();
});

test("a study token's tooltip goes with the token when the message is sent, the pointer not moved", async () => {
  const study = { reference: { kind: "study", id: "6f1d9c2e-4b7a-4e35-9a61-0c8d2f4b7e10", version: "1" }, title: "动量因子研究", summary: "近一年的动量因子表现。" };
  const scenario = await open(w, { handlers: handlers({ studio_publications: { result: { items: [study] } } }), conversation: threadWorld() });
  const { page } = scenario;
  await type(page, "看 @动量");
  await option(page, /动量因子研究/).waitFor();
  await page.keyboard.press("Enter");
  const token = page.locator(".composer-token-publication");
  await token.waitFor();
  // Hovered as the window's web view reports it: no boundary event follows
  // when the editor's content changes under a pointer that does not move
  // (Chromium's own pointer would report one).
  await token.dispatchEvent("pointerover");
  const tip = page.locator(".composer-publication-tip");
  await tip.getByText("近一年的动量因子表现。").waitFor();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "submit"));
  await page.waitForFunction(() => document.querySelector(".composer-token-publication") === null);
  await tip.waitFor({ state: "detached", timeout: 2000 });
  await scenario.check(assert);
  await scenario.context.close();
});
