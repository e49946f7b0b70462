// The general settings record of the window, read once, with its provider
// mounted at the root: the composer, the edit of a sent message, the updates
// page and the general page read it, so that a change applies everywhere at
// once. It saves the whole record, one save at a time; a change while a save
// runs is refused.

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

export function createGeneralSettings(inShell: boolean = hasDesktop) {
  let state: GeneralState = { value: DEFAULT_GENERAL, ready: !inShell, saving: false, error: "" };
  const subscribers = new Set<() => void>();
  const set = (changes: Partial<GeneralState>) => {
    state = { ...state, ...changes };
    subscribers.forEach((subscriber) => subscriber());
  };
  let loaded = false;
  return {
    get: () => state,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    async load() {
      if (!inShell || loaded) return;
      loaded = true;
      try {
        set({ value: readGeneral(await call("general_get")), ready: true, error: "" });
      } catch (error) {
        set({ error: errorText(error) });
      }
    },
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

export function useGeneralSettings(): GeneralState & { update: (changes: Partial<GeneralSettings>) => Promise<boolean> } {
  const store = useStore();
  const state = useSyncExternalStore(store.subscribe, store.get);
  return { ...state, update: store.update };
}

// The stored record for the screens that only read it: null until it is read.
export function useGeneralValue(): GeneralSettings | null {
  const store = useStore();
  const state = useSyncExternalStore(store.subscribe, store.get);
  return state.ready ? state.value : null;
}
