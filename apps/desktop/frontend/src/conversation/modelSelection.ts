// The model selection of each draft: the store in the profile's local
// storage, the picker's groups and effort levels, and the rule that names the
// selection a draft shows.

import type { ModelSelection } from "./sendRecords";
import { MODEL_STORE_EVENT, raiseWindowEvent } from "../common/conversation";

export const MODELS_KEY = "kestrova.composer.models.v1";
export const PARAMETERS_KEY = "kestrova.model-parameters.v1";
export const SELECTION_NOT_SAVED = "模型选择无法保存，请检查本机存储后重试";
export const HOSTED_PRESET = "kestrova";
export const HOSTED_GROUP = "Kestrova 模型服务";
export const OTHER_GROUP = "其他模型服务";
export const PICKER_LABEL = "选择模型和思考强度";
export const NO_MODEL_LABEL = "选择模型";
export const EFFORT_LABEL = "思考强度";
export const FAST_LABEL = "快速模式";
export const MANAGE_MODELS = "管理模型配置";

export const EFFORT_LABELS: Record<string, string> = {
  none: "无", minimal: "最低", low: "低", medium: "中", high: "高", xhigh: "极高", max: "最高", ultra: "超高",
};
export const effortLabel = (effort: string) => EFFORT_LABELS[effort] ?? effort;

export interface ModelEntry {
  id: string;
  version: string;
  name: string;
  model: string;
  preset: string;
  efforts: string[];
  default_effort: string | null;
  adapter?: { options?: { id: string; label: string }[] } | null;
  fast: boolean;
  image: boolean;
  test?: { passed?: boolean } | null;
}

export interface SelectionStore {
  drafts: Record<string, ModelSelection>;
  default: ModelSelection | null;
}

export interface KeyStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const isSelection = (value: unknown): value is ModelSelection => {
  const v = value as ModelSelection | null;
  return typeof v === "object" && v !== null && typeof v.config_id === "string" && typeof v.version === "string"
    && (v.effort === null || v.effort === undefined || typeof v.effort === "string") && typeof v.fast === "boolean";
};

const normal = (selection: ModelSelection): ModelSelection => ({
  config_id: selection.config_id, version: selection.version, effort: selection.effort ?? null, fast: selection.fast,
});

export function readSelectionStore(storage: KeyStorage): SelectionStore {
  try {
    const parsed = JSON.parse(storage.getItem(MODELS_KEY) ?? "null");
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return { drafts: {}, default: null };
    const drafts: Record<string, ModelSelection> = {};
    if (typeof parsed.drafts === "object" && parsed.drafts !== null) {
      for (const [key, value] of Object.entries(parsed.drafts)) if (isSelection(value)) drafts[key] = normal(value);
    }
    return { drafts, default: isSelection(parsed.default) ? normal(parsed.default) : null };
  } catch {
    return { drafts: {}, default: null };
  }
}

// Writes the store and tells every composer; false when the storage refused.
export function writeSelectionStore(storage: KeyStorage, store: SelectionStore): boolean {
  try {
    storage.setItem(MODELS_KEY, JSON.stringify(store));
  } catch {
    return false;
  }
  raiseWindowEvent(MODEL_STORE_EVENT);
  return true;
}

export function storeDraftSelection(storage: KeyStorage, key: string, selection: ModelSelection | null, makeDefault = false): boolean {
  const store = readSelectionStore(storage);
  if (selection === null) delete store.drafts[key];
  else store.drafts[key] = selection;
  if (makeDefault && selection !== null) store.default = selection;
  return writeSelectionStore(storage, store);
}

export function effortLevels(entry: ModelEntry): string[] {
  const options = entry.adapter?.options ?? [];
  return options.length > 0 ? options.map((option) => option.id) : entry.efforts;
}

export function defaultEffort(entry: ModelEntry): string | null {
  const levels = effortLevels(entry);
  if (entry.default_effort !== null && levels.includes(entry.default_effort)) return entry.default_effort;
  return levels.at(-1) ?? null;
}

export function entryLabel(entry: ModelEntry | null): string {
  if (entry === null) return NO_MODEL_LABEL;
  return entry.name || entry.model || NO_MODEL_LABEL;
}

export const testFailed = (entry: ModelEntry) => entry.test?.passed === false;

export function firstChoice(models: ModelEntry[]): ModelSelection | null {
  const entry = models.find((model) => model.preset === HOSTED_PRESET) ?? models[0];
  if (!entry) return null;
  return { config_id: entry.id, version: entry.version, effort: defaultEffort(entry), fast: false };
}

// The selection a draft shows, and whether it comes from its own entry.
export function draftSelection(store: SelectionStore, key: string, models: ModelEntry[]): { selection: ModelSelection | null; own: boolean } {
  const own = store.drafts[key];
  if (own) return { selection: own, own: true };
  if (key.startsWith("new:") && store.default) return { selection: store.default, own: false };
  return { selection: firstChoice(models), own: false };
}

export function entryOf(models: ModelEntry[], selection: ModelSelection | null): ModelEntry | null {
  if (selection === null) return null;
  return models.find((model) => model.id === selection.config_id && model.version === selection.version) ?? null;
}

// Choosing an entry: the effort and fast mode last chosen for it, where the
// model still offers them.
export function choiceFor(entry: ModelEntry, parameters: Record<string, ModelSelection>): ModelSelection {
  const remembered = parameters[entry.id];
  const levels = effortLevels(entry);
  const effort = remembered?.effort && levels.includes(remembered.effort) ? remembered.effort : defaultEffort(entry);
  return { config_id: entry.id, version: entry.version, effort, fast: entry.fast && remembered?.fast === true };
}

export function readParameters(storage: KeyStorage): Record<string, ModelSelection> {
  try {
    const parsed = JSON.parse(storage.getItem(PARAMETERS_KEY) ?? "null");
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    return Object.fromEntries(Object.entries(parsed).filter(([, value]) => isSelection(value))) as Record<string, ModelSelection>;
  } catch {
    return {};
  }
}

// The picker's choice: stored for the draft, made the default and
// remembered for its configuration.
export function storeChoice(storage: KeyStorage, key: string, selection: ModelSelection): boolean {
  try {
    const parameters = readParameters(storage);
    parameters[selection.config_id] = selection;
    storage.setItem(PARAMETERS_KEY, JSON.stringify(parameters));
  } catch {
    return false;
  }
  return storeDraftSelection(storage, key, selection, true);
}

// ---- the context ring -------------------------------------------------------------

export interface ContextUsage {
  run_id: string;
  model: string;
  used_tokens: number;
  context_window: number | null;
}

export const CONTEXT_HEADING = "上下文窗口：";

export function shortCount(value: number): string {
  if (value < 1000) return String(value);
  return `${(Math.round(value / 100) / 10).toFixed(1).replace(/\.0$/, "")}k`;
}

export function contextRing(usage: ContextUsage) {
  const window = usage.context_window ?? 0;
  const percent = Math.min(100, Math.round((usage.used_tokens / window) * 100));
  return {
    percent,
    lines: [CONTEXT_HEADING, `${percent}% 已用`, `已用 ${shortCount(usage.used_tokens)} 标记，共 ${shortCount(window)}`],
    label: `${CONTEXT_HEADING}已用 ${usage.used_tokens.toLocaleString("en-US")} 标记，共 ${window.toLocaleString("en-US")}`,
  };
}
