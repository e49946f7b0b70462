import { describe, expect, test, vi } from "vitest";
import { EditorView } from "prosemirror-view";
import { TextSelection } from "prosemirror-state";
import { composerSchema, documentText } from "../../../src/editor/document";
import { editorState, type EditorHooks } from "../../../src/editor/editor";
import {
  ATTACHMENTS_NOT_RESTORED, ATTACHMENTS_READING, ATTACHMENTS_STAGING, canSend, ENVIRONMENT_CHECKING, ENVIRONMENT_UNAVAILABLE, ENVIRONMENT_UNKNOWN,
  lengthLine, MODELS_READING, NO_MODEL, RUN_STOPPING, SETTINGS_READING, sendBlock, SendButtonClicks, sendButton, type CanSendInput,
  type SendBlockInput, type SendShortcut,
} from "../../../src/editor/composerRules";

const s = composerSchema;
const p = (...inline: never[]) => s.nodes.paragraph.create(null, inline);
const contexts = {
  "one-line paragraph": () => s.nodes.doc.create(null, [p(s.text("你好") as never)]),
  "two lines": () => s.nodes.doc.create(null, [p(s.text("一") as never, s.nodes.hard_break.create() as never, s.text("二") as never)]),
  "list item": () => s.nodes.doc.create(null, [s.nodes.bullet_list.create(null, [s.nodes.list_item.create(null, [p(s.text("项") as never)])])]),
  "code block": () => s.nodes.doc.create(null, [s.nodes.code_block.create({ params: "py" }, s.text("x = 1"))]),
  composing: () => s.nodes.doc.create(null, [p(s.text("你好") as never)]),
};
type Context = keyof typeof contexts;
const keys = { Enter: {}, "Shift+Enter": { shiftKey: true }, "Ctrl+Enter": { ctrlKey: true } };
type Key = keyof typeof keys;

function expected(shortcut: SendShortcut, key: Key, context: Context): boolean {
  if (context === "composing" || key === "Shift+Enter") return false;
  if (key === "Ctrl+Enter") return true;
  if (context === "list item" || context === "code block" || shortcut === "control_enter") return false;
  if (shortcut === "multiline") return context === "one-line paragraph";
  return true;
}

function press(shortcut: SendShortcut, key: Key, context: Context) {
  const send = vi.fn();
  const hooks: EditorHooks = {
    shortcut: () => shortcut, plain: () => false, canSend: () => true, send, readOnly: () => false,
    prediction: () => null, acceptPrediction: () => {},
  };
  const state = editorState(contexts[context](), hooks, false);
  const host = document.createElement("div");
  document.body.append(host);
  const view = new EditorView(host, {
    state: state.apply(state.tr.setSelection(TextSelection.atEnd(state.doc))),
  });
  const before = documentText(view.state.doc);
  const event = new KeyboardEvent("keydown", { key: "Enter", keyCode: context === "composing" ? 229 : 13, isComposing: context === "composing", ...keys[key] });
  // Through the view's own key handling, which leaves a composition alone.
  view.dom.dispatchEvent(event);
  const after = documentText(view.state.doc);
  view.destroy();
  return { sent: send.mock.calls.length > 0, changed: before !== after };
}

describe("the send rule", () => {
  const cases: [SendShortcut, Key, Context][] = [];
  for (const shortcut of ["enter", "multiline", "control_enter"] as SendShortcut[]) {
    for (const key of Object.keys(keys) as Key[]) for (const context of Object.keys(contexts) as Context[]) cases.push([shortcut, key, context]);
  }
  test.each(cases)("%s: %s in a %s", (shortcut, key, context) => {
    const { sent, changed } = press(shortcut, key, context);
    expect(sent).toBe(expected(shortcut, key, context));
    // A key that does not send edits, except while composing and with Ctrl.
    if (!sent && context !== "composing" && key !== "Ctrl+Enter") expect(changed).toBe(true);
    if (context === "composing") expect(changed).toBe(false);
  });
});

describe("clicks on the send or stop button", () => {
  const buttons = {
    send: sendButton({ pending: false, activeRunStatus: null, empty: false, retryScheduled: false, canSend: true }),
    followup: sendButton({ pending: false, activeRunStatus: "running", empty: false, retryScheduled: false, canSend: true }),
    busy: sendButton({ pending: true, activeRunStatus: null, empty: false, retryScheduled: false, canSend: false }),
    stop: sendButton({ pending: false, activeRunStatus: "running", empty: true, retryScheduled: false, canSend: false }),
  };
  type Click = [keyof typeof buttons, number, number];
  // Each click: the button it lands on, its count in its sequence, its time; and whether each acts.
  test.each<[string, Click[], boolean[]]>([
    ["a double click that sends, its second click on 停止执行", [["send", 1, 0], ["stop", 2, 60]], [true, false]],
    ["a double click that queues a follow-up, its second click on 停止执行", [["followup", 1, 0], ["stop", 2, 60]], [true, false]],
    ["a double click's second click while the send is confirmed", [["send", 1, 0], ["busy", 2, 60]], [true, false]],
    ["a triple click that sends", [["send", 1, 0], ["stop", 2, 60], ["stop", 3, 120]], [true, false, false]],
    ["a click on 停止执行 counted as a second click, soon after the one that sent", [["send", 1, 0], ["stop", 1, 300]], [true, false]],
    ["a deliberate click on 停止执行 after the double click's time", [["send", 1, 0], ["stop", 1, 700]], [true, true]],
    ["a second click on 停止执行 counted in a sequence begun long before on 发送", [["send", 1, 0], ["stop", 2, 5000]], [true, false]],
    ["a double click on 停止执行 with no send before", [["stop", 1, 0], ["stop", 2, 60]], [true, false]],
    ["a triple click on 停止执行", [["stop", 1, 0], ["stop", 2, 60], ["stop", 3, 120]], [true, false, false]],
    ["a double click on 停止执行 long after the click that sent", [["send", 1, 0], ["stop", 1, 2000], ["stop", 2, 2060]], [true, true, false]],
    ["a click on 停止执行 with no click that sent", [["stop", 1, 10]], [true]],
    ["停止执行 from the keyboard a while after a click that sent", [["send", 1, 0], ["stop", 0, 900]], [true, true]],
  ])("%s", (_, clicks, acts) => {
    const record = new SendButtonClicks();
    expect(clicks.map(([button, detail, at]) => record.acts(buttons[button], detail, at))).toEqual(acts);
  });
});

describe("an Enter the composer cannot send", () => {
  test("edits and says so to the composer", () => {
    const send = vi.fn();
    const refused = vi.fn();
    const hooks: EditorHooks = {
      shortcut: () => "enter", plain: () => false, canSend: () => false, send, refused, readOnly: () => false,
      prediction: () => null, acceptPrediction: () => {},
    };
    const state = editorState(contexts["one-line paragraph"](), hooks, false);
    const host = document.createElement("div");
    document.body.append(host);
    const view = new EditorView(host, { state: state.apply(state.tr.setSelection(TextSelection.atEnd(state.doc))) });
    view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13 }));
    expect(send).not.toHaveBeenCalled();
    expect(refused).toHaveBeenCalledTimes(1);
    expect(documentText(view.state.doc)).toBe("你好\n\n");
    // Shift+Enter never meant to send.
    view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", keyCode: 13, shiftKey: true }));
    expect(refused).toHaveBeenCalledTimes(1);
    view.destroy();
    host.remove();
  });
});

describe("why a composer with text cannot send", () => {
  const sendable: SendBlockInput = {
    guest: false, modelSelected: true, activeRunStatus: null, settingsLoaded: true, pending: false, blocked: false, text: "追问一",
    environmentUsable: true, ownSendRunning: false, attachmentsBusy: false, errorLine: "", goalMode: false, cards: 0,
    modelsLoaded: true, modelProblem: "", settingsError: "", environmentStatus: "ready", attachmentsWait: "none",
  };
  const during = { activeRunStatus: "running" };
  const environment = (status: string | null) => ({ environmentUsable: false, environmentStatus: status });
  const attachments = (wait: SendBlockInput["attachmentsWait"]) => ({ attachmentsBusy: true, attachmentsWait: wait });
  const overLimitText = "字".repeat(16001);
  test.each<[string, Partial<SendBlockInput>, string | null, string]>([
    ["sendable", {}, null, ""],
    ["a follow-up with the settings read", during, null, ""],
    ["a disabled environment", { environmentStatus: "disabled" }, null, ""],
    ["a guest, whatever blocks", { guest: true, modelSelected: false, ...environment(null), ...attachments("listing") }, null, ""],
    ["no text", { text: "  ", ...during, settingsLoaded: false }, null, ""],
    ["goal mode with a card only", { text: "", goalMode: true, cards: 1, modelSelected: false }, null, ""],
    ["the model list still read", { modelSelected: false, modelsLoaded: false }, "notice", MODELS_READING],
    ["no model to select", { modelSelected: false }, "notice", NO_MODEL],
    ["no model, the list failed", { modelSelected: false, modelProblem: "模型列表读取失败" }, "operation-line", "模型列表读取失败"],
    ["a follow-up before the settings are read", { ...during, settingsLoaded: false }, "notice", SETTINGS_READING],
    ["a follow-up after a failed settings read", { ...during, settingsLoaded: false, settingsError: "连接已断开" }, "notice",
      "无法读取设置：连接已断开，正在重试。"],
    ["the settings unread without a run", { settingsLoaded: false }, null, ""],
    ["a run stopping", { activeRunStatus: "cancelling" }, "notice", RUN_STOPPING],
    ["no research state", environment(null), "notice", ENVIRONMENT_UNKNOWN],
    ["the environment checked", environment("checking"), "environment-notice", ENVIRONMENT_CHECKING],
    ["the environment unavailable", environment("failed"), "environment-notice", ENVIRONMENT_UNAVAILABLE],
    ["the attachment list read", attachments("listing"), "notice", ATTACHMENTS_READING],
    ["a reference being staged", attachments("staging"), "notice", ATTACHMENTS_STAGING],
    ["the attachment list failed", attachments("failed"), "notice", ATTACHMENTS_NOT_RESTORED],
    ["a card processing or failed", attachments("card"), "card", "附件尚未就绪，暂时无法发送。"],
    ["an error line", { errorLine: "所选模型尚未启用图片输入，请更换模型或移除图片。" }, "error-line", "所选模型尚未启用图片输入，请更换模型或移除图片。"],
    ["too long", { text: overLimitText }, "length-line", "16,001 / 16,000 字符，请缩短文本后发送"],
    ["its send pending", { pending: true }, "read-only", ""],
    ["its own send running", { ownSendRunning: true }, "read-only", ""],
    ["a blocked thread", { blocked: true }, "read-only", ""],
  ])("%s", (_name, change, place, text) => {
    const input = { ...sendable, ...change };
    const block = sendBlock(input);
    const content = input.text.trim() !== "" || (!input.goalMode && input.cards > 0);
    // Exactly the composers with content that cannot send have a reason.
    expect(block === null).toBe(canSend(input) || !content);
    expect(block?.place ?? null).toBe(place);
    expect(block?.text ?? "").toBe(text);
    if (block !== null && block.place !== "read-only") expect(block.text).not.toBe("");
  });
});

describe("the length limit", () => {
  const base: CanSendInput = {
    guest: false, modelSelected: true, activeRunStatus: null, settingsLoaded: true, pending: false, blocked: false, text: "",
    environmentUsable: true, ownSendRunning: false, attachmentsBusy: false, errorLine: "", goalMode: false, cards: 0,
  };
  // Astral characters count once.
  const text = (count: number) => "𝑥".repeat(count / 2) + "字".repeat(count / 2 + (count % 2));
  test("16,000 code points can be sent, 16,001 cannot", () => {
    expect(text(16000).length).toBe(24000);
    expect(canSend({ ...base, text: text(16000) })).toBe(true);
    expect(canSend({ ...base, text: text(16001) })).toBe(false);
  });
  test.each([
    [14399, ""],
    [14400, "14,400 / 16,000 字符"],
    [16000, "16,000 / 16,000 字符"],
    [16001, "16,001 / 16,000 字符，请缩短文本后发送"],
  ])("%i characters: %j", (count, line) => expect(lengthLine(text(count))).toBe(line));
});

describe("Enter on fences and Backspace on tokens", () => {
  function viewOf(doc: ReturnType<typeof contexts["one-line paragraph"]>, shortcut: SendShortcut = "enter") {
    const send = vi.fn();
    const hooks: EditorHooks = {
      shortcut: () => shortcut, plain: () => false, canSend: () => true, send, readOnly: () => false,
      prediction: () => null, acceptPrediction: () => {},
    };
    const state = editorState(doc, hooks, false);
    const host = document.createElement("div");
    document.body.append(host);
    const view = new EditorView(host, { state: state.apply(state.tr.setSelection(TextSelection.atEnd(state.doc))) });
    const press = (key: string, init: KeyboardEventInit = {}) => view.dom.dispatchEvent(new KeyboardEvent("keydown", { key, keyCode: key === "Enter" ? 13 : 8, ...init }));
    return { view, send, press };
  }

  test("a paragraph line of three backticks and a language becomes a code block instead of sending", () => {
    const { view, send, press } = viewOf(s.nodes.doc.create(null, [p(s.text("```py") as never)]));
    press("Enter");
    expect(send).not.toHaveBeenCalled();
    expect(view.state.doc.firstChild!.type.name).toBe("code_block");
    expect(view.state.doc.firstChild!.attrs.params).toBe("py");
    view.destroy();
  });

  test("a closing fence line at the end of a code block leaves the block", () => {
    const { view, send, press } = viewOf(s.nodes.doc.create(null, [s.nodes.code_block.create({ params: "" }, s.text("x = 1\n```"))]));
    press("Enter");
    expect(send).not.toHaveBeenCalled();
    expect(documentText(view.state.doc)).toBe("```\nx = 1\n```\n\n");
    expect(view.state.selection.$from.parent.type.name).toBe("paragraph");
    view.destroy();
  });

  test("Backspace after a token removes it whole", () => {
    const token = s.nodes.reference.create({ path: "/a/b.csv", name: "b.csv", kind: "file" });
    const { view, press } = viewOf(s.nodes.doc.create(null, [p(s.text("看") as never, token as never)]));
    press("Backspace");
    expect(documentText(view.state.doc)).toBe("看");
    view.destroy();
  });
});

describe("a publication put in at the cursor", () => {
  const token = { reference: { kind: "study", id: "6f1d9c2e-4b7a-4e35-9a61-0c8d2f4b7e10", version: 1 }, title: "动量研究" };
  const link = "[动量研究](kestrova://artifact/study/6f1d9c2e-4b7a-4e35-9a61-0c8d2f4b7e10/1)";
  test.each([
    ["after a word", () => s.nodes.doc.create(null, [p(s.text("看") as never)]), `看 ${link} `],
    ["after a space", () => s.nodes.doc.create(null, [p(s.text("看 ") as never)]), `看 ${link} `],
    ["in an empty paragraph", () => s.nodes.doc.create(null, [p()]), `${link} `],
    ["in code", () => s.nodes.doc.create(null, [s.nodes.code_block.create({ params: "" }, s.text("x = 1"))]), "```\nx = 1\n```\n\n" + `${link} `],
  ])("%s", async (_name, doc, text) => {
    const { insertPublicationToken } = await import("../../../src/editor/editor");
    const hooks = { shortcut: () => "enter", plain: () => false, canSend: () => true, send: () => {}, readOnly: () => false,
      prediction: () => null, acceptPrediction: () => {} } as unknown as EditorHooks;
    const state = editorState(doc(), hooks, false);
    const host = document.createElement("div");
    document.body.append(host);
    const view = new EditorView(host, { state: state.apply(state.tr.setSelection(TextSelection.atEnd(state.doc))) });
    insertPublicationToken(view, token);
    expect(documentText(view.state.doc)).toBe(text);
    view.destroy();
    host.remove();
  });
});
