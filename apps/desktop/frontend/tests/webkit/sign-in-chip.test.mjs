// The title bar's market-data chip through sign-ins, in the real desktop
// started as scripts/demo starts it: the fixture account service with its
// data and release services, the packed research releases (the account's
// studio from the shipped 1.0.0), a private keyring, nothing seeded. A
// recorder in every document of the window (chip-recorder.js) writes the
// chip's text every 40 ms and at each change of the document in between
// (a change that a busy page makes between two ticks is seen too), across
// the reloads of the profile switches, the sign-outs' included; no sync
// fails here, so the chip never reads "同步失败".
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

// The recorder's lines so far, in the order written.
const samples = (run) => run.console.lines
  .map(({ line }) => /kestrova-chip (\{.*\})\s*$/.exec(line)?.[1])
  .filter((found) => found !== undefined)
  .map((found) => JSON.parse(found));

test("the data chip never reads 同步失败 through three sign-ins where no sync fails",
  { skip: !program || !accountService || !releases, timeout: 400000 }, async (t) => {
    const run = await startUnderTest({
      program, args: ["--automation"], keyring: true, accountService,
      accountServiceArgs: ["--releases", releases],
      env: { KESTROVA_RESEARCH_RELEASE: join(releases, "research-release"), KESTROVA_UNDER_TEST_SCRIPT: recorder, KESTROVA_WEBVIEW_CONSOLE: "1" },
    });
    try {
      for (const [index, phone] of PHONES.entries()) {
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
    } finally {
      await run.stop();
    }
  });
