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

const FLOWCHART = "```mermaid\nflowchart TD\n  accTitle: 审批流程\n  A[开始] -->|是| B(结束)\n  click A href \"https://example.com\"\n```";

test("a reply with math, a flowchart and highlighted code renders under the policy, the drawing sanitised", async () => {
  const run = await gallery([reply(`价格 $5 和 $10，面积 $x^2$。\n\n$$\n\\int_0^1 x\\,dx\n$$\n\n${FLOWCHART}\n\n\`\`\`python\ndef f(x):\n    return x\n\`\`\``)]);
  const { page } = run;
  await page.getByRole("img", { name: "Mermaid 图表" }).locator("svg").waitFor({ timeout: 20000 });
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
