// The general settings record of the window, with its provider mounted at
// the root: the composer, the edit of a sent message, the updates page and
// the general page read it, so that a change applies everywhere at once. A
// read that fails is tried again (after 1 s, 2 s, 4 s... at most every 10 s,
// and at once when the window regains the focus or a screen asks for it)
// while anything follows the record: until it is read the composer refuses
// follow-ups during a run. It saves the whole record, one save at a time; a
// change while a save runs is refused.

import { createContext, useContext, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { call, errorText } from "./commands";
import { hasDesktop } from "./desktop";
import { operationNotices } from "./notices";

// When Enter sends in the composer (the composer's rules read it).
export type SendShortcut = "enter" | "multiline" | "control_enter";

export interface GeneralSettings {
  open_with: string;
  terminal_shell: string;
  plain_text: boolean;
  predicted_messages: boolean;
  show_context: boolean;
  preview_updates: boolean;
  send_shortcut: SendShortcut;
  followup_mode: "queue" | "steer";
  turn_notifications: "never" | "away" | "always";
  question_notifications: boolean;
  notification_sound: "breakout" | "range" | "missed" | "none";
}

export const DEFAULT_GENERAL: GeneralSettings = {
  open_with: "default",
  terminal_shell: "powershell",
  plain_text: false,
  predicted_messages: true,
  show_context: false,
  preview_updates: false,
  send_shortcut: "enter",
  followup_mode: "queue",
  turn_notifications: "away",
  question_notifications: true,
  notification_sound: "breakout",
};

export const GENERAL_SAVE_NOTICE = "general-save";

const ENUMS: Partial<Record<keyof GeneralSettings, string[]>> = {
  send_shortcut: ["enter", "multiline", "control_enter"],
  followup_mode: ["queue", "steer"],
  turn_notifications: ["never", "away", "always"],
  notification_sound: ["breakout", "range", "missed", "none"],
};

// A stored record field by field: a value of the wrong kind takes its default.
export function readGeneral(value: unknown): GeneralSettings {
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const result = { ...DEFAULT_GENERAL } as Record<string, unknown>;
  for (const [key, fallback] of Object.entries(DEFAULT_GENERAL)) {
    const stored = record[key];
    if (typeof stored !== typeof fallback) continue;
    const allowed = ENUMS[key as keyof GeneralSettings];
    if (allowed && !allowed.includes(stored as string)) continue;
    if (typeof stored === "string" && stored === "") continue;
    result[key] = stored;
  }
  return result as unknown as GeneralSettings;
}

export interface GeneralState {
  value: GeneralSettings;
  ready: boolean;
  saving: boolean;
  error: string;
}

export const READ_RETRY_FIRST_MS = 1000;
export const READ_RETRY_MAX_MS = 10000;

export function createGeneralSettings(inShell: boolean = hasDesktop, read: () => Promise<unknown> = () => call("general_get")) {
  let state: GeneralState = { value: DEFAULT_GENERAL, ready: !inShell, saving: false, error: "" };
  const subscribers = new Set<() => void>();
  const set = (changes: Partial<GeneralState>) => {
    state = { ...state, ...changes };
    subscribers.forEach((subscriber) => subscriber());
  };
  let started = false;
  let reading = false;
  let failures = 0;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const stopTimer = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  // Only while something follows the record: a window whose screens went
  // away asks no more.
  const schedule = () => {
    stopTimer();
    if (state.ready || reading || subscribers.size === 0) return;
    const wait = Math.min(READ_RETRY_FIRST_MS * 2 ** Math.max(0, failures - 1), READ_RETRY_MAX_MS);
    timer = setTimeout(() => void readNow(), wait);
  };
  const readNow = async () => {
    if (!inShell || state.ready || reading) return;
    started = true;
    stopTimer();
    reading = true;
    let failure: { error: unknown } | null = null;
    let value: unknown;
    try {
      value = await read();
    } catch (error) {
      failure = { error };
    }
    reading = false;
    if (failure === null) {
      failures = 0;
      set({ value: readGeneral(value), ready: true, error: "" });
      return;
    }
    failures += 1;
    // The error stays shown while the next read is waited for.
    set({ error: errorText(failure.error) });
    schedule();
  };
  const focused = () => void readNow();
  return {
    get: () => state,
    subscribe(subscriber: () => void) {
      if (subscribers.size === 0 && inShell && typeof window !== "undefined") window.addEventListener("focus", focused);
      subscribers.add(subscriber);
      // A failed read left without followers waits for the next one.
      if (started && timer === null) schedule();
      return () => {
        subscribers.delete(subscriber);
        if (subscribers.size > 0) return;
        stopTimer();
        if (inShell && typeof window !== "undefined") window.removeEventListener("focus", focused);
      };
    },
    // The first read; later calls leave a failed read to its retries.
    async load() {
      if (started) return;
      await readNow();
    },
    // A read at once, unless the record is read or a read runs: a screen
    // that needs the record now (a follow-up refused for want of it).
    retry: () => readNow(),
    async update(changes: Partial<GeneralSettings>): Promise<boolean> {
      if (state.saving || !state.ready) return false;
      const next = { ...state.value, ...changes };
      operationNotices.dismiss(GENERAL_SAVE_NOTICE);
      if (!inShell) {
        set({ value: next });
        return true;
      }
      set({ saving: true });
      try {
        await call("general_set", { value: next });
        set({ value: next, saving: false, error: "" });
        return true;
      } catch (error) {
        set({ saving: false, error: errorText(error) });
        operationNotices.error(GENERAL_SAVE_NOTICE, error);
        return false;
      }
    },
  };
}

export type GeneralSettingsStore = ReturnType<typeof createGeneralSettings>;

// The window's record, created on first use.
let windowStore: GeneralSettingsStore | null = null;
const windowSettings = () => (windowStore ??= createGeneralSettings());

const Context = createContext<GeneralSettingsStore | null>(null);

export function GeneralSettingsProvider({ children, store }: { children: ReactNode; store?: GeneralSettingsStore }) {
  const [own] = useState(() => store ?? windowSettings());
  useEffect(() => {
    void own.load();
  }, [own]);
  return <Context.Provider value={own}>{children}</Context.Provider>;
}

function useStore(): GeneralSettingsStore {
  const store = useContext(Context) ?? windowSettings();
  useEffect(() => {
    void store.load();
  }, [store]);
  return store;
}

export function useGeneralSettings(): GeneralState & {
  update: (changes: Partial<GeneralSettings>) => Promise<boolean>;
  retry: () => Promise<void>;
} {
  const store = useStore();
  const state = useSyncExternalStore(store.subscribe, store.get);
  return { ...state, update: store.update, retry: store.retry };
}

// The stored record for the screens that only read it: null until it is read.
export function useGeneralValue(): GeneralSettings | null {
  const store = useStore();
  const state = useSyncExternalStore(store.subscribe, store.get);
  return state.ready ? state.value : null;
}
