// The window-wide notes of where a thread screen should go when it shows: a
// run the global search chose ("kestrova-search-location") and a thread a
// notification opened ("kestrova-notification-location"). Each note is taken
// once by the screen of its thread.

export const SEARCH_LOCATION_EVENT = "kestrova-search-location";
export const NOTIFICATION_LOCATION_EVENT = "kestrova-notification-location";

let searchNote: { thread: string; run: string } | null = null;
let notificationNote: { thread: string } | null = null;

const textOf = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);

// Notes a search result's run and tells the thread screens.
export function noteSearchLocation(thread: string, run: string) {
  searchNote = { thread, run };
  window.dispatchEvent(new CustomEvent(SEARCH_LOCATION_EVENT, { detail: { thread, run } }));
}

let listening = false;
export function listenForLocations() {
  if (listening || typeof window === "undefined") return;
  listening = true;
  window.addEventListener(SEARCH_LOCATION_EVENT, (event) => {
    const detail = (event as CustomEvent).detail as { thread?: unknown; run?: unknown } | null;
    const thread = textOf(detail?.thread), run = textOf(detail?.run);
    if (thread !== null && run !== null) searchNote = { thread, run };
  }, true);
  window.addEventListener(NOTIFICATION_LOCATION_EVENT, (event) => {
    const detail = (event as CustomEvent).detail as { thread?: unknown } | null;
    const thread = textOf(detail?.thread);
    if (thread !== null) notificationNote = { thread };
  }, true);
}

// A notification opens its thread's screen after it raised its location: the
// notes are listened for from the start, not from the first thread screen on.
listenForLocations();

export function takeSearchLocation(thread: string): string | null {
  if (searchNote === null || searchNote.thread !== thread) return null;
  const run = searchNote.run;
  searchNote = null;
  return run;
}

export function takeNotificationLocation(thread: string): boolean {
  if (notificationNote === null || notificationNote.thread !== thread) return false;
  notificationNote = null;
  return true;
}
