// The composer in the desktop program itself (tests/support/desktop-under-test):
//   KESTROVA_DESKTOP_UNDER_TEST=<kestrova-desktop-under-test> \
//   KESTROVA_ACCOUNT_SERVICE=<kestrova-account-service> node --test composer.test.mjs
// Keys go through WebKitWebDriver's key actions into the real web view. The
// first profile is the guest's, whose send opens the sign-in window
// ("kestrova-login-required") instead of submitting: that event tells whether
// Enter sent. The last checks share one desktop signed in on the fixture
// account service, with the real engine (runtime/codex unless
// KESTROVA_CODEX_BIN names another) and a scripted model of this file, and
// with KESTROVA_CLIPBOARD_OWNER (tests/support/clipboard-owner) a text and an
// image put on the display's real clipboard for a real Ctrl+V.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { fileURLToPath } from "node:url";
import { startUnderTest, until } from "../../../../../tests/support/desktop-under-test/desktop.mjs";
import { invokeIn, signIn } from "../../../../../tests/support/desktop-under-test/sign-in.mjs";
import {
  accountStore, keys, reload, signedInComposer, sqlite, startScriptedModel, textAnswer,
} from "../../../../../tests/support/desktop-under-test/fixtures.mjs";
import { holdClipboard } from "../../../../../tests/support/desktop-under-test/clipboard.mjs";

const program = process.env.KESTROVA_DESKTOP_UNDER_TEST;
const accountService = process.env.KESTROVA_ACCOUNT_SERVICE;
const clipboardOwner = process.env.KESTROVA_CLIPBOARD_OWNER;
const engine = process.env.KESTROVA_CODEX_BIN ?? fileURLToPath(new URL("../../../../../runtime/codex/bin/codex", import.meta.url));
const EDITOR = '[role="textbox"][aria-label="研究问题"]';
const ENTER = "\uE007";
const CONTROL = "\uE009";
const ESCAPE = "\uE00C";
const chord = (modifier, key) => ({
  type: "key", id: "keyboard",
  actions: [{ type: "keyDown", value: modifier }, { type: "keyDown", value: key }, { type: "keyUp", value: key }, { type: "keyUp", value: modifier }],
});

// A real PNG of `width` by `height` pixels in a colour gradient.
function pngOf(width, height) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = table[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const framed = Buffer.alloc(body.length + 8);
    framed.writeUInt32BE(data.length, 0);
    body.copy(framed, 4);
    framed.writeUInt32BE(crc(body), body.length + 4);
    return framed;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per sample
  header[9] = 2; // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) rows.set([x * 255 / width, y * 255 / height, 128], y * (width * 3 + 1) + 1 + x * 3);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]);
}

// The workspace shows its panes only once the draft-tab restore has run;
// until the desktop offers `input_drafts` no composer can be shown.
async function skipWithoutDrafts(run, t) {
  // The desktop's own start-up first: until then every command waits.
  await invokeIn(run, "startup_wait");
  const restore = await run.driver.executeAsync(
    "const done = arguments[0]; globalThis.__KESTROVA__.invoke('input_drafts', {}).then(() => done(null), (error) => done(String(error)));");
  if (restore !== null && /尚未提供|not found/.test(restore)) {
    t.skip(`草稿恢复命令尚未就绪：${restore}`);
    return true;
  }
  return false;
}


// A composition that no input method started: the web view's key events say
// they are not composing, and the editor ends its own composition on them;
// the composer still holds Enter back until the composition's end.
test("Enter during a composition does not send; after the composition it does", { skip: !program, timeout: 120000 }, async (t) => {
  const run = await startUnderTest({ program, args: ["--automation"] });
  try {
    const { driver } = run;
    await until("the page did not load", async () => await driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
    if (await skipWithoutDrafts(run, t)) return;
    await until("the composer was not shown", async () =>
      await driver.execute(`return document.querySelector(${JSON.stringify(EDITOR)}) !== null;`), 40000);
    await driver.execute(`
      globalThis.__sendAttempts = 0;
      addEventListener("kestrova-login-required", () => globalThis.__sendAttempts++);
      document.querySelector(${JSON.stringify(EDITOR)}).focus();`);
    await driver.perform([keys("abc")]);
    await until("the typed text did not arrive", async () =>
      await driver.execute(`return document.querySelector(${JSON.stringify(EDITOR)}).textContent === "abc";`));

    await driver.execute(`document.querySelector(${JSON.stringify(EDITOR)}).dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true, data: "" }));`);
    await driver.perform([keys(ENTER)]);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(await driver.execute("return globalThis.__sendAttempts;"), 0);

    await driver.execute(`document.querySelector(${JSON.stringify(EDITOR)}).dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "" }));`);
    await new Promise((resolve) => setTimeout(resolve, 100));
    await driver.execute(`document.querySelector(${JSON.stringify(EDITOR)}).focus();`);
    await driver.perform([keys(ENTER)]);
    await until("Enter after the composition did not send", async () => await driver.execute("return globalThis.__sendAttempts;") === 1);
  } finally {
    await run.stop();
  }
});

const TOKEN_HTML = '<span data-token="reference" data-path="/data/prices (1).csv" data-name="prices (1).csv" data-kind="file">prices</span>';
const TEXT = "看看 [prices (1).csv](/data/prices%20%281%29.csv)";

test("after a reload the editor shows the same tokens when the stored document matches the draft, plain links when the text changed", {
  skip: !program || !accountService, timeout: 170000 }, async (t) => {
  const run = await startUnderTest({ program, args: ["--automation"], accountService, keyring: true });
  try {
    await until("the page did not load", async () => await run.driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
    if (await skipWithoutDrafts(run, t)) return;
    await signIn(run);
    const { driver } = run;
    const editor = JSON.stringify(EDITOR);
    await until("the composer was not shown", async () => await driver.execute(`return document.querySelector(${editor})?.getAttribute("contenteditable") === "true";`), 60000);
    await driver.execute(`document.querySelector(${editor}).focus();`);
    await driver.perform([keys("看看 ")]);
    await driver.execute(`
      const data = new DataTransfer();
      data.setData("text/html", ${JSON.stringify(TOKEN_HTML)});
      data.setData("text/plain", "prices");
      document.querySelector(${editor}).dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));`);
    const key = await driver.execute("return document.querySelector('.composer').dataset.draftKey;");
    // The draft and its stored document reach the desktop's interface state.
    await until("the draft was not saved", async () => {
      const state = await invokeIn(run, "ui_state_get");
      const desktop = JSON.parse(state.value?.["kestrova.desktop.v1"] ?? "{}");
      return desktop.drafts?.[key] === TEXT && state.value?.[`kestrova.composer.document.v1:${key}`] !== undefined;
    });
    await reload(driver);
    await until("the token did not come back", async () => await driver.execute(
      `return document.querySelector(${editor})?.querySelector('[data-token="reference"]')?.dataset.path ?? null;`) === "/data/prices (1).csv", 60000);

    // The text changed elsewhere: the stored document no longer applies.
    const state = await invokeIn(run, "ui_state_get");
    const desktop = JSON.parse(state.value["kestrova.desktop.v1"]);
    desktop.drafts[key] = `${TEXT} 改`;
    assert.equal((await invokeIn(run, "ui_state_set", { values: { "kestrova.desktop.v1": JSON.stringify(desktop) } })).ok, true);
    await reload(driver);
    // The editor itself must be there: a missing one is no link either.
    await until("the reference did not come back as a link", async () => await driver.execute(
      `return (document.querySelector(${editor})?.querySelector('a[href="/data/prices%20%281%29.csv"]') ?? null) !== null;`), 60000);
    assert.equal(await driver.execute(`return document.querySelector(${editor}).querySelectorAll("[data-token]").length;`), 0);
  } finally {
    await run.stop();
  }
});

// One desktop for the checks below, signed in, its hosted model relayed to a
// scripted model that acknowledges every message.
describe("signed in, with the real engine and a scripted model", { skip: !program || !accountService || !existsSync(engine) }, () => {
  let run = null;
  let model = null;

  before(async () => {
    model = await startScriptedModel(({ serial }) => textAnswer(serial, ["收到。"]));
    run = await startUnderTest({ program, args: ["--automation"], accountService, modelUpstream: model.url, keyring: true, engine });
    await signedInComposer(run);
  });

  after(async () => {
    await run?.stop();
    await model?.close();
  });

  // The fuzzy search of the "@" popup: a session of its own engine, whose
  // results come back on the page's channel. A recent folder (kept in the
  // signed-in profile's interface state) is one of the draft's search roots.
  test("\"@\" and a few letters: the fuzzy search's results arrive through the desktop's channel and the chosen one becomes a reference", {
    timeout: 200000 }, async (t) => {
    const folder = mkdtempSync(join(tmpdir(), "kestrova-fuzzy-"));
    mkdirSync(join(folder, "factors"));
    writeFileSync(join(folder, "factors", "momentum_factor.csv"), "date,value\n");
    writeFileSync(join(folder, "readme.txt"), "说明\n");
    try {
      const { driver } = run;
      if (await skipWithoutDrafts(run, t)) return;
      assert.equal((await invokeIn(run, "ui_state_set", { values: { "kestrova.composer.recent-paths.v1": JSON.stringify([folder]) } })).ok, true);
      await reload(driver);
      const editor = JSON.stringify(EDITOR);
      await until("the composer was not shown", async () => await driver.execute(`return document.querySelector(${editor})?.getAttribute("contenteditable") === "true";`), 60000);
      await driver.execute(`document.querySelector(${editor}).focus();`);
      await driver.perform([keys("看 @momfac")]);
      const row = `[...document.querySelectorAll('[role="listbox"][aria-label="输入候选项"] [role="option"]')].find((option) => option.querySelector(".completion-label")?.textContent === "momentum_factor.csv")`;
      await until("the fuzzy result was not listed", async () => await driver.execute(`return (${row}) !== undefined;`), 90000);
      // Found by the search session, not by the candidates: its matched letters are bold, its folder is its detail.
      const shown = await driver.execute(`const option = ${row}; return [option.querySelectorAll("b").length, option.querySelector(".completion-detail").textContent];`);
      assert.equal(shown[0], 6);
      assert.equal(shown[1], `${folder} / factors`);
      await driver.execute(`(${row}).click();`);
      await until("the reference was not inserted", async () => await driver.execute(
        `return document.querySelector(${editor}).querySelector('[data-token="reference"]')?.dataset.path ?? null;`) === join(folder, "factors", "momentum_factor.csv"));
      assert.equal(await driver.execute(`return document.querySelector(${editor}).textContent.startsWith("看 ");`), true);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });

  // The shown tab's composer: its draft key, its text, and whether the keyboard
  // focus is in its text box.
  const shownComposer = () => run.driver.execute(`
    const composer = [...document.querySelectorAll(".composer")].find((entry) => entry.offsetParent !== null);
    const editor = composer?.querySelector(${JSON.stringify(EDITOR)});
    return composer ? { key: composer.dataset.draftKey, text: editor?.textContent ?? null, editable: editor?.getAttribute("contenteditable") === "true",
      focused: editor != null && editor.contains(document.activeElement) } : null;`);
  // Ctrl+N, and its new conversation's empty composer with the focus.
  const newConversation = async () => {
    await run.driver.perform([chord(CONTROL, "n")]);
    await until("Ctrl+N did not open a new conversation with the focus in its composer", async () => {
      const shown = await shownComposer();
      return shown?.key.startsWith("new:") && shown.text === "" && shown.focused;
    }, 30000);
  };

  // A pasted text of about 5 000 characters in lines, which becomes a text card
  // of about 15 KB (its UTF-8 bytes in KiB, rounded up).
  const LINE = "动量因子在样本外的表现需要逐年检验，这是粘贴进来的一段长文本。";
  const PASTED = Array.from({ length: Math.ceil(5000 / LINE.length) }, (_, index) => `${index + 1}：${LINE}`).join("\n");
  const PASTED_SIZE = `${Math.ceil(Buffer.byteLength(PASTED) / 1024)} KB`;

  // The line boxes of the text of the shown card's part `selector`: the distinct tops of its text's client rects.
  const cardLines = (selector) => run.driver.execute(`
    const card = [...document.querySelectorAll(".attachment-card")].find((entry) => entry.offsetParent !== null);
    const part = [...card.querySelectorAll(${JSON.stringify(selector)})].find((entry) => entry.textContent.startsWith(arguments[0]));
    const range = document.createRange();
    range.selectNodeContents(part);
    const form = card.closest(".composer-form").getBoundingClientRect();
    const box = card.getBoundingClientRect();
    return { text: part.textContent, lines: new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size,
      inside: box.left >= form.left - 1 && box.right <= form.right + 1, width: innerWidth };`, [selector === "button" ? "在文本框中显示" : ""]);

  test("a long pasted text: its card keeps \"在文本框中显示 ›\" and its size on one line each at a narrow and a wide window; shown in the text box and added to, the first Enter sends it with its line breaks", {
    skip: !clipboardOwner, timeout: 240000 }, async () => {
    const { driver } = run;
    const owner = await holdClipboard(clipboardOwner, run, ["--text", PASTED]);
    const initial = await driver.request("GET", driver.s("/window/rect"));
    try {
      await newConversation();
      await driver.perform([chord(CONTROL, "v")]);
      await until("the pasted text did not become a ready text card", async () => await driver.execute(`
        return [...document.querySelectorAll('.attachment-card[data-kind="text"][data-phase="ready"]')].some((card) => card.offsetParent !== null);`), 30000);
      assert.equal((await shownComposer()).text, "", "the long text went into the editor instead of a card");

      for (const width of [640, 1600]) {
        await driver.request("POST", driver.s("/window/rect"), { width, height: 900 });
        await until(`the window did not become ${width} px wide`, async () => Math.abs(await driver.execute("return innerWidth;") - width) <= 40, 20000);
        await driver.executeAsync("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
        const link = await cardLines("button");
        const size = await cardLines(".attachment-under");
        assert.equal(size.text, PASTED_SIZE);
        assert.equal(link.lines, 1, `at ${link.width} px "${link.text}" stands on ${link.lines} lines`);
        assert.equal(size.lines, 1, `at ${size.width} px "${size.text}" stands on ${size.lines} lines`);
        assert.ok(link.inside, `at ${link.width} px the card reaches out of the composer`);
      }

      // "在文本框中显示 ›" by a click of the pointer.
      await driver.click(await driver.execute(`
        return [...document.querySelectorAll(".attachment-card button")].find((button) => button.offsetParent !== null && button.textContent.startsWith("在文本框中显示"));`));
      // Its line breaks are the editor's own (its text content leaves them out).
      await until("the text did not come back into the text box", async () => (await shownComposer()).text.replaceAll("\n", "") === PASTED.replaceAll("\n", "") &&
        await driver.execute("return ![...document.querySelectorAll('.attachment-card')].some((card) => card.offsetParent !== null);"), 30000);
      // A word typed after it, then one Enter: the text goes out with its line breaks.
      const asked = `${PASTED}请总结。`;
      await driver.perform([keys("请总结。")]);
      await until("the typed word did not arrive", async () => (await shownComposer()).text.endsWith("长文本。请总结。"));
      await driver.perform([keys(ENTER)]);
      const database = accountStore(run);
      const prompts = () => sqlite(database, `print(json.dumps([row[0] for row in db.execute("SELECT prompt FROM runs")]))`);
      await until("the first Enter did not send the text", async () => prompts().includes(asked), 30000).catch(async (error) => {
        const shown = await shownComposer();
        const sent = prompts().find((prompt) => prompt.endsWith("请总结。"));
        throw new Error(`${error.message}: ${sent !== undefined ? `it went out in ${sent.split("\n").length} lines instead of ${asked.split("\n").length}`
          : `the composer holds ${shown.text.length} characters${shown.focused ? "" : ", its text box without the focus"}`}`);
      });
      await until("the scripted model did not get the text", async () => model.requests.some((request) => request.latest.includes(asked)), 90000);
      await until("the thread's composer was not left empty", async () => {
        const shown = await shownComposer();
        return !shown.key.startsWith("new:") && shown.text === "";
      }, 30000);
    } finally {
      owner.kill();
      await driver.request("POST", driver.s("/window/rect"), { width: initial.width, height: initial.height });
    }
  });

  // An image copied as an image (a screenshot tool's "image/png" alone): the
  // web view's paste event carries neither a file nor text for it.
  test("an image on the clipboard as image/png alone, pasted with Ctrl+V, becomes the image card \"粘贴的图片.png\" with its thumbnail and the model's image check", {
    skip: !clipboardOwner, timeout: 120000 }, async () => {
    const { driver } = run;
    const folder = mkdtempSync(join(tmpdir(), "kestrova-paste-image-"));
    const image = join(folder, "screenshot.png");
    writeFileSync(image, pngOf(64, 40));
    const owner = await holdClipboard(clipboardOwner, run, ["--image", image]);
    const card = `[...document.querySelectorAll('.attachment-card[data-kind="image"]')].find((entry) => entry.offsetParent !== null)`;
    try {
      await newConversation();
      await driver.perform([chord(CONTROL, "v")]);
      await until("the pasted image did not become a ready image card", async () => await driver.execute(`
        const card = ${card};
        return card?.dataset.phase === "ready" && card.querySelector(".attachment-name")?.textContent === "粘贴的图片.png";`), 30000)
        .catch(async (error) => {
          const cards = await driver.execute(`return [...document.querySelectorAll(".attachment-card")].map((entry) => entry.textContent);`);
          throw new Error(`${error.message}: the cards read ${JSON.stringify(cards)}`);
        });
      // Its thumbnail is the staged image itself, drawn at its own aspect.
      await until("the card's thumbnail was not drawn", async () => await driver.execute(`
        const picture = (${card}).querySelector('button[aria-label="预览图片：粘贴的图片.png"] img');
        return picture !== null && picture.complete && picture.naturalWidth > 0 && Math.abs(picture.naturalWidth / picture.naturalHeight - 64 / 40) < 0.05;`), 30000);
      assert.equal((await shownComposer()).text, "", "the paste put text into the editor");
      // The model's image check: the account's one model, the hosted one, takes
      // no images, and the error line says so until the card is removed.
      const models = await invokeIn(run, "list_models");
      assert.deepEqual(models.value.map((model) => model.image), [false]);
      const errorLine = () => driver.execute(`
        const composer = [...document.querySelectorAll(".composer")].find((entry) => entry.offsetParent !== null);
        return composer.querySelector(".composer-error")?.textContent ?? "";`);
      assert.equal(await errorLine(), "所选模型尚未启用图片输入，请更换模型或移除图片。");
      await driver.click(await driver.execute(`return (${card}).querySelector('button[aria-label="移除 粘贴的图片.png"]');`));
      await until("the image card was not removed", async () => await driver.execute(`return (${card}) === undefined;`));
      assert.equal(await errorLine(), "");
    } finally {
      owner.kill();
      rmSync(folder, { recursive: true, force: true });
    }
  });

  test("Ctrl+K brings the last query back selected: typing replaces it", { timeout: 120000 }, async () => {
    const { driver } = run;
    const input = "document.querySelector('.search-palette input[role=combobox]')";
    // A loaded machine may take a chord before the focus has settled: it is
    // pressed again while the palette is not open.
    const openPalette = () => until("the search did not open", async () => {
      for (let wait = 0; wait < 15; wait += 1) {
        if (await driver.execute(`return ${input} !== null;`)) return true;
        if (wait === 0) await driver.perform([chord(CONTROL, "k")]);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      return false;
    }, 30000);
    await openPalette();
    await driver.perform([keys("情绪")]);
    await until("the query was not typed", async () => await driver.execute(`return ${input}.value;`) === "情绪");
    await driver.perform([keys(ESCAPE)]);
    await until("the search did not close", async () => await driver.execute(`return ${input} === null;`));

    await openPalette();
    const shown = await driver.execute(`const field = ${input}; return { value: field.value, start: field.selectionStart, end: field.selectionEnd, focused: document.activeElement === field };`);
    assert.deepEqual(shown, { value: "情绪", start: 0, end: 2, focused: true });
    await driver.perform([keys("价值")]);
    await until("typing did not replace the restored query", async () => await driver.execute(`return ${input}.value;`) === "价值", 10000)
      .catch(async (error) => {
        throw new Error(`${error.message}: ${await driver.execute(`return ${input}.value;`)}`);
      });
    await driver.perform([keys(ESCAPE)]);
  });
});
