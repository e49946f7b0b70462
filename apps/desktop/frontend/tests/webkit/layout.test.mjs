// Every screen as a person sees it, in the desktop program itself under Xvfb
// (tests/support/desktop-under-test) on the fixture account service: the
// sign-in dialog (WeChat, whose QR picture decodes to the fixture's scan
// address, and phone), then, signed in, a stored conversation with a reply,
// its code block and a command's output, the account menu, the market
// popover and every settings page with its dialogs and sub-pages, in light
// and in dark. On each: no element's text overflows or is clipped by its
// box, no button or label wraps, no line holds a single character, the
// parts of every list row and the cells of every table row stand apart, the
// custom model form's switches line up, and no emoji is drawn. On 常规 a
// stored program that this version does not know reads "已不可用，请重新选择"
// and the 纯文本编辑器 switch still saves around it. The
// appearance changed on the page "外观" (theme, sizes, fonts) reaches the
// conversation's computed styles, a code block's code included; "复制为
// Markdown" and "/copy" put the thread's Markdown on the X clipboard (read
// back with xclip), the copy's notice clear of the composer's buttons. The
// desktop runs under the C locale; the window's dates read in Chinese.
// The screenshots go to KESTROVA_TEST_OUTPUT_DIR/layout (the system's
// temporary folder when unset), named <theme>-<screen>.png.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> node --test layout.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn, signIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { press } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { accountStore, keys, signedIn, writeConversation } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const outputDir = join(process.env.KESTROVA_TEST_OUTPUT_DIR ?? tmpdir(), "layout");
const has = (tool) => spawnSync("which", [tool]).status === 0;

const PROFILE = JSON.stringify({ model: "fixture-model", provider: "fixture", base_url: "", reasoning_effort: "", version: "1" });
const T0 = Date.parse("2026-12-15T09:05:00+08:00");
const ANSWER = "动量因子在样本外依然有效，年化收益约百分之九。\n\n```python\ndef momentum(prices, window=20):\n    return prices.pct_change(window)\n```\n\n| 指标 | 数值 |\n| --- | --- |\n| 夏普比率 | 1.32 |";
const CONVERSATION = {
  thread: { id: "thread-layout", title: "动量因子研究" },
  runs: [{ id: "run-a", status: "succeeded", prompt: "请回测动量因子", answer: ANSWER, error: null,
    tool: { call_id: "call-1", name: "commandExecution", arguments: { command: "python backtest.py" }, result: { exit_code: 0, output: "夏普 1.32\n最大回撤 8.1%" } } }],
};
const ARCHIVED = { thread: { id: "thread-archived", title: "红利 ETF 轮动研究" },
  runs: [{ id: "run-z", status: "succeeded", prompt: "比较红利 ETF", answer: "红利 ETF 的轮动策略更稳。", error: null }] };

// The layout faults on the page, as texts naming the element.
const AUDIT = String.raw`
const problems = [];
const EMOJI = /\p{Extended_Pictographic}/u;
const hidden = (element) => element.closest('[inert], [hidden], [aria-hidden="true"], .visually-hidden, select, option, pre, svg, .xterm, .katex, .code-view, [contenteditable="true"], textarea, .qr-area') !== null;
const shown = (element) => {
  const style = getComputedStyle(element);
  if (style.visibility !== "visible" || style.display === "none" || Number(style.opacity) === 0) return false;
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && !hidden(element);
};
const name = (element) => element.tagName.toLowerCase() + [...element.classList].slice(0, 2).map((entry) => "." + entry).join("") +
  " “" + (element.textContent || element.getAttribute("aria-label") || "").trim().replace(/\s+/g, " ").slice(0, 40) + "”";
const ownTexts = (element) => [...element.childNodes].filter((node) => node.nodeType === 3 && node.data.trim() !== "");
const fragments = (node) => {
  const range = document.createRange();
  range.selectNodeContents(node);
  return [...range.getClientRects()].filter((rect) => rect.width > 0.5 && rect.height > 0.5);
};
const lineCount = (rects) => {
  const tops = [];
  for (const rect of rects) if (!tops.some((top) => Math.abs(top - rect.top) < rect.height / 2)) tops.push(rect.top);
  return tops.length;
};
const LABELS = "button, label, [role=menuitem], [role=tab], th, dt, .badge, .settings-nav-item, .setting-row-label, .provider-name";
for (const element of document.body.querySelectorAll("*")) {
  const texts = ownTexts(element);
  if (texts.length === 0 || !shown(element)) continue;
  const style = getComputedStyle(element);
  const box = element.getBoundingClientRect();
  const fontSize = parseFloat(style.fontSize);
  if (texts.some((node) => EMOJI.test(node.data))) problems.push("an emoji: " + name(element));
  const clips = style.overflowX !== "visible" || style.overflowY !== "visible";
  if (clips && (element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 2)) {
    problems.push("text clipped by its box: " + name(element));
  } else if (texts.some((node) => fragments(node).some((rect) => rect.right > box.right + 1.5 || rect.left < box.left - 1.5 || rect.bottom > box.bottom + 2))) {
    problems.push("text outside its box: " + name(element));
  }
  if (element.matches(LABELS) || element.closest(LABELS) !== null) {
    if (texts.some((node) => lineCount(fragments(node)) > 1)) problems.push("a label on more than one line: " + name(element));
  }
  for (const node of texts) {
    const rects = fragments(node);
    if ([...node.data.trim()].length >= 2 && lineCount(rects) > 1 && rects.some((rect) => rect.width <= fontSize * 1.3)) {
      problems.push("a line of one character: " + name(element));
    }
  }
}
// The parts of a list row stand apart: side by side at least 4 px apart, never overlapping.
const rows = document.querySelectorAll("li, [role=row], [role=menuitem], .setting-row-main, .provider-row, .archive-record, .account-row, .market-facts > div");
for (const row of rows) {
  if (!shown(row) || row.closest(".message-content") !== null) continue;
  const parts = [...row.children].filter((part) => shown(part) && !["absolute", "fixed"].includes(getComputedStyle(part).position))
    .map((part) => ({ part, box: part.getBoundingClientRect() }));
  for (let i = 0; i < parts.length; i += 1) {
    for (let j = i + 1; j < parts.length; j += 1) {
      const a = parts[i].box, b = parts[j].box;
      const sameLine = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 2;
      if (!sameLine) continue;
      const gap = Math.max(b.left - a.right, a.left - b.right);
      if (gap < 4) problems.push("row parts " + (gap < 0 ? "overlap" : "touch") + ": " + name(parts[i].part) + " and " + name(parts[j].part) + " in " + name(row));
    }
  }
}
// The cells of a table row stand apart: their texts at least 8 px apart.
for (const row of document.querySelectorAll("tr")) {
  if (!shown(row)) continue;
  const texts = [...row.cells].map((cell) => {
    const rects = fragments(cell);
    return rects.length === 0 ? null : { cell, left: Math.min(...rects.map((rect) => rect.left)), right: Math.max(...rects.map((rect) => rect.right)) };
  }).filter(Boolean);
  for (let i = 1; i < texts.length; i += 1) {
    const gap = texts[i].left - texts[i - 1].right;
    if (gap < 8) problems.push("table cells " + Math.round(gap) + " px apart: " + name(texts[i - 1].cell) + " and " + name(texts[i].cell) + " in " + name(row));
  }
}
// A control stays inside the card, row, dialog or menu that holds it.
const BOXES = ".settings-section-body, .setting-row, [role=dialog], [role=menu], .settings-page, .composer";
for (const control of document.querySelectorAll("button, select, input, textarea")) {
  const box = control.parentElement?.closest(BOXES);
  const style = getComputedStyle(control);
  if (!box || style.visibility !== "visible" || control.closest("[inert], [hidden], .xterm") !== null) continue;
  const inner = control.getBoundingClientRect(), outer = box.getBoundingClientRect();
  if (inner.width === 0 || inner.height === 0) continue;
  if (inner.right > outer.right + 1 || inner.left < outer.left - 1) problems.push("a control outside its box: " + name(control) + " in " + name(box));
}
// Sibling rows of a list never overlap.
for (const list of document.querySelectorAll("ul, ol, [role=list], [role=menu]")) {
  if (!shown(list) || list.closest(".message-content") !== null) continue;
  const items = [...list.children].filter(shown).map((item) => ({ item, box: item.getBoundingClientRect() }));
  for (let i = 1; i < items.length; i += 1) {
    const a = items[i - 1].box, b = items[i].box;
    const overlap = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
    const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
    if (overlap > 2 && across > 2) problems.push("rows overlap: " + name(items[i - 1].item) + " and " + name(items[i].item));
  }
}
return [...new Set(problems)];`;

// Waits until the page has settled (nothing busy, no placeholder), then
// writes the screenshot and answers the screen's faults.
async function look(run, screen, theme, t) {
  await until(`${screen} did not settle`, async () => await run.driver.execute(
    "return document.querySelector('[aria-busy=true], .placeholder, [role=status][aria-label^=\"正在\"]') === null;"), 30000).catch(() => {});
  await new Promise((resolve) => setTimeout(resolve, 400));
  mkdirSync(outputDir, { recursive: true });
  const file = join(outputDir, `${theme}-${screen}.png`);
  writeFileSync(file, Buffer.from(await run.driver.screenshot(), "base64"));
  t.diagnostic(`screenshot: ${file}`);
  return (await run.driver.execute(AUDIT)).map((problem) => `${theme} ${screen}: ${problem}`);
}

const shownNow = (run, css) => run.driver.execute(`return [...document.querySelectorAll(${JSON.stringify(css)})].some((node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden");`);
const escape = (run) => run.driver.perform([keys("\uE00C")]);
const closeLayers = async (run) => {
  for (let i = 0; i < 4 && await shownNow(run, "[role=dialog], [role=menu]"); i += 1) {
    await escape(run);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
};

async function openSettings(run) {
  if (await shownNow(run, ".settings-frame:not([hidden]) .settings-nav")) return;
  await press(run, "应用菜单");
  // The item reads "设置" followed by its shortcut.
  let item = null;
  await until("no 设置 in the menu", async () => (item = await run.driver.execute(
    "return [...document.querySelectorAll('[role=menuitem]')].find((node) => node.firstElementChild?.textContent === '设置') ?? null;")) !== null);
  await run.driver.click(item);
  await until("the settings did not open", () => shownNow(run, ".settings-nav"));
}
async function settingsPage(run, label) {
  await openSettings(run);
  await press(run, label, ".settings-nav-item");
  await until(`the page ${label} did not open`, async () => await run.driver.execute(
    `return document.querySelector('.settings-nav-item[aria-current="page"]')?.textContent.trim() === ${JSON.stringify(label)};`));
}
async function backToConversation(run) {
  await closeLayers(run);
  if (await shownNow(run, ".settings-nav")) await press(run, "返回应用");
  await until("the conversation did not show", () => shownNow(run, '[data-message="run-a-reply"]'), 30000);
}

// A stored program that this version does not know (another version's, or
// written by hand): 常规 shows it as no longer available, and the other
// settings still save around it.
const STORED_PROGRAM = "sublime";
async function unknownProgramKept(run) {
  assert.deepEqual(await run.driver.execute(`
    const select = document.querySelector('select[aria-label="默认打开方式"]');
    return { value: select.value, label: select.selectedOptions[0]?.textContent ?? null };`),
  { value: STORED_PROGRAM, label: "已不可用，请重新选择" });
  for (const next of [true, false]) {
    await press(run, "纯文本编辑器", "[role=switch]");
    await until(`纯文本编辑器 did not turn ${next ? "on" : "off"}`, async () => await run.driver.execute(`
      const node = document.querySelector('[role=switch][aria-label="纯文本编辑器"]');
      return node.getAttribute("aria-checked") === ${JSON.stringify(String(next))} && !node.disabled;`));
    assert.equal(await run.driver.execute(`return document.querySelector('[data-notice="general-save"]')?.textContent ?? null;`), null);
    const stored = await invokeIn(run, "general_get");
    assert.ok(stored.ok, JSON.stringify(stored.error));
    assert.equal(stored.value.plain_text, next);
    assert.equal(stored.value.open_with, STORED_PROGRAM);
  }
}

// Every signed-in screen in the current theme: its faults.
async function signedInScreens(run, theme, t) {
  const found = [];
  await backToConversation(run);
  // The command's output, opened level by level.
  await until("the command output did not open", async () => {
    await run.driver.execute(`document.querySelectorAll('[data-run="run-a"] .timeline-disclosure-toggle[aria-expanded="false"]').forEach((button) => button.click());`);
    return await shownNow(run, ".timeline-detail-text");
  }, 20000).catch(() => {});
  found.push(...await look(run, "对话", theme, t));
  await press(run, "应用菜单");
  found.push(...await look(run, "账户菜单", theme, t));
  await closeLayers(run);
  if (await shownNow(run, ".market-status")) {
    await run.driver.click(await run.driver.find(".market-status"));
    await until("the market popover did not open", () => shownNow(run, ".market-popover"));
    found.push(...await look(run, "行情状态", theme, t));
    await closeLayers(run);
  }
  for (const page of ["常规", "外观", "键盘快捷键", "个性化", "模型", "数据", "账户", "更新", "归档记录"]) {
    await settingsPage(run, page);
    found.push(...await look(run, page, theme, t));
    if (page === "常规" && theme === "light") {
      await unknownProgramKept(run);
    } else if (page === "模型") {
      await until("no provider to connect", () => shownNow(run, ".provider-row[data-provider] .button"), 30000);
      await run.driver.click(await run.driver.find(".provider-row[data-provider] .provider-actions .button"));
      await until("the connection page did not open", () => shownNow(run, ".settings-field"));
      found.push(...await look(run, "模型-连接", theme, t));
      await press(run, "所有供应商");
      await press(run, "添加 自定义供应商");
      await until("the custom model form did not open", () => shownNow(run, "form.custom-model-form"));
      found.push(...await look(run, "模型-自定义", theme, t));
      // The form's switches line up at the rows' end, as on every other page.
      const ends = await run.driver.execute(
        "return [...document.querySelectorAll('form.custom-model-form .settings-switch')].map((node) => [node.getAttribute('aria-label'), Math.round(node.getBoundingClientRect().right)]);");
      if (ends.length < 2 || Math.max(...ends.map(([, right]) => right)) - Math.min(...ends.map(([, right]) => right)) > 1) {
        found.push(`${theme} 模型-自定义: the switches do not line up: ${JSON.stringify(ends)}`);
      }
      await press(run, "取消", "form.custom-model-form button");
    } else if (page === "数据") {
      await press(run, "更改", ".settings-page button");
      await until("the location dialog did not open", () => shownNow(run, ".market-location-dialog"));
      found.push(...await look(run, "数据-行情位置", theme, t));
      await closeLayers(run);
    } else if (page === "账户") {
      await press(run, "编辑显示名称");
      await until("the name dialog did not open", () => shownNow(run, "[role=dialog]"));
      found.push(...await look(run, "账户-显示名称", theme, t));
      await closeLayers(run);
      await press(run, "退出登录", "button.account-sign-out");
      found.push(...await look(run, "账户-退出登录", theme, t));
      await closeLayers(run);
      // The sub-pages, and the payment dialog of a subscription (closed unpaid).
      const subPage = async (button, title, name) => {
        await press(run, button, ".account-page button");
        await until(`the sub-page ${title} did not open`, async () => await run.driver.execute(
          `return document.querySelector(".account-page-header h1")?.textContent === ${JSON.stringify(title)} &&
            document.querySelector(".account-page [aria-busy=true]") === null;`), 30000);
        found.push(...await look(run, name, theme, t));
      };
      await subPage("现在订阅", "数据订阅", "账户-数据订阅");
      await press(run, "扫码支付", ".commerce-buy");
      await until("the payment dialog did not open", () => shownNow(run, ".payment-dialog .qr-frame"), 30000);
      found.push(...await look(run, "账户-扫码支付", theme, t));
      await press(run, "关闭支付");
      await press(run, "账户", ".account-page-header button");
      await subPage("补充额度", "补充模型额度", "账户-补充额度");
      await press(run, "账户", ".account-page-header button");
      await subPage("额度明细", "额度明细", "账户-额度明细");
      await press(run, "账户", ".account-page-header button");
      await run.driver.click(await run.driver.find(".account-nav-row"));
      await until("the orders did not open", async () => await run.driver.execute(
        `return document.querySelector(".account-page-header h1")?.textContent === "我的订单";`), 30000);
      found.push(...await look(run, "账户-我的订单", theme, t));
      await press(run, "账户", ".account-page-header button");
    }
  }
  await backToConversation(run);
  return found;
}

// Chooses a value of a settings <select> as a person does.
const choose = (run, label, value) => run.driver.execute(`
  const select = document.querySelector('select[aria-label=${JSON.stringify(label)}]');
  select.value = arguments[0];
  select.dispatchEvent(new Event("change", { bubbles: true }));
  return select.value;`, [value]);
const setSize = async (run, label, value) => {
  const field = await run.driver.execute(`return document.querySelector('input[aria-label=${JSON.stringify(label)}]');`);
  await run.driver.execute("arguments[0].focus(); arguments[0].select();", [field]);
  await run.driver.perform([keys(`${value}\uE007`)]);
};

test("every screen and settings page in light and dark is laid out; the appearance reaches the conversation; copies reach the clipboard", {
  skip: !program || !accountService, timeout: 400000 }, async (t) => {
  // The process locale of a bare system: the window stays Chinese.
  const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true,
    env: { LANG: "C.UTF-8", LC_ALL: "C.UTF-8", LANGUAGE: "" } });
  const problems = [];
  try {
    // The guest: the sign-in dialog, WeChat first.
    await until("the sign-in dialog did not open", () => shownNow(run, ".qr-frame"), 60000);
    await until("the QR picture did not load", () => shownNow(run, ".qr-frame[data-phase=ready] img"), 30000);
    problems.push(...await look(run, "登录-微信", "light", t));
    if (has("zbarimg")) {
      const source = await run.driver.execute("return document.querySelector('.qr-frame img').src;");
      const match = /^data:image\/png;base64,(.+)$/.exec(source);
      assert.ok(match, `the QR picture is no PNG: ${source.slice(0, 60)}`);
      const picture = join(run.root, "qr.png");
      writeFileSync(picture, Buffer.from(match[1], "base64"));
      const decoded = spawnSync("zbarimg", ["--quiet", "--raw", picture], { encoding: "utf8" });
      assert.equal(decoded.status, 0, decoded.stderr);
      assert.ok(run.accountService.scanAddresses().includes(decoded.stdout.trim()),
        `decoded ${decoded.stdout.trim()}, announced ${run.accountService.scanAddresses()}`);
    }
    await press(run, "使用手机验证码登录");
    problems.push(...await look(run, "登录-手机", "light", t));

    // Signed in, with a stored conversation and an archived one.
    await signIn(run);
    const database = accountStore(run);
    await run.driver.stop();
    writeConversation(database, ARCHIVED, T0 - 86400000, PROFILE);
    writeConversation(database, CONVERSATION, T0, PROFILE);
    mkdirSync(join(run.root, "data", "config"), { recursive: true });
    writeFileSync(join(run.root, "data", "config", "general.json"), JSON.stringify({ open_with: STORED_PROGRAM }));
    await run.driver.start(program, ["--automation"]);
    await signedIn(run);
    assert.deepEqual(await invokeIn(run, "archive", { kind: "thread", id: ARCHIVED.thread.id, archived: true }), { ok: true, value: null });
    problems.push(...await signedInScreens(run, "light", t));

    await t.test("dates read in Chinese under a C process locale", async () => {
      assert.deepEqual(await run.driver.execute(
        "return { language: navigator.language, date: new Date(2020, 0, 1).toLocaleDateString(), locale: Intl.DateTimeFormat().resolvedOptions().locale };"),
        { language: "zh-CN", date: "2020/1/1", locale: "zh-CN" });
    });

    await t.test("a drag of the pane divider selects no text and leaves no tooltip", async () => {
      await press(run, "显示右侧分栏");
      await until("the panes were not split", () => shownNow(run, ".pane-divider"));
      const at = () => run.driver.execute(`const box = (css) => { const b = document.querySelector(css)?.getBoundingClientRect(); return b ? [b.left + b.width / 2, b.top + b.height / 2] : null; };
        return { divider: box(".pane-divider"), toggle: box('.layout-controls button[aria-pressed]'), reply: box('[data-message="run-a-reply"] .message-content') };`);
      const drag = (from, to) => run.driver.perform([{ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions: [
        { type: "pointerMove", x: Math.round(from[0]), y: Math.round(from[1]), origin: "viewport" }, { type: "pointerDown", button: 0 },
        ...Array.from({ length: 12 }, (_, step) => ({ type: "pointerMove", origin: "viewport", duration: 16,
          x: Math.round(from[0] + (to[0] - from[0]) * (step + 1) / 12), y: Math.round(from[1] + (to[1] - from[1]) * (step + 1) / 12) })),
        { type: "pointerUp", button: 0 }] }]);
      const after = () => run.driver.execute(`const selection = getSelection();
        return { selected: selection.isCollapsed ? "" : selection.toString(), tooltips: [...document.querySelectorAll("[role=tooltip]")].map((node) => node.textContent) };`);
      // Across the left pane's reply and back: the divider follows, no text is selected.
      const before = await at();
      await drag(before.divider, [before.reply[0] - 150, before.reply[1]]);
      await until("the divider did not follow the drag", async () => (await at()).divider[0] < before.divider[0] - 20);
      assert.deepEqual(await after(), { selected: "", tooltips: [] });
      // Past the right end onto the layout toggle, which closes the right pane:
      // the pointer rests on the toggle, and no tooltip opens there.
      const moved = await at();
      await drag([moved.divider[0], moved.toggle[1]], moved.toggle);
      await until("the drag did not close the right pane", async () => !await shownNow(run, ".pane-divider"));
      await new Promise((resolve) => setTimeout(resolve, 700));
      assert.deepEqual(await after(), { selected: "", tooltips: [] });
    });

    // The default code font is a monospace face: narrow and wide letters take the same width.
    await run.driver.execute(`document.querySelectorAll('[data-run="run-a"] .timeline-disclosure-toggle[aria-expanded="false"]').forEach((button) => button.click());`);
    await until("the command output did not open", () => shownNow(run, ".timeline-detail-text"), 20000);
    const widths = await run.driver.execute(`
      return ['[data-message="run-a-reply"] .content-code-body', '.timeline-detail-text'].map((css) => {
        const node = document.querySelector(css);
        if (!node) return null;
        const probe = document.createElement("span");
        probe.style.cssText = "position: absolute; visibility: hidden; white-space: pre; font: inherit;";
        node.append(probe);
        const width = (text) => { probe.textContent = text; return probe.getBoundingClientRect().width; };
        const answer = [width("iiiiiiiiii"), width("MMMMMMMMMM")];
        probe.remove();
        return answer;
      });`);
    for (const pair of widths) assert.ok(pair !== null && Math.abs(pair[0] - pair[1]) < 1, `the code font is not monospace: ${JSON.stringify(widths)}`);

    // The appearance, changed on its page: dark, other sizes, another code font.
    await settingsPage(run, "外观");
    await press(run, "深色", ".theme-choice");
    await setSize(run, "正文字号", 18);
    await setSize(run, "代码字号", 14);
    const mono = await run.driver.execute(
      "return [...document.querySelectorAll('select[aria-label=\"代码字体\"] option')].map((option) => option.value).find((value) => value !== 'system' && value !== '') ?? null;");
    if (mono !== null) await choose(run, "代码字体", mono);
    await until("the appearance was not stored", async () => {
      const stored = await invokeIn(run, "appearance_get");
      return stored.ok && stored.value.theme === "dark" && stored.value.content_font_size === 18 && stored.value.code_font_size === 14 &&
        (mono === null || stored.value.code_font === mono);
    }, 20000);
    await backToConversation(run);
    await run.driver.execute(`document.querySelectorAll('[data-run="run-a"] .timeline-disclosure-toggle[aria-expanded="false"]').forEach((button) => button.click());`);
    await until("the command output did not open", () => shownNow(run, ".timeline-detail-text"), 20000);
    const styles = await run.driver.execute(`
      const read = (css) => { const node = document.querySelector(css); if (!node) return null; const style = getComputedStyle(node); return { size: style.fontSize, family: style.fontFamily }; };
      return { theme: document.documentElement.dataset.theme, canvas: getComputedStyle(document.body).backgroundColor,
        paragraph: read('[data-message="run-a-reply"] .message-content p'), code: read('[data-message="run-a-reply"] .content-code-body code'),
        output: read('.timeline-detail-text'), composer: read('[role="textbox"][aria-label="研究问题"]') };`);
    assert.equal(styles.theme, "dark");
    assert.notEqual(styles.canvas, "rgb(255, 255, 255)");
    assert.equal(styles.paragraph?.size, "18px", JSON.stringify(styles));
    assert.equal(styles.composer?.size, "18px", JSON.stringify(styles));
    assert.equal(styles.code?.size, "14px", JSON.stringify(styles));
    assert.equal(styles.output?.size, "14px", JSON.stringify(styles));
    if (mono !== null) {
      for (const part of [styles.code, styles.output]) assert.ok(part.family.includes(mono), `${mono} not in ${part.family}`);
    }
    problems.push(...await signedInScreens(run, "dark", t));

    // Copy as Markdown: the sidebar's action and "/copy" put the thread on the system clipboard.
    if (has("xclip")) {
      const clipboard = () => spawnSync("xclip", ["-o", "-selection", "clipboard"], { env: run.env, encoding: "utf8", timeout: 5000 }).stdout ?? "";
      spawnSync("xclip", ["-selection", "clipboard"], { env: run.env, input: "before", timeout: 5000 });
      await run.driver.execute(`document.querySelector('[data-thread="${CONVERSATION.thread.id}"]')?.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 100, clientY: 200 }));`);
      await press(run, "复制为 Markdown", "[role=menuitem]");
      await t.test("the copy's notice leaves the composer's model and send buttons clear", async (t) => {
        let overlaps = null;
        await until("the copy's notice did not show", async () => (overlaps = await run.driver.execute(`
          const notice = [...document.querySelectorAll(".notice")].find((node) => node.textContent.includes("已复制为 Markdown"));
          if (!notice) return null;
          const a = notice.getBoundingClientRect();
          return [".model-picker-button", ".composer-send"].flatMap((css) => [...document.querySelectorAll(css)].map((node) => {
            const b = node.getBoundingClientRect();
            const over = b.width > 0 && Math.min(a.right, b.right) > Math.max(a.left, b.left) && Math.min(a.bottom, b.bottom) > Math.max(a.top, b.top);
            return over ? css + " " + JSON.stringify([b.left, b.top, b.right, b.bottom]) + " under the notice " + JSON.stringify([a.left, a.top, a.right, a.bottom]) : null;
          })).filter(Boolean);`)) !== null, 10000);
        const file = join(outputDir, "dark-复制通知.png");
        writeFileSync(file, Buffer.from(await run.driver.screenshot(), "base64"));
        t.diagnostic(`screenshot: ${file}`);
        assert.deepEqual(overlaps, []);
      });
      await until("the sidebar's copy did not reach the clipboard", () => clipboard().includes("动量因子在样本外依然有效"), 10000);
      assert.ok(clipboard().includes("请回测动量因子"), clipboard());
      spawnSync("xclip", ["-selection", "clipboard"], { env: run.env, input: "before", timeout: 5000 });
      await run.driver.execute(`document.querySelector('[role="textbox"][aria-label="研究问题"]').focus();`);
      await run.driver.perform([keys("/copy")]);
      await until("the command row did not show", () => shownNow(run, ".completion-row"), 10000);
      await run.driver.perform([keys("\uE007")]);
      await until("\"/copy\" did not reach the clipboard", () => clipboard().includes("动量因子在样本外依然有效"), 10000);
    }

    // Signed out (asked first), the sign-in dialog in dark.
    await settingsPage(run, "账户");
    await press(run, "退出登录", "button.account-sign-out");
    await press(run, "确认退出", "[role=dialog] button");
    await until("the sign-in dialog did not open after signing out", () => shownNow(run, ".qr-frame[data-phase=ready] img"), 60000);
    problems.push(...await look(run, "登录-微信", "dark", t));
    await press(run, "使用手机验证码登录");
    problems.push(...await look(run, "登录-手机", "dark", t));
  } finally {
    await run.stop();
  }
  assert.deepEqual(problems, []);
});
