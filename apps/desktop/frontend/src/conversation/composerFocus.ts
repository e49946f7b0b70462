// The keyboard focus across a send. A composer is not editable while its own
// send runs, and the web view then lets its text box lose the focus; a new
// conversation's tab becomes the thread's tab on the accepted send, and the
// thread's composer is a new one. So a composer that held the focus when it
// sent hands it to the composer of the draft the message went to (its own
// draft, or the new thread's), which takes it as soon as it is shown and
// editable, unless the focus went elsewhere meanwhile.

let wanted: string | null = null;
let version = 0;
const listeners = new Set<() => void>();

function set(draftKey: string | null) {
  if (wanted === draftKey) return;
  wanted = draftKey;
  version += 1;
  listeners.forEach((listener) => listener());
}

// The focus moved on by itself (a click, another view taking it): the hand-over is off.
function superseded(event: FocusEvent) {
  const target = event.target;
  if (target instanceof Element && target.closest(".composer")?.getAttribute("data-draft-key") === wanted) return;
  stop();
}

function stop() {
  document.removeEventListener("focusin", superseded, true);
  set(null);
}

export function handFocusTo(draftKey: string) {
  document.removeEventListener("focusin", superseded, true);
  set(draftKey);
  document.addEventListener("focusin", superseded, true);
}

export const subscribeFocusHandOver = (listener: () => void) => {
  listeners.add(listener);
  return () => void listeners.delete(listener);
};

export const focusHandOverVersion = () => version;

// Called by the composer of `draftKey` whenever it is shown and editable:
// focuses it through `focus` when the focus was handed to it and is nowhere
// now (or already in it).
export function takeHandedFocus(draftKey: string, editor: HTMLElement | null, focus: () => void): boolean {
  if (wanted !== draftKey || editor === null) return false;
  const active = document.activeElement;
  stop();
  if (active !== null && active !== document.body && !editor.contains(active)) return false;
  focus();
  return true;
}
