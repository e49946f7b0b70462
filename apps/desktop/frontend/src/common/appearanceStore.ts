// The window's appearance state: the stored record applied at start, again
// on every change of the system theme while it follows the system, and on
// every change the settings save (the whole record, one save at a time);
// the installed font families come from one shared request.

import { call, errorText } from "./commands";
import { hasDesktop, listen } from "./desktop";
import { BUILT_IN_FONTS, FONTS_UNAVAILABLE, type FontFamily } from "./fonts";
import { operationNotices } from "./notices";
import {
  APPEARANCE_SAVE_NOTICE, applyAppearance, DEFAULT_APPEARANCE, DESKTOP_THEME_EVENT, isDarkPayload, noteSystemTheme, storedAppearance,
  systemThemeQuery, type Appearance,
} from "./appearance";

// The font list: one shared request; a failed one is forgotten so that the
// next call tries again, and `force` starts a new one.
let fontRequest: Promise<FontFamily[]> | null = null;
export function loadFonts(force = false): Promise<FontFamily[]> {
  if (!hasDesktop) return Promise.resolve(BUILT_IN_FONTS);
  if (fontRequest === null || force) {
    const request: Promise<FontFamily[]> = call<unknown>("appearance_system_fonts").then((list) => {
      if (!Array.isArray(list) || list.length === 0) throw FONTS_UNAVAILABLE;
      return list as FontFamily[];
    });
    fontRequest = request;
    request.catch(() => {
      if (fontRequest === request) fontRequest = null;
    });
  }
  return fontRequest;
}

export interface AppearanceState {
  value: Appearance;
  loaded: boolean;
  saving: boolean;
  error: string;
  fonts: FontFamily[];
  fontsState: "loading" | "ready" | "failed";
  // True once a font load has settled (a later load is a retry).
  fontsTried: boolean;
}

export function createAppearanceState(root: HTMLElement = document.documentElement) {
  let state: AppearanceState = { value: DEFAULT_APPEARANCE, loaded: !hasDesktop, saving: false, error: "", fonts: BUILT_IN_FONTS, fontsState: "loading", fontsTried: false };
  const subscribers = new Set<() => void>();
  const set = (changes: Partial<AppearanceState>) => {
    state = { ...state, ...changes };
    subscribers.forEach((subscriber) => subscriber());
  };
  const apply = () => applyAppearance(root, state.value, state.fonts);
  let started: Promise<void> | null = null;
  const fetchFonts = (force: boolean) => {
    set({ fontsState: "loading" });
    return loadFonts(force).then(
      (fonts) => {
        set({ fonts, fontsState: "ready", fontsTried: true });
        apply();
      },
      () => set({ fontsState: "failed", fontsTried: true }),
    );
  };
  const followSystem = (dark: boolean) => {
    noteSystemTheme(dark);
    if (state.value.theme === "system") apply();
  };
  return {
    get: () => state,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    // Applies the stored record; the font list follows without being waited for.
    start(): Promise<void> {
      started ??= (async () => {
        set({ value: await storedAppearance(), loaded: true });
        apply();
        systemThemeQuery()?.addEventListener?.("change", (event) => followSystem(event.matches));
        if (hasDesktop) void listen<unknown>(DESKTOP_THEME_EVENT, ({ payload }) => followSystem(isDarkPayload(payload))).catch(() => {});
        void fetchFonts(false);
      })();
      return started;
    },
    retryFonts: () => fetchFonts(true),
    async update(changes: Partial<Appearance>): Promise<boolean> {
      if (state.saving) return false;
      operationNotices.dismiss(APPEARANCE_SAVE_NOTICE);
      const next = { ...state.value, ...changes };
      if (hasDesktop) {
        set({ saving: true });
        try {
          await call("appearance_set", { value: next });
        } catch (error) {
          set({ saving: false, error: errorText(error) });
          operationNotices.error(APPEARANCE_SAVE_NOTICE, error);
          return false;
        }
      }
      set({ value: next, saving: false, error: "" });
      apply();
      return true;
    },
  };
}

export type AppearanceStore = ReturnType<typeof createAppearanceState>;

let shared: AppearanceStore | null = null;
// The window's appearance state, created on first use.
export function windowAppearance(): AppearanceStore {
  shared ??= createAppearanceState();
  return shared;
}
