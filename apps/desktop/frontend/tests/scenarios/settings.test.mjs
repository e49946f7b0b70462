// The settings frame in headless Chromium against the FakeDesktop: opened
// from the account menu at its remembered page, the page memory, a kept
// page's draft across a switch of page, the general page's saves, and
// "kestrova-open-account" opening the page "账户" inside the frame.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { APPEARANCE, contrast, desktopHandlers, golden, open, sleep, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const GENERAL = {
  open_with: "default", terminal_shell: "powershell", plain_text: false, predicted_messages: true, show_context: false,
  preview_updates: false, send_shortcut: "enter", followup_mode: "queue", turn_notifications: "away",
  question_notifications: true, notification_sound: "breakout",
};
const PROFILE = { ...golden("commerce_request", "profile"), account_id: "acct-1", display_name: "林研究员", grants: [] };
const handlers = (overrides = {}) => desktopHandlers({
  profile_scope: { result: "acct-1" },
  commerce_request: { result: PROFILE },
  general_get: { result: GENERAL },
  general_set: { result: null, delayMs: 300 },
  desktop_programs: [{ result: [{ value: "default", label: "系统默认应用" }, { value: "notepad", label: "记事本" }] },
    { result: [{ value: "powershell", label: "PowerShell" }] }],
  notification_status: { result: { error: null } },
  notification_preview: { result: null },
  appearance_system_fonts: { result: [] },
  ...overrides,
});
const commands = async (run, name) => (await run.calls()).filter((call) => call.command === name);

// Every shown button of the page drawn on a fill of its own, with its text
// and fill colours as computed.
const filledButtons = (page) => page.evaluate(() => [...document.querySelectorAll("button")]
  .filter((button) => button.getClientRects().length > 0 && button.textContent.trim() !== "")
  .map((button) => {
    const style = getComputedStyle(button);
    return { name: button.textContent.trim(), colour: style.color, fill: style.backgroundColor };
  })
  .filter(({ fill }) => !/^rgba\(.*, 0\)$/.test(fill) && fill !== "transparent"));

async function openSettings(page) {
  await page.getByRole("button", { name: "应用菜单" }).click();
  await page.getByRole("menuitem", { name: /设置/ }).click();
  await page.getByRole("complementary", { name: "设置导航" }).waitFor();
}

test("the menu opens the settings at the remembered page; a page of a later build opens 常规", async () => {
  const run = await open(w, { handlers: handlers() });
  const { page } = run;
  await page.evaluate(() => localStorage.setItem("kestrova.settings-page.v1", "development"));
  await openSettings(page);
  await page.getByRole("main", { name: "常规设置" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "常规" }).getAttribute("aria-current"), "page");
  await page.getByRole("button", { name: "归档记录" }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem("kestrova.settings-page.v1")), "archives");
  // In the dark theme the text of every filled button (全部删除 on the danger colour among them) reads at 4.5:1.
  await page.getByRole("button", { name: "全部删除" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  const filled = await filledButtons(page);
  assert.ok(filled.some(({ name }) => name === "全部删除"), JSON.stringify(filled));
  const unreadable = filled.filter(({ colour, fill }) => contrast(colour, fill) < 4.5)
    .map(({ name, colour, fill }) => `${name}: ${colour} on ${fill}, ${contrast(colour, fill).toFixed(2)}:1`);
  assert.deepEqual(unreadable, []);
  await page.getByRole("button", { name: "返回应用" }).click();
  await page.getByRole("complementary", { name: "设置导航" }).waitFor({ state: "hidden" });
  await page.keyboard.press("Control+Comma");
  await page.getByRole("main", { name: "归档记录" }).waitFor();
  await page.keyboard.press("Escape");
  await page.getByRole("complementary", { name: "设置导航" }).waitFor({ state: "hidden" });
  await run.check(assert);
  await run.context.close();
});

test("general: a change saves the whole record; the controls are locked while it saves; 无 plays nothing", async () => {
  const run = await open(w, { handlers: handlers() });
  const { page } = run;
  await openSettings(page);
  const plain = page.getByRole("switch", { name: "纯文本编辑器" });
  await plain.click();
  assert.equal(await page.getByRole("switch", { name: "显示上下文窗口使用情况" }).isDisabled(), true);
  await page.waitForFunction(() => document.querySelector('[aria-label="纯文本编辑器"]')?.getAttribute("aria-checked") === "true");
  await page.getByLabel("通知提示音").selectOption("none");
  await sleep(500);
  const saves = await commands(run, "general_set");
  assert.deepEqual(saves.map((call) => call.args.value), [{ ...GENERAL, plain_text: true }, { ...GENERAL, plain_text: true, notification_sound: "none" }]);
  assert.equal((await commands(run, "notification_preview")).length, 0);
  await run.check(assert);
  await run.context.close();
});

test("an appearance draft survives a switch of page; kestrova-open-account shows 账户 inside the frame", async () => {
  const run = await open(w, { handlers: handlers({ appearance_get: { result: APPEARANCE } }) });
  const { page } = run;
  await openSettings(page);
  // The stored theme follows the system: a change of the colour scheme re-themes the window.
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  await page.getByRole("button", { name: "外观" }).click();
  const size = page.getByLabel("界面字号", { exact: true });
  await size.fill("19");
  await size.blur();
  await page.getByText("请输入 12–18 的整数").waitFor();
  // A page opens at its top, not at the last page's scroll position.
  await page.setViewportSize({ width: 1000, height: 400 });
  assert.ok(await page.evaluate(() => {
    const body = document.querySelector(".settings-body");
    body.scrollTop = 300;
    return body.scrollTop > 0;
  }));
  await page.getByRole("button", { name: "个性化" }).click();
  await page.getByRole("main", { name: "个性化设置" }).waitFor();
  assert.equal(await page.evaluate(() => document.querySelector(".settings-body").scrollTop), 0);
  await page.getByRole("button", { name: "外观" }).click();
  assert.equal(await size.inputValue(), "19");
  assert.equal((await commands(run, "appearance_set")).length, 0);
  await page.evaluate(() => window.dispatchEvent(new Event("kestrova-open-account")));
  await page.getByRole("heading", { name: "账户", level: 1 }).waitFor();
  assert.equal(await page.getByRole("button", { name: "账户" }).getAttribute("aria-current"), "page");
  await run.check(assert);
  await run.context.close();
});
