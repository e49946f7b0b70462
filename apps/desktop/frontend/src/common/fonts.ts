// The appearance's fonts: the families installed on the system (or the
// built-in list), resolved into the root style properties every sheet reads.

export interface FontFace {
  id: string;
  label: string;
  weight: number;
  css_family: string;
  stretch: number;
  style: string;
  monospaced: boolean;
}

export interface FontFamily {
  family: string;
  display_name: string;
  faces: FontFace[];
}

export const FONTS_UNAVAILABLE = "未能读取可用字体。";

const BUILT_IN_FACES: [string, number][] = [
  ["Regular", 400], ["Light", 300], ["Medium", 500], ["Bold", 700], ["Heavy", 800], ["Black", 900],
];

export const BUILT_IN_FONTS: FontFamily[] = [
  {
    family: "Alibaba Sans",
    display_name: "Alibaba Sans",
    faces: BUILT_IN_FACES.map(([label, weight]) => ({
      id: `AlibabaSans-${label}`, label, weight, css_family: "Kestrova Alibaba Sans", stretch: 5, style: "normal", monospaced: false,
    })),
  },
];

export const quoteFont = (name: string) => `"${name.replace(/[\\"]/g, (c) => `\\${c}`)}"`;

export const TEXT_FALLBACK = `${quoteFont("Segoe UI")}, ${quoteFont("Microsoft YaHei UI")}, ${quoteFont("Noto Sans CJK SC")}, sans-serif`;
// The system's monospace face first; the Chinese faces only for the characters it lacks.
export const CODE_FALLBACK = `ui-monospace, monospace, ${quoteFont("Microsoft YaHei UI")}, ${quoteFont("Noto Sans CJK SC")}`;

// Font stretch 1..9 as the CSS keywords.
const STRETCH = ["ultra-condensed", "extra-condensed", "condensed", "semi-condensed", "normal", "semi-expanded", "expanded",
  "extra-expanded", "ultra-expanded"];

// A face's name as the settings show it: its weight in Chinese, with its
// width and slant when they are not the usual ones. Two faces that would read
// the same keep their own name after it.
const WEIGHTS: [number, string][] = [
  [150, "极细"], [250, "特细"], [350, "细体"], [450, "常规"], [550, "中等"], [650, "半粗"], [750, "粗体"], [850, "特粗"], [Infinity, "黑体"],
];
const WIDTHS = ["超窄", "特窄", "窄", "半窄", "", "半宽", "宽", "特宽", "超宽"];
function plainLabel(face: FontFace) {
  const weight = WEIGHTS.find(([below]) => face.weight < below)?.[1] ?? "常规";
  const width = WIDTHS[Math.min(9, Math.max(1, Math.round(face.stretch || 5))) - 1] ?? "";
  const slant = face.style === "italic" || face.style === "oblique" ? "斜体" : "";
  return `${width}${weight}${slant ? ` ${slant}` : ""}`;
}
export function faceLabels(faces: FontFace[]): string[] {
  const plain = faces.map(plainLabel);
  return plain.map((label, index) =>
    plain.indexOf(label) !== plain.lastIndexOf(label) && faces[index].label ? `${label}（${faces[index].label}）` : label);
}

export interface ResolvedFont {
  family: string;
  weight: string;
  style: string;
  stretch: string;
}

export function resolveFont(family: string, faceId: string | null, fallback: string, fonts: FontFamily[]): ResolvedFont {
  if (family === "system") return { family: fallback, weight: "400", style: "normal", stretch: "normal" };
  const known = fonts.find((entry) => entry.family === family);
  if (!known || known.faces.length === 0) {
    return { family: `${quoteFont(family)}, ${fallback}`, weight: "400", style: "normal", stretch: "normal" };
  }
  const face = known.faces.find((entry) => entry.id === faceId) ?? known.faces[0];
  return {
    family: `${quoteFont(face.css_family)}, ${fallback}`,
    weight: String(face.weight),
    style: face.style || "normal",
    stretch: STRETCH[Math.min(9, Math.max(1, Math.round(face.stretch))) - 1] ?? "normal",
  };
}

export interface FontChoice {
  ui_font?: unknown;
  ui_font_face?: unknown;
  content_font?: unknown;
  content_font_face?: unknown;
  code_font?: unknown;
  code_font_face?: unknown;
}

const text = (value: unknown, fallback: string) => (typeof value === "string" && value !== "" ? value : fallback);
const face = (value: unknown) => (typeof value === "string" && value !== "" ? value : null);

export function applyFonts(element: HTMLElement, record: FontChoice | null, fonts: FontFamily[]) {
  const ui = resolveFont(text(record?.ui_font, "Alibaba Sans"), face(record?.ui_font_face), TEXT_FALLBACK, fonts);
  const contentFamily = text(record?.content_font, "ui");
  const content = contentFamily === "ui" ? ui : resolveFont(contentFamily, face(record?.content_font_face), TEXT_FALLBACK, fonts);
  const code = resolveFont(text(record?.code_font, "system"), face(record?.code_font_face), CODE_FALLBACK, fonts);
  for (const [name, font] of [["ui", ui], ["content", content], ["code", code]] as const) {
    element.style.setProperty(`--font-${name}`, font.family);
    element.style.setProperty(`--font-${name}-weight`, font.weight);
    element.style.setProperty(`--font-${name}-style`, font.style);
    element.style.setProperty(`--font-${name}-stretch`, font.stretch);
  }
}
