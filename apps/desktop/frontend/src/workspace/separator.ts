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
// of the window can be selected (the one selected is let go), nothing but
// the separator meets the pointer (neither the frames nor the titles of the
// elements it crosses, which the window would show as tooltips) and no
// tooltip opens. The pointer that comes to rest on a control when the drag
// ends shows that control's tooltip only once it enters it again.
let dragging = false;

export function beginSeparatorDrag(event: ReactPointerEvent<HTMLElement>): boolean {
  if (event.button !== 0) return false;
  dragging = true;
  const root = document.documentElement;
  const handle = event.currentTarget;
  root.dataset.separatorDrag = "";
  handle.dataset.separatorDragging = "";
  document.getSelection()?.removeAllRanges();
  holdTooltips(true);
  const noSelection = (selecting: Event) => selecting.preventDefault();
  // The drag ends with the release, also when the separator goes away under
  // the pointer (a drag that closes a pane), when the press is lost to the
  // window, and at a later press should its release never have come (this
  // press is already past the window).
  const listeners: [EventTarget, string, EventListener, boolean][] = [
    [window, "pointerup", end, true], [window, "pointercancel", end, true], [window, "pointerdown", end, true],
    [window, "blur", end, false], [handle, "lostpointercapture", end, false], [document, "selectstart", noSelection, true],
  ];
  let ended = false;
  function end() {
    if (ended) return;
    ended = true;
    for (const [target, type, listener, capture] of listeners) target.removeEventListener(type, listener, capture);
    delete root.dataset.separatorDrag;
    delete handle.dataset.separatorDragging;
    dragging = false;
    // The released pointer's entry into the element under it comes before its next move.
    window.addEventListener("pointermove", () => dragging || holdTooltips(false), { capture: true, once: true });
  }
  for (const [target, type, listener, capture] of listeners) target.addEventListener(type, listener, capture);
  handle.setPointerCapture?.(event.pointerId);
  return true;
}
