// The file tab of a thread's file in headless Chromium against the
// FakeDesktop: source mode at a line, tables and their source, the preview's
// notices, highlighting, the JSON formatter's limits, the path bar's folding
// and its folder menus, the link action menu.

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

const calls = async (run, command) => (await run.calls()).filter((call) => call.command === command);
const TABLE = { headers: ["日期", ""], rows: [["2024-01-02", "1.5"], ["2024-01-03", "1.6"]], start: 1,
  next: { offset: 40, row: 3, revision: "10:5" } };

async function start(path, { line, handlers = {}, width = 1400 } = {}) {
  const target = { thread: "t1", workspace: "w1", path, ...(line !== undefined ? { line } : {}) };
  const content = { kind: "file", target };
  const id = `file:${JSON.stringify(["w1", "t1", path])}`;
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, link_info: { result: { path, kind: "file", size: 10 } }, ...handlers }),
    conversation: {
      threads: [{ id: "t1", workspace_id: "w1", title: "研究", archived: false, updated_at: 1, topic_id: null }],
      ui: { "kestrova.desktop.v1": JSON.stringify({ contentLayout: { version: 1, tabs: [{ id, pane: 0, content }], selected: [id, null],
        focus: 0, split: false, ratio: 50 } }) },
    },
  });
  await run.page.setViewportSize({ width, height: 800 });
  await run.page.locator(".file-tab").waitFor();
  return run;
}

const lines = (count) => Array.from({ length: count }, (_, index) => `a${index + 1},${index}`).join("\n");
const preview = (text, extra = {}) => ({ result: { text, truncated: false, info: { path: "x", size: 1234 }, ...extra } });

test("\"data.csv:42\" opens in source mode with line 42 marked; without a line a csv shows the pager and switches to its source", async () => {
  let run = await start("/work/data.csv", { line: 42, handlers: { link_preview: preview(lines(60)) } });
  let { page } = run;
  const marked = page.locator(".code-line.target");
  await marked.waitFor();
  assert.equal(await marked.getAttribute("data-row"), "42");
  assert.equal(await page.locator(".table-pager").count(), 0);
  assert.equal(await page.getByRole("button", { name: "预览" }).getAttribute("aria-pressed"), "true");
  // Scrolled so that the line is in the middle.
  const centred = await page.evaluate(() => {
    const body = document.querySelector(".file-preview-body").getBoundingClientRect();
    const line = document.querySelector(".code-line.target").getBoundingClientRect();
    return Math.abs((line.top + line.bottom) / 2 - (body.top + body.bottom) / 2) < line.height;
  });
  assert.equal(centred, true);
  await run.check(assert);
  await run.context.close();

  run = await start("/work/data.csv", { handlers: { link_table_preview: { result: TABLE }, link_preview: preview("a,b\n1,2") } });
  page = run.page;
  const pager = page.getByRole("navigation", { name: "表格分页" });
  await pager.getByText("第 1–2 行").waitFor();
  assert.deepEqual(await page.locator(".file-table thead th").allTextContents(), ["#", "日期", "列 2"]);
  await page.getByRole("button", { name: "源码" }).click();
  await page.locator(".code-view").waitFor();
  assert.equal(await page.locator(".table-pager").count(), 0);
  // The mode is remembered for the file.
  assert.equal(await page.evaluate(() => sessionStorage.getItem("kestrova.profile.v1:acct-1:kestrova.file-view.v1:w1:/work/data.csv")), "source");
  await run.check(assert);
  await run.context.close();
});

test("a csv source whose first read failed shows the text of a later read, not the old failure", async () => {
  const run = await start("/work/data.csv",
    { handlers: { link_table_preview: { result: TABLE }, link_preview: [{ error: "读取中断" }, preview("a,b\n1,2")] } });
  const { page } = run;
  await page.getByRole("navigation", { name: "表格分页" }).getByText("第 1–2 行").waitFor();
  await page.getByRole("button", { name: "源码" }).click();
  await page.locator(".file-preview-body").getByRole("alert").getByText("读取中断").waitFor();
  await page.getByRole("button", { name: "预览" }).click();
  await page.locator(".table-pager").waitFor();
  await page.getByRole("button", { name: "源码" }).click();
  await page.locator(".code-view").waitFor();
  assert.equal(await page.locator(".file-preview-body").getByRole("alert").count(), 0);
  assert.equal((await calls(run, "link_preview")).length, 2);
  await run.check(assert);
  await run.context.close();
});

// A thread whose reply links `link` to a file at `path`; the link pressed.
async function openFromReply(link, path, handlers) {
  const reply = { id: "a1", run_id: "run-1", role: "assistant", content: `结果见 [${link}](${link})。`, partial: false };
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" }, link_info: { result: { path, kind: "file", size: 600 } }, ...handlers }),
    conversation: {
      threads: [{ id: "t1", workspace_id: "w1", title: "研究", archived: false, updated_at: 1, topic_id: null }],
      runs: [{ id: "run-1", thread_id: "t1", client_request_id: "c1", status: "succeeded", prompt: "问", profile: null,
        created_at: 1, finished_at: 2, error: null, content_schema: 1 }],
      messages: [{ id: "u1", run_id: "run-1", role: "user", content: "问", partial: false }, reply],
      ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "t1", workspace: "w1" }) },
    },
  });
  await run.page.setViewportSize({ width: 1400, height: 800 });
  await run.page.locator('.tab-panel:not([hidden])').getByRole("button", { name: link }).click();
  return { run, tab: run.page.locator(`.tab-panel:not([hidden]) .file-tab[data-file-tab="${path}"]`) };
}

test("\"data.csv:42\" in a reply opens the file tab in source mode at line 42", async () => {
  const { run, tab } = await openFromReply("data.csv:42", "/projects/w1/data.csv", { link_preview: preview(lines(60)) });
  await tab.locator(".code-line.target[data-row='42']").waitFor();
  assert.equal(await tab.locator(".table-pager").count(), 0);
  assert.equal(await tab.getByRole("button", { name: "预览" }).getAttribute("aria-pressed"), "true");
  await run.check(assert);
  await run.context.close();
});

// The desktop pages a table only by an extension after a "." (a file named
// "csv" has none there), so such a file is the text it also is.
test("a file named \"csv\" in a reply opens in a tab as its text, not in the system's program and not as a table", async () => {
  const { run, tab } = await openFromReply("exports/csv", "/projects/w1/exports/csv", { link_preview: preview("a,b\n1,2") });
  await tab.locator(".code-line").first().waitFor();
  assert.deepEqual(await tab.locator(".code-line .code-text").allTextContents(), ["a,b", "1,2"]);
  assert.equal(await tab.locator(".table-pager").count(), 0);
  assert.equal(await tab.getByRole("button", { name: /^(预览|源码)$/ }).count(), 0);
  assert.deepEqual(await calls(run, "link_table_preview"), []);
  assert.deepEqual((await calls(run, "link_open")).filter((call) => call.args.action === "default"), []);
  await run.check(assert);
  await run.context.close();
});

test("a parquet file always shows the pager; \"下一页\" reads with the answered cursor and the position is kept", async () => {
  const second = { ...TABLE, rows: [["2024-01-04", "1.7"]], start: 3, next: null };
  // The file changed meanwhile: the first page answers another cursor.
  const changed = { ...TABLE, next: { offset: 44, row: 3, revision: "11:5" } };
  const run = await start("/work/prices.parquet",
    { handlers: { link_table_preview: [{ result: TABLE }, { result: second }, { result: changed }, { result: second }] } });
  const { page } = run;
  const pager = page.getByRole("navigation", { name: "表格分页" });
  await pager.getByText("第 1–2 行").waitFor();
  assert.equal(await page.getByRole("button", { name: "源码" }).count(), 0);
  await pager.getByRole("button", { name: "下一页" }).click();
  await pager.getByText("第 3–3 行").waitFor();
  const reads = await calls(run, "link_table_preview");
  assert.deepEqual(reads.map((call) => call.args.cursor), [null, TABLE.next]);
  assert.equal(await pager.getByRole("button", { name: "下一页" }).isDisabled(), true);
  const stored = () => page.evaluate(() => JSON.parse(Object.entries(sessionStorage).find(([key]) => key.endsWith(":table"))?.[1]));
  assert.deepEqual(await stored(), { cursors: [null, TABLE.next], page: 1 });
  // Back and forward again: the cursor after the current page is the newly answered one.
  await pager.getByRole("button", { name: "上一页" }).click();
  await pager.getByText("第 1–2 行").waitFor();
  assert.deepEqual(await stored(), { cursors: [null, TABLE.next], page: 0 });
  await pager.getByRole("button", { name: "下一页" }).click();
  await pager.getByText("第 3–3 行").waitFor();
  assert.deepEqual(await stored(), { cursors: [null, changed.next], page: 1 });
  assert.deepEqual((await calls(run, "link_table_preview")).map((call) => call.args.cursor), [null, TABLE.next, null, changed.next]);
  await run.check(assert);
  await run.context.close();
});

test("an undecodable file shows its size; a truncated preview its note; a Dockerfile is highlighted as Dockerfile", async () => {
  let run = await start("/work/blob.txt", { handlers: { link_preview: preview(null) } });
  await run.page.getByText("文件无法解码。文件大小：1,234 字节。").waitFor();
  await run.check(assert);
  await run.context.close();

  run = await start("/work/big.log", { handlers: { link_preview: preview("x", { truncated: true }) } });
  await run.page.getByText("预览仅展示前 256 KiB；另存为和复制内容使用完整原文件。").waitFor();
  await run.check(assert);
  await run.context.close();

  run = await start("/work/Dockerfile", { handlers: { link_preview: preview("FROM python:3.12\nRUN pip install x\n") } });
  const view = run.page.locator(".code-view");
  await view.waitFor();
  assert.equal(await view.getAttribute("data-language"), "dockerfile");
  await view.locator(".hljs-keyword").first().waitFor();
  assert.deepEqual(await view.locator(".hljs-keyword").allTextContents(), ["FROM", "RUN"]);
  await run.check(assert);
  await run.context.close();
});

test("JSON: formatted by default; 100 001 characters stay raw and disable \"格式化\"; depth 101 is too complex", async () => {
  let run = await start("/work/a.json", { handlers: { link_preview: preview('{"a":[1,2]}') } });
  let { page } = run;
  await page.locator(".code-view").waitFor();
  assert.deepEqual(await page.locator(".code-text").allTextContents(), ["{", '  "a": [', "    1,", "    2", "  ]", "}"]);
  // Formatted text has no line marks for quoting.
  assert.equal(await page.locator(".code-line[data-line]").count(), 0);
  const format = page.getByRole("button", { name: "格式化" });
  assert.equal(await format.getAttribute("aria-pressed"), "true");
  await format.click();
  await page.locator(".code-line[data-line]").first().waitFor();
  await run.check(assert);
  await run.context.close();

  const big = `"${"x".repeat(99999)}"`;
  run = await start("/work/big.json", { handlers: { link_preview: preview(big) } });
  page = run.page;
  await page.getByText("文件较大，已保留原始排版。").waitFor();
  const disabled = page.getByRole("button", { name: "格式化" });
  assert.equal(await disabled.getAttribute("aria-disabled"), "true");
  assert.equal(await disabled.getAttribute("data-reason"), "文件较大，已保留原始排版。");
  await run.check(assert);
  await run.context.close();

  run = await start("/work/deep.json", { handlers: { link_preview: preview(`${"[".repeat(101)}${"]".repeat(101)}`) } });
  await run.page.getByText("JSON 内容过于复杂，已保留原始排版。").waitFor();
  await run.check(assert);
  await run.context.close();
});

test("the path bar folds leading pieces, keeps the last, and a folder menu pages with \"显示更多\"", async () => {
  const path = "/home/researcher/projects/quantitative-momentum-study/experiments/2024-q1/outputs/daily/report.md";
  const run = await start(path, {
    width: 700,
    handlers: {
      link_preview: preview("# 报告"),
      path_browse: [
        { result: { entries: [{ name: "a.csv", path: "/x/a.csv", kind: "file" }, { name: "sub", path: "/x/sub", kind: "directory" }],
          next: "cursor-1" } },
        { result: { entries: [{ name: "report.md", path, kind: "file" }], next: null } },
      ],
    },
  });
  const { page } = run;
  const bar = page.getByRole("navigation", { name: "文件路径" });
  await bar.getByRole("button", { name: "展开隐藏路径" }).waitFor();
  const current = bar.getByRole("button", { name: "当前文件：report.md" });
  assert.equal(await current.isVisible(), true);
  assert.equal(await bar.getByRole("button", { name: "浏览目录：home" }).count(), 0);
  await current.click();
  const menu = page.locator(".folder-menu");
  await menu.getByText("a.csv").waitFor();
  await menu.getByRole("button", { name: "显示更多" }).click();
  await menu.getByText("report.md").waitFor();
  assert.equal(await menu.getByText("a.csv").count(), 1);
  assert.equal(await menu.getByRole("button", { name: "显示更多" }).count(), 0);
  const browses = await calls(run, "path_browse");
  assert.deepEqual(browses.map((call) => [call.args.path, call.args.query, call.args.cursor]),
    [[path.slice(0, path.lastIndexOf("/")), "", null], [path.slice(0, path.lastIndexOf("/")), "", "cursor-1"]]);
  // A file of the folder opens as a new file tab of the same thread.
  await menu.getByText("a.csv").click();
  await page.locator('.tab-panel:not([hidden]) .file-tab[data-file-tab="/x/a.csv"]').waitFor();
  await run.check(assert);
  await run.context.close();
});

test("folded pieces open their folder menus: a failed listing with \"重新读取\", a failed \"显示更多\" keeping its entries, an empty folder", async () => {
  const path = "/home/researcher/projects/quantitative-momentum-study/experiments/2024-q1/outputs/daily/report.md";
  const run = await start(path, {
    width: 700,
    handlers: {
      link_preview: preview("# 报告"),
      path_browse: [
        { error: "拒绝访问" },
        { result: { entries: [{ name: "researcher", path: "/home/researcher", kind: "directory" }], next: "cursor-1" } },
        { error: "目录读取中断" },
        { result: { entries: [], next: null } },
      ],
    },
  });
  const { page } = run;
  const bar = page.getByRole("navigation", { name: "文件路径" });
  await bar.getByRole("button", { name: "展开隐藏路径" }).click();
  await page.getByRole("menu", { name: "展开隐藏路径" }).getByRole("menuitem", { name: "浏览目录：home" }).click();
  const home = page.getByRole("menu", { name: "/home", exact: true });
  await home.getByRole("alert").filter({ hasText: "拒绝访问" }).waitFor();
  await home.getByRole("button", { name: "重新读取" }).click();
  await home.getByRole("menuitem", { name: /researcher/ }).waitFor();
  await home.getByRole("button", { name: "显示更多" }).click();
  await home.getByRole("alert").filter({ hasText: "目录读取中断" }).waitFor();
  assert.equal(await home.getByRole("menuitem", { name: /researcher/ }).count(), 1);
  assert.equal(await home.getByRole("button", { name: "重新读取" }).count(), 0);
  // A folder of the listing opens its own menu.
  await home.getByRole("menuitem", { name: /researcher/ }).click();
  await page.getByRole("menu", { name: "/home/researcher", exact: true }).getByText("目录为空").waitFor();
  assert.deepEqual((await calls(run, "path_browse")).map((call) => [call.args.path, call.args.cursor]),
    [["/home", null], ["/home", null], ["/home", "cursor-1"], ["/home/researcher", null]]);
  await run.check(assert);
  await run.context.close();
});

// A 1×1 PNG.
const PIXEL = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

test("an image file shows the image view of its exact path; a Markdown file is rendered with links resolved in its folder", async () => {
  // A name that percent-decoding would change.
  const image = "/work/图表 %41.png";
  let run = await start(image, { handlers: { message_image: { result: PIXEL } } });
  await run.page.getByRole("button", { name: "放大图片：图表 %41.png" }).waitFor();
  assert.deepEqual((await calls(run, "message_image")).map((call) => call.args.path), [image]);
  await run.check(assert);
  await run.context.close();

  run = await start("/work/docs/report.md", { handlers: { link_preview: preview("# 周报\n\n见 [下一步](plan/next.md)。") } });
  const { page } = run;
  await page.locator(".markdown-preview h1").filter({ hasText: "周报" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "源码" }).getAttribute("aria-pressed"), "false");
  await page.evaluate(() => globalThis.__kestrovaFake.setHandler("link_info", (args) => ({ result: { path: args.path, kind: "file", size: 9 } })));
  await page.locator(".markdown-preview").getByRole("button", { name: "下一步" }).click();
  await page.locator('.tab-panel:not([hidden]) .file-tab[data-file-tab="/work/docs/plan/next.md"]').waitFor();
  await run.check(assert);
  await run.context.close();
});

test("the link action menu reads the information again and disables path actions with their reason", async () => {
  const run = await start("/work/notes.txt", {
    handlers: {
      link_preview: preview("hi"),
      link_info: [{ result: { path: "/work/notes.txt", kind: "file", size: 2 } },
        { result: { path: "/work/notes.txt", kind: "file", size: 2, path_reason: "研究工程无法解析路径" } }],
    },
  });
  const { page } = run;
  await page.getByText("hi").waitFor();
  await page.getByRole("button", { name: "文件操作" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "link_info").length === 2);
  const item = page.getByRole("menuitem", { name: "在资源管理器中打开" });
  await page.waitForFunction(() =>
    document.querySelector('[role="menuitem"][title="研究工程无法解析路径"]') !== null);
  assert.equal(await item.getAttribute("aria-disabled"), "true");
  assert.equal(await page.getByRole("menuitem", { name: "另存为..." }).getAttribute("aria-disabled"), null);
  assert.equal((await calls(run, "link_info"))[1].args.checkText, true);
  await page.getByRole("menuitem", { name: "另存为..." }).click();
  await sleep(50);
  assert.equal((await calls(run, "link_save_file")).length, 1);
  await run.check(assert);
  await run.context.close();
});

test("the scroll position of a file tab comes back after a reload", async () => {
  const run = await start("/work/long.txt", { handlers: { link_preview: preview(lines(400)) } });
  const { page } = run;
  await page.locator(".code-line[data-row='400']").waitFor();
  await page.evaluate(() => {
    const body = document.querySelector(".file-preview-body");
    body.scrollTop = 1500;
    body.dispatchEvent(new Event("scroll"));
  });
  await sleep(100);
  await page.reload();
  await page.locator(".code-line[data-row='400']").waitFor();
  await page.waitForFunction(() => Math.abs(document.querySelector(".file-preview-body").scrollTop - 1500) < 2);
  await run.check(assert);
  await run.context.close();
});

test("the environment notice above the composer: unavailable with its message and \"重新检查\"", async () => {
  const run = await open(w, {
    handlers: desktopHandlers({ profile_scope: { result: "acct-1" } }),
    conversation: {
      threads: [{ id: "t1", workspace_id: "w1", title: "研究", archived: false, updated_at: 1, topic_id: null }],
      environment: { revision: 1, status: "missing", message: "未找到 Python 运行环境" },
      ui: { "kestrova.desktop.v1": JSON.stringify({ thread: "t1", workspace: "w1" }) },
    },
  });
  const { page } = run;
  const notice = page.locator(".tab-panel:not([hidden]) .environment-notice");
  await notice.getByText("执行环境暂不可用").waitFor();
  assert.match(await notice.textContent(), /未找到 Python 运行环境/);
  await notice.getByRole("button", { name: "重新检查" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "check_environment"));
  await page.evaluate(() => globalThis.__kestrovaFake.world.update((state) => {
    state.environment = { revision: 2, status: "checking", message: "" };
  }));
  await notice.getByText("正在检查执行环境…").waitFor();
  await run.check(assert);
  await run.context.close();
});
