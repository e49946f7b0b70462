// The client and research project updates in headless Chromium against the
// FakeDesktop on the desktop's recorded answers: the title bar's "客户端",
// the client store's reads and checks on the page's clock, the restart with
// its confirmation, the research project's poll with its failures, the
// repairs, the links, the indicator and the research tabs' marks.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, golden, open, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const PROJECT_UPDATING = "研究工程正在更新，请稍后重试。";
const research = (fields = {}) => ({
  studio_online_status: { result: golden("studio_online_status", "available") },
  studio_pending_sources: { result: golden("studio_pending_sources", "none") },
  studio_repair_status: { result: golden("studio_repair_status", "none") },
  studio_status: { result: golden("studio_status", "fresh") },
  ...fields,
});
const signedIn = (overrides = {}) =>
  desktopHandlers({ profile_scope: { result: "acct-1" }, update_status: { result: golden("update_status", "idle") }, ...research(), ...overrides });
const named = async (run, name) => (await run.calls()).filter((call) => call.command === name);
const withoutScope = ({ profileScope, ...rest }) => rest;

async function openUpdates(page) {
  await page.locator(".sidebar-top").getByRole("button", { name: "我的研究室" }).waitFor();
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("kestrova-open-settings", { detail: "updates" })));
  await page.getByRole("main", { name: "更新设置" }).waitFor();
}
const row = (page, label) => page.locator(`.setting-row[data-setting="${label}"]`);

test("the client store on the page's clock: one slow read in flight, the checks, a read after every command", async () => {
  const slow = { result: golden("update_status", "available"), delayMs: 2500 };
  const run = await open(w, { handlers: signedIn({ update_status: slow, update_check: { error: "网络不可用" } }), clock: {} });
  const { page } = run;
  await page.getByRole("button", { name: "v0.3.3，查看版本与更新" }).waitFor();
  assert.equal(await page.locator(".client-item-label").textContent(), "客户端");
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  const start = (await named(run, "update_status")).length;
  await page.clock.runFor(2000);
  assert.ok((await named(run, "update_status")).length - start <= 1, "a read is skipped while one runs");
  await page.clock.runFor(3000);
  const checks = await named(run, "update_check");
  assert.equal(checks.length, 1, "the automatic check runs at once");
  assert.deepEqual(withoutScope(checks[0].args), {}, "an automatic check is not manual");
  await page.clock.runFor(600000);
  assert.equal((await named(run, "update_check")).length, 2);
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await page.evaluate(() => window.dispatchEvent(new Event("online")));
  assert.equal((await named(run, "update_check")).length, 4);

  // The page "更新": the manual check and the download, each followed by a read.
  await openUpdates(page);
  await page.clock.runFor(3000);
  const client = row(page, "client");
  assert.match(await client.textContent(), /Kestrova 0\.3\.3，可更新至 0\.3\.4/);
  await client.getByRole("button", { name: "下载更新" }).click();
  await page.clock.runFor(6000);
  const calls = await run.calls();
  for (const [index, call] of calls.entries()) {
    if (!/^update_(check|download|install)$/.test(call.command) || call.settled === null) continue;
    const after = calls.slice(index + 1).find((next) => next.command === "update_status" && next.at >= call.settled.at);
    assert.ok(after, `${call.command} is followed by update_status`);
  }
  assert.equal((await named(run, "update_download")).length, 1);
  await run.check(assert);
  await run.context.close();
});

test("\"更新\" asks first while tasks run: cancel sends nothing more, \"停止任务并重启\" saves the interface state and confirms", async () => {
  const run = await open(w, {
    handlers: signedIn({ update_status: { result: golden("update_status", "ready") }, update_install: [{ result: "confirmation_required" }, { result: "confirmation_required" }, { hang: true }] }),
    clock: {},
  });
  const { page } = run;
  const install = page.getByRole("button", { name: "更新客户端" });
  await install.waitFor();
  assert.equal(await install.textContent(), "更新");
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));
  await install.click();
  const dialog = page.getByRole("alertdialog", { name: "停止任务并重启更新？" });
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /有任务或终端正在运行。重启将停止它们，保留已保存的内容；未完成的任务不会自动重跑。/);
  await dialog.getByRole("button", { name: "取消" }).click();
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual((await named(run, "update_install")).map((call) => withoutScope(call.args)), [{ confirmed: false }]);

  // A change of the interface state waits for its save; the restart writes it out first.
  await page.locator(".tab-new").first().click();
  await install.click();
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "停止任务并重启" }).click();
  await dialog.getByRole("button", { name: "正在结束任务…" }).waitFor();
  const calls = await run.calls();
  const installs = calls.filter((call) => call.command === "update_install");
  assert.deepEqual(installs.map((call) => withoutScope(call.args)), [{ confirmed: false }, { confirmed: false }, { confirmed: true }]);
  const save = calls.findIndex((call, index) => call.command === "ui_state_set" && index > calls.indexOf(installs[0]));
  assert.ok(save >= 0 && save < calls.indexOf(installs[1]) && calls[save].settled.at <= installs[1].at,
    "the pending interface state is saved before the restart is asked for");
  await run.check(assert);
  await run.context.close();
});

test("a refused restart from the title bar is the notice \"client-update\"; a build without a channel has nothing to install", async () => {
  const run = await open(w, { handlers: signedIn({ update_status: { result: golden("update_status", "ready") }, update_install: { error: "无法启动安装程序" } }) });
  const { page } = run;
  await page.getByRole("button", { name: "更新客户端" }).click();
  const notice = page.locator('[data-notice="client-update"]');
  await notice.waitFor();
  assert.match(await notice.textContent(), /无法启动安装程序/);
  await run.check(assert);
  await run.context.close();

  const bare = await open(w, { handlers: signedIn({ update_status: { result: golden("update_status", "unconfigured") } }) });
  await bare.page.getByRole("button", { name: "v0.3.3，查看版本与更新" }).click();
  await bare.page.getByRole("main", { name: "更新设置" }).waitFor();
  const client = row(bare.page, "client");
  await client.getByText("此版本尚未配置更新通道。").waitFor();
  assert.equal(await client.locator(".update-state").textContent(), "暂不可用");
  await bare.check(assert);
  await bare.context.close();
});

test("the research project's poll: a refusal while updating changes nothing, a failed part keeps its value", async () => {
  const run = await open(w, { handlers: signedIn(), clock: {} });
  const { page } = run;
  await openUpdates(page);
  const project = row(page, "research");
  await project.getByText("MirvResearch 1.0.0，可更新至 1.1.0").waitFor();
  assert.equal(await page.getByRole("button", { name: "研究工程有可用更新", includeHidden: true }).count(), 1);
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 100));

  await page.evaluate(({ text, requested }) => {
    __kestrovaFake.setHandler("studio_online_status", { result: requested });
    __kestrovaFake.setHandler("studio_pending_sources", { error: text });
  }, { text: PROJECT_UPDATING, requested: golden("studio_online_status", "requested") });
  // The command layer retries the refusal for 30 s; then the poll is dropped.
  await page.clock.runFor(32000);
  assert.match(await project.textContent(), /可更新至 1\.1\.0/);
  assert.doesNotMatch(await project.textContent(), /读取失败/);

  await page.evaluate(() => __kestrovaFake.setHandler("studio_pending_sources", { error: "无法读取待处理改动" }));
  await page.clock.runFor(1500);
  await project.getByText("待处理改动读取失败，请重试。").waitFor();
  assert.equal(await page.getByRole("button", { name: "研究工程更新需要处理", includeHidden: true }).count(), 1);
  await page.evaluate(() => __kestrovaFake.setHandler("studio_pending_sources", { result: [] }));
  await page.clock.runFor(1500);
  await page.getByRole("button", { name: "正在更新研究工程", includeHidden: true }).waitFor({ state: "attached" });
  assert.equal(await project.locator(".busy-label").textContent(), "正在更新");
  await run.check(assert);
  await run.context.close();
});

test("the guest sends none of the three reads and is told to sign in", async () => {
  const run = await open(w, { handlers: signedIn({ profile_scope: { result: "guest" }, account_current: { result: null }, wechat_start: { hang: true } }) });
  const { page } = run;
  await page.getByRole("dialog", { name: "登录 Kestrova" }).waitFor();
  await page.getByRole("button", { name: "关闭账户窗口" }).click();
  await openUpdates(page);
  const project = row(page, "research");
  await project.getByText("登录后自动更新研究工程。").waitFor();
  assert.equal(await project.locator(".update-state").textContent(), "未登录");
  await new Promise((resolve) => setTimeout(resolve, 1500));
  for (const name of ["studio_online_status", "studio_pending_sources", "studio_repair_status"]) assert.equal((await named(run, name)).length, 0, name);
  await run.check(assert);
  await run.context.close();
});

test("a page repair: the page item first, one request id for both tries, an item naming its conversation opens it", async () => {
  const failure = golden("studio_repair_status", "failure");
  const run = await open(w, {
    handlers: signedIn({
      studio_online_status: { result: { ...golden("studio_online_status", "available"), available: null } },
      studio_repair_status: { result: failure },
      studio_pending_sources: { result: golden("studio_pending_sources", "conflict") },
      studio_repair: { error: "模型暂不可用" },
      // No selection remembered: the first model, as a composer shows it.
      list_models: { result: [{ id: "m1", version: "1", name: "Fixture 模型", caption: "", preset: "kestrova", model: "fixture-model",
                                efforts: ["low", "medium", "high"], default_effort: "medium", fast: true, image: false,
                                adapter: { options: [] }, test: null }] },
    }),
  });
  const { page } = run;
  await openUpdates(page);
  const project = row(page, "research");
  await project.getByText("该页面不是最新状态，需让智能体解决代码问题。").waitFor();
  for (let attempt = 0; attempt < 2; attempt++) {
    await project.getByRole("button", { name: "让 Agent 处理" }).click();
    await project.getByText("模型暂不可用").waitFor();
  }
  const repairs = (await named(run, "studio_repair")).map((call) => call.args);
  assert.equal(repairs.length, 2);
  assert.equal(repairs[0].failureId, failure.failure_id);
  assert.equal(repairs[0].requestId, repairs[1].requestId);
  assert.deepEqual(repairs[0].selection, { config_id: "m1", version: "1", effort: "medium", fast: false });

  await page.evaluate((named) => __kestrovaFake.setHandler("studio_repair_status", { result: named }),
    { ...failure, thread_id: "thread-repair", workspace_id: "ws-1" });
  await project.getByRole("button", { name: "查看处理对话" }).click();
  await page.getByRole("main", { name: "更新设置" }).waitFor({ state: "hidden" });
  assert.equal((await named(run, "studio_repair")).length, 2, "no studio_repair for a named conversation");
  await run.check(assert);
  await run.context.close();
});

// Opened at the window's right edge, the menu moves left to fit, each
// entry on one line.
test("the tab menu opened at the window's right edge lies inside the window, its entries on one line", async () => {
  const room = { version: 1, tabs: [{ id: "research-room", pane: 0, content: { kind: "research-room" } }], selected: ["research-room", null],
                 focus: 0, split: false, ratio: 50 };
  const run = await open(w, { handlers: signedIn({ ui_state_get: { result: { "kestrova.desktop.v1": JSON.stringify({ contentLayout: room }) } } }) });
  const { page } = run;
  const tab = page.getByRole("tab", { name: /我的研究室/ });
  await tab.waitFor();
  const box = await tab.boundingBox();
  for (const x of [995, 700]) {
    await tab.evaluate((node, [clientX, clientY]) => node.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 2, clientX, clientY })),
      [x, box.y + box.height / 2]);
    const menu = page.getByRole("menu", { name: "标签操作" });
    await menu.getByRole("menuitem", { name: "工程更新与保留改动…" }).waitFor();
    await page.waitForFunction(() => getComputedStyle(document.querySelector("[role=menu][aria-label=标签操作]")).visibility === "visible");
    const laid = await menu.evaluate((node) => {
      const lines = [...node.querySelectorAll("[role=menuitem]")].map((item) => {
        const range = document.createRange();
        range.selectNodeContents(item);
        return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
      });
      const rect = node.getBoundingClientRect();
      return { lines, inside: rect.left >= 0 && rect.right <= innerWidth - 8, right: rect.right };
    });
    assert.deepEqual(laid.lines, [1, 1, 1, 1], `at x ${x}`);
    assert.ok(laid.inside, `at x ${x} the menu ends at ${laid.right}`);
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
  }
  await run.check(assert);
  await run.context.close();
});

test("the links, and \"体验最新预览\" while downloading", async () => {
  const run = await open(w, {
    handlers: signedIn({ update_status: { result: golden("update_status", "downloading") }, link_open_web: [{ error: "无法打开" }, { result: null }],
                         general_get: { result: { preview_updates: false } } }),
  });
  const { page } = run;
  await openUpdates(page);
  const client = row(page, "client");
  await client.getByRole("progressbar", { name: "更新下载进度" }).waitFor();
  assert.match(await client.textContent(), /37%/);
  assert.equal(await client.locator(".busy-label").textContent(), "正在下载");
  assert.equal(await page.getByRole("switch", { name: "体验最新预览" }).isDisabled(), true);
  await page.getByRole("button", { name: "客户端更新日志" }).click();
  const notice = page.locator('[data-notice="update-link"]');
  await notice.waitFor();
  assert.match(await notice.textContent(), /链接暂时无法打开，请重试。/);
  await page.getByRole("button", { name: "研究工程 GitHub 发布页" }).click();
  await notice.waitFor({ state: "detached" });
  const links = (await named(run, "link_open_web")).map((call) => call.args.url);
  assert.deepEqual(links, [golden("update_status", "downloading").history_url, "https://github.com/kestrova/kestrova-research/releases"]);
  await run.check(assert);
  await run.context.close();
});

test("the research tabs' marks follow the repair and studio status; the tab menu opens the page \"更新\"", async () => {
  const room = { version: 1, tabs: [{ id: "research-room", pane: 0, content: { kind: "research-room" } }], selected: ["research-room", null],
                 focus: 0, split: false, ratio: 50 };
  const run = await open(w, { handlers: signedIn({ studio_repair_status: { result: golden("studio_repair_status", "failure") },
                                                   ui_state_get: { result: { "kestrova.desktop.v1": JSON.stringify({ contentLayout: room }) } } }) });
  const { page } = run;
  const tab = page.getByRole("tab", { name: /我的研究室/ });
  const mark = (label) => tab.locator(`.tab-mark[aria-label="${label}"]`);
  await mark("研究页面存在代码问题").waitFor();
  await page.evaluate((building) => __kestrovaFake.emit("studio-changed", building), golden("studio_status", "building"));
  await mark("正在更新研究页面").waitFor();
  await page.evaluate((pending) => {
    __kestrovaFake.setHandler("studio_repair_status", { result: pending });
    __kestrovaFake.emit("research-changed", null);
  }, { ...golden("studio_repair_status", "failure"), pending: true });
  await mark("智能体正在处理页面修复").waitFor();

  await tab.click({ button: "right" });
  const items = () => page.getByRole("menu", { name: "标签操作" }).getByRole("menuitem").allTextContents();
  await page.getByRole("menu", { name: "标签操作" }).waitFor();
  assert.deepEqual(await items(), ["工程更新与保留改动…", "移至另一栏", "关闭标签", "关闭其他标签"], "the project entry comes first");
  await page.getByRole("menuitem", { name: "工程更新与保留改动…" }).click();
  await page.getByRole("main", { name: "更新设置" }).waitFor();
  // The guest's studio: no such entry.
  await page.getByRole("button", { name: "返回应用" }).click();
  await page.evaluate(() => __kestrovaFake.emit("studio-changed", { phase: "", mode: "guest" }));
  await tab.click({ button: "right" });
  await page.getByRole("menu", { name: "标签操作" }).waitFor();
  assert.deepEqual(await items(), ["移至另一栏", "关闭标签", "关闭其他标签"]);
  await run.check(assert);
  await run.context.close();
});
