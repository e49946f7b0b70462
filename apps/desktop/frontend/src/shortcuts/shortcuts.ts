// The workspace's keyboard shortcuts: the seven actions and their default
// keys, the key name of a key press, which key names may be bound, the
// bindings kept in the window's local storage (per installation, not per
// account), matching a key press, and the recording flag of the settings
// page. The dispatcher (dispatcher.ts) and the page "键盘快捷键" sit on this.

import { isTab } from "../common/keys";

export type ShortcutAction = "new" | "search" | "close" | "next" | "previous" | "settings" | "sidebar";

export const SHORTCUT_ACTIONS: { action: ShortcutAction; label: string; key: string }[] = [
  { action: "new", label: "新对话", key: "Ctrl+N" },
  { action: "search", label: "全局搜索", key: "Ctrl+K" },
  { action: "close", label: "关闭当前标签", key: "Ctrl+W" },
  { action: "next", label: "后一个标签", key: "Ctrl+Tab" },
  { action: "previous", label: "前一个标签", key: "Ctrl+Shift+Tab" },
  { action: "settings", label: "打开设置", key: "Ctrl+," },
  { action: "sidebar", label: "切换侧边栏", key: "Ctrl+B" },
];

export type Bindings = Record<ShortcutAction, string>;

export const SHORTCUTS_KEY = "kestrova.shortcuts.v1";
export const SHORTCUTS_CHANGED_EVENT = "kestrova-shortcuts-changed";
export const WORKSPACE_SHORTCUT_EVENT = "kestrova-workspace-shortcut";
// A dialog or an alert dialog is open: no shortcut acts behind it.
export const dialogOpen = () => document.querySelector('[role="dialog"], [role="alertdialog"]') !== null;
export const FIXED_TEXT = "此快捷键已用于固定操作";
export const EDITING_TEXT = "此快捷键已用于文字编辑";
export const SYSTEM_TEXT = "此快捷键由系统使用";
export const COMBINATION_TEXT = "请使用 Ctrl／Alt 组合键，或 F1–F12";
export const SAVE_FAILED_TEXT = "快捷键保存失败，请重试";
export const takenText = (label: string) => `已用于“${label}”，请使用其他快捷键`;

export const DEFAULT_BINDINGS: Bindings = Object.fromEntries(
  SHORTCUT_ACTIONS.map((entry) => [entry.action, entry.key]),
) as Bindings;

export const actionLabel = (action: ShortcutAction) => SHORTCUT_ACTIONS.find((entry) => entry.action === action)!.label;
export const isShortcutAction = (value: unknown): value is ShortcutAction =>
  SHORTCUT_ACTIONS.some((entry) => entry.action === value);

// --- Key names ------------------------------------------------------------------

const PHYSICAL_KEYS: Record<string, string> = {
  Comma: ",", Period: ".", Slash: "/", Semicolon: ";", Quote: "'", BracketLeft: "[", BracketRight: "]",
  Backslash: "\\", Minus: "-", Equal: "=", Backquote: "`",
};
const ALONE = new Set(["Control", "Shift", "Alt", "Meta", "Process", "Dead", "Unidentified"]);

export interface KeyPress {
  key: string;
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  isComposing?: boolean;
}

// The name of a key press ("Ctrl+Alt+Shift+K"), or null when it has none.
// Punctuation and the digit row are read from the physical key, so that the
// names do not depend on the keyboard layout; so is Tab, which with Shift
// comes under another key name on X11.
export function keyName(event: KeyPress): string | null {
  if (event.isComposing || event.metaKey) return null;
  let key: string;
  const digit = /^Digit([0-9])$/.exec(event.code ?? "");
  if (PHYSICAL_KEYS[event.code] !== undefined) key = PHYSICAL_KEYS[event.code];
  else if (digit) key = digit[1];
  else if (isTab(event)) key = "Tab";
  else key = event.key;
  if (key === undefined || key === "" || ALONE.has(key)) return null;
  if (key === "Escape") key = "Esc";
  else if (key === " ") key = "Space";
  else if ([...key].length === 1) key = key.toUpperCase();
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Ctrl");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  parts.push(key);
  return parts.join("+");
}

// --- Validation -----------------------------------------------------------------

const FIXED = new Set(["Enter", "Ctrl+Enter", "Shift+Enter", "Esc"]);
const EDITING = new Set(["Ctrl+A", "Ctrl+C", "Ctrl+X", "Ctrl+V", "Ctrl+Z", "Ctrl+Y", "Ctrl+Shift+Z"]);
const SYSTEM = new Set(["Alt+F4", "Alt+Tab", "Alt+Shift+Tab", "Ctrl+Esc", "Ctrl+Shift+Esc", "Ctrl+Alt+Delete"]);
const FUNCTION_KEY = /^F([1-9]|1[0-2])$/;
const NAMED_KEYS = new Set(["Space", "Tab", "Backspace", "Delete", "Home", "End", "PageUp", "PageDown",
  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"]);
const BOUND_KEY = /^[A-Z0-9,./;'[\]\\=`-]$/;

// "" when the key name may be bound, else why not.
export function validateKeyName(name: string): string {
  if (FIXED.has(name)) return FIXED_TEXT;
  if (EDITING.has(name)) return EDITING_TEXT;
  if (SYSTEM.has(name)) return SYSTEM_TEXT;
  if (FUNCTION_KEY.test(name)) return "";
  // The last "+" separates the key, so that "Ctrl++" is not a key name.
  const parts = name.split("+");
  const key = parts.pop() ?? "";
  const modifiers = parts.join("+");
  const combined = ["Ctrl", "Alt", "Ctrl+Alt", "Ctrl+Shift", "Alt+Shift", "Ctrl+Alt+Shift"].includes(modifiers);
  if (combined && (BOUND_KEY.test(key) || NAMED_KEYS.has(key) || FUNCTION_KEY.test(key))) return "";
  return COMBINATION_TEXT;
}

// --- Stored bindings ----------------------------------------------------------------

function windowStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// The stored object laid over the defaults; anything unusable in it gives
// the defaults as a whole.
export function readBindings(raw: string | null): Bindings {
  if (raw === null) return { ...DEFAULT_BINDINGS };
  let stored: unknown;
  try {
    stored = JSON.parse(raw);
  } catch {
    return { ...DEFAULT_BINDINGS };
  }
  if (typeof stored !== "object" || stored === null || Array.isArray(stored)) return { ...DEFAULT_BINDINGS };
  const merged: Record<string, unknown> = { ...DEFAULT_BINDINGS };
  for (const { action } of SHORTCUT_ACTIONS) {
    if (Object.prototype.hasOwnProperty.call(stored, action)) merged[action] = (stored as Record<string, unknown>)[action];
  }
  const seen = new Set<string>();
  for (const { action } of SHORTCUT_ACTIONS) {
    const name = merged[action];
    if (typeof name !== "string" || validateKeyName(name) !== "" || seen.has(name)) return { ...DEFAULT_BINDINGS };
    seen.add(name);
  }
  return merged as Bindings;
}

let cached: Bindings | null = null;
const subscribers = new Set<() => void>();
let listening = false;

function invalidate() {
  cached = null;
  subscribers.forEach((subscriber) => subscriber());
}

function listenForChanges() {
  if (listening || typeof window === "undefined") return;
  listening = true;
  window.addEventListener(SHORTCUTS_CHANGED_EVENT, invalidate);
  // Another window of the same origin changed them.
  window.addEventListener("storage", (event) => {
    if (event.key === null || event.key === SHORTCUTS_KEY) invalidate();
  });
}

export function bindings(): Bindings {
  listenForChanges();
  if (cached === null) {
    let raw: string | null = null;
    try {
      raw = windowStorage()?.getItem(SHORTCUTS_KEY) ?? null;
    } catch {
      raw = null;
    }
    cached = readBindings(raw);
  }
  return cached;
}

export function subscribeBindings(subscriber: () => void): () => void {
  listenForChanges();
  subscribers.add(subscriber);
  return () => subscribers.delete(subscriber);
}

// Binds `name` to `action`; rejects with the reason as an Error.
export function bind(action: ShortcutAction, name: string): void {
  const refused = validateKeyName(name);
  if (refused !== "") throw new Error(refused);
  const current = bindings();
  const holder = SHORTCUT_ACTIONS.find((entry) => entry.action !== action && current[entry.action] === name);
  if (holder) throw new Error(takenText(holder.label));
  const next = { ...current, [action]: name };
  const storage = windowStorage();
  if (storage === null) throw new Error(SAVE_FAILED_TEXT);
  storage.setItem(SHORTCUTS_KEY, JSON.stringify(next));
  cached = null;
  window.dispatchEvent(new CustomEvent(SHORTCUTS_CHANGED_EVENT));
}

const isTextEntry = (target: EventTarget | null) =>
  target instanceof HTMLElement &&
  (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target.isContentEditable);

// The action of a key press, or null. Ctrl+B inside text is left to text
// editing (bold in the composer).
export function matchShortcut(event: KeyPress & { target?: EventTarget | null }): ShortcutAction | null {
  const name = keyName(event);
  if (name === null) return null;
  if (name === "Ctrl+B" && isTextEntry(event.target ?? null)) return null;
  const current = bindings();
  return SHORTCUT_ACTIONS.find((entry) => current[entry.action] === name)?.action ?? null;
}

// The displayed binding as screen readers should hear it.
export const ariaKeys = (name: string) => name.replace(/Ctrl\+/g, "Control+");

// --- Recording ------------------------------------------------------------------------

let recordingCount = 0;

// True while a shortcut field of the settings page records a key.
export const isRecording = () => recordingCount > 0;

// Marks one field as recording; the returned function ends it.
export function startRecording(): () => void {
  recordingCount += 1;
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    recordingCount -= 1;
  };
}

// For buttons that do what a shortcut does.
export function triggerShortcut(action: string) {
  if (!isShortcutAction(action)) return;
  window.dispatchEvent(new CustomEvent(WORKSPACE_SHORTCUT_EVENT, { detail: action }));
}
