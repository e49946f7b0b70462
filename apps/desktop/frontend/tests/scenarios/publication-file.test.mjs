// The tab of a studio publication's file in headless Chromium against the
// FakeDesktop: a table in both modes and a parquet file, quoting lines and
// rendered Markdown, a publication deleted meanwhile, a file no longer
// listed, the action menu's path reasons, and a file the tab does not show.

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

const STRATEGY = { kind: "strategy", id: "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30", version: "1", title: "双均线动量策略" };
const REFERENCE = { kind: STRATEGY.kind, id: STRATEGY.id, version: STRATEGY.version };
const STATUS = { archived_at: null, deleted_at: null, summary: "", title: STRATEGY.title };
// The calls of `command`, their arguments without the profile scope.
const calls = async (run, command) => (await run.calls()).filter((call) => call.command === command)
  .map((call) => {
    const { profileScope: _scope, ...args } = call.args ?? {};
    return { ...call, args };
  });
const TABLE = { headers: ["date", "equity"], rows: [["2024-01-01", "1.0025"], ["2024-01-02", "1.005"]], start: 1,
  next: { offset: 2, row: 3, revision: "r1" } };
const lines = (count) => Array.from({ length: count }, (_, index) => `a${index + 1},${index}`).join("\n");
const preview = (text, extra = {}) => ({ result: { text, truncated: false, info: { path: "x", size: 10 }, ...extra } });

async function start(path, { handlers = {}, files = [path], split = false } = {}) {
  const content = { kind: "publication-file", target: { publication: STRATEGY, path } };
  const id = `publication-file:${JSON.stringify([`${STRATEGY.kind}:${STRATEGY.id}@${STRATEGY.version}`, path])}`;
  const tabs = [{ id, pane: 0, content }];
  const conversation = { kind: "conversation", thread: "", workspace: "w1", topic: null, draftId: "d1" };
  if (split) tabs.push({ id: "new:w1:draft:d1", pane: 1, content: conversation });
  const run = await open(w, {
    handlers: desktopHandlers({
      profile_scope: { result: "acct-1" },
      studio_publication_status: { result: STATUS },
      studio_publication: { result: { item: { reference: REFERENCE, title: STRATEGY.title }, files: files.map((file) => ({ path: file })) } },
      studio_file_info: { result: { path: "/data/library/files/x", kind: "file", size: 10, copy_reason: null, error: null, path_reason: null } },
      ...handlers,
    }),
    conversation: {
      threads: [],
      ui: { "kestrova.desktop.v1": JSON.stringify({ contentLayout: { version: 1, tabs, selected: [id, split ? tabs[1].id : null],
        focus: 0, split, ratio: 50 } }) },
    },
  });
  await run.page.setViewportSize({ width: 1400, height: 800 });
  await run.page.locator(".publication-file-tab").waitFor();
  return run;
}

// Selects from the start of line `first` to the end of line `last` of the code view.
async function selectLines(page, first, last) {
  await page.evaluate(([a, b]) => {
    const from = document.querySelector(`.code-line[data-row="${a}"] .code-text`);
    const to = document.querySelector(`.code-line[data-row="${b}"] .code-text`);
    const range = document.createRange();
    range.setStart(from, 0);
    range.setEnd(to, to.childNodes.length);
    document.querySelector(".content-reading-region").focus();
    const selection = document.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }, [first, last]);
}

const stagedSelection = async (run) => {
  const staged = await calls(run, "input_stage");
  return staged.map((call) => JSON.parse(Buffer.from(call.args.encoded, "base64").toString("utf8")));
};

test("a csv shows the pager in preview mode and its lines in source mode; lines 10 to 12 quote as \"行 10–12\"", async () => {
  const run = await start("data/result.csv", {
    split: true,
    handlers: {
      studio_publication_table: { result: TABLE },
      studio_publication_preview: preview(lines(40)),
    },
  });
  const { page } = run;
  const pager = page.getByRole("navigation", { name: "表格分页" });
  await pager.getByText("第 1–2 行").waitFor();
  assert.deepEqual((await calls(run, "studio_publication_table")).map((call) => call.args),
    [{ reference: REFERENCE, path: "data/result.csv", cursor: null }]);
  await page.getByRole("button", { name: "源码" }).click();
  await page.locator(".code-line[data-line='12']").waitFor();
  assert.equal(await page.locator(".table-pager").count(), 0);
  assert.deepEqual((await calls(run, "studio_publication_preview")).map((call) => call.args), [{ reference: REFERENCE, path: "data/result.csv" }]);
  // The mode is kept for the publication's file.
  const key = `kestrova.profile.v1:acct-1:kestrova.publication-file.v1:${JSON.stringify([REFERENCE, "data/result.csv"])}`;
  assert.equal(await page.evaluate((name) => sessionStorage.getItem(name), key), "source");

  await selectLines(page, 10, 12);
  await page.getByRole("button", { name: "引用选中文字" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "input_stage"));
  const [quoted] = await stagedSelection(run);
  assert.equal(quoted.locator, "行 10–12");
  assert.equal(quoted.kind, "text");
  assert.equal(quoted.title, "result.csv");
  assert.equal(quoted.source, `strategy:${STRATEGY.id}@1/data/result.csv`);
  assert.equal(quoted.quote, "a10,9\na11,10\na12,11");
  await run.check(assert);
  await run.context.close();
});

test("a parquet file always shows the pager; rendered Markdown quotes as \"正文\" and its links open files of the publication", async () => {
  let run = await start("data/prices.parquet", { handlers: { studio_publication_table: { result: { ...TABLE, next: null } } } });
  await run.page.getByRole("navigation", { name: "表格分页" }).getByText("第 1–2 行").waitFor();
  assert.equal(await run.page.getByRole("button", { name: "源码" }).count(), 0);
  await run.check(assert);
  await run.context.close();

  run = await start("notes.md", {
    split: true,
    files: ["notes.md", "data/result.csv"],
    handlers: {
      studio_publication_preview: preview("# 说明\n\n均线窗口见 [结果](./data/result.csv)，另见 [网页](https://example.com)。"),
      studio_publication_table: { result: TABLE },
    },
  });
  const { page } = run;
  const body = page.locator(".publication-file-tab .markdown-preview");
  await body.getByRole("heading", { name: "说明" }).waitFor();
  assert.equal(await body.getByRole("button", { name: "网页" }).count(), 0);
  await page.evaluate(() => {
    const heading = document.querySelector(".markdown-preview h1");
    const range = document.createRange();
    range.selectNodeContents(heading);
    document.querySelector(".content-reading-region").focus();
    document.getSelection().removeAllRanges();
    document.getSelection().addRange(range);
  });
  await page.getByRole("button", { name: "引用选中文字" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "input_stage"));
  assert.equal((await stagedSelection(run))[0].locator, "正文");
  await body.getByRole("button", { name: "结果" }).click();
  await page.locator('.publication-file-tab[data-publication-file="data/result.csv"]').waitFor();
  await run.check(assert);
  await run.context.close();
});

test("a publication deleted meanwhile shows \"该文件已被删除\" and disables saving; a file no longer listed shows its error", async () => {
  let run = await start("notes.md", {
    handlers: {
      studio_publication_status: [{ result: STATUS }, { result: { ...STATUS, deleted_at: 1700000000000 } }],
      studio_publication_preview: preview("# 说明"),
    },
  });
  let { page } = run;
  const save = page.getByRole("button", { name: "另存为" });
  await page.locator(".markdown-preview h1").waitFor();
  assert.equal(await save.getAttribute("aria-disabled"), null);
  await page.evaluate(() => globalThis.__kestrovaFake.emit("research-changed", null));
  await page.getByText("该文件已被删除").waitFor();
  assert.equal(await save.getAttribute("aria-disabled"), "true");
  assert.equal(await save.getAttribute("data-reason"), "该文件已被删除");
  await save.click({ force: true });
  assert.equal((await calls(run, "studio_publication_export")).length, 0);
  await run.check(assert);
  await run.context.close();

  run = await start("gone.md", { files: ["notes.md"], handlers: { studio_publication_preview: preview("x") } });
  page = run.page;
  await page.getByRole("alert").getByText("文件不在当前成果的清单中").waitFor();
  assert.equal((await calls(run, "studio_publication_preview")).length, 0);
  await run.check(assert);
  await run.context.close();
});

test("the action menu disables the path items with path_reason and copies the content through the service", async () => {
  const reason = "当前研究工程不支持文件路径操作，请在设置中更新研究工程";
  const run = await start("notes.md", {
    handlers: {
      studio_publication_preview: preview("# 说明"),
      studio_file_info: { result: { path: "notes.md", kind: "file", size: 10, copy_reason: null, error: null, path_reason: reason } },
      studio_file_action: { result: "# 说明" },
      studio_publication_export: { result: true },
    },
  });
  const { page } = run;
  await page.locator(".markdown-preview h1").waitFor();
  await page.getByRole("button", { name: "文件操作" }).click();
  const menu = page.getByRole("menu", { name: "文件操作" });
  await menu.getByRole("menuitem", { name: "复制文件内容" }).waitFor();
  for (const label of ["在系统默认程序中打开", "在资源管理器中打开", "复制路径"]) {
    const item = menu.getByRole("menuitem", { name: label });
    assert.equal(await item.getAttribute("aria-disabled"), "true", label);
    assert.equal(await item.getAttribute("title"), reason, label);
  }
  // Opening the menu read the information again, with the text check.
  assert.deepEqual((await calls(run, "studio_file_info")).map((call) => call.args.checkText ?? null), [null, true]);
  await menu.getByRole("menuitem", { name: "复制文件内容" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "studio_file_action"));
  assert.deepEqual((await calls(run, "studio_file_action")).map((call) => call.args.action), ["content"]);
  // "另存为" checks the status first, then exports.
  await page.getByRole("button", { name: "另存为" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "studio_publication_export"));
  assert.deepEqual((await calls(run, "studio_publication_export")).map((call) => call.args), [{ reference: REFERENCE, path: "notes.md" }]);
  await run.check(assert);
  await run.context.close();
});
