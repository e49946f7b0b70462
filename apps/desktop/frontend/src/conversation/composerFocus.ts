// The keyboard focus across a send. A composer is not editable while its own
// send runs, and the web view then lets its text box lose the focus; a new
// conversation's tab becomes the thread's tab on the accepted send, and the
// thread's composer is a new one. So a composer that held the focus when it
// sent hands it to the composer of the draft the message went to (its own
// draft, or the new thread's), which takes it as soon as it is shown and
// editable, unless the focus went elsewhere meanwhile.
//
// A paste made on the way belongs to that composer too: Ctrl+V right after
// Enter reaches the sending composer while it is not editable, or the page
// itself once the text box lost the focus (and, for a new conversation, the
// draft's composer is gone before the thread's takes text). Such a paste is
// held with its clipboard content, read while the event lasts, and the
// composer that takes the hand-over pastes it as its own.

// A paste's clipboard content: its texts by type, and its files.
export interface HeldPaste {
  texts: [string, string][];
  files: File[];
}

const COMMON_TYPES = ["text/plain", "text/html", "text/uri-list"];

let wanted: string | null = null;
let held: HeldPaste[] = [];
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
  document.removeEventListener("paste", holdPaste, true);
  held = [];
  set(null);
}

// A paste that no composer can take now: into the composer the focus is
// handed to while it is not editable, or into the page with the focus
// nowhere.
function holdPaste(event: ClipboardEvent) {
  const target = event.target instanceof Element ? event.target : null;
  const composer = target?.closest(".composer") ?? null;
  const active = document.activeElement;
  const nowhere = active === null || active === document.body;
  const waiting = composer !== null && composer.getAttribute("data-draft-key") === wanted
    && target?.closest('[contenteditable="true"]') == null;
  if (!(nowhere && composer === null) && !waiting) return;
  const data = event.clipboardData;
  if (data === null) return;
  // The web view may list no types for a paste into the page, where the
  // usual ones still read.
  const texts: [string, string][] = [];
  for (const type of new Set([...data.types, ...COMMON_TYPES])) {
    const value = type === "Files" ? "" : data.getData(type);
    if (value !== "") texts.push([type, value]);
  }
  held.push({ texts, files: [...data.files] });
  event.preventDefault();
  event.stopPropagation();
}

// The hand-over goes to `draftKey`; pastes held so far go along with it (the
// sending composer hands over to itself first, then to the draft the
// message went to).
export function handFocusTo(draftKey: string) {
  document.removeEventListener("focusin", superseded, true);
  set(draftKey);
  document.addEventListener("focusin", superseded, true);
  document.addEventListener("paste", holdPaste, true);
}

// The pastes held for `draftKey`, taken: call it before `takeHandedFocus`,
// which ends the hand-over.
export function takeHeldPastes(draftKey: string): HeldPaste[] {
  if (wanted !== draftKey) return [];
  const taken = held;
  held = [];
  return taken;
}

// Pastes `paste` into `target` as the page's own paste event would.
export function replayPaste(target: HTMLElement, paste: HeldPaste) {
  const data = new DataTransfer();
  for (const [type, value] of paste.texts) data.setData(type, value);
  for (const file of paste.files) data.items.add(file);
  target.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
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
