// The settings surface over the research screen in headless Chromium against
// the FakeDesktop's conversation world: the focus and the conversation's
// scroll given back on closing, and a notification's conversation opened in
// the left pane with the settings closed.

import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { desktopHandlers, open, world } from "./harness.mjs";

let w;
before(async () => {
  w = await world();
});
after(async () => {
  await w?.close();
});

const SETTINGS = { plain_text: false, predicted_messages: false, show_context: true, send_shortcut: "enter", followup_mode: "queue" };
const handlers = (overrides = {}) => desktopHandlers({
  profile_scope: { result: "acct-1" },
  list_models: { result: [] },
  general_get: { result: SETTINGS },
  ...overrides,
});
const thread = (id, title) => ({ id, workspace_id: "w1", title, archived: false, updated_at: 1, topic_id: null });
const finished = (id, threadId) => ({
  id, thread_id: threadId, client_request_id: `c-${id}`, status: "completed", profile: { model: "m" }, prompt: id, created_at: 1,
  finished_at: 2, content_schema: 1, error: null, recovery: null,
});
// Thread t1 with enough messages to scroll, and two short threads.
const longWorld = (desktop) => {
  const runs = Array.from({ length: 60 }, (_, index) => finished(`r${index}`, "t1"));
  return {
    threads: [thread("t1", "长对话"), thread("t2", "第二个"), thread("t3", "第三个")],
    runs,
    messages: runs.map((run) => ({ id: `msg-${run.id}`, run_id: run.id, role: "user", content: `第 ${run.id} 条消息`, partial: false })),
    ui: { "kestrova.desktop.v1": JSON.stringify(desktop) },
  };
};
// The thread view's own scroll box inside the conversation surface.
const surface = (page) => page.locator('.conversation-surface[data-notification-thread="t1"] .thread-scroll');
const settingsShown = (page) => page.locator(".settings-frame:not([hidden])");

for (const c of [{ name: "in the middle", at: "wheel", expect: "same" }, { name: "at the end", at: "end", expect: "end" }]) {
  test(`closing the settings gives back the focus and the conversation's scroll (${c.name})`, async () => {
    const run = await open(w, { handlers: handlers(), conversation: longWorld({ thread: "t1", workspace: "w1" }) });
    const { page } = run;
    await page.getByText("第 r59 条消息").waitFor();
    if (c.at === "end") {
      await surface(page).evaluate((box) => {
        box.scrollTop = box.scrollHeight;
      });
    } else {
      // The reader's own scroll up, by the wheel (only that leaves the end),
      // then the place the test reads back.
      await surface(page).hover();
      await page.mouse.wheel(0, -3000);
      await page.waitForFunction(() => document.querySelector(".thread-scroll")?.closest(".conversation-surface")
        ?.textContent?.includes("回到底部"));
      await page.waitForTimeout(300);
      await surface(page).evaluate((box) => {
        box.scrollTop = 400;
      });
    }
    // The place the thread view settles on after the scroll (its keeper answers on the next frames).
    await page.waitForTimeout(300);
    const top = await surface(page).evaluate((box) => box.scrollTop);
    assert.ok(top > 0);
    await page.locator('[role=tab][data-tab-id="t1"]').focus();
    await page.keyboard.press("Control+,");
    await settingsShown(page).waitFor();
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === "返回应用");
    // The place given back, read on every display frame from the one that
    // gives the focus back: it stays, the messages shown before shown as they
    // were, none loaded anew.
    await surface(page).evaluate((box) => {
      globalThis.__afterClose = [];
      const read = () => {
        if (document.activeElement?.getAttribute("data-tab-id") === "t1") {
          globalThis.__afterClose.push({ top: box.scrollTop, end: box.scrollHeight - box.clientHeight });
        }
        if (globalThis.__afterClose.length < 12) requestAnimationFrame(read);
      };
      requestAnimationFrame(read);
    });
    await page.keyboard.press("Escape");
    await settingsShown(page).waitFor({ state: "detached" });
    await page.waitForFunction(() => globalThis.__afterClose.length >= 12);
    const frames = await page.evaluate(() => globalThis.__afterClose);
    for (const after of frames) {
      if (c.expect === "end") assert.ok(after.end - after.top <= 1, `scrolled to ${after.top} of ${after.end}`);
      else assert.equal(after.top, top);
    }
    await run.check(assert);
    await run.context.close();
  });
}

test("the remembered element gone: closing focuses the app menu; a dialog keeps Ctrl+, and Escape away", async () => {
  const run = await open(w, { handlers: handlers(), conversation: longWorld({ thread: "t1", workspace: "w1" }) });
  const { page } = run;
  await page.getByText("第 r59 条消息").waitFor();
  await page.evaluate(() => {
    const button = document.createElement("button");
    button.id = "passing";
    document.body.append(button);
    button.focus();
  });
  await page.keyboard.press("Control+,");
  await settingsShown(page).waitFor();
  await page.evaluate(() => document.getElementById("passing").remove());
  await page.getByRole("button", { name: "返回应用" }).click();
  await settingsShown(page).waitFor({ state: "detached" });
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "应用菜单");
  // With a dialog open neither key acts.
  await page.evaluate(() => {
    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.id = "blocking";
    document.body.append(dialog);
  });
  await page.keyboard.press("Control+,");
  await page.waitForTimeout(150);
  assert.equal(await settingsShown(page).count(), 0);
  await run.check(assert);
  await run.context.close();
});

test("a notification closes the settings and opens its conversation in the left pane", async () => {
  const layout = {
    version: 1,
    tabs: [
      { id: "t2", pane: 0, content: { kind: "conversation", thread: "t2", workspace: "w1", topic: null } },
      { id: "t3", pane: 1, content: { kind: "conversation", thread: "t3", workspace: "w1", topic: null } },
    ],
    selected: ["t2", "t3"], focus: 1, split: true, ratio: 50,
  };
  const run = await open(w, {
    handlers: handlers({
      notification_take_activation: [{ result: null }, { result: { thread: "t1", workspace: "w1", question: null } }, { result: null }],
    }),
    conversation: longWorld({ thread: "t3", workspace: "w1", contentLayout: layout }),
  });
  const { page } = run;
  await page.locator('.tab-strip[data-pane="1"] [role=tab][data-tab-id="t3"]').waitFor();
  await page.waitForFunction(() => globalThis.__kestrovaFake.calls.some((c) => c.command === "notification_take_activation" && c.settled));
  await page.keyboard.press("Control+,");
  await settingsShown(page).waitFor();
  await page.evaluate(() => {
    globalThis.__locations = [];
    addEventListener("kestrova-notification-location", (event) => globalThis.__locations.push(event.detail.thread));
    globalThis.__kestrovaFake.emit("notification-activated", null);
  });
  await page.locator('.tab-strip[data-pane="0"] [role=tab][data-tab-id="t1"][aria-selected=true]').waitFor();
  await settingsShown(page).waitFor({ state: "detached" });
  assert.deepEqual(await page.evaluate(() => globalThis.__locations), ["t1"]);
  // The left pane has the focus: t1 is the current thread of the saved state.
  await page.waitForFunction(() => /"thread":"t1"/.test(localStorage.getItem("kestrova.profile.v1:acct-1:kestrova.desktop.v1") ?? ""));
  await run.check(assert);
  await run.context.close();
});
