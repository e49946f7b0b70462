// Message content, links and the run timeline in headless Chromium under the
// product's security policy, against the FakeDesktop: a page of the content
// components built with the product's settings.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import { launch, open } from "./harness.mjs";
import { startPreview } from "../preview-server.mjs";
import { buildGallery } from "./content-gallery/build.mjs";

let w;
let dir;
before(async () => {
  dir = await buildGallery();
  w = { preview: await startPreview(dir), browser: await launch() };
}, { timeout: 120000 });
after(async () => {
  await w?.browser.close();
  await w?.preview.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

const CONTEXT = { thread: "t1", workspace: "w1", folder: "/w" };
// `script` runs in the page before the gallery, after the FakeDesktop: it
// can give handlers that are functions of the arguments.
const gallery = (entries, { handlers = {}, script = "" } = {}) => open(w, {
  handlers,
  route: (page) => page.addInitScript(`globalThis.__GALLERY__ = ${JSON.stringify(entries)};\n${script}`),
});
const reply = (text, extra = {}) => ({ kind: "message", role: "assistant", text, context: CONTEXT, ...extra });
const calls = async (run, command) => (await run.calls()).filter((call) => call.command === command).map((call) => call.args);
const base64 = (text) => Buffer.from(text, "utf8").toString("base64");

// The directive tries to turn the locked keys back on: labels must still be SVG text.
const FLOWCHART = "```mermaid\n%%{init: {\"securityLevel\": \"loose\", \"htmlLabels\": true, \"flowchart\": {\"htmlLabels\": true}}}%%\nflowchart TD\n  accTitle: 审批流程\n  A[开始] -->|是| B(结束)\n  click A href \"https://example.com\"\n```";

test("a reply with math, a flowchart and highlighted code renders under the policy, the drawing sanitised", async () => {
  const run = await gallery([reply(`价格 $5 和 $10，面积 $x^2$。\n\n$$\n\\int_0^1 x\\,dx\n$$\n\n${FLOWCHART}\n\n\`\`\`python\ndef f(x):\n    return x\n\`\`\``)]);
  const { page } = run;
  await page.getByRole("img", { name: "Mermaid 图表" }).locator("svg").waitFor({ timeout: 20000 });
  // Math and highlighting come with the first reply that needs them.
  await page.locator(".katex-display").first().waitFor();
  await page.locator(".content-code[data-language=python] .hljs-keyword").first().waitFor();
  const seen = await page.evaluate(() => {
    const drawing = document.querySelector("[role=img][aria-label='Mermaid 图表']");
    return {
      katex: document.querySelectorAll(".katex").length,
      display: document.querySelectorAll(".katex-display").length,
      text: document.querySelector(".message-content p").textContent,
      forbidden: drawing.querySelectorAll("foreignObject, a, image, title, [href], [title]").length,
      xlink: [...drawing.querySelectorAll("*")].filter((element) => element.hasAttribute("xlink:href")).length,
      labels: [...drawing.querySelectorAll("text")].map((text) => text.textContent).join(" "),
      ids: drawing.querySelector("svg").id,
      desc: [...drawing.querySelectorAll("desc")].map((desc) => desc.textContent),
      keyword: document.querySelector(".content-code[data-language=python] .hljs-keyword")?.textContent,
      label: document.querySelector(".content-code[data-language=python] .content-code-label").textContent,
    };
  });
  assert.equal(seen.katex, 2);
  assert.equal(seen.display, 1);
  assert.match(seen.text, /\$5 和 \$10/);
  assert.equal(seen.forbidden, 0);
  assert.equal(seen.xlink, 0);
  assert.match(seen.labels, /开始/);
  assert.match(seen.ids, /^kestrova-diagram-\d+$/);
  assert.ok(seen.desc.includes("审批流程"), `the title became a desc: ${JSON.stringify(seen.desc)}`);
  assert.equal(seen.keyword, "def");
  assert.equal(seen.label, "Python");
  // The source toggle and the zoom dialog.
  await page.getByRole("button", { name: "放大图表" }).click();
  await page.getByRole("dialog", { name: "Mermaid 图表" }).getByRole("img", { name: "Mermaid 图表" }).locator("svg").waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "源码" }).click();
  assert.match(await page.locator(".content-diagram-source").textContent(), /flowchart TD/);
  await run.check(assert);
  await run.context.close();
});

test("a diagram that fails or is too large shows its text and the source; a theme change draws again", async () => {
  const run = await gallery([
    reply("```mermaid\nflowchart TD\n  A -->\n```"),
    reply(`\`\`\`mermaid\nflowchart TD\n${"  A-->B\n".repeat(4000)}\`\`\``),
    reply("```mermaid\nflowchart LR\n  X-->Y\n```"),
  ]);
  const { page } = run;
  await page.getByText("图表暂时无法显示，可查看或复制源码。").waitFor({ timeout: 20000 });
  await page.getByText("图表过大，请查看源码").waitFor();
  const drawing = page.locator("[data-entry='2'] [role=img] svg");
  await drawing.waitFor();
  const before = await drawing.getAttribute("id");
  await page.evaluate(() => (document.documentElement.dataset.theme = "dark"));
  await page.waitForFunction((old) => document.querySelector("[data-entry='2'] [role=img] svg")?.id !== old, before);
  assert.equal(await page.locator("[data-entry='0'] .content-diagram-source").count(), 1);
  await run.check(assert);
  await run.context.close();
});

test("message images: local files through message_image, SVG cleaned, failures and other sources as text with a link", async () => {
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="10" height="10">' +
    '<defs><rect id="r" width="4" height="4"/></defs><use href="#r"/><use xlink:href="https://evil.example/x.svg#r"/>' +
    '<script>window.__ran = 1</script></svg>';
  const run = await gallery([
    reply("![走势](charts/a.svg)"),
    reply("![坏图](bad.svg)"),
    reply("![远程](https://example.com/a.png)"),
    reply("![缺失](missing.png)"),
  ], {
    script: `globalThis.__kestrovaFake.setHandler("message_image", (args) =>
      args.path === "/w/charts/a.svg" ? { result: ${JSON.stringify(`data:image/svg+xml;base64,${base64(svg)}`)} }
      : args.path === "/w/bad.svg" ? { result: ${JSON.stringify(`data:image/svg+xml;base64,${base64("<html><p>x</p></html>")}`)} }
      : { error: "图片不存在" });`,
  });
  const { page } = run;
  const image = page.getByRole("button", { name: "放大图片：走势" }).locator("img");
  await image.waitFor();
  const src = decodeURIComponent((await image.getAttribute("src")).split(",")[1]);
  assert.match(src, /href="#r"/);
  assert.doesNotMatch(src, /evil|script/);
  await page.locator("[data-entry='1']").getByRole("alert").filter({ hasText: "SVG 无法显示" }).waitFor();
  await page.locator("[data-entry='2']").getByText("图片未内嵌").waitFor();
  assert.equal(await page.locator("[data-entry='2'] button.link-element").textContent(), "远程");
  await page.locator("[data-entry='3']").getByRole("alert").filter({ hasText: "图片不存在" }).waitFor();
  assert.ok((await calls(run, "message_image")).every((args) => args.thread === "t1"));
  // The zoom dialog saves the image through the link commands.
  await page.getByRole("button", { name: "放大图片：走势" }).click();
  await page.getByRole("button", { name: "图片另存为" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "link_save_file"));
  assert.deepEqual((await calls(run, "link_save_file"))[0], { thread: "t1", workspace: "w1", path: "/w/charts/a.svg" });
  assert.equal(await page.evaluate(() => globalThis.__ran), undefined);
  await run.check(assert);
  await run.context.close();
});

const INFO_SCRIPT = `globalThis.__kestrovaFake.setHandler("link_info", (args) => {
  if (args.path.endsWith("/d")) return { result: { path: "/w/d", kind: "directory", size: 0 } };
  if (args.path.includes("locked")) return { result: { path: "/w/locked.txt", kind: "file", size: 5, path_reason: "路径超出工作目录" } };
  return { result: { path: args.path, kind: "file", size: 5 } };
});`;

test("links: opening, the action menu by right click and Shift+F10, disabled entries with their reason, failures as a notice", async () => {
  const run = await gallery([reply("[目录](d) [锁定](locked.txt) [程序](tool.bin) [网站](https://example.com) [共享](file://host/share/x.txt)")], {
    handlers: { link_open_web: { error: "无法打开浏览器" } },
    script: INFO_SCRIPT,
  });
  const { page } = run;
  const link = (name) => page.getByRole("button", { name, exact: true });
  await link("目录").waitFor();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "link_info").length >= 3);
  // Read once on display, per path; a network path is not read until asked for.
  const shown = (await calls(run, "link_info")).map((args) => args.path);
  assert.deepEqual(shown.sort(), ["/w/d", "/w/locked.txt", "/w/tool.bin"]);
  assert.ok((await calls(run, "link_info")).every((args) => args.thread === "t1" && args.workspace === "w1" && args.checkText === false));

  await link("目录").click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "link_open"));
  assert.deepEqual((await calls(run, "link_open"))[0], { thread: "t1", workspace: "w1", path: "/w/d", action: "explorer" });

  await link("程序").click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "link_open").length === 2);
  assert.deepEqual((await calls(run, "link_open"))[1], { thread: "t1", workspace: "w1", path: "/w/tool.bin", action: "default" });

  // Shift+F10 opens the menu at the button's lower left and refreshes the information.
  await link("锁定").focus();
  await page.keyboard.press("Shift+F10");
  const menu = page.getByRole("menu", { name: "链接操作" });
  await menu.waitFor();
  const button = await link("锁定").boundingBox();
  const box = await menu.boundingBox();
  assert.ok(Math.abs(box.x - button.x) <= 1 && Math.abs(box.y - (button.y + button.height)) <= 1, JSON.stringify({ button, box }));
  assert.ok((await calls(run, "link_info")).some((args) => args.path === "/w/locked.txt" && args.checkText === true));
  const entries = await menu.getByRole("menuitem").evaluateAll((items) => items.map((item) => [item.textContent, item.getAttribute("aria-disabled") === "true", item.title]));
  assert.deepEqual(entries, [
    ["打开文件", false, ""], ["在系统默认程序中打开", true, "路径超出工作目录"], ["在资源管理器中打开", true, "路径超出工作目录"],
    ["另存为...", false, ""], ["复制路径", true, "路径超出工作目录"], ["复制文件内容", false, ""],
  ]);
  await menu.getByRole("menuitem", { name: "另存为..." }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "link_save_file"));
  assert.deepEqual((await calls(run, "link_save_file"))[0], { thread: "t1", workspace: "w1", path: "/w/locked.txt" });
  assert.equal(await menu.count(), 0);

  // The network path is read when its menu opens.
  await link("共享").click({ button: "right" });
  await page.getByRole("menu", { name: "链接操作" }).waitFor();
  assert.ok((await calls(run, "link_info")).some((args) => args.path === "//host/share/x.txt" && args.checkText === true));
  await page.keyboard.press("Escape");

  // A web link's failure is the notice "link-action".
  await link("网站").click();
  await page.getByText("无法打开浏览器").waitFor();
  assert.deepEqual((await calls(run, "link_open_web"))[0], { url: "https://example.com" });
  await run.check(assert);
  await run.context.close();
});

test("the inputs of a run open their files, and a reference shows what the run read from its source", async () => {
  const source = { id: "s1", kind: "directory", location: "D:/资料", identity: null, name: "研究资料", origin_run_id: null };
  const preview = "a,b\n1,2";
  const entries = [{ kind: "timeline", run: { id: "r1", thread_id: "t1", client_request_id: null, status: "succeeded", profile: null, prompt: "",
    created_at: 0, finished_at: 1000, content_schema: 1, error: null }, context: CONTEXT, tools: [],
    items: [{ id: "u1", run_id: "r1", sequence: 1, kind: "user", phase: null, content: "看看这些", status: "completed", tool_call_id: null }] }];
  const run = await gallery(entries, {
    handlers: {
      input_run_list: { result: [
        { id: "in1", name: "报告.pdf", kind: "file", mime: "application/pdf", size: 10, unavailable: null, reference: null, selection: null },
        { id: "in2", name: "行情", kind: "directory", mime: null, size: 0, unavailable: null, reference: { source, path: "market" }, selection: null },
      ] },
      input_open: { error: "文件已被移动" },
      source_reads: { result: [
        { source: "s1", path: "market/a.csv", version: "v1", sha256: "ab".repeat(32), size: 12345, saved_path: "/x", preview, preview_truncated: true },
        { source: "s1", path: "market/b.bin", version: "v2", sha256: "cd".repeat(32), size: 7, saved_path: "/y", preview: null, preview_truncated: false },
        { source: "s1", path: "marketing/c.csv", version: "v3", sha256: "ef".repeat(32), size: 1, saved_path: "/z", preview: "x", preview_truncated: false },
        { source: "s2", path: "market/d.csv", version: "v4", sha256: "00".repeat(32), size: 1, saved_path: "/w", preview: "x", preview_truncated: false },
      ] },
    },
  });
  const { page } = run;
  const inputs = page.getByRole("region", { name: "本轮附件与引用" });
  await inputs.waitFor();
  assert.deepEqual((await calls(run, "input_run_list"))[0], { runId: "r1", itemId: "u1" });
  await inputs.getByRole("button", { name: "打开文件：报告.pdf" }).click();
  await page.getByText("文件已被移动").waitFor();
  assert.deepEqual((await calls(run, "input_open"))[0], { id: "in1" });

  await inputs.getByRole("button", { name: "打开文件：行情" }).click();
  const dialog = page.getByRole("dialog", { name: "本轮引用资料" });
  await dialog.getByText("market/a.csv").waitFor();
  assert.match(await dialog.textContent(), /研究资料 \/ market/);
  assert.match(await dialog.textContent(), /D:\/资料/);
  assert.match(await dialog.textContent(), /已保存 12,345 字节/);
  assert.match(await dialog.textContent(), /查看文本预览（部分）/);
  assert.match(await dialog.textContent(), /已保存原始文件；此格式没有文本预览。/);
  assert.equal(await dialog.getByText("marketing/c.csv").count(), 0);
  assert.equal(await dialog.getByText("market/d.csv").count(), 0);
  await dialog.getByRole("button", { name: "刷新读取记录" }).click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "source_reads").length === 2);
  await dialog.getByRole("button", { name: "关闭资料详情" }).click();
  await run.check(assert);
  await run.context.close();
});

test("the reading region of a reply: its menu, Ctrl+A, exact copies from code, and the quote button after a settled selection", async () => {
  const text = "第一段文字，用来选择。\n\n```python\nx = 1\nif x:\n    print(x)\n```\n\n最后一段。";
  const run = await gallery([
    { kind: "region", quoting: true, role: "assistant", text, context: CONTEXT },
    { kind: "region", quoting: true, failQuote: "草稿正在发送", role: "assistant", text: "另一段回答。", context: CONTEXT },
  ]);
  const { page, context } = run;
  await context.grantPermissions(["clipboard-read", "clipboard-write"]);
  const region = page.getByRole("region", { name: "回复内容" }).first();
  await region.waitFor();

  // A selection made with the pointer shows the quote button 300 ms after it settles, above it.
  const paragraph = region.locator("p").first();
  const box = await paragraph.boundingBox();
  await page.mouse.move(box.x + 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 60, box.y + box.height / 2, { steps: 4 });
  await page.waitForTimeout(400);
  assert.equal(await page.getByRole("button", { name: "引用选中文字" }).count(), 0, "no button while the pointer drags");
  await page.mouse.up();
  const quoteButton = page.getByRole("button", { name: "引用选中文字" });
  await quoteButton.waitFor();
  const place = await quoteButton.boundingBox();
  assert.ok(place.x >= 8 && Math.abs(place.y - (box.y > 48 ? box.y - 40 : box.y + box.height + 8)) < 24, JSON.stringify({ place, box }));
  const selected = await page.evaluate(() => document.getSelection().toString());
  await quoteButton.click();
  assert.deepEqual(await page.evaluate(() => globalThis.__quoted), [selected]);
  assert.equal(await quoteButton.count(), 0);

  // Escape hides the button; Ctrl+A selects the whole reply only.
  await region.focus();
  await page.keyboard.press("Control+A");
  const all = await page.evaluate(() => document.getSelection().toString());
  assert.match(all, /第一段文字/);
  assert.match(all, /最后一段/);
  assert.doesNotMatch(all, /另一段回答/);
  await quoteButton.waitFor();
  await page.keyboard.press("Escape");
  assert.equal(await quoteButton.count(), 0);

  // Copying inside one code block takes the code's text exactly.
  await page.evaluate(() => {
    const code = document.querySelector("[data-entry='0'] pre code");
    const range = document.createRange();
    range.selectNodeContents(code);
    document.getSelection().removeAllRanges();
    document.getSelection().addRange(range);
    document.querySelector("[data-entry='0'] .content-reading-region").dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 100, clientY: 100 }));
  });
  const menu = page.getByRole("menu", { name: "回复操作" });
  await menu.waitFor();
  const entries = await menu.getByRole("menuitem").evaluateAll((items) => items.map((item) => [item.textContent, item.getAttribute("aria-disabled") === "true"]));
  assert.deepEqual(entries, [["复制Ctrl+C", false], ["全选Ctrl+A", false], ["引用选中文字", false]]);
  await menu.getByRole("menuitem", { name: /复制/ }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "x = 1\nif x:\n    print(x)");

  // Without a selection "复制" is disabled; a failed quote shows under its reply.
  await page.evaluate(() => document.getSelection().removeAllRanges());
  const second = page.locator("[data-entry='1'] .content-reading-region");
  await second.dispatchEvent("contextmenu", { clientX: 100, clientY: 300 });
  const disabled = await page.getByRole("menu", { name: "回复操作" }).getByRole("menuitem").evaluateAll((items) => items.map((item) => item.getAttribute("aria-disabled") === "true"));
  assert.deepEqual(disabled, [true, false, true]);
  await page.keyboard.press("Escape");
  await second.focus();
  await page.keyboard.press("Control+A");
  await page.getByRole("button", { name: "引用选中文字" }).click();
  await page.locator("[data-entry='1']").getByRole("alert").filter({ hasText: "草稿正在发送" }).waitFor();
  await run.check(assert);
  await context.close();
});
