// The account menu, the account page and the heartbeat in headless Chromium
// against the FakeDesktop: the profile of the current account only, the
// avatar's processing, the binding dialogs, sign-out.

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

// The recorded profile answer, of "acct-1", with a name and a grant.
const PROFILE = {
  ...golden("commerce_request", "profile"), account_id: "acct-1", display_name: "林研究员",
  grants: [{ id: "g1", product_id: "basic", status: "active", starts_at: "2026-01-01T00:00:00Z", expires_at: "2099-06-30T16:30:00Z", name: "" }],
};
const signedIn = (overrides = {}) => desktopHandlers({ profile_scope: { result: "acct-1" }, commerce_request: { result: PROFILE }, ...overrides });
const commands = async (run, name) => (await run.calls()).filter((call) => call.command === name);
const operations = async (run, operation) =>
  (await commands(run, "commerce_request")).filter((call) => call.args.request.operation === operation);

async function openAccountPage(page) {
  await page.getByRole("button", { name: "应用菜单" }).click();
  await page.getByRole("menuitem", { name: "账户" }).click();
  await page.getByRole("heading", { name: "账户", level: 1 }).waitFor();
}

test("the menu shows the masked number without a name; the page shows the profile of the current account only", async () => {
  const run = await open(w, { handlers: signedIn({ commerce_request: [{ result: { ...PROFILE, display_name: "" } },
    { result: { ...PROFILE, account_id: "acct-2", display_name: "别的账户" } }, { result: PROFILE }] }) });
  const { page } = run;
  const trigger = page.getByRole("button", { name: "应用菜单" });
  await trigger.waitFor();
  await page.waitForFunction((masked) => document.querySelector(".account-trigger-name")?.textContent === masked, SESSION.account.phone_masked);
  await openAccountPage(page);
  await page.getByRole("button", { name: "编辑显示名称" }).filter({ hasText: "设置显示名称" }).waitFor();
  // A profile answer of another account is not shown.
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await sleep(200);
  assert.equal(await page.getByText("别的账户").count(), 0);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.getByRole("button", { name: "编辑显示名称" }).filter({ hasText: "林研究员" }).waitFor();
  assert.equal(await page.locator(".account-trigger-name").textContent(), "林研究员");
  assert.equal(await page.getByText("已订阅").count(), 1);
  assert.equal(await page.getByRole("button", { name: "绑定微信" }).count(), 1);
  assert.equal(await page.getByRole("button", { name: "绑定手机号" }).count(), 0);
  // Subscribed: the subscription row manages it; the balance row and the orders row lead to their sub-pages.
  assert.equal(await page.getByRole("button", { name: "现在订阅" }).count(), 0);
  for (const name of ["管理订阅", "补充额度", "额度明细", "我的订单 查看订阅和充值记录"]) assert.equal(await page.getByRole("button", { name }).count(), 1, name);
  await run.check(assert);
  await run.context.close();
});

// A picture made in the page, as bytes for the file chooser.
const makeJpeg = (page) => page.evaluate(async () => {
  const canvas = new OffscreenCanvas(4000, 3000);
  const context = canvas.getContext("2d");
  context.fillStyle = "#ff0000";
  context.fillRect(0, 0, 4000, 3000);
  context.fillStyle = "#0000ff";
  context.fillRect(500, 0, 3000, 3000);
  const blob = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.9 });
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let text = "";
  for (let at = 0; at < bytes.length; at += 8192) text += String.fromCharCode(...bytes.subarray(at, at + 8192));
  return btoa(text);
});

test("an avatar: a 4000 × 3000 JPEG becomes its centre square at 256 × 256 PNG; other files get their texts", async () => {
  const run = await open(w, { handlers: signedIn() });
  const { page } = run;
  await openAccountPage(page);
  await page.getByRole("button", { name: "编辑显示名称" }).filter({ hasText: "林研究员" }).waitFor();
  const chooser = page.locator('input[type=file]');
  assert.equal(await chooser.getAttribute("accept"), "image/png,image/jpeg,image/webp");
  await chooser.setInputFiles({ name: "photo.jpg", mimeType: "image/jpeg", buffer: Buffer.from(await makeJpeg(page), "base64") });
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "commerce_request" && call.args.request.operation === "save_avatar"));
  const [saved] = await operations(run, "save_avatar");
  assert.match(saved.args.request.avatar, /^data:image\/png;base64,/);
  const picture = await page.evaluate(async (source) => {
    const image = new Image();
    image.src = source;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.naturalWidth;
    canvas.height = image.naturalHeight;
    const context = canvas.getContext("2d");
    context.drawImage(image, 0, 0);
    const at = (x, y) => Array.from(context.getImageData(x, y, 1, 1).data.slice(0, 3));
    return { width: image.naturalWidth, height: image.naturalHeight, corners: [at(1, 1), at(254, 1), at(1, 254), at(254, 254)] };
  }, saved.args.request.avatar);
  assert.equal(picture.width, 256);
  assert.equal(picture.height, 256);
  for (const [red, green, blue] of picture.corners) assert.ok(blue > 200 && red < 40 && green < 40, JSON.stringify(picture.corners));
  // The profile is read again after the save.
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.command === "commerce_request" && call.args.request.operation === "profile").length >= 2);

  const refused = "请选择不超过 5 MB 的 PNG、JPEG 或 WebP 图片。";
  const unreadable = "无法读取图片，请选择有效的 PNG、JPEG 或 WebP 图片。";
  for (const [file, text] of [
    [{ name: "a.gif", mimeType: "image/gif", buffer: Buffer.from("GIF89a") }, refused],
    [{ name: "big.png", mimeType: "image/png", buffer: Buffer.alloc(5242881, 1) }, refused],
    [{ name: "edge.png", mimeType: "image/png", buffer: Buffer.alloc(5242880, 1) }, unreadable],
  ]) {
    await chooser.setInputFiles(file);
    await page.locator("[data-notice=avatar]").filter({ hasText: text }).waitFor();
    assert.equal(await page.locator("[data-notice=avatar]").count(), 1);
  }
  assert.equal((await operations(run, "save_avatar")).length, 1);
  await run.check(assert);
  await run.context.close();
});

test("the display name: trimmed, at most 40 characters, saved with the current avatar (none when there is none)", async () => {
  const PICTURE = "data:image/png;base64,iVBORw0KGgo=";
  for (const [avatar, sent] of [["", null], [PICTURE, PICTURE]]) {
    const run = await open(w, { handlers: signedIn({ commerce_request: { result: { ...PROFILE, avatar } } }) });
    const { page } = run;
    await openAccountPage(page);
    await page.getByRole("button", { name: "编辑显示名称" }).filter({ hasText: "林研究员" }).click();
    const field = page.getByRole("dialog", { name: "编辑显示名称" }).getByLabel("显示名称");
    const save = page.getByRole("button", { name: "保存" });
    await field.fill("   ");
    assert.equal(await save.isEnabled(), false);
    await field.fill("x".repeat(45));
    assert.equal((await field.inputValue()).length, 40);
    await field.fill("  新名字 ");
    await save.click();
    await page.getByRole("dialog").waitFor({ state: "detached" });
    assert.deepEqual((await operations(run, "save_profile"))[0].args.request, { operation: "save_profile", display_name: "新名字", avatar: sent });
    await run.check(assert);
    await run.context.close();
  }
});

test("closing the WeChat binding while it polls sends identity_wechat_cancel once and no poll", async () => {
  const scan = { id: "bind-1", state: "waiting", expires_at: "2099-01-01T00:05:00Z",
    image: `data:image/svg+xml;base64,${Buffer.from("<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'/>").toString("base64")}` };
  const run = await open(w, { handlers: signedIn({ identity_wechat_start: { result: scan }, identity_wechat_poll: { result: scan } }) });
  const { page } = run;
  await openAccountPage(page);
  await page.getByRole("button", { name: "绑定微信" }).click();
  await page.getByRole("dialog", { name: "绑定微信" }).waitFor();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.command === "identity_wechat_poll"), null, { timeout: 5000 });
  await page.getByRole("button", { name: "关闭微信绑定" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await sleep(4500);
  assert.equal((await commands(run, "identity_wechat_poll")).length, 1);
  assert.deepEqual((await commands(run, "identity_wechat_cancel")).map((call) => call.args.id), ["bind-1"]);
  await run.check(assert);
  await run.context.close();
});

test("phone binding replaces the session and refreshes the profile", async () => {
  const run = await open(w, { handlers: signedIn({
    commerce_request: { result: { ...PROFILE, identities: [{ kind: "wechat", label: "" }] } },
    phone_bind_code: { result: { delivery_mode: "sms", challenge_id: "bind-ch", expires_at: "2099-01-01T00:05:00Z", retry_after_seconds: 60 } },
    phone_bind: { result: SESSION } }) });
  const { page } = run;
  await openAccountPage(page);
  assert.equal(await page.getByText("用于微信扫码登录").count(), 1);
  await page.getByRole("button", { name: "绑定手机号" }).click();
  const dialog = page.getByRole("dialog", { name: "绑定手机号" });
  await dialog.getByPlaceholder("请输入手机号").fill("13900000000");
  await dialog.locator(".send-code").click();
  await dialog.getByPlaceholder("6 位验证码").fill("222333");
  await dialog.getByRole("button", { name: "确认绑定" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  assert.deepEqual((await commands(run, "phone_bind"))[0].args, { challengeId: "bind-ch", code: "222333", profileScope: "acct-1" });
  await run.check(assert);
  await run.context.close();
});

test("sign-out: two fast requests send one account_logout; the page's checkbox is allSessions; the menu asks too and sends false", async () => {
  const run = await open(w, { handlers: signedIn({ account_logout: { hang: true } }) });
  const { page } = run;
  await openAccountPage(page);
  await page.getByRole("button", { name: "退出登录", exact: true }).click();
  const dialog = page.getByRole("dialog", { name: "退出登录？" });
  await dialog.getByLabel("同时退出所有设备").check();
  await dialog.getByRole("button", { name: "确认退出" }).evaluate((button) => {
    button.click();
    button.click();
  });
  await page.getByRole("status", { name: "正在退出登录…" }).waitFor();
  assert.equal(await page.locator("[data-app=main]").isVisible(), false);
  await sleep(200);
  assert.deepEqual((await commands(run, "account_logout")).map((call) => call.args.allSessions), [true]);
  // A refusal keeps the session and shows its text in the dialog.
  await page.evaluate(() => globalThis.__kestrovaFake.release("account_logout", { error: { code: "x", message: "退出失败，请重试。", retry_after_seconds: 0 } }));
  await dialog.getByRole("alert").filter({ hasText: "退出失败，请重试。" }).waitFor();
  assert.equal(await page.locator("[data-app=main]").isVisible(), true);
  await dialog.getByRole("button", { name: "取消" }).click();

  await page.evaluate(() => globalThis.__kestrovaFake.setHandler("account_logout", { result: null }));
  await page.getByRole("button", { name: "应用菜单" }).click();
  await page.getByRole("menuitem", { name: "退出登录" }).click();
  await page.getByRole("menu").waitFor({ state: "detached" });
  // The menu asks as the page does, for this device only.
  assert.deepEqual((await commands(run, "account_logout")).length, 1);
  assert.equal(await dialog.getByLabel("同时退出所有设备").count(), 0);
  await dialog.getByRole("button", { name: "确认退出" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual((await commands(run, "account_logout")).map((call) => call.args.allSessions), [true, false]);
  await page.locator(".account-trigger", { hasText: "未登录" }).waitFor();
  await page.getByRole("heading", { name: "登录 Mirv’s Lab" }).waitFor();
  await run.check(assert);
  await run.context.close();
});

// From the first frame after 确认退出 the leaving screen covers the whole
// window, its mark already drawn; the desktop is asked only once a frame has
// shown it (a desktop busy with the sign-out may not draw the window again).
test("sign-out: 正在退出登录… covers the window from the first frame after 确认退出, before account_logout is sent", async () => {
  const run = await open(w, { handlers: signedIn({ account_logout: { hang: true } }) });
  const { page } = run;
  await page.getByRole("button", { name: "应用菜单" }).click();
  await page.getByRole("menuitem", { name: "退出登录" }).click();
  const dialog = page.getByRole("dialog", { name: "退出登录？" });
  await dialog.waitFor();
  const pressed = await dialog.getByRole("button", { name: "确认退出" }).evaluate((button) => {
    const box = button.getBoundingClientRect();
    const points = [[box.left + box.width / 2, box.top + box.height / 2], [innerWidth / 2, innerHeight / 2], [innerWidth - 20, 16], [20, 16]];
    globalThis.__leavingFrames = [];
    const sample = () => {
      const screen = document.querySelector(".account-leaving");
      const mark = screen?.querySelector(".brand-loading");
      globalThis.__leavingFrames.push({
        frame: globalThis.__kestrovaFake.frame,
        onTop: points.map(([x, y]) => screen?.contains(document.elementFromPoint(x, y)) ?? false),
        label: screen !== null && screen.getClientRects().length > 0 && screen.textContent.includes("正在退出登录…"),
        mark: mark ? getComputedStyle(mark).opacity : null,
      });
      if (globalThis.__leavingFrames.length < 6) requestAnimationFrame(sample);
    };
    button.click();
    requestAnimationFrame(sample);
    return globalThis.__kestrovaFake.frame;
  });
  await page.waitForFunction(() => globalThis.__leavingFrames.length === 6);
  const frames = await page.evaluate(() => globalThis.__leavingFrames);
  for (const frame of frames) assert.deepEqual({ ...frame, frame: 0 }, { frame: 0, onTop: [true, true, true, true], label: true, mark: "1" });
  const sent = await commands(run, "account_logout");
  assert.equal(sent.length, 1);
  assert.ok(sent[0].frame > pressed, `account_logout was sent in frame ${sent[0].frame}, before a frame showed the screen (pressed in ${pressed})`);
  await run.context.close();
});

test("the heartbeat: at once with active false, a real key press at once with true, an untrusted one ignored; none for a guest", async () => {
  const run = await open(w, { handlers: signedIn() });
  const { page } = run;
  await page.getByRole("button", { name: "应用菜单" }).waitFor();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((call) => call.args.request?.operation === "heartbeat"));
  const beats = async () => (await operations(run, "heartbeat")).map((call) => call.args.request.active);
  assert.deepEqual(await beats(), [false]);
  await page.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" })));
  await sleep(200);
  assert.deepEqual(await beats(), [false]);
  await page.keyboard.press("Shift");
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((call) => call.args.request?.operation === "heartbeat").length === 2);
  assert.deepEqual(await beats(), [false, true]);
  await page.keyboard.press("Shift");
  await sleep(200);
  assert.deepEqual(await beats(), [false, true]);
  await run.context.close();

  const guest = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "guest" }, account_current: { result: null } }) });
  await guest.page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  await guest.page.keyboard.press("Shift");
  await sleep(300);
  assert.deepEqual(await operations(guest, "heartbeat"), []);
  await guest.context.close();
});

test("the signed-out page offers sign-in; the menu's trigger reads \"未登录\"", async () => {
  const run = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "guest" }, account_current: { result: null } }) });
  const { page } = run;
  await page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  await page.keyboard.press("Escape");
  await page.evaluate(() => window.dispatchEvent(new Event("kestrova-open-account")));
  await page.getByRole("heading", { name: "登录 Mirv’s Lab" }).waitFor();
  assert.equal(await page.locator(".account-trigger-name").textContent(), "未登录");
  await page.locator(".account-page").getByRole("button", { name: "登录" }).click();
  await page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  await run.check(assert);
  await run.context.close();
});
