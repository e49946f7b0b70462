// The sign-in step of the real-desktop checks that need an account, done on
// the screen as a new user does it: the sign-in dialog, "使用手机验证码登录",
// the number, "获取验证码", the code the fixture account service issued,
// "登录"; the profile switch then reloads the page into the workspace, and its
// execution environment becomes ready. The run
// must have been started with `accountService` and `keyring` (desktop.mjs).
//   await signInThroughScreen(run);            // phone 13800000000
// The screen helpers find a shown element by its text, accessible label or
// placeholder and use WebDriver's element input on it.

import { until } from "./desktop.mjs";
import { environmentReady } from "./sign-in.mjs";

export const DIALOG_TITLE = "登录 Kestrova";

// The first shown element matching `selector` whose text, label or placeholder is `text`.
// A menu laid out but still hidden (placed on the next frame) is not shown:
// a click on it fails as "element not interactable".
export const findShown = (run, text, selector = "button") => run.driver.execute(
  `const wanted = arguments[0];
   return [...document.querySelectorAll(arguments[1])].find((node) => node.offsetParent !== null &&
     getComputedStyle(node).visibility === "visible" &&
     (node.textContent.trim() === wanted || node.getAttribute("aria-label") === wanted || node.getAttribute("placeholder") === wanted)) ?? null;`,
  [text, selector]);

export async function press(run, text, selector) {
  let element = null;
  await until(`no "${text}" to press`, async () => (element = await findShown(run, text, selector)) !== null);
  await run.driver.click(element);
}

export async function typeInto(run, placeholder, text) {
  let element = null;
  await until(`no field "${placeholder}"`, async () => (element = await findShown(run, placeholder, "input")) !== null);
  await run.driver.type(element, text);
}

export const dialogTitle = (run) => run.driver.execute("return document.querySelector('[role=dialog] .dialog-title')?.textContent ?? null;");

// The workspace with a signed-in account and no dialog over it.
export const workspaceShown = async (run) => await run.driver.execute(
  "return document.querySelector('[data-app=main]') !== null && document.querySelector('[role=dialog]') === null && " +
  "document.querySelector('.account-trigger[aria-label=\"应用菜单\"]') !== null;");

export async function signInThroughScreen(run, phone = "13800000000") {
  if (!run.accountService) throw new Error("signInThroughScreen needs a run started with accountService");
  await until("the sign-in dialog did not open", async () => (await dialogTitle(run)) === DIALOG_TITLE, 60000);
  await press(run, "使用手机验证码登录");
  await typeInto(run, "请输入手机号", phone);
  await press(run, "获取验证码");
  // (The line of a waiting message is a status of the dialog too.)
  await until("the code was not sent", async () => await run.driver.execute(
    "return [...document.querySelectorAll('[role=dialog] [role=status]')].some((status) => status.textContent === '测试环境：请输入配置的模拟验证码。');"));
  const code = await run.accountService.codeFor(phone);
  await typeInto(run, "6 位验证码", code);
  await run.driver.execute("window.__beforeSignIn = true;");
  await press(run, "登录", "[role=dialog] button[type=submit]");
  // The workspace shows once the new account's first market data are ready.
  await until("the page did not reload into the workspace", async () =>
    (await run.driver.execute("return window.__beforeSignIn === undefined;")) && await workspaceShown(run), 120000);
  await environmentReady(run);
}
