// The focused pane follows the keyboard focus into the embedded frames of the
// panes (the research pages). A click inside a frame reaches the window as no
// pointer event: the window loses the keyboard focus and the frame element
// becomes its active element, though not always: the active element may stay
// where it was (seen after a frame that held the focus was hidden). So the frame's pane is
// claimed when the window blurs with a frame active, when a frame element
// takes the focus, and when the research page reports that it took the
// focus (or forwards a key) while the window's own document does not hold it.

import { focus as focusPane, type Pane } from "./layout";
import { workspace } from "./workspace";

// The shown pane an element lies in, outside the layout controls and the
// hidden tabs; else null.
export function paneOf(element: Element | null): Pane | null {
  const section = element?.closest<HTMLElement>(".pane[data-pane]");
  if (!section || element!.closest("[hidden], [inert], .layout-controls")) return null;
  const pane = Number(section.dataset.pane);
  return pane === 0 || pane === 1 ? pane : null;
}

// Focuses the pane that `element` lies in; true when it lies in one (focused
// now or already).
export function claimPaneOf(element: Element | null): boolean {
  const pane = paneOf(element);
  if (pane === null) return false;
  if (workspace.get().desktop.contentLayout.focus !== pane) workspace.apply((current) => focusPane(current, pane));
  return true;
}

// Whether the window's own document holds the keyboard focus, as its
// window's focus and blur last said (true until the panes listen).
let ownFocus = true;
export const windowHoldsFocus = () => ownFocus;

const activeFrame = () => {
  const active = document.activeElement;
  return active instanceof HTMLIFrameElement ? active : null;
};

// Listens while the panes are shown; the returned function stops it.
export function installFramePaneFocus(): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const claimActive = () => void claimPaneOf(activeFrame());
  const onBlur = (event: FocusEvent) => {
    if (event.target !== window) return;
    ownFocus = false;
    claimActive();
    // The active element may change only after the window's blur.
    clearTimeout(timer);
    timer = setTimeout(claimActive, 0);
  };
  const onFocus = (event: FocusEvent) => {
    if (event.target === window) ownFocus = true;
    else if (event.target instanceof HTMLIFrameElement) claimPaneOf(event.target);
  };
  ownFocus = document.hasFocus() && activeFrame() === null;
  window.addEventListener("blur", onBlur, true);
  window.addEventListener("focus", onFocus, true);
  return () => {
    clearTimeout(timer);
    window.removeEventListener("blur", onBlur, true);
    window.removeEventListener("focus", onFocus, true);
    ownFocus = true;
  };
}
