// The shell's research data, notification activations and the visible-thread
// report in headless Chromium against the FakeDesktop.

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

const account = (overrides = {}) => desktopHandlers({ profile_scope: { result: "acct-1" }, ...overrides });
const bootstrap = (revision) => ({ result: { snapshot: { revision }, environment: { revision: 1 } } });
const shownRevision = (page) => page.locator("[data-app=main]").getAttribute("data-snapshot-revision");
const count = async (run, command) => (await run.calls()).filter((call) => call.command === command).length;

test("a snapshot of lower revision arriving late keeps the newer one on screen", async () => {
  const run = await open(w, {
    handlers: account({ bootstrap: [bootstrap(1), { ...bootstrap(2), delayMs: 50 }, { ...bootstrap(3) }, bootstrap(3)] }),
  });
  const { page } = run;
  await page.locator("[data-app=main]").waitFor();
  assert.equal(await shownRevision(page), "1");
  // The second load (revision 2, slow) is overtaken by the third (revision 3).
  await page.evaluate(() => {
    globalThis.__kestrovaFake.emit("research-changed", null);
    globalThis.__kestrovaFake.emit("research-changed", null);
  });
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((c) => c.command === "bootstrap" && c.settled).length === 3);
  assert.equal(await shownRevision(page), "3");
  await run.check(assert);
  await run.context.close();
});

test("a failed first load shows the start-up screen with the error and \"重试\"", async () => {
  const run = await open(w, { handlers: account({ bootstrap: { error: "无法读取研究工程。" } }) });
  const { page } = run;
  await page.getByRole("alert").filter({ hasText: "无法读取研究工程。" }).waitFor();
  assert.equal(await page.locator("[data-app=main]").count(), 0);
  await page.getByRole("button", { name: "重试" }).click();
  await page.waitForFunction(() => performance.getEntriesByType("navigation")[0]?.type === "reload");
  await run.context.close();
});

test("a later failure keeps the data and shows the notice until the next load succeeds", async () => {
  const run = await open(w, { handlers: account({ bootstrap: [bootstrap(4), { error: "研究数据暂时无法读取。" }, bootstrap(5)] }) });
  const { page } = run;
  await page.locator("[data-app=main]").waitFor();
  await page.evaluate(() => globalThis.__kestrovaFake.emit("research-changed", null));
  await page.locator('[data-notice="workspace-sync"]').filter({ hasText: "研究数据暂时无法读取。" }).waitFor();
  assert.equal(await shownRevision(page), "4");
  await page.evaluate(() => globalThis.__kestrovaFake.emit("research-changed", null));
  await page.locator('[data-notice="workspace-sync"]').waitFor({ state: "detached" });
  assert.equal(await shownRevision(page), "5");
  await run.check(assert);
  await run.context.close();
});

test("activations are taken until none is left; the guest takes none", async () => {
  const signedIn = await open(w, {
    handlers: account({ notification_take_activation: [{ result: { thread: "t1", workspace: "w1" } }, { result: null }] }),
  });
  await signedIn.page.locator("[data-app=main]").waitFor();
  await signedIn.page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((c) => c.command === "notification_take_activation").length === 2);
  // The activation opens the conversation's tab in the left pane.
  await signedIn.page.locator('[role=tab][data-tab-id="t1"][aria-selected=true]').waitFor();
  await signedIn.check(assert);
  await signedIn.context.close();

  const guest = await open(w, { handlers: desktopHandlers({ profile_scope: { result: "guest" } }) });
  await guest.page.locator("[data-app=main]").waitFor();
  await guest.page.evaluate(() => globalThis.__kestrovaFake.emit("notification-activated", null));
  await sleep(200);
  assert.equal(await count(guest, "notification_take_activation"), 0);
  await guest.check(assert);
  await guest.context.close();
});

test("two resizes without a change of visible threads send one notification_visibility", async () => {
  const run = await open(w, { handlers: account() });
  const { page } = run;
  await page.locator("[data-app=main]").waitFor();
  await page.setViewportSize({ width: 900, height: 650 });
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((c) => c.command === "notification_visibility"));
  await page.setViewportSize({ width: 950, height: 680 });
  await sleep(200);
  const reports = (await run.calls()).filter((call) => call.command === "notification_visibility");
  assert.deepEqual(reports.map((call) => call.args.visible), [[]]);
  // A conversation view on screen changes the set.
  await page.evaluate(() => {
    const view = document.createElement("div");
    view.setAttribute("data-notification-thread", "t9");
    view.style.height = "10px";
    document.body.append(view);
    dispatchEvent(new Event("kestrova-notification-visibility"));
  });
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.filter((c) => c.command === "notification_visibility").length === 2);
  assert.deepEqual((await run.calls()).filter((call) => call.command === "notification_visibility").at(-1).args.visible, ["t9"]);
  await run.check(assert);
  await run.context.close();
});
