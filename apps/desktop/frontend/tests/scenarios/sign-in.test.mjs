// The sign-in dialog in headless Chromium against the FakeDesktop: the start's
// refresh, the phone code form's countdown under Playwright's clock, and the
// WeChat scan with its cache, polling, refresh and phone binding.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, golden, open, SESSION, sleep, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const HOUR = 3600000;
const PICTURE = `data:image/svg+xml;base64,${Buffer.from(
  "<svg xmlns='http://www.w3.org/2000/svg' width='160' height='160'><rect width='160' height='160' fill='#fff'/><rect x='20' y='20' width='40' height='40'/></svg>").toString("base64")}`;
// The desktop's recorded answers, with the ids and picture the scenarios name.
const scan = (fields = {}) => ({ ...golden("wechat_start"), id: "scan-1", image: PICTURE, ...fields });
const challenge = (fields = {}) => ({ ...golden("account_send_code"), challenge_id: "ch-1", ...fields });

// A guest: the dialog opens at start.
const guest = (overrides = {}) => desktopHandlers({ profile_scope: { result: "guest" }, account_current: { result: null },
  wechat_start: { result: scan() }, wechat_poll: { result: scan() }, ...overrides });
const commands = async (run, name) => (await run.calls()).filter((call) => call.command === name);
const dialog = (page) => page.getByRole("dialog", { name: "登录 Kestrova" });
const noCancel = async (run) => assert.deepEqual(await commands(run, "wechat_cancel"), []);

test("a session ending within a day is refreshed at start, one ending later is not, a failed refresh is silent", async () => {
  for (const [hours, refresh, refreshed] of [[23, { result: { ...SESSION, expires_at: "2099-01-01T00:00:00Z" } }, true], [25, null, false],
    [23, { error: { code: "x", message: "刷新失败", retry_after_seconds: 0 } }, true]]) {
    const now = Date.parse("2026-06-01T08:00:00Z");
    const session = { ...SESSION, expires_at: new Date(now + hours * HOUR).toISOString() };
    const run = await open(w, { handlers: desktopHandlers({ account_current: { result: session }, ...(refresh ? { account_refresh: refresh } : {}) }),
      route: (page) => page.clock.install({ time: now }) });
    const { page } = run;
    await page.getByRole("button", { name: "应用菜单" }).waitFor();
    assert.equal((await commands(run, "account_refresh")).length, refreshed ? 1 : 0, `${hours} h`);
    assert.equal(await page.getByRole("dialog").count(), 0);
    assert.equal(await page.getByRole("alert").count(), 0);
    await run.check(assert);
    await run.context.close();
  }
});

test("the phone code form: countdown to the second, a refusal's retry time, editing the number drops the challenge", async () => {
  const run = await open(w, {
    handlers: guest({ account_send_code: [{ result: challenge({ delivery_mode: "mock" }) },
      { error: { ...golden("account_error"), code: "rate_limited", message: "发送过于频繁，请稍后再试。", retry_after_seconds: 30 } }] }),
    route: (page) => page.clock.install({ time: new Date("2026-03-02T09:00:00+08:00") }),
  });
  const { page } = run;
  await dialog(page).waitFor();
  // The countdown counts on a standing clock: on a loaded machine a second
  // of real time may pass between the click and the reading.
  await page.clock.pauseAt(new Date("2026-03-02T10:00:00+08:00"));
  await page.getByRole("button", { name: "使用手机验证码登录" }).click();
  assert.equal(await dialog(page).getByText("通过手机接收短信登录。").count(), 1);
  const phone = page.getByPlaceholder("请输入手机号");
  const send = page.locator(".send-code");
  const submit = dialog(page).getByRole("button", { name: "登录", exact: true });
  for (const [number, enabled] of [["12800000000", false], ["1380000000", false], ["13800000000", true]]) {
    await phone.fill(number);
    assert.equal(await send.isEnabled(), enabled, number);
  }
  await send.click();
  await page.getByText("测试环境：请输入配置的模拟验证码。").waitFor();
  assert.equal(await send.textContent(), "60 秒后重发");
  assert.deepEqual((await commands(run, "account_send_code"))[0].args, { phone: "13800000000", profileScope: "guest" });
  await page.getByPlaceholder("6 位验证码").fill("12345");
  assert.equal(await submit.isEnabled(), false);
  await page.getByPlaceholder("6 位验证码").fill("12345a");
  assert.equal(await submit.isEnabled(), false);
  await page.clock.runFor(59500);
  assert.equal(await send.textContent(), "1 秒后重发");
  await page.clock.runFor(500);
  assert.equal(await send.textContent(), "获取验证码");

  // Refused with a retry time: locked for it.
  await send.click();
  await page.getByRole("alert").filter({ hasText: "发送过于频繁，请稍后再试。" }).waitFor();
  assert.equal(await send.textContent(), "30 秒后重发");
  assert.equal(await send.isEnabled(), false);
  await page.clock.runFor(30000);
  assert.equal(await send.textContent(), "获取验证码");

  // A new number ends the countdown and drops the challenge.
  run.page.evaluate(() => globalThis.__kestrovaFake.setHandler("account_send_code", { result: { delivery_mode: "mock", challenge_id: "ch-2",
    expires_at: "2099-01-01T00:05:00Z", retry_after_seconds: 60 } }));
  await send.click();
  await page.getByText("测试环境：请输入配置的模拟验证码。").waitFor();
  await phone.fill("13900000000");
  assert.equal(await send.textContent(), "获取验证码");
  assert.equal(await page.getByText("测试环境：请输入配置的模拟验证码。").count(), 0);
  await page.getByPlaceholder("6 位验证码").fill("123456");
  assert.equal(await submit.isEnabled(), false);
  await run.check(assert);
  await run.context.close();
});

test("phone sign-in sends the challenge and code; the dialog closes on the session", async () => {
  const run = await open(w, { handlers: guest({ account_send_code: { result: challenge() }, account_login: { result: SESSION } }) });
  const { page } = run;
  await dialog(page).waitFor();
  await page.getByRole("button", { name: "使用手机验证码登录" }).click();
  await page.getByPlaceholder("请输入手机号").fill("13800000000");
  await page.locator(".send-code").click();
  assert.equal(await page.getByText("验证码已发送，5 分钟内有效。").count(), 1);
  await page.getByPlaceholder("6 位验证码").fill("654321");
  await page.getByPlaceholder("6 位验证码").press("Enter");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  assert.deepEqual((await commands(run, "account_login"))[0].args, { challengeId: "ch-1", code: "654321", profileScope: "guest" });
  await noCancel(run);
  await run.check(assert);
  await run.context.close();
});

test("a refused sign-in shows the record's message; a transport failure the unavailable text", async () => {
  const run = await open(w, { handlers: guest({ account_send_code: [{ error: "connection reset" }],
    wechat_start: { error: { code: "x", message: "扫码服务维护中", retry_after_seconds: 0 } } }) });
  const { page } = run;
  await page.getByRole("alert").filter({ hasText: "扫码服务维护中" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "重试" }).count(), 1);
  await page.getByRole("button", { name: "使用手机验证码登录" }).click();
  await page.getByPlaceholder("请输入手机号").fill("13800000000");
  await page.locator(".send-code").click();
  await page.getByRole("alert").filter({ hasText: "账户服务暂时不可用，请稍后重试。" }).waitFor();
  await run.check(assert);
  await run.context.close();
});

test("WeChat: a cached waiting scan shows at once while wechat_start runs; an expired one shows the placeholder", async () => {
  const soon = new Date(Date.now() + 4000).toISOString();
  const run = await open(w, { handlers: guest({ wechat_start: [{ result: scan() }, { hang: true }, { result: scan({ id: "scan-2", expires_at: soon }) }, { hang: true }] }) });
  const { page } = run;
  const picture = page.getByRole("img", { name: "微信登录二维码" });
  await page.locator(".qr-frame[data-phase=ready]").waitFor();
  assert.equal(await page.locator("[data-qr-placeholder]").count(), 0);
  assert.equal(await page.locator(".qr-badge").count(), 1);
  await page.keyboard.press("Escape");
  await dialog(page).waitFor({ state: "detached" });
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await dialog(page).waitFor();
  // At once, before wechat_start answers.
  assert.equal(await page.locator(".qr-frame").getAttribute("data-phase"), "ready");
  assert.equal(await picture.isVisible(), true);
  assert.equal(await page.locator("[data-qr-placeholder]").count(), 0);
  const starts = await commands(run, "wechat_start");
  assert.equal(starts.length, 2);
  assert.equal(starts[1].args.fresh, false);
  assert.equal(starts[1].settled, null);

  // A scan that expires while the dialog is closed is not shown again.
  await page.evaluate(() => globalThis.__kestrovaFake.release("wechat_start", { result: null }));
  await page.getByRole("button", { name: "关闭账户窗口" }).click();
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await page.locator(".qr-frame[data-phase=ready]").waitFor();
  await page.keyboard.press("Escape");
  await sleep(4500);
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await dialog(page).waitFor();
  assert.equal(await page.locator(".qr-frame").getAttribute("data-phase"), "loading");
  assert.equal(await page.locator("[data-qr-placeholder]").count(), 1);
  assert.equal(await picture.count(), 0);
  assert.equal(await page.getByText("正在加载微信登录二维码").count(), 1);
  await noCancel(run);
  await run.check(assert);
  await run.context.close();
});

test("WeChat: \"consumed\" stops polling and offers the refresh, which starts fresh", async () => {
  const run = await open(w, { handlers: guest({ wechat_start: [{ result: scan() }, { result: scan({ id: "scan-2" }) }],
    wechat_poll: [{ result: scan({ state: "consumed" }) }, { hang: true }] }) });
  const { page } = run;
  const cover = page.locator(".qr-cover", { hasText: "二维码已失效，点击刷新" });
  await cover.waitFor({ timeout: 5000 });
  await sleep(2500);
  assert.equal((await commands(run, "wechat_poll")).length, 1);
  await cover.click();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "wechat_start").length === 2);
  const starts = await commands(run, "wechat_start");
  assert.deepEqual(starts.map((call) => call.args.fresh), [false, true]);
  await page.locator(".qr-frame[data-phase=ready]").waitFor();
  await noCancel(run);
  await run.check(assert);
  await run.context.close();
});

test("WeChat: a picture that does not load says \"二维码加载失败，点击重试\", never its alternative text; the retry starts fresh", async () => {
  const broken = scan({ image: "data:image/png;base64,bm90IGEgcGljdHVyZQ==" });
  const run = await open(w, { handlers: guest({ wechat_start: [{ result: broken }, { result: scan({ id: "scan-2" }) }],
    wechat_poll: { hang: true } }) });
  const { page } = run;
  const cover = page.locator(".qr-cover", { hasText: "二维码加载失败，点击重试" });
  await cover.waitFor({ timeout: 5000 });
  assert.equal(await page.locator(".qr-frame img").count(), 0);
  assert.equal(await page.getByText("微信登录二维码").count(), 0);
  await cover.click();
  await page.locator(".qr-frame[data-phase=ready]").waitFor();
  assert.deepEqual((await commands(run, "wechat_start")).map((call) => call.args.fresh), [false, true]);
  await run.check(assert);
  await run.context.close();
});

test("WeChat: a poll answer after closing, switching or refreshing changes nothing", async () => {
  for (const leave of ["close", "switch", "refresh"]) {
    const run = await open(w, { handlers: guest({ wechat_start: [{ result: scan() }, { hang: true }], wechat_poll: { hang: true } }) });
    const { page } = run;
    await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "wechat_poll"), null, { timeout: 5000 });
    if (leave === "close") await page.keyboard.press("Escape");
    if (leave === "switch") await page.getByRole("button", { name: "使用手机验证码登录" }).click();
    if (leave === "refresh") {
      await page.evaluate(() => globalThis.__kestrovaFake.release("wechat_poll", { result: { id: "scan-1", state: "expired", expires_at: "2099-01-01T00:05:00Z" } }));
      await page.locator(".qr-cover", { hasText: "二维码已失效，点击刷新" }).click();
      await page.locator(".qr-frame[data-phase=refreshing]").waitFor();
      // A late answer of the scan before the refresh.
      await page.evaluate(() => globalThis.__kestrovaFake.setHandler("wechat_poll", { hang: true }));
    }
    await page.evaluate(() => globalThis.__kestrovaFake.release("wechat_poll", { result: { id: "scan-1", state: "ready", expires_at: "2099-01-01T00:05:00Z" } }));
    await sleep(2500);
    assert.deepEqual(await commands(run, "wechat_complete"), [], leave);
    assert.equal((await commands(run, "wechat_poll")).length, 1, leave);
    if (leave === "refresh") assert.equal(await page.locator(".qr-frame").getAttribute("data-phase"), "refreshing");
    await noCancel(run);
    await run.check(assert);
    await run.context.close();
  }
});

test("WeChat: a ready scan completes with \"continue\" and closes the dialog", async () => {
  const run = await open(w, { handlers: guest({ wechat_poll: { result: scan({ state: "ready" }) }, wechat_complete: { result: SESSION } }) });
  const { page } = run;
  await dialog(page).waitFor();
  await dialog(page).waitFor({ state: "detached", timeout: 5000 });
  assert.deepEqual((await commands(run, "wechat_complete")).map((call) => call.args), [{ id: "scan-1", action: "continue", profileScope: "guest" }]);
  await noCancel(run);
  await run.check(assert);
  await run.context.close();
});

test("WeChat: \"needs_phone\" binds with the challenge and code, or skips", async () => {
  for (const way of ["bind", "skip"]) {
    const run = await open(w, { handlers: guest({ wechat_start: { result: scan({ state: "needs_phone" }) },
      wechat_send_code: { result: challenge() }, wechat_complete: { result: SESSION } }) });
    const { page } = run;
    await page.getByRole("heading", { name: "绑定手机号" }).waitFor();
    if (way === "bind") {
      await page.getByPlaceholder("请输入手机号").fill("13800000000");
      await page.locator(".send-code").click();
      await page.getByPlaceholder("6 位验证码").fill("111222");
      await page.getByRole("button", { name: "绑定并登录" }).click();
    } else {
      await page.getByRole("button", { name: "暂不绑定" }).click();
    }
    await page.getByRole("dialog").waitFor({ state: "detached" });
    const completes = (await commands(run, "wechat_complete")).map((call) => call.args);
    assert.deepEqual(completes, way === "bind"
      ? [{ id: "scan-1", action: "bind", challengeId: "ch-1", code: "111222", profileScope: "guest" }]
      : [{ id: "scan-1", action: "skip", profileScope: "guest" }]);
    if (way === "bind") assert.deepEqual((await commands(run, "wechat_send_code"))[0].args, { id: "scan-1", phone: "13800000000", profileScope: "guest" });
    await noCancel(run);
    await run.check(assert);
    await run.context.close();
  }
});

test("a guest's sign-in refusal opens the dialog; a failing account_current shows \"重新连接\"", async () => {
  const run = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "guest" },
    account_current: [{ result: null }, { error: "offline" }, { result: null }] }) });
  const { page } = run;
  await dialog(page).waitFor();
  await page.keyboard.press("Escape");
  await dialog(page).waitFor({ state: "detached" });
  await page.evaluate(() => globalThis.__kestrovaFake.emit("login-required"));
  await page.getByRole("alert").filter({ hasText: "账户服务暂时不可用，请稍后重试。" }).waitFor();
  await page.getByRole("button", { name: "重新连接" }).click();
  await page.locator(".qr-frame").waitFor();
  await run.check(assert);
  await run.context.close();
});

test("a guest's message waits through the sign-in and its reload in the signed-in page's composer, unsent", async () => {
  const MESSAGE = "研究沪深300的动量策略";
  const NOTE = "登录后即可发送你的消息，消息已保留在输入框中。";
  const run = await open(w, {
    conversation: {},
    handlers: guest({ list_models: { result: [] }, account_send_code: { result: challenge() }, account_login: { result: SESSION } }),
    // The desktop after the sign-in: the account's profile and session.
    route: (page) => page.addInitScript((session) => {
      if (sessionStorage.getItem("scenario-signed-in") === null) return;
      globalThis.__kestrovaFake.setHandler("profile_scope", { result: "acct-1" });
      globalThis.__kestrovaFake.setHandler("account_current", { result: session });
    }, SESSION),
  });
  const { page } = run;
  const composer = page.getByRole("textbox", { name: "研究问题" });
  await dialog(page).waitFor();
  // The dialog of the start says nothing of a message.
  assert.equal(await dialog(page).getByText(NOTE).count(), 0);
  await page.keyboard.press("Escape");
  await dialog(page).waitFor({ state: "detached" });
  await composer.focus();
  await page.keyboard.type(MESSAGE);
  await page.keyboard.press("Enter");
  await dialog(page).getByText(NOTE).waitFor();
  await page.getByRole("button", { name: "使用手机验证码登录" }).click();
  await page.getByPlaceholder("请输入手机号").fill("13800000000");
  await page.locator(".send-code").click();
  await page.getByPlaceholder("6 位验证码").fill("654321");
  await page.getByPlaceholder("6 位验证码").press("Enter");
  await page.getByRole("dialog").waitFor({ state: "detached" });
  // The desktop's switch: "profile-changed" reloads the page into the account.
  await page.evaluate(() => {
    sessionStorage.setItem("scenario-signed-in", "1");
    globalThis.__kestrovaFake.emit("profile-changed", "acct-1");
  });
  await page.waitForFunction(() => performance.getEntriesByType("navigation")[0]?.type === "reload");
  await page.getByRole("button", { name: "应用菜单" }).waitFor();
  // In the composer of the shown conversation, focused, the text unsent.
  await page.waitForFunction((text) => document.activeElement?.getAttribute("aria-label") === "研究问题" &&
    document.activeElement.textContent === text, MESSAGE);
  assert.equal(await composer.filter({ visible: true }).textContent(), MESSAGE);
  // In the page's own new conversation: one tab, no empty one left beside it.
  const tabs = page.getByRole("tab");
  assert.deepEqual(await tabs.evaluateAll((all) => all.map((tab) => [tab.textContent, tab.getAttribute("aria-selected")])),
    [["新对话", "true"]]);
  assert.equal(await page.getByRole("dialog").count(), 0);
  const state = await page.evaluate(() => globalThis.__kestrovaFake.world.state());
  assert.equal(state.runs.length, 0);
  assert.equal((await commands(run, "submit")).length, 0);
  // Taken once: another page of the account starts without it.
  assert.equal(await page.evaluate(() => sessionStorage.getItem("kestrova.sign-in-message.v1")), null);
  await run.check(assert);
  await run.context.close();
});

test("closing the sign-in without signing in drops the waiting message; the guest's composer keeps it", async () => {
  const run = await open(w, { conversation: {}, handlers: guest({ list_models: { result: [] } }) });
  const { page } = run;
  const composer = page.getByRole("textbox", { name: "研究问题" });
  await dialog(page).waitFor();
  await page.keyboard.press("Escape");
  await composer.focus();
  await page.keyboard.type("一个问题");
  await page.keyboard.press("Enter");
  await dialog(page).getByText("登录后即可发送你的消息，消息已保留在输入框中。").waitFor();
  await page.keyboard.press("Escape");
  await dialog(page).waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => sessionStorage.getItem("kestrova.sign-in-message.v1")), null);
  assert.equal(await composer.textContent(), "一个问题");
  await run.check(assert);
  await run.context.close();
});

test("whatever opens the sign-in while the guest's composer holds text keeps that text and says so", async () => {
  const MESSAGE = "比较两种止损规则";
  const run = await open(w, { conversation: {}, handlers: guest({ list_models: { result: [] } }) });
  const { page } = run;
  const composer = page.getByRole("textbox", { name: "研究问题" });
  await dialog(page).waitFor();
  await page.keyboard.press("Escape");
  await dialog(page).waitFor({ state: "detached" });
  await composer.focus();
  await page.keyboard.type(MESSAGE);
  const sidebar = page.getByRole("region", { name: "主题与最近对话" });
  const roads = {
    // A file has nowhere to be staged for the guest.
    "a pasted picture": () => composer.evaluate((editor) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(8)], "图.png", { type: "image/png" }));
      editor.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }),
    "我的研究室": () => sidebar.getByRole("button", { name: "我的研究室" }).click(),
    "the search": () => sidebar.getByRole("button", { name: "搜索" }).click(),
    "the account button": () => page.getByRole("button", { name: "登录" }).click(),
  };
  for (const [road, opens] of Object.entries(roads)) {
    await opens();
    await dialog(page).getByText("登录后即可发送你的消息，消息已保留在输入框中。").waitFor({ timeout: 5000 })
      .catch(() => assert.fail(`${road}: the dialog did not say the message waits`));
    const held = await page.evaluate(() => JSON.parse(sessionStorage.getItem("kestrova.sign-in-message.v1") ?? "null")?.text);
    assert.equal(held, MESSAGE, road);
    await page.keyboard.press("Escape");
    await dialog(page).waitFor({ state: "detached" });
    assert.equal(await composer.textContent(), MESSAGE, road);
  }
  await run.check(assert);
  await run.context.close();
});
