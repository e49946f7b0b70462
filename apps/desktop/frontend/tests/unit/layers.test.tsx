// The window's layers: Escape closes the innermost open dialog or menu only,
// and a menu closes on a press outside it.

import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { ChoiceList } from "../../src/common/elements";
import { Dialog } from "../../src/common/Dialog";
import { FollowupList } from "../../src/followups/Followups";

afterEach(cleanup);

// A dialog that opens a second one (as the preparation screen opens the
// location dialog), and a menu in the inner one.
function Nested() {
  const [outer, setOuter] = useState(true);
  const [inner, setInner] = useState(false);
  return outer ? (
    <Dialog title="外层" onClose={() => setOuter(false)}>
      <button type="button" onClick={() => setInner(true)}>打开内层</button>
      {inner ? (
        <Dialog title="内层" onClose={() => setInner(false)}>
          <ChoiceList label="周期" value="d" options={[{ value: "d", label: "日" }, { value: "w", label: "周" }]} onChange={() => {}} />
        </Dialog>
      ) : null}
    </Dialog>
  ) : null;
}

// The titles of the open dialogs, outermost first.
const names = () => screen.queryAllByRole("dialog").map((dialog) => screen.getAllByText(/层$/).find((title) => dialog.contains(title))?.textContent);
const escape = () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });

describe("layers", () => {
  it("each Escape closes the innermost layer: the menu, then the inner dialog, then the outer one", () => {
    render(<Nested />);
    fireEvent.click(screen.getByRole("button", { name: "打开内层" }));
    fireEvent.click(screen.getByRole("button", { name: "周期" }));
    expect(screen.getByRole("menu")).toBeTruthy();
    expect(names()).toEqual(["外层", "内层"]);
    escape();
    expect(screen.queryByRole("menu")).toBeNull();
    expect(names()).toEqual(["外层", "内层"]);
    escape();
    expect(names()).toEqual(["外层"]);
    escape();
    expect(names()).toEqual([]);
  });

  it("the pending message's \"⋯\" menu closes on Escape and on a press outside it", () => {
    const followup = { id: "f1", revision: 1, thread_id: "t", mode: "queue" as const, request: { prompt: "下一步", attachments: [] }, status: "pending", error: null };
    render(<><FollowupList followups={[followup]} questionIds={new Set()} activeRun={null} blocked={false} /><p>别处</p></>);
    const trigger = screen.getByRole("button", { name: "待处理消息" });
    for (const close of [escape, () => fireEvent.pointerDown(screen.getByText("别处"))]) {
      fireEvent.click(trigger);
      expect(screen.getByRole("menu")).toBeTruthy();
      close();
      expect(screen.queryByRole("menu")).toBeNull();
    }
  });
});
