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
