// Publications outside the research room in headless Chromium against the
// FakeDesktop: publication and publication file links of a reply, the
// tooltip of a publication token in a sent message (its summary read once),
// a deleted publication raising the deleted-content event, and the global
// search's publication results grouped by kind.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const STUDY_ID = "7d3e1c2a-0b4f-4e5d-8a9b-1c2d3e4f5a6b";
const STRATEGY_ID = "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30";
const STATUS = { archived_at: null, deleted_at: null, summary: "", title: "动量研究" };
const RECORD = { item: { reference: { kind: "study", id: STUDY_ID, version: "2" }, title: "动量研究", summary: "" },
  files: [{ path: "data/result.csv" }, { path: "data.bin" }] };
const calls = async (run, command) => (await run.calls()).filter((call) => call.command === command);

async function start({ reply, prompt = "问", handlers = {} }) {
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, studio_publication_status: { result: STATUS },
      studio_publication: { result: RECORD }, ...handlers }),
    conversation: {
      threads: [{ id: "t1", workspace_id: "w1", title: "研究", archived: false, updated_at: 1, topic_id: null }],
      runs: [{ id: "run-1", thread_id: "t1", client_request_id: "c1", status: "succeeded", prompt, profile: null,
        created_at: 1, finished_at: 2, error: null, content_schema: 1 }],
      messages: [{ id: "u1", run_id: "run-1", role: "user", content: prompt, partial: false },
        { id: "a1", run_id: "run-1", role: "assistant", content: reply, partial: false }],
      ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "t1", workspace: "w1" }) },
    },
  });
  await run.page.setViewportSize({ width: 1400, height: 800 });
  return run;
}

test("a reply's publication file link opens the file tab; a file no longer listed is \"该文件已不存在\"; a deleted publication raises the dialog event", async () => {
  const reply = `见 [结果表](kestrova://artifact/study/${STUDY_ID}/2?file=data/result.csv) 与 [旧表](kestrova://artifact/study/${STUDY_ID}/2?file=old.csv)，` +
    `[原始数据](kestrova://artifact/study/${STUDY_ID}/2?file=data.bin)。`;
  const run = await start({
    reply,
    handlers: {
      studio_publication_table: { result: { headers: ["a"], rows: [["1"]], start: 1, next: null } },
    },
  });
  const { page } = run;
  const panel = page.locator(".tab-panel:not([hidden])");
  await panel.getByRole("button", { name: "结果表" }).click();
  await page.locator('.publication-file-tab[data-publication-file="data/result.csv"]').waitFor();
  await page.getByRole("navigation", { name: "表格分页" }).getByText("第 1–1 行").waitFor();

  const back = () => page.getByRole("tab", { name: "研究" }).first().click();
  await back();
  await panel.getByRole("button", { name: "旧表" }).click();
  await page.getByText("该文件已不存在").waitFor();
  // A file the tab does not show goes to the system's program.
  await panel.getByRole("button", { name: "原始数据" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "studio_file_action"));
  assert.deepEqual((await calls(run, "studio_file_action")).map((call) => [call.args.path, call.args.action]), [["data.bin", "default"]]);

  await page.evaluate((status) => {
    globalThis.__kestrovaFake.setHandler("studio_publication_status", { result: status });
    globalThis.__deleted = [];
    window.addEventListener("kestrova-deleted-publication", (event) => globalThis.__deleted.push(event.detail));
  }, { ...STATUS, deleted_at: 5 });
  await panel.getByRole("button", { name: "结果表" }).click();
  await page.waitForFunction(() => globalThis.__deleted.length === 1);
  assert.deepEqual(await page.evaluate(() => globalThis.__deleted[0]), { status: { ...STATUS, deleted_at: 5 }, file: "data/result.csv" });
  await run.check(assert);
  await run.context.close();
});

test("a publication token of a sent message reads its summary once (\"暂无摘要\") and opens the publication", async () => {
  const prompt = `对比 [动量研究](kestrova://artifact/study/${STUDY_ID}/2) 的结论`;
  const run = await start({ reply: "好的。", prompt });
  const { page } = run;
  const token = page.locator(".tab-panel:not([hidden]) .message-content-user button.content-publication");
  await token.waitFor();
  await token.hover();
  await page.getByRole("tooltip").getByText("暂无摘要").waitFor();
  await page.mouse.move(0, 0);
  await token.hover();
  await page.getByRole("tooltip").getByText("暂无摘要").waitFor();
  assert.equal((await calls(run, "studio_publication")).length, 1);
  await token.click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "studio_publication").length === 2);
  // The open asks for the status first; the research tab it opens may read
  // it again for its own lifecycle.
  const status = await calls(run, "studio_publication_status");
  assert.ok(status.length >= 1, "the open did not ask for the status");
  for (const call of status) assert.deepEqual(call.args.reference, { kind: "study", id: STUDY_ID, version: "2" });
  // Deleted meanwhile: the deleted-content event, and nothing is read or opened.
  await page.getByRole("tab", { name: "研究" }).first().click();
  await page.evaluate((deleted) => {
    globalThis.__kestrovaFake.setHandler("studio_publication_status", { result: deleted });
    globalThis.__deleted = [];
    window.addEventListener("kestrova-deleted-publication", (event) => globalThis.__deleted.push(event.detail));
  }, { ...STATUS, deleted_at: 9 });
  await token.click();
  await page.waitForFunction(() => globalThis.__deleted.length === 1);
  assert.equal((await calls(run, "studio_publication")).length, 2);
  await run.check(assert);
  await run.context.close();
});

test("the global search lists conversations, then publications grouped by kind with their snippet or summary, each kind with its own icon, as its tab has", async () => {
  const run = await start({
    reply: "好的。",
    handlers: {
      search_conversations: { result: { items: [{ thread_id: "t1", workspace_id: "workspace-default", title: "动量对话", context: "", updated_at: 1, run_id: null, snippet: "动量" }], more: false } },
      studio_publications: { result: [
        { reference: { kind: "strategy", id: STRATEGY_ID, version: "1" }, title: "双均线动量策略", summary: "示例策略", snippet: "" },
        { reference: { kind: "study", id: STUDY_ID, version: "2" }, title: "动量研究", summary: "", snippet: "**动量** 因子" },
        { reference: { kind: "strategy", id: "11111111-2222-4333-8444-555555555555", version: "3" }, title: "反转策略", summary: "", snippet: "" },
        { reference: { kind: "run", id: "21111111-2222-4333-8444-555555555555", version: "1" }, title: "动量回测", summary: "", snippet: "" },
        { reference: { kind: "series", id: "31111111-2222-4333-8444-555555555555", version: "1" }, title: "动量系列", summary: "", snippet: "" },
      ] },
      studio_publication_status: { result: STATUS },
    },
  });
  const { page } = run;
  await page.getByRole("button", { name: "搜索", exact: true }).click();
  const palette = page.getByRole("dialog", { name: "全局搜索" });
  await palette.getByRole("combobox", { name: "搜索内容" }).fill("动量");
  const list = palette.getByRole("listbox", { name: "搜索结果" });
  await list.getByText("反转策略").waitFor();
  assert.deepEqual(await list.locator(".search-group").allTextContents(), ["对话", "策略", "研究", "运行", "系列"]);
  assert.deepEqual(await list.locator(".search-title").allTextContents(), ["动量对话", "双均线动量策略", "反转策略", "动量研究", "动量回测", "动量系列"]);
  assert.deepEqual(await list.locator(".search-snippet").allTextContents(), ["动量", "示例策略", "动量 因子"]);
  assert.deepEqual((await calls(run, "studio_publications")).map((call) => call.args.query), ["动量"]);
  // A conversation and each kind of publication have an icon of their own.
  const icons = await list.locator(".search-result").evaluateAll((results) => results.map((result) => result.querySelector(".search-symbol [data-icon]")?.dataset.icon ?? null));
  assert.ok(icons.every((icon) => icon !== null), JSON.stringify(icons));
  assert.equal(icons[1], icons[2], "two strategies");
  assert.equal(new Set([icons[0], icons[1], icons[3], icons[4], icons[5]]).size, 5, JSON.stringify(icons));
  // The strategy opened from the search: its tab carries the result's icon.
  await list.getByText("双均线动量策略").click();
  const tab = page.locator(`[role=tab][data-tab-id="research:strategy:${STRATEGY_ID}@1"]`);
  await tab.waitFor();
  assert.equal(await tab.locator("[data-icon]").getAttribute("data-icon"), icons[1]);
  await run.check(assert);
  await run.context.close();
});
