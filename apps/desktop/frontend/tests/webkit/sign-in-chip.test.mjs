// The title bar's market-data chip through sign-ins, in the real desktop
// started as scripts/demo starts it: the fixture account service with its
// data and release services, the packed research releases (the account's
// studio from the shipped 1.0.0), a private keyring, nothing seeded, and a
// server.env without a start-up model. A recorder in every document of the
// window (chip-recorder.js) writes the chip's text, the composer's operation
// error line and its model button every 40 ms and at each change of the
// document in between (a change that a busy page makes between two ticks is
// seen too), across the reloads of the profile switches, the sign-outs'
// included. No sync fails here, so the chip never reads "同步失败"; the
// account's first sign-in on this data root ends with its hosted model, so
// the composer never shows the start-up model's configuration error, nor its
// model button "选择模型", while that model loads. At the window's minimum
// width the chip's date stays on one line and the title bar fits the window.
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> \
//   KESTROVA_RESEARCH_RELEASES=<the packed releases> node --test sign-in-chip.test.mjs

import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { DIALOG_TITLE, dialogTitle, press, signInThroughScreen } from "../../../../../tests/support/desktop-under-test/sign-in-screen.mjs";
import { invokeIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const releases = process.env.KESTROVA_RESEARCH_RELEASES;
const recorder = fileURLToPath(new URL("./chip-recorder.js", import.meta.url));
const FAILED = "同步失败";
const PHONES = ["13800000001", "13800000002", "13800000001"];
const NO_MODEL = "选择模型";
// The window's minimum inner width, and the narrowest width with the title bar's wordmark.
const MIN_WIDTH = 640;
const WORDMARK_WIDTH = 720;

// The recorder's lines so far, in the order written.
const samples = (run) => run.console.lines
  .map(({ line }) => /kestrova-chip (\{.*\})\s*$/.exec(line)?.[1])
  .filter((found) => found !== undefined)
  .map((found) => JSON.parse(found));

test("through three sign-ins the data chip never reads 同步失败, the composer shows no configuration error and its model button no 选择模型 while the account's model loads, and the chip keeps one line at the minimum width",
  { skip: !program || !accountService || !releases, timeout: 400000 }, async (t) => {
    const run = await startUnderTest({
      program, args: ["--automation"], keyring: true, accountService,
      accountServiceArgs: ["--releases", releases],
      env: { KESTROVA_RESEARCH_RELEASE: join(releases, "research-release"), KESTROVA_UNDER_TEST_SCRIPT: recorder, KESTROVA_WEBVIEW_CONSOLE: "1" },
    });
    // The sign-ins of an account not signed in before on this data root: [from, to] in ms.
    const firstSignIns = [];
    try {
      for (const [index, phone] of PHONES.entries()) {
        const from = Date.now();
        if (index > 0) {
          await press(run, "应用菜单");
          await press(run, "退出登录", "[role=menuitem]");
          await until("the sign-out did not ask", async () => (await dialogTitle(run)) === "退出登录？");
          await press(run, "确认退出", "[role=dialog] button");
          await until("the sign-in dialog did not open after sign-out", async () => (await dialogTitle(run)) === DIALOG_TITLE, 60000);
        }
        await signInThroughScreen(run, phone);
        // The account's chip settles on its data date once its data are current.
        await until("the chip did not read the data date", () => samples(run).at(-1)?.chip?.match(/^\d{4}-\d{2}-\d{2}$/) != null, 120000);
        const status = await invokeIn(run, "data_status");
        assert.ok(status.ok, JSON.stringify(status.error));
        assert.equal(status.value.error ?? null, null, "a sync failed");
        // The composer settles on the account's model.
        await until("the model button did not read the account's model", () => {
          const model = samples(run).at(-1)?.model;
          return model != null && model !== "" && model !== NO_MODEL;
        }, 60000);
        if (!PHONES.slice(0, index).includes(phone)) firstSignIns.push([from, Date.now()]);
      }
      const all = samples(run);
      const pages = new Set(all.map((sample) => sample.page));
      // The sign-in's reloads, each recorded from its start.
      assert.ok(pages.size >= 6, `pages recorded: ${pages.size}`);
      let gap = 0;
      for (let i = 1; i < all.length; i += 1) {
        if (all[i].page === all[i - 1].page) gap = Math.max(gap, all[i].at - all[i - 1].at);
      }
      t.diagnostic(`${all.length} samples of ${pages.size} pages, the longest gap ${gap} ms`);
      const failed = all.filter((sample) => sample.chip === FAILED);
      assert.deepEqual(failed, [], `the chip read ${FAILED} while no sync failed`);
      // No error line while the account's model loads: the configuration's
      // text (no start-up model here) is no outcome of these sign-ins.
      const during = all.filter((sample) => sample.account !== "未登录" && firstSignIns.some(([from, to]) => sample.at >= from && sample.at <= to));
      // The model button names no model while it loads: never "选择模型" on the way to the account's model.
      assert.ok(during.some((sample) => sample.model === "" || sample.model === null), "the model's loading was not recorded");
      assert.deepEqual(during.filter((sample) => sample.model === NO_MODEL), [], "the model button read 选择模型 while the account's model loaded");
      const errors = during.filter((sample) => sample.error !== null);
      assert.deepEqual(errors, [], "the composer showed an error while the account's model loaded");

      // The window at its minimum width, and where the wordmark comes back:
      // the chip's text on one line box, the whole title bar inside the window.
      for (const width of [WORDMARK_WIDTH, MIN_WIDTH]) {
        await run.driver.request("POST", run.driver.s("/window/rect"), { width, height: 700 });
        await until(`the window did not become ${width} px wide`, async () => await run.driver.execute("return window.innerWidth;") === width);
        const chip = await run.driver.execute(`
          const summary = document.querySelector(".market-status .market-status-summary");
          const range = document.createRange();
          range.selectNodeContents(summary);
          const tops = new Set([...range.getClientRects()].filter((rect) => rect.width > 0.5).map((rect) => Math.round(rect.top)));
          const bar = document.querySelector(".desktop-titlebar");
          return { text: summary.textContent, lines: tops.size,
            parts: [...bar.children].map((part) => [part.className, Math.round(part.getBoundingClientRect().width)]),
            barEnd: Math.max(...[...bar.children].map((part) => part.getBoundingClientRect().right)),
            pageWidth: document.documentElement.scrollWidth };`);
        t.diagnostic(`at ${width} px the chip reads ${chip.text}; the title bar: ${JSON.stringify(chip.parts)}`);
        assert.match(chip.text, /^\d{4}-\d{2}-\d{2}$/);
        assert.equal(chip.lines, 1, `the chip's date took ${chip.lines} lines at ${width} px`);
        assert.ok(chip.barEnd <= width + 0.5, `the title bar ends at ${chip.barEnd} px of ${width}`);
        assert.ok(chip.pageWidth <= width, `the page is ${chip.pageWidth} px wide at ${width}`);
      }
    } finally {
      await run.stop();
    }
  });
