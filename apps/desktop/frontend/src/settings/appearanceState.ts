// The choices of the page "外观": a font row's families and faces, and a
// size field's draft. The record and its state are the window's
// (common/appearanceStore.ts).

import { faceLabels, type FontFamily } from "../common/fonts";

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
  const labels = faceLabels(faces);
  const options: FamilyOption[] = faces.map((face, index) => ({ value: face.id, label: labels[index] }));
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
