import { hasDesktop, invoke, listen } from "../common/desktop";
import { applyFonts, BUILT_IN_FONTS, FONTS_UNAVAILABLE, type FontChoice, type FontFamily } from "./fonts";

// The page's appearance attributes, set on the document element at boot from
// the stored appearance record and read by every style sheet.

export type Theme = "light" | "dark";
export type Motion = "system" | "reduce" | "full";

// What the boot reads of the record that `appearance_get` answers.
export interface AppearanceRecord {
  theme?: unknown;
  motion?: unknown;
  font_size?: unknown;
}

export const DEFAULT_FONT_SIZE = 15;

export interface PageAppearance {
  theme: Theme;
  motion: Motion;
  fontSize: string;
}

// The theme is the record's unless it is missing or "system", then the
// system's; the motion and the size are the record's or their defaults.
export function pageAppearance(record: AppearanceRecord | null, systemPrefersDark: boolean): PageAppearance {
  const stored = record?.theme;
  const theme: Theme =
    typeof stored === "string" && stored !== "" && stored !== "system"
      ? stored === "dark"
        ? "dark"
        : "light"
      : systemPrefersDark
        ? "dark"
        : "light";
  const motion: Motion = typeof record?.motion === "string" && record.motion !== "" ? (record.motion as Motion) : "system";
  const size = record?.font_size;
  const fontSize = typeof size === "number" && Number.isFinite(size) ? `${size}px` : `${DEFAULT_FONT_SIZE}px`;
  return { theme, motion, fontSize };
}

export function applyAppearance(element: HTMLElement, appearance: PageAppearance) {
  element.setAttribute("data-theme", appearance.theme);
  element.setAttribute("data-motion", appearance.motion);
  element.style.setProperty("--ui-font-size", appearance.fontSize);
}

export function systemPrefersDark(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-color-scheme: dark)").matches;
}

// The desktop's report of the system theme ("DARK" or "LIGHT").
export const DESKTOP_THEME_EVENT = "desktop-theme-changed";

// Follows the system theme while the stored theme is "system" (or unset):
// the desktop reports each change of the system's colour scheme.
// The record the theme follows: the start-up read until the settings adopt a
// newer one.
let followedRecord: AppearanceRecord | null = null;
let followedSet = false;
export function followAppearance(record: AppearanceRecord) {
  followedRecord = record;
  followedSet = true;
}

export async function applyDesktopTheme(element: HTMLElement): Promise<void> {
  if (!hasDesktop) {
    applyFonts(element, null, BUILT_IN_FONTS);
    return;
  }
  let record: AppearanceRecord | null = null;
  try {
    const value = await invoke<unknown>("appearance_get");
    record = typeof value === "object" && value !== null ? (value as AppearanceRecord) : null;
  } catch {
    record = null;
  }
  applyFonts(element, record as FontChoice | null, BUILT_IN_FONTS);
  // The installed families; the built-in list stays when they cannot be read.
  void invoke<unknown>("appearance_system_fonts")
    .then((list) => {
      if (!Array.isArray(list) || list.length === 0) throw FONTS_UNAVAILABLE;
      applyFonts(element, record as FontChoice | null, list as FontFamily[]);
    })
    .catch(() => {});
  const followsSystem = () => {
    const current = followedSet ? followedRecord : record;
    return typeof current?.theme !== "string" || current.theme === "" || current.theme === "system";
  };
  await listen<unknown>(DESKTOP_THEME_EVENT, ({ payload }) => {
    if (!followsSystem()) return;
    const theme = String(payload).toUpperCase() === "DARK" ? "dark" : "light";
    element.setAttribute("data-theme", theme);
  }).catch(() => {});
}
