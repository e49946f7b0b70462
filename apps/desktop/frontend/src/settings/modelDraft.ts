// The model configurations as the page "模型" reads them and the custom model
// form's pure parts: presets, thinking modes and their request mapping,
// header checks, whether a save needs a test, and the draft it sends.

export interface ModelOption {
  id: string;
  label: string;
  parameters?: Record<string, unknown>;
}

export interface ModelAdapter {
  catalog: string;
  service?: string;
  revision: string;
  options: ModelOption[];
  parameters: Record<string, unknown>;
  headers: string[];
}

export interface ModelConfig {
  id: string;
  version: string;
  name: string;
  model: string;
  preset: Preset;
  protocol: Protocol;
  base_url: string;
  auth: boolean;
  allow_http: boolean;
  efforts: string[];
  default_effort: string | null;
  image: boolean;
  fast: boolean;
  has_key: boolean;
  test: unknown;
  adapter: ModelAdapter;
}

export type Preset = "custom" | "ollama" | "vllm";
export type Protocol = "responses" | "chat_completions";
export type ThinkingMode = "default" | "effort" | "thinking" | "qwen" | "custom";

export const PRESETS: { value: Preset; label: string; base_url: string; protocol: Protocol }[] = [
  { value: "ollama", label: "Ollama", base_url: "http://127.0.0.1:11434/v1", protocol: "responses" },
  { value: "vllm", label: "vLLM", base_url: "", protocol: "chat_completions" },
  { value: "custom", label: "自定义兼容服务", base_url: "", protocol: "responses" },
];

export const LEVELS: { id: string; label: string }[] = [
  { id: "none", label: "无" }, { id: "minimal", label: "最低" }, { id: "low", label: "低" }, { id: "medium", label: "中" },
  { id: "high", label: "高" }, { id: "xhigh", label: "极高" }, { id: "max", label: "最高" }, { id: "ultra", label: "超高" },
];

export const MODES: { value: ThinkingMode; label: string; caption?: string }[] = [
  { value: "default", label: "模型默认" },
  { value: "effort", label: "按强度选择", caption: "OpenAI 兼容的低、中、高等思考强度" },
  { value: "thinking", label: "开关思考", caption: "使用思考开关的兼容服务，如智谱、Kimi、MiMo" },
  { value: "qwen", label: "开关思考（千问）", caption: "使用千问兼容接口的思考开关" },
  { value: "custom", label: "自定义映射（高级）" },
];

export const MAX_OPTIONS = 12;
export const MAX_HEADERS = 16;
export const HEADERS_INVALID = "请求头名称不能为空或重复";
export const TEST_UNFINISHED = "验证未完成，请稍后重试。";

export const effortPath = (protocol: Protocol) => (protocol === "responses" ? "reasoning.effort" : "reasoning_effort");
const EFFORT_PATHS = ["reasoning.effort", "reasoning_effort"];

export function modeOptions(mode: ThinkingMode, protocol: Protocol, levels: string[] = ["low", "medium", "high"]): ModelOption[] {
  switch (mode) {
    case "effort":
      return LEVELS.filter((level) => levels.includes(level.id))
        .map((level) => ({ id: level.id, label: level.label, parameters: { [effortPath(protocol)]: level.id } }));
    case "thinking":
      return [{ id: "off", label: "关闭", parameters: { "thinking.type": "disabled" } }, { id: "on", label: "开启", parameters: { "thinking.type": "enabled" } }];
    case "qwen":
      return [{ id: "off", label: "关闭", parameters: { enable_thinking: false } }, { id: "on", label: "开启", parameters: { enable_thinking: true } }];
    default:
      return [];
  }
}

const sameOptions = (left: ModelOption[], right: ModelOption[]) => JSON.stringify(left) === JSON.stringify(right);

// The options of a stored configuration: its adapter options, or its
// efforts with the level labels and the effort path.
export function storedOptions(config: Pick<ModelConfig, "efforts" | "adapter" | "protocol">): ModelOption[] {
  if (config.adapter.options.length > 0 || config.efforts.length === 0) return config.adapter.options;
  return config.efforts.map((id) => ({
    id, label: LEVELS.find((level) => level.id === id)?.label ?? id, parameters: { [effortPath(config.protocol)]: id },
  }));
}

export function readMode(options: ModelOption[]): ThinkingMode {
  if (options.length === 0) return "default";
  const effort = options.every((option) => {
    const entries = Object.entries(option.parameters ?? {});
    const level = LEVELS.find((entry) => entry.id === option.id);
    return entries.length === 1 && EFFORT_PATHS.includes(entries[0][0]) && entries[0][1] === option.id && level?.label === option.label;
  });
  if (effort) return "effort";
  if (sameOptions(options, modeOptions("thinking", "chat_completions"))) return "thinking";
  if (sameOptions(options, modeOptions("qwen", "chat_completions"))) return "qwen";
  return "custom";
}

// New options: the efforts are their ids, the default kept while it is one.
export function withOptions<T extends Pick<ModelConfig, "efforts" | "default_effort" | "adapter">>(config: T, options: ModelOption[]): T {
  const efforts = options.map((option) => option.id);
  return {
    ...config,
    efforts,
    default_effort: config.default_effort !== null && efforts.includes(config.default_effort) ? config.default_effort : null,
    adapter: { ...config.adapter, options },
  };
}

export function newConfig(preset: Preset): ModelConfig {
  const chosen = PRESETS.find((entry) => entry.value === preset) ?? PRESETS[2];
  return {
    id: "", version: "", name: chosen.label, model: "", preset, protocol: chosen.protocol, base_url: chosen.base_url,
    auth: preset === "custom", allow_http: false, efforts: [], default_effort: null, image: false, fast: false, has_key: false, test: null,
    adapter: { catalog: "", revision: "", options: [], parameters: {}, headers: [] },
  };
}

export function choosePreset(config: ModelConfig, preset: Preset): ModelConfig {
  const chosen = PRESETS.find((entry) => entry.value === preset) ?? PRESETS[2];
  const labels = PRESETS.map((entry) => entry.label);
  const typed = config.name.trim() !== "" && !labels.includes(config.name);
  return {
    ...config, preset, base_url: chosen.base_url, protocol: chosen.protocol, name: typed ? config.name : chosen.label,
    auth: preset === "custom", allow_http: false, efforts: [], default_effort: null, fast: false, image: false,
    adapter: { catalog: "", revision: "", options: [], parameters: {}, headers: config.adapter.headers },
  };
}

export function changeProtocol(config: ModelConfig, protocol: Protocol, mode: ThinkingMode): ModelConfig {
  let options = config.adapter.options;
  if (mode === "effort") {
    options = options.map((option) => ({ ...option, parameters: { [effortPath(protocol)]: option.id } }));
  }
  return withOptions({ ...config, protocol, fast: false }, options);
}

// A typed option value: JSON when it parses, else the text.
export function parseOptionValue(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function optionValueText(value: unknown): string {
  return typeof value === "string" ? value : JSON.stringify(value ?? "");
}

export interface HeaderRow {
  key: string;
  name: string;
  value: string;
}

export function headersValid(rows: HeaderRow[]): boolean {
  const seen = new Set<string>();
  for (const row of rows) {
    const name = row.name.trim().toLowerCase();
    if (name === "" || seen.has(name)) return false;
    seen.add(name);
  }
  return true;
}

// A save needs a test unless only the name (or the capabilities outside the
// request) changed on a stored configuration and no secret was typed.
export function needsTest(config: ModelConfig, stored: ModelConfig | null, key: string, rows: HeaderRow[]): boolean {
  if (stored === null || config.id === "") return true;
  if (key !== "" || rows.some((row) => row.value !== "")) return true;
  const fields = ["base_url", "model", "protocol", "auth", "allow_http", "default_effort"] as const;
  if (fields.some((field) => config[field] !== stored[field])) return true;
  // The stored adapter as the form shows it: efforts without options read as
  // effort options, which the request maps the same way.
  const adapter = { ...config.adapter, headers: rows.map((row) => row.name.trim()) };
  return JSON.stringify(adapter) !== JSON.stringify({ ...stored.adapter, options: storedOptions(stored) });
}

export interface ModelDraft {
  config: ModelConfig;
  key: string | null;
  headers: Record<string, string>;
  test_id: string | null;
}

export function draftOf(config: ModelConfig, key: string, rows: HeaderRow[], testId: string | null): ModelDraft {
  const names = rows.map((row) => row.name.trim());
  const headers: Record<string, string> = {};
  for (const row of rows) if (row.value !== "") headers[row.name.trim()] = row.value;
  return { config: { ...config, adapter: { ...config.adapter, headers: names } }, key: key === "" ? null : key, headers, test_id: testId };
}

// A configured model as `list_models` answers it, with its gaps filled.
export function readConfig(value: unknown): ModelConfig | null {
  if (typeof value !== "object" || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.id !== "string") return null;
  const adapter = (typeof record.adapter === "object" && record.adapter !== null ? record.adapter : {}) as Record<string, unknown>;
  const text = (field: unknown, fallback = "") => (typeof field === "string" ? field : fallback);
  return {
    id: record.id, version: text(record.version, String(record.version ?? "")), name: text(record.name), model: text(record.model),
    preset: (["custom", "ollama", "vllm"].includes(record.preset as string) ? record.preset : "custom") as Preset,
    protocol: record.protocol === "chat_completions" ? "chat_completions" : "responses",
    base_url: text(record.base_url), auth: record.auth !== false, allow_http: record.allow_http === true,
    efforts: Array.isArray(record.efforts) ? record.efforts.filter((entry): entry is string => typeof entry === "string") : [],
    default_effort: typeof record.default_effort === "string" ? record.default_effort : null,
    image: record.image === true, fast: record.fast === true, has_key: record.has_key === true, test: record.test ?? null,
    adapter: {
      catalog: text(adapter.catalog), service: typeof adapter.service === "string" ? adapter.service : undefined, revision: text(adapter.revision),
      options: Array.isArray(adapter.options) ? (adapter.options as ModelOption[]) : [],
      parameters: typeof adapter.parameters === "object" && adapter.parameters !== null ? (adapter.parameters as Record<string, unknown>) : {},
      headers: Array.isArray(adapter.headers) ? adapter.headers.filter((entry): entry is string => typeof entry === "string") : [],
    },
  };
}
