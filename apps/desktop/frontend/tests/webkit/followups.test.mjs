// Messages sent while a run is active, in the desktop program itself
// (tests/support/desktop-under-test) with the real engine:
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   KESTROVA_MODEL_PROVIDER=<kestrova-model-provider> \
//   node --test followups.test.mjs
// Signed in on the fixture account service, the hosted model relayed to the
// fixture model provider, whose slow answer holds the run open: a message
// typed during the run is listed "排队中", "引导" turns it "等待引导" and the
// engine takes it into the running turn; a second one stays queued and
// becomes the next run once the first has ended.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { findFiles, send, signedInComposer, sqlite, startModelProvider } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const modelProvider = process.env.KESTROVA_MODEL_PROVIDER;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));

test("during a run: a message is listed \"排队中\", \"引导\" makes it \"等待引导\" and the engine takes it; a queued one becomes the next run", {
  skip: !program || !accountService || !modelProvider || !existsSync(engine), timeout: 400000 }, async () => {
  const provider = await startModelProvider(modelProvider, ["正在", "整理", "动量", "因子", "的数据，", "稍等。"], 2500);
  const run = await startUnderTest({ program, args: ["--automation"], accountService, modelUpstream: provider.url, keyring: true, engine });
  try {
    await signedInComposer(run);
    // Every state text a pending message shows, as it appears.
    await run.driver.execute(`
      globalThis.__followupStates = [];
      new MutationObserver(() => {
        for (const entry of document.querySelectorAll('[aria-label="待处理消息"] li')) {
          const seen = entry.querySelector(".followup-preview")?.textContent + "=" + entry.querySelector(".followup-state")?.textContent;
          if (globalThis.__followupStates.at(-1) !== seen && !globalThis.__followupStates.includes(seen)) globalThis.__followupStates.push(seen);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });`);

    await send(run, "动量因子近十年表现如何？");
    // The run is active: the reply has begun and the stop button is there.
    await until("the run did not start", async () => await run.driver.execute(
      "return document.querySelector('button[aria-label=\"停止执行\"]') !== null;"), 120000);

    const steer = "只看二〇二〇年以后";
    await send(run, steer);
    await until("the message was not listed as queued", async () =>
      (await run.driver.execute("return globalThis.__followupStates;")).includes(`${steer}=排队中`), 60000);
    await run.driver.execute(`
      const entry = [...document.querySelectorAll('[aria-label="待处理消息"] li')].find((item) => item.textContent.includes(${JSON.stringify(steer)}));
      entry.querySelector('button[aria-label="引导这条消息"]').click();`);
    // Shown waiting to steer, or already being steered: when the engine is
    // ready to take it at once, the two changes of the message can reach the
    // page in one snapshot, and "等待引导" is never drawn.
    await until("the message was not shown waiting to steer", async () => {
      const states = await run.driver.execute("return globalThis.__followupStates;");
      return states.includes(`${steer}=等待引导`) || states.includes(`${steer}=正在引导…`);
    }, 60000);

    const database = (findFiles(join(run.root, "data"), "client.sqlite")[0] ?? null);
    assert.ok(database, "no store");
    // The engine took it into the running turn: delivered in steer mode, no run of its own.
    await until("the steer was not delivered", async () => {
      const rows = sqlite(database, `print(json.dumps(db.execute("SELECT mode, status, run_id FROM followups WHERE json_extract(request, '$.prompt') = ?", (${JSON.stringify(steer)},)).fetchall()))`);
      return rows.length === 1 && rows[0][0] === "steer" && rows[0][1] === "delivered";
    }, 90000);

    const queued = "再换成周频数据";
    await send(run, queued);
    await until("the second message was not listed as queued", async () =>
      (await run.driver.execute("return globalThis.__followupStates;")).includes(`${queued}=排队中`), 60000);
    assert.equal(sqlite(database, "print(json.dumps(db.execute(\"SELECT count(*) FROM runs\").fetchone()[0]))"), 1);
    // After the first run: the queued message is the next run's prompt.
    await until("the queued message did not become a run", async () => {
      const runs = sqlite(database, "print(json.dumps(db.execute(\"SELECT prompt, status FROM runs ORDER BY created_at\").fetchall()))");
      return runs.length === 2 && runs[0][1] === "succeeded" && runs[1][0] === queued;
    }, 180000);
    const followup = sqlite(database, `print(json.dumps(db.execute("SELECT mode, status FROM followups WHERE json_extract(request, '$.prompt') = ?", (${JSON.stringify(queued)},)).fetchone()))`);
    assert.deepEqual(followup, ["queue", "dispatched"]);
  } catch (error) {
    const page = await run.driver.execute(`return JSON.stringify({ states: globalThis.__followupStates,
      composer: document.querySelector(".composer")?.innerText, line: document.querySelector(".conversation-operation-error")?.textContent,
      notices: [...document.querySelectorAll("[role=alert]")].map((entry) => entry.textContent) });`).catch(() => "");
    const database = (findFiles(join(run.root, "data"), "client.sqlite")[0] ?? null);
    const stored = database ? JSON.stringify(sqlite(database, `print(json.dumps([db.execute("SELECT prompt, status, error, created_at, finished_at FROM runs").fetchall(), db.execute("SELECT mode, status, error, request FROM followups").fetchall()]))`)) : "";
    throw new Error(`${error.message}\n${page}\n${stored}`);
  } finally {
    await run.stop();
    provider.child.kill("SIGTERM");
  }
});
