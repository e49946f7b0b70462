// The message a guest tried to send, or had in the composer when anything
// else opened the sign-in (a paste of a file, 我的研究室, the search, the
// account button): the sign-in keeps it for the signed-in page's composer,
// where it waits to be sent (never by itself).
// It lives in the window's plain session storage, not the profile's: the
// guest's stored drafts are gone with its page, while this storage belongs to
// the window and crosses the profile switch and the reload. The next
// signed-in page takes it once; closing the sign-in dialog without signing in
// drops it (the guest's composer still shows the text), and it expires after
// 15 minutes, so that it never reaches an account signed into later by
// surprise.

export const HELD_MESSAGE_KEY = "kestrova.sign-in-message.v1";
export const HELD_MESSAGE_NOTE = "登录后即可发送你的消息，消息已保留在输入框中。";
export const HELD_LIFETIME_MS = 900000;

type HeldStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

const windowStorage = (): HeldStorage | null => {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
};

const subscribers = new Set<() => void>();
let version = 0;
const changed = () => {
  version += 1;
  subscribers.forEach((subscriber) => subscriber());
};

export const heldMessageVersion = () => version;
export function subscribeHeldMessage(subscriber: () => void) {
  subscribers.add(subscriber);
  return () => void subscribers.delete(subscriber);
}

function read(storage: HeldStorage | null, now: number): string | null {
  let raw: string | null;
  try {
    raw = storage?.getItem(HELD_MESSAGE_KEY) ?? null;
  } catch {
    return null;
  }
  if (raw === null) return null;
  try {
    const value: unknown = JSON.parse(raw);
    if (typeof value !== "object" || value === null) return null;
    const { text, expires } = value as { text?: unknown; expires?: unknown };
    if (typeof text !== "string" || text.trim() === "" || typeof expires !== "number" || !(expires > now)) return null;
    return text;
  } catch {
    return null;
  }
}

// Keeps the text the guest's send was refused with (an empty one keeps nothing).
export function holdMessage(text: string, now = Date.now(), storage = windowStorage()) {
  if (text.trim() === "") return;
  try {
    storage?.setItem(HELD_MESSAGE_KEY, JSON.stringify({ text, expires: now + HELD_LIFETIME_MS }));
  } catch {
    // Without the record the text stays only in the guest's composer.
  }
  changed();
}

// True while a message waits for the sign-in.
export const messageHeld = (now = Date.now(), storage = windowStorage()) => read(storage, now) !== null;

export function dropHeldMessage(storage = windowStorage()) {
  try {
    storage?.removeItem(HELD_MESSAGE_KEY);
  } catch {
    // Nothing to drop.
  }
  changed();
}

// Takes the waiting text (the record goes whatever it holds).
export function takeHeldMessage(now = Date.now(), storage = windowStorage()): string | null {
  const text = read(storage, now);
  dropHeldMessage(storage);
  return text;
}

// The guest's shown composers offer their text, the last focused first:
// whatever opens the sign-in while one of them holds text keeps that text.
const offers = new Map<string, () => string>();

// Offers a shown composer's text (`read` answers it when asked); answers the
// withdrawal.
export function offerComposerText(key: string, read: () => string): () => void {
  offers.delete(key);
  offers.set(key, read);
  return () => {
    if (offers.get(key) === read) offers.delete(key);
  };
}

// The composer took the focus: its text comes first.
export function composerFocused(key: string) {
  const read = offers.get(key);
  if (read === undefined) return;
  offers.delete(key);
  offers.set(key, read);
}

// Keeps the text of the composer focused last that holds any; without one
// what is kept stays as it is.
export function holdComposerText(now = Date.now(), storage = windowStorage()) {
  for (const read of [...offers.values()].reverse()) {
    const text = read();
    if (text.trim() === "") continue;
    holdMessage(text, now, storage);
    return;
  }
}
