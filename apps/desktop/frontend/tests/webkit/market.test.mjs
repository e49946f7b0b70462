// The market data in the desktop program itself (tests/support/desktop-under-test),
// tried as a new user on a new data root, with the real engine:
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   KESTROVA_MODEL_PROVIDER=<kestrova-model-provider> \
//   node --test market.test.mjs
// Signed in on the fixture account service, whose data service serves its
// objects slowly: the screen "准备初始行情" holds the window (no close, Escape
// does nothing) with a percentage of the download, and goes once the data are
// ready; the title bar shows the newest daily date; one message goes the whole
// road to the streamed answer of the real engine, survives a reload as one run,
// and still does after the store was moved to a typed folder; closing the
// desktop leaves no process of the run. With an object refused until it is
// released, the screen shows the failure with "重试", which then completes it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { removeTestFolder, startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn, signIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import { accountStore, keys, reload, send, sqlite, startModelProvider } from "../../../../../tests/support/desktop-under-test/fixtures.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const modelProvider = process.env.KESTROVA_MODEL_PROVIDER;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));
const ESCAPE = "\uE00C";
const CONTROL = "\uE009";
// The newest day of "raw/market/bars_1d_equity" in the fixture's free plan.
const NEWEST_DAILY_DATE = "2024-06-30";
// Every object in pieces of 2 KiB, 400 ms apart: about 13 s for each of the
// two 64 KiB objects of the daily bars.
const SLOW_OBJECTS = ["--data-slow-objects", "2048:400"];

const pageLoaded = (run) => until("the page did not load", async () =>
  await run.driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);

// What the preparation screen shows, or null when it is not there.
const preparation = (run) => run.driver.execute(`
  const dialog = [...document.querySelectorAll("[role=dialog]")].find((entry) => entry.querySelector(".dialog-title")?.textContent === "准备初始行情");
  if (!dialog) return null;
  const progress = dialog.querySelector('progress[aria-label="初始行情下载进度"]');
  return {
    percentage: progress?.parentElement.querySelector(".preparation-amounts span")?.textContent ?? null,
    failed: dialog.querySelector(".preparation-failed")?.textContent ?? "",
    reason: dialog.querySelector("[role=alert]")?.textContent ?? "",
    buttons: [...dialog.querySelectorAll("button")].map((button) => button.textContent.trim()).filter(Boolean),
    closeButton: dialog.querySelector(".dialog-close") !== null,
    windowControls: dialog.querySelector(".preparation-window-buttons button") !== null,
  };`);

const statusButton = (run) => run.driver.execute(`
  const button = document.querySelector("button.market-status");
  return button ? { summary: button.querySelector(".market-status-summary")?.textContent ?? "", label: button.getAttribute("aria-label") } : null;`);

// The thread view's message slots: role, text and, for a reply, the run's status text.
const shownSlots = (run) => run.driver.execute(`
  return [...document.querySelectorAll("[data-slot]")].map((slot) => ({
    role: slot.dataset.role, run: slot.dataset.run, loaded: slot.dataset.loaded,
    text: slot.querySelector("[data-message-body]")?.textContent ?? "",
    status: slot.querySelector("[role=status][data-run-status]")?.textContent ?? "",
    done: slot.querySelector('[aria-label="回复操作"]') !== null,
    outcome: slot.querySelector(".thread-outcome")?.textContent ?? "",
  }));`);

// The runs of a store, oldest first.
const storedRuns = (database) => sqlite(database, `print(json.dumps(db.execute("SELECT prompt, status, client_request_id FROM runs ORDER BY created_at").fetchall()))`);

// Clicks the element a script answers, as the pointer does.
async function clickFound(run, what, script) {
  let element = null;
  await until(`${what} was not shown`, async () => {
    element = await run.driver.execute(script);
    return element !== null;
  }, 60000);
  await run.driver.click(element);
}

// The reply to `question`: its bubble shown, a part of the answer before the
// whole, and the run's status "已完成". `whilePartial` runs once a part is seen.
async function expectAnswered(run, question, pieces, whilePartial = async () => {}) {
  const reply = async () => {
    const slots = await shownSlots(run);
    const asked = slots.findIndex((slot) => slot.role === "user" && slot.text === question);
    return asked < 0 ? undefined : slots.slice(asked + 1).find((slot) => slot.role === "assistant") ?? null;
  };
  await until("the question was not shown in the thread", async () => await reply() !== undefined, 90000);
  let partial = null;
  await until("no part of the answer was shown", async () => {
    const shown = await reply();
    if (shown?.outcome) throw new Error(`the run ended: ${shown.outcome}`);
    if (shown && partial === null && shown.text.includes(pieces[0]) && !shown.text.includes(pieces.at(-1))) {
      partial = shown.text;
      await whilePartial();
    }
    return partial !== null || (shown?.text.includes(pieces.at(-1)) ?? false);
  }, 180000);
  assert.notEqual(partial, null, "the answer was shown only whole");
  await until("the whole answer was not shown", async () => {
    const shown = await reply();
    return shown?.done === true && shown.text.includes(pieces.join(""));
  }, 180000);
  const shown = await reply();
  assert.equal(shown.outcome, "");
  await until(`the run's status read "${shown.status}"`, async () => (await reply()).status === "已完成", 30000);
}

// The processes of this run: the desktop, everything below it, and anything
// else whose command line or environment names the run's root, but for the
// harness's own (display, window manager, driver, keyring, services).
const HARNESS = new Set(["Xvfb", "openbox", "WebKitWebDriver", "python3", "bash", "dbus-daemon", "dbus-run-session", "gnome-keyring-daemon", "grep", "kestrova-account-service"]);
function processesOf(run) {
  const table = [];
  for (const pid of readdirSync("/proc").filter((name) => /^\d+$/.test(name))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const command = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
      let environment = "";
      try {
        environment = readFileSync(`/proc/${pid}/environ`, "utf8");
      } catch {
        // Not readable: judged by its command line and parent alone.
      }
      let exe = "";
      try {
        exe = readlinkSync(`/proc/${pid}/exe`);
      } catch {
        // Not readable.
      }
      table.push({ pid: Number(pid), parent: Number(fields[1]), started: fields[19], command, environment, exe });
    } catch {
      // Gone meanwhile.
    }
  }
  const instance = `KESTROVA_INSTANCE_ID=${run.env.KESTROVA_INSTANCE_ID}\0`;
  const ours = new Map(table.filter((entry) => entry.command[0] === program && entry.environment.includes(instance)).map((entry) => [entry.pid, entry]));
  for (let grown = true; grown;) {
    grown = false;
    for (const entry of table) {
      if (ours.has(entry.pid) || !ours.has(entry.parent)) continue;
      ours.set(entry.pid, entry);
      grown = true;
    }
  }
  for (const entry of table) {
    if (ours.has(entry.pid) || entry.pid === process.pid || HARNESS.has(entry.command[0]?.split("/").pop())) continue;
    if (entry.command.some((part) => part.includes(run.root)) || entry.environment.includes(run.root)) ours.set(entry.pid, entry);
  }
  return [...ours.values()];
}

const alive = ({ pid, started }) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19] === started;
  } catch {
    return false;
  }
};

// Page and store state for a failure's message.
async function pageState(run) {
  const page = await run.driver.execute(`return JSON.stringify({
    dialogs: [...document.querySelectorAll("[role=dialog]")].map((dialog) => dialog.innerText.slice(0, 400)),
    status: document.querySelector("button.market-status")?.getAttribute("aria-label"),
    alerts: [...document.querySelectorAll("[role=alert]")].map((entry) => entry.textContent),
    line: document.querySelector(".conversation-operation-error")?.textContent,
    body: document.body.innerText.slice(0, 600) });`).catch((error) => `(page unreadable: ${error.message})`);
  const status = await invokeIn(run, "data_status").then((answer) => JSON.stringify(answer).slice(0, 1200)).catch(() => "");
  const database = accountStore(run);
  const runs = database ? JSON.stringify(sqlite(database, `print(json.dumps(db.execute("SELECT prompt, status, error FROM runs").fetchall()))`)) : "no store";
  const data = run.accountService.requests().filter((request) => request.path.startsWith("data/")).map((request) => request.path).join(" ");
  return `\npage: ${page}\ndata_status: ${status}\nruns: ${runs}\ndata requests: ${data}`;
}

test("a new user waits on \"准备初始行情\", sees the newest daily date, and one message goes the whole road, also after the store moved", {
  skip: !program || !accountService || !modelProvider || !existsSync(engine), timeout: 600000 }, async (t) => {
  const pieces = ["沪深300指数", "近期震荡上行，", "成交量温和放大，", "短期关注四千点支撑。"];
  const provider = await startModelProvider(modelProvider, pieces, 2500);
  const run = await startUnderTest({ program, args: ["--automation"], accountService, accountServiceArgs: SLOW_OBJECTS,
    modelUpstream: provider.url, keyring: true, engine });
  let seen = [];
  try {
    await pageLoaded(run);
    await signIn(run, undefined, { prepared: false });

    // The preparation screen holds the window while the objects come slowly.
    await until("the preparation screen was not shown", async () => await preparation(run) !== null, 60000);
    const first = await preparation(run);
    assert.equal(first.closeButton, false, "the preparation screen has a close button");
    assert.ok(first.windowControls, "the window's own buttons are not on the preparation screen");
    await run.driver.execute('document.querySelector("[role=dialog]")?.focus();');
    await run.driver.perform([keys(ESCAPE)]);
    const percentages = new Set();
    await until("no percentage between 1 and 99 was shown", async () => {
      const shown = await preparation(run);
      if (shown === null) throw new Error(`the preparation screen went before a percentage between 1 and 99; seen ${[...percentages]}`);
      if (shown.failed) throw new Error(`the preparation failed: ${shown.reason}`);
      if (shown.percentage !== null) percentages.add(shown.percentage);
      return [...percentages].some((text) => /^\d+%$/.test(text) && Number.parseInt(text, 10) >= 1 && Number.parseInt(text, 10) <= 99);
    }, 120000);
    t.diagnostic(`percentages shown: ${[...percentages].join(" ")}`);
    assert.notEqual(await preparation(run), null, "Escape closed the preparation screen");
    await until("the preparation screen did not go", async () => await preparation(run) === null, 180000);

    // The title bar shows the newest day of the daily bars.
    await until(`the status button did not show ${NEWEST_DAILY_DATE}`, async () => (await statusButton(run))?.summary === NEWEST_DAILY_DATE, 60000);
    assert.equal((await statusButton(run)).label, "行情状态：已同步当前可用行情");

    // The road of one message.
    await until("no model was chosen", async () => await run.driver.execute(
      "return [...document.querySelectorAll('button[aria-label=\"选择模型和思考强度\"]')].some((button) => button.textContent.trim() !== '' && button.textContent.trim() !== '选择模型');"), 60000);
    const question = "请分析沪深300的走势";
    await send(run, question);
    await expectAnswered(run, question, pieces, async () => {
      seen = processesOf(run);
    });
    t.diagnostic(`while answering: ${seen.map((entry) => entry.exe.split("/").pop()).join(", ")}`);
    const engineFile = realpathSync(engine);
    assert.ok(seen.some((entry) => entry.exe === engineFile), `no engine of this run was seen: ${JSON.stringify(seen.map((entry) => entry.command))}`);
    const database = accountStore(run);
    assert.ok(database, "the account's store was not made");
    const runs = storedRuns(database);
    assert.equal(runs.length, 1, JSON.stringify(runs));
    assert.deepEqual(runs[0].slice(0, 2), [question, "succeeded"]);

    // After a reload: the same messages, still one run.
    const before = (await shownSlots(run)).map(({ role, text, status }) => ({ role, text, status }));
    await reload(run.driver);
    await until("the conversation did not come back after the reload", async () => {
      const slots = await shownSlots(run);
      return slots.length === before.length && slots.every((slot) => slot.loaded === "true") && slots.at(-1).status === "已完成";
    }, 60000);
    assert.deepEqual((await shownSlots(run)).map(({ role, text, status }) => ({ role, text, status })), before);
    assert.deepEqual(storedRuns(database), runs);

    // The store moved to a folder typed in "更改行情数据位置", from the status button's popover.
    const target = join(run.root, "行情数据");
    await clickFound(run, "the status button", 'return document.querySelector("button.market-status");');
    await clickFound(run, "数据设置", `return [...document.querySelectorAll('[role=dialog][aria-label="行情状态"] button')].find((button) => button.textContent.trim() === "数据设置") ?? null;`);
    await clickFound(run, "the location's 更改", `return [...document.querySelectorAll(".setting-row")].find((row) => row.querySelector(".setting-row-label")?.textContent === "行情数据位置")
      ?.querySelector("button:not([disabled])") ?? null;`);
    await clickFound(run, "the location field", `return document.querySelector('.market-location-dialog input[aria-label="行情数据位置"]');`);
    await run.driver.perform([{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: CONTROL }, { type: "keyDown", value: "a" },
      { type: "keyUp", value: "a" }, { type: "keyUp", value: CONTROL }] }]);
    await run.driver.perform([keys(target)]);
    await until("the folder did not arrive in the field", async () =>
      await run.driver.execute(`return document.querySelector('.market-location-dialog input[aria-label="行情数据位置"]').value;`) === target);
    await clickFound(run, "移动行情", `return [...document.querySelectorAll(".market-location-dialog button")].find((button) => button.textContent.trim() === "移动行情" && !button.disabled) ?? null;`);
    await until("the location dialog did not close after the move", async () => {
      const alert = await run.driver.execute(`return document.querySelector(".market-location-dialog [role=alert]")?.textContent ?? null;`);
      if (alert) throw new Error(`the move failed: ${alert}`);
      return await run.driver.execute(`return document.querySelector(".market-location-dialog") === null;`);
    }, 120000);
    assert.ok(existsSync(join(target, "index.json")), `no index.json in ${target}`);
    const moved = await invokeIn(run, "data_status");
    assert.equal(moved.value?.location, target, JSON.stringify(moved));
    assert.equal(moved.value?.initial_ready, true);

    // A message still sends and gets its reply.
    await clickFound(run, "返回应用", `return document.querySelector(".settings-frame:not([hidden]) .settings-back");`);
    const next = "再看看成交量的变化";
    await send(run, next);
    await expectAnswered(run, next, pieces);
    const after = storedRuns(database);
    assert.deepEqual(after.map((entry) => entry.slice(0, 2)), [[question, "succeeded"], [next, "succeeded"]]);
    seen = [...seen, ...processesOf(run).filter((entry) => !seen.some((held) => held.pid === entry.pid && held.started === entry.started))];
  } catch (error) {
    throw new Error(`${error.message}${await pageState(run)}`);
  } finally {
    await run.stop();
    provider.child.kill("SIGTERM");
  }
  // Closed: no engine, tool host or other process of the run is left.
  let left = [];
  await until("processes of the run were left", () => {
    left = [...seen.filter(alive), ...processesOf(run).filter((entry) => !seen.some((held) => held.pid === entry.pid))];
    return left.length === 0;
  }, 30000).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(left.map((entry) => ({ pid: entry.pid, exe: entry.exe, command: entry.command })))}`);
  });
});

test("an object refused until released: \"行情准备未完成\" with the reason and \"重试\", which then completes the preparation", {
  skip: !program || !accountService, timeout: 300000 }, async (t) => {
  const folder = mkdtempSync(join(tmpdir(), "kestrova-market-release-"));
  const release = join(folder, "release");
  const run = await startUnderTest({ program, args: ["--automation"], accountService,
    accountServiceArgs: ["--data-refuse-object-until-file", release], keyring: true });
  try {
    await pageLoaded(run);
    await signIn(run, undefined, { prepared: false });
    await until("the preparation did not fail", async () => (await preparation(run))?.failed === "行情准备未完成", 180000);
    const failed = await preparation(run);
    assert.equal(failed.reason, "下载链接已失效或服务暂不可用，请重试");
    assert.ok(failed.buttons.includes("重试"), JSON.stringify(failed.buttons));
    const status = await invokeIn(run, "data_status");
    assert.equal(status.value?.initial_ready, false, JSON.stringify(status));

    writeFileSync(release, "");
    await run.accountService.lines.wait(/^data-object-released$/, 20000);
    // The desktop's own reconcile tries again only a minute after the sign-in's sync.
    await clickFound(run, "重试", `return [...document.querySelectorAll(".preparation-actions button")].find((button) => button.textContent.trim() === "重试" && !button.disabled) ?? null;`);
    await until("the preparation screen did not go after the retry", async () => {
      const shown = await preparation(run);
      if (shown?.failed && shown.reason !== failed.reason) throw new Error(`the retry failed: ${shown.reason}`);
      return shown === null;
    }, 180000);
    await until(`the status button did not show ${NEWEST_DAILY_DATE}`, async () => (await statusButton(run))?.summary === NEWEST_DAILY_DATE, 60000);
    const start = run.accountService.lines.lines[0].at;
    t.diagnostic(run.accountService.lines.lines.filter((entry) => entry.line.includes("data/") || entry.line.startsWith("data-object")).map((entry) => `${Math.round(entry.at - start)} ${entry.line}`).join(" | "));
  } catch (error) {
    throw new Error(`${error.message}${await pageState(run)}`);
  } finally {
    await run.stop();
    await removeTestFolder(folder);
  }
});
