import { expect, test, vi } from "vitest";
import { render } from "@testing-library/react";
import { Editor } from "../../../src/editor/Editor";

// A composition the page saw start holds Enter back even when the key event
// says it is not composing (the editor itself then ends its own composition).
test("Enter waits for the end of a composition that the key events do not report", () => {
  const send = vi.fn();
  const { getByRole } = render(
    <Editor draftKey="d1" text="abc" plain={false} readOnly={false} label="研究问题" placeholder="" shortcut="enter" canSend prediction={null}
      onText={() => {}} onSend={send} onAcceptPrediction={() => {}} onStorageError={() => {}} />,
  );
  const box = getByRole("textbox", { name: "研究问题" });
  const enter = () => box.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true, isComposing: false }));
  box.dispatchEvent(new CompositionEvent("compositionstart", { bubbles: true, data: "" }));
  enter();
  expect(send).not.toHaveBeenCalled();
  box.dispatchEvent(new CompositionEvent("compositionend", { bubbles: true, data: "" }));
  enter();
  expect(send).toHaveBeenCalledTimes(1);
});
