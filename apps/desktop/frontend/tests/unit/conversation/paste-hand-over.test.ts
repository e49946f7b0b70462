import { afterEach, describe, expect, test } from "vitest";
import { handFocusTo, replayPaste, takeHandedFocus, takeHeldPastes } from "../../../src/conversation/composerFocus";

// A composer of `key` whose text box is editable or not.
function composer(key: string, editable: boolean): HTMLElement {
  const frame = document.createElement("div");
  frame.className = "composer";
  frame.dataset.draftKey = key;
  const editor = document.createElement("div");
  editor.setAttribute("contenteditable", String(editable));
  frame.append(editor);
  document.body.append(frame);
  return editor;
}

function paste(target: EventTarget, text: string): ClipboardEvent {
  const data = new DataTransfer();
  data.setData("text/plain", text);
  const event = new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  return event;
}

const texts = (key: string) => takeHeldPastes(key).map((held) => held.texts);

afterEach(() => {
  // Ends any hand-over left: the next test starts with none.
  const editor = composer("end", true);
  handFocusTo("end");
  takeHandedFocus("end", editor, () => {});
  document.body.replaceChildren();
});

describe("a paste while the focus is handed over", () => {
  test("into the sending composer or the page it is held and goes with the hand-over to the thread's composer", () => {
    const draft = composer("new:w:draft:1", false);
    handFocusTo("new:w:draft:1");
    expect(paste(draft, "第一段").defaultPrevented).toBe(true);
    draft.closest(".composer")!.remove();
    expect(paste(document.body, "第二段").defaultPrevented).toBe(true);
    handFocusTo("thread-1");
    expect(texts("new:w:draft:1")).toEqual([]);
    expect(texts("thread-1")).toEqual([[["text/plain", "第一段"]], [["text/plain", "第二段"]]]);
    expect(texts("thread-1")).toEqual([]);
  });

  test("an editable text box, another composer or a field with the focus take their paste themselves", () => {
    const own = composer("thread-1", true);
    const other = composer("thread-2", false);
    const field = document.createElement("input");
    document.body.append(field);
    handFocusTo("thread-1");
    expect(paste(own, "a").defaultPrevented).toBe(false);
    expect(paste(other, "b").defaultPrevented).toBe(false);
    field.focus();
    expect(paste(field, "c").defaultPrevented).toBe(false);
    expect(texts("thread-1")).toEqual([]);
  });

  test("nothing is held without a hand-over, once it was taken, or once the focus moved elsewhere", () => {
    const draft = composer("thread-1", false);
    expect(paste(draft, "a").defaultPrevented).toBe(false);
    handFocusTo("thread-1");
    paste(draft, "b");
    takeHandedFocus("thread-1", composer("thread-1", true), () => {});
    expect(paste(draft, "c").defaultPrevented).toBe(false);
    handFocusTo("thread-1");
    paste(draft, "d");
    const field = document.createElement("input");
    document.body.append(field);
    field.focus();
    expect(texts("thread-1")).toEqual([]);
  });

  test("a held paste is pasted again with its texts", () => {
    handFocusTo("thread-1");
    paste(document.body, "只看二〇二〇年以后");
    const [held] = takeHeldPastes("thread-1");
    const editor = composer("thread-1", true);
    let seen = "";
    editor.addEventListener("paste", (event) => void (seen = (event as ClipboardEvent).clipboardData?.getData("text/plain") ?? ""));
    replayPaste(editor, held);
    expect(seen).toBe("只看二〇二〇年以后");
  });
});
