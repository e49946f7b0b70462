// The window's appearance: the record the desktop stores, read once per page
// (the boot's read serves the main application too) and applied to the
// document element as the attributes and style properties every sheet
// reads, with "system" resolved from the system theme as last reported.
// Nothing else writes them; `appearanceStore.ts` keeps the record in line
// with the system theme and the settings' changes.

import { hasDesktop, invoke } from "./desktop";
import { applyFonts, type FontFamily } from "./fonts";

export interface Appearance {
  theme: "system" | "light" | "dark";
  motion: "system" | "reduce" | "full";
  font_size: number;
  content_font_size: number;
  code_font_size: number;
  ui_font: string;
  ui_font_face: string | null;
  content_font: string;
  content_font_face: string | null;
  code_font: string;
  code_font_face: string | null;
}

export const DEFAULT_APPEARANCE: Appearance = {
  theme: "system", motion: "system", font_size: 15, content_font_size: 15, code_font_size: 15,
  ui_font: "Alibaba Sans", ui_font_face: null, content_font: "ui", content_font_face: null, code_font: "system", code_font_face: null,
};

export const APPEARANCE_SAVE_NOTICE = "appearance-save";

export const SIZE_BOUNDS = { font_size: [12, 18], content_font_size: [12, 20], code_font_size: [12, 20] } as const;

// A record as stored, field by field: a missing or invalid field takes its default.
export function readAppearance(value: unknown): Appearance {
  const record = typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {};
  const pick = <T extends string>(key: string, allowed: readonly T[], fallback: T) =>
    allowed.includes(record[key] as T) ? (record[key] as T) : fallback;
  const size = (key: keyof typeof SIZE_BOUNDS) => {
    const stored = record[key];
    const [low, high] = SIZE_BOUNDS[key];
    return typeof stored === "number" && Number.isInteger(stored) && stored >= low && stored <= high ? stored : DEFAULT_APPEARANCE[key];
  };
  const name = (key: string, fallback: string) => (typeof record[key] === "string" && record[key] !== "" ? (record[key] as string) : fallback);
  const face = (key: string) => (typeof record[key] === "string" && record[key] !== "" ? (record[key] as string) : null);
  return {
    theme: pick("theme", ["system", "light", "dark"], "system"),
    motion: pick("motion", ["system", "reduce", "full"], "system"),
    font_size: size("font_size"), content_font_size: size("content_font_size"), code_font_size: size("code_font_size"),
    ui_font: name("ui_font", DEFAULT_APPEARANCE.ui_font), ui_font_face: face("ui_font_face"),
    content_font: name("content_font", DEFAULT_APPEARANCE.content_font), content_font_face: face("content_font_face"),
    code_font: name("code_font", DEFAULT_APPEARANCE.code_font), code_font_face: face("code_font_face"),
  };
}

// The stored record: one `appearance_get` for the page (the defaults
// outside the shell or when it fails).
let storedRead: Promise<Appearance> | null = null;
export function storedAppearance(): Promise<Appearance> {
  storedRead ??= hasDesktop
    ? invoke<unknown>("appearance_get").then(readAppearance, () => DEFAULT_APPEARANCE)
    : Promise.resolve(DEFAULT_APPEARANCE);
  return storedRead;
}

// The system's theme as last reported: the page's colour-scheme query at
// first, then whichever of that query and the window's "desktop-theme-changed"
// spoke last.
export const DESKTOP_THEME_EVENT = "desktop-theme-changed";
export const systemThemeQuery = () => (typeof matchMedia === "function" ? matchMedia("(prefers-color-scheme: dark)") : null);
let systemDark = systemThemeQuery()?.matches ?? false;
export function noteSystemTheme(dark: boolean) {
  systemDark = dark;
}
// The payload of "desktop-theme-changed": "dark" in any case means dark.
export const isDarkPayload = (payload: unknown) => String(payload).toLowerCase() === "dark";

export const resolvedTheme = (theme: Appearance["theme"]): "light" | "dark" =>
  theme === "system" ? (systemDark ? "dark" : "light") : theme;

export function applyAppearance(root: HTMLElement, record: Appearance, fonts: FontFamily[]) {
  root.setAttribute("data-theme", resolvedTheme(record.theme));
  root.setAttribute("data-motion", record.motion);
  root.style.setProperty("--ui-font-size", `${record.font_size}px`);
  root.style.setProperty("--content-font-size", `${record.content_font_size}px`);
  root.style.setProperty("--code-font-size", `${record.code_font_size}px`);
  applyFonts(root, record, fonts);
}
