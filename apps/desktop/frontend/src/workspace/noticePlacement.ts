// Where the research screen's notices go: over the workspace pane or the
// sidebar where the user acts when the notice comes (the element holding the
// keyboard focus, or the focused pane when a frame holds it), else over the
// focused pane. A place not on screen gives the focused pane's, and with no
// pane on screen (the settings over them) the notice shows over the window.

import { panePlace, registerNoticePlacement } from "../common/notices";
import { paneOf, windowHoldsFocus } from "./paneFocus";
import { workspace } from "./workspace";

export const SIDEBAR_PLACE = "sidebar";

const onScreen = (element: HTMLElement | null): HTMLElement | null => {
  if (element === null || element.closest("[inert], [hidden]") !== null) return null;
  const box = element.getBoundingClientRect();
  return box.width > 0 && box.right > 0 && box.left < window.innerWidth ? element : null;
};

const paneElement = (pane: string | number) => onScreen(document.querySelector<HTMLElement>(`.pane[data-pane="${pane}"]`));

// The element of a place on screen; a place that is not (a pane that does
// not fit, the sidebar collapsed) gives the focused pane's.
function element(place: string): HTMLElement | null {
  const pane = /^pane-([01])$/.exec(place)?.[1];
  const own = place === SIDEBAR_PLACE ? onScreen(document.querySelector<HTMLElement>("aside.sidebar"))
    : pane === undefined ? null : paneElement(pane);
  return own ?? paneElement(workspace.get().desktop.contentLayout.focus);
}

function currentPlace(): string | null {
  // While a frame holds the focus the window's active element may be stale;
  // the focused pane follows the frames.
  const active = windowHoldsFocus() ? document.activeElement : null;
  if (active !== null && active !== document.body) {
    const pane = paneOf(active);
    if (pane !== null) return panePlace(pane);
    if (active.closest("aside.sidebar") !== null) return SIDEBAR_PLACE;
  }
  const focus = workspace.get().desktop.contentLayout.focus;
  return paneElement(focus) === null ? null : panePlace(focus);
}

export const installNoticePlacement = () =>
  registerNoticePlacement({ currentPlace, element, subscribe: (listener) => workspace.subscribe(listener) });
