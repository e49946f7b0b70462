// The open layers of the window (dialogs, menus, popovers, the shown
// tooltip), innermost last. Escape goes to the innermost layer only: it
// closes that one (a dialog that is busy keeps it and stays), never one
// under it. A menu or popover also closes on a press outside it.

import { useEffect, useRef, type RefObject } from "react";

interface Layer {
  escape(): void;
}

const stack: Layer[] = [];

if (typeof window !== "undefined") {
  // Listening on the window in the capture phase, ahead of every element's
  // own key handler: the key belongs to the innermost layer.
  window.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || stack.length === 0 || event.isComposing) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    stack[stack.length - 1].escape();
  }, true);
}

// Opens a layer until the returned function closes it.
export function openLayer(escape: () => void): () => void {
  const layer: Layer = { escape };
  stack.push(layer);
  return () => {
    const at = stack.indexOf(layer);
    if (at >= 0) stack.splice(at, 1);
  };
}

// The number of open layers (for checks of a screen's keys).
export const openLayers = () => stack.length;

// A layer while `open`: Escape calls `onEscape` when this is the innermost.
export function useLayer(open: boolean, onEscape: () => void) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useEffect(() => {
    if (!open) return;
    return openLayer(() => escape.current());
  }, [open]);
}

// A menu or popover while `open`: Escape (when it is the innermost layer)
// and a press outside every element of `inside` (the menu, its button)
// call `onClose`, the first with true (give the focus back to the button).
export function useDismiss(open: boolean, inside: RefObject<Element | null>[], onClose: (restoreFocus: boolean) => void) {
  const close = useRef(onClose);
  close.current = onClose;
  const parts = useRef(inside);
  parts.current = inside;
  useLayer(open, () => close.current(true));
  useEffect(() => {
    if (!open) return;
    const away = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target !== null && parts.current.some((part) => part.current?.contains(target))) return;
      close.current(false);
    };
    const onBlur = () => close.current(false);
    document.addEventListener("pointerdown", away, true);
    window.addEventListener("blur", onBlur);
    return () => {
      document.removeEventListener("pointerdown", away, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [open]);
}
