// The appearance record as the settings change it: read once, saved whole
// (one save at a time), and applied to the document root on every adopted
// change. The installed font families come from one shared request.

import { call, errorText } from "../common/commands";
import { hasDesktop } from "../common/desktop";
import { operationNotices } from "../common/notices";
import { followAppearance, systemPrefersDark } from "../shell/appearance";
import { applyFonts, BUILT_IN_FONTS, FONTS_UNAVAILABLE, type FontFamily } from "../shell/fonts";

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
  ui_font: "Alibaba Sans", ui_font_face: null, content_font: "ui", content_font_face: null, code_font: "Consolas", code_font_face: null,
};

export const APPEARANCE_SAVE_NOTICE = "appearance-save";

export const SIZE_BOUNDS = { font_size: [12, 18], content_font_size: [12, 20], code_font_size: [12, 20] } as const;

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

export function applyFullAppearance(element: HTMLElement, record: Appearance, fonts: FontFamily[]) {
  const dark = record.theme === "system" ? systemPrefersDark() : record.theme === "dark";
  element.setAttribute("data-theme", dark ? "dark" : "light");
  element.setAttribute("data-motion", record.motion);
  element.style.setProperty("--ui-font-size", `${record.font_size}px`);
  element.style.setProperty("--content-font-size", `${record.content_font_size}px`);
  element.style.setProperty("--code-font-size", `${record.code_font_size}px`);
  applyFonts(element, record, fonts);
  followAppearance(record);
}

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
  let started = false;
  const fetchFonts = (force: boolean) => {
    set({ fontsState: "loading" });
    return loadFonts(force).then(
      (fonts) => {
        set({ fonts, fontsState: "ready", fontsTried: true });
        applyFullAppearance(root, state.value, fonts);
      },
      () => set({ fontsState: "failed", fontsTried: true }),
    );
  };
  return {
    get: () => state,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    async start() {
      if (started) return;
      started = true;
      if (hasDesktop) {
        try {
          set({ value: readAppearance(await call("appearance_get")) });
        } catch {
          // The defaults apply.
        }
      }
      set({ loaded: true });
      applyFullAppearance(root, state.value, state.fonts);
      // The system's colour scheme re-themes a record that follows it.
      if (typeof matchMedia === "function") {
        matchMedia("(prefers-color-scheme: dark)").addEventListener?.("change", () => {
          if (state.value.theme === "system") applyFullAppearance(root, state.value, state.fonts);
        });
      }
      await fetchFonts(false);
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
      applyFullAppearance(root, next, state.fonts);
      return true;
    },
  };
}

export type AppearanceStore = ReturnType<typeof createAppearanceState>;

// The family choices of a font row.
export interface FamilyOption {
  value: string;
  label: string;
  disabled?: boolean;
  separatorAfter?: boolean;
}

export type FontRow = "ui" | "content" | "code";

const collator = new Intl.Collator("zh-CN");

export const allMonospaced = (family: FontFamily | undefined) =>
  family !== undefined && family.faces.length > 0 && family.faces.every((face) => face.monospaced);

export function familyOptions(row: FontRow, stored: string, fonts: FontFamily[]): FamilyOption[] {
  const families = fonts
    .filter((family) => row !== "code" || allMonospaced(family))
    .sort((left, right) => collator.compare(left.display_name, right.display_name));
  const options: FamilyOption[] = row === "content"
    ? [{ value: "ui", label: "与 UI 字体相同", separatorAfter: true }, { value: "system", label: "系统默认" }]
    : [{ value: "system", label: "系统默认", separatorAfter: true }];
  const first = options[0].value;
  if (stored !== first && stored !== "system" && !families.some((family) => family.family === stored)) {
    const known = fonts.find((family) => family.family === stored);
    options.push({ value: stored, label: `${known?.display_name || stored}（不可用）`, disabled: true });
  }
  for (const family of families) options.push({ value: family.family, label: family.display_name || family.family });
  return options;
}

export interface FaceChoices {
  options: FamilyOption[];
  value: string;
  disabled: boolean;
}

export function faceChoices(row: FontRow, family: string, storedFace: string | null, fonts: FontFamily[]): FaceChoices {
  const known = fonts.find((entry) => entry.family === family);
  const faces = known?.faces ?? [];
  const options: FamilyOption[] = faces.map((face) => ({ value: face.id, label: face.label }));
  if (storedFace !== null && !faces.some((face) => face.id === storedFace)) {
    options.unshift({ value: storedFace, label: "原样式不可用", disabled: true });
  }
  if (options.length === 0) options.push({ value: "default", label: "常规" });
  const disabled = faces.length < 2 || (row === "code" && !allMonospaced(known));
  return { options, value: storedFace ?? options[0].value, disabled };
}

// A size field's draft: the error text, or the value to store.
export function sizeDraft(draft: string, bounds: readonly [number, number]): { error: string } | { value: number } {
  const error = `请输入 ${bounds[0]}–${bounds[1]} 的整数`;
  if (!/^\s*-?\d+\s*$/.test(draft)) return { error };
  const value = Number(draft);
  return value >= bounds[0] && value <= bounds[1] ? { value } : { error };
}
