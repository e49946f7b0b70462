import type { PointerEvent as ReactPointerEvent } from "react";
import { holdTooltips } from "../common/elements";

// The keys of a vertical separator: the arrows move it by a step (a large
// one with Shift), Home and End to its ends. The position a key asks for,
// or null for any other key.
export function separatorKeyTarget(event: { key: string; shiftKey: boolean }, value: number, min: number, max: number,
                                   step: number, largeStep: number): number | null {
  const by = event.shiftKey ? largeStep : step;
  if (event.key === "ArrowLeft") return value - by;
  if (event.key === "ArrowRight") return value + by;
  if (event.key === "Home") return min;
  if (event.key === "End") return max;
  return null;
}

// The start of a drag of a separator with the main button (false for any
// other press): the pointer is captured, and until it is released no text
// of the window can be selected (the one selected is let go) and no tooltip
// opens. The pointer that comes to rest on a control when the drag ends
// shows that control's tooltip only once it enters it again.
let dragging = false;

export function beginSeparatorDrag(event: ReactPointerEvent<HTMLElement>): boolean {
  if (event.button !== 0) return false;
  dragging = true;
  const root = document.documentElement;
  root.dataset.separatorDrag = "";
  document.getSelection()?.removeAllRanges();
  holdTooltips(true);
  const noSelection = (selecting: Event) => selecting.preventDefault();
  const end = () => {
    window.removeEventListener("pointerup", end, true);
    window.removeEventListener("pointercancel", end, true);
    document.removeEventListener("selectstart", noSelection, true);
    delete root.dataset.separatorDrag;
    dragging = false;
    // The released pointer's entry into the element under it comes before its next move.
    window.addEventListener("pointermove", () => dragging || holdTooltips(false), { capture: true, once: true });
  };
  // Also when the separator goes away under the pointer (a drag that closes a pane).
  window.addEventListener("pointerup", end, true);
  window.addEventListener("pointercancel", end, true);
  document.addEventListener("selectstart", noSelection, true);
  event.currentTarget.setPointerCapture?.(event.pointerId);
  return true;
}
