import { PUBLICATION_KIND_LABELS, type PublicationKind, type PublicationToken, type SkillToken } from "../editor/tokens";

// The completion popup's decisions that need no view: detecting a
// completion in the text before the cursor, the dismissed marker, recent
// paths, the rows of a query and their filter, and the fuzzy-search results
// as path sources.

export type Trigger = "@" | "/" | "+";

export interface Completion {
  trigger: Trigger;
  // Document positions of the typed completion (trigger and query).
  from: number;
  to: number;
  query: string;
}

export interface Detected {
  trigger: "@" | "/";
  // Offset of the trigger in the text given.
  offset: number;
  query: string;
}

// The text from the start to the cursor has hard breaks as line feeds and
// every token as one placeholder character.
export const TOKEN_PLACEHOLDER = "\ufffc";

// Null when the text ends in no completion.
export function detectInText(text: string): Detected | null {
  let backticks = 0;
  for (const c of text) if (c === "`") backticks += 1;
  if (backticks % 2 === 1) return null;
  const command = /(^|\s)\/([^\s/@]*)$/.exec(text);
  if (command !== null) return { trigger: "/", offset: command.index + command[1].length, query: command[2] };
  const at = /(^|\s)@([^@\n]*)$/.exec(text);
  if (at !== null) return { trigger: "@", offset: at.index + at[1].length, query: at[2] };
  return null;
}

// The completion of the last Escape: it does not reopen while the user types
// on there; it is forgotten once the text holds no completion.
export interface Dismissed {
  trigger: Trigger;
  from: number;
}

export function stillDismissed(dismissed: Dismissed | null, found: { trigger: Trigger; from: number } | null): Dismissed | null {
  if (found === null) return null;
  return dismissed;
}

export function isDismissed(dismissed: Dismissed | null, found: { trigger: Trigger; from: number }): boolean {
  return dismissed !== null && dismissed.trigger === found.trigger && dismissed.from === found.from;
}

// ---- recent paths ---------------------------------------------------------------

export const RECENT_PATHS_KEY = "kestrova.composer.recent-paths.v1";
export const RECENT_LIMIT = 20;

interface Storage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readRecentPaths(storage: Storage): string[] {
  try {
    const value = JSON.parse(storage.getItem(RECENT_PATHS_KEY) ?? "[]");
    if (!Array.isArray(value) || !value.every((entry) => typeof entry === "string")) return [];
    return value.slice(0, RECENT_LIMIT);
  } catch {
    return [];
  }
}

// Newest first (the paths of one pick in the dialog's order), no
// duplicates, at most 20.
export function rememberPaths(storage: Storage, picked: string[]): string[] {
  const next: string[] = [];
  for (const path of [...picked, ...readRecentPaths(storage)]) {
    if (!next.includes(path)) next.push(path);
  }
  const kept = next.slice(0, RECENT_LIMIT);
  try {
    storage.setItem(RECENT_PATHS_KEY, JSON.stringify(kept));
  } catch {
    // The list is a convenience: a full storage keeps the old one.
  }
  return kept;
}

// ---- path sources ---------------------------------------------------------------

export interface PathSource {
  path: string;
  name: string;
  kind: "file" | "directory";
  detail?: string | null;
  size?: number | null;
  matches?: number[] | null;
  // A fuzzy result, resolved before it is inserted.
  fuzzy?: boolean;
}

// A query typed as a path: a drive letter and a separator, two separators,
// or (on this desktop's own systems) a leading "/".
export const isPathQuery = (query: string) => /^(?:[A-Za-z]:[\\/]|[\\/]{2}|\/)/.test(query.trim());

export const fuzzySearchRuns = (query: string) => query.trim() !== "" && !isPathQuery(query);

export function displayRoot(root: string): string {
  let path = root.replace(/\\/g, "/");
  if (path.startsWith("//?/UNC/")) path = `//${path.slice("//?/UNC/".length)}`;
  else if (path.startsWith("//?/")) path = path.slice("//?/".length);
  return path.replace(/\/+$/, "");
}

export interface SearchMatch {
  path: string;
  root: string;
  file_name?: string;
  indices?: number[] | null;
}

export function fuzzyPathSource(match: SearchMatch): PathSource {
  const root = displayRoot(match.root);
  const relative = match.path.replace(/\\/g, "/").replace(/^\/+/, "");
  const name = match.file_name || relative.split("/").at(-1) || relative;
  const folder = relative.includes("/") ? relative.slice(0, relative.lastIndexOf("/")) : "";
  const shift = relative.length - name.length;
  const matches = (match.indices ?? []).map((index) => index - shift).filter((index) => index >= 0 && index < name.length);
  return {
    path: `${root}/${relative}`, name, kind: "file", detail: folder === "" ? root : `${root} / ${folder}`, matches, fuzzy: true,
  };
}

const comparable = (path: string) => path.replace(/\\/g, "/").replace(/^\/\/\?\//, "").toLowerCase();

// Fuzzy results first; a path listed twice only once.
export function mergeSources(fuzzy: PathSource[], others: PathSource[]): PathSource[] {
  const seen = new Set<string>();
  const out: PathSource[] = [];
  for (const source of [...fuzzy, ...others]) {
    const key = comparable(source.path);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(source);
  }
  return out;
}

export const kib = (size: number) => `${Math.ceil(size / 1024)} KB`;

// ---- rows ------------------------------------------------------------------------

export type CommandId = "goal" | "model" | "new" | "copy";

export type RowAction =
  | { kind: "command"; id: CommandId }
  | { kind: "publication"; token: PublicationToken }
  | { kind: "skill"; token: SkillToken }
  | { kind: "pick"; directory: boolean }
  | { kind: "path"; source: PathSource };

export interface Row {
  id: string;
  label: string;
  detail: string;
  keywords?: string;
  disabled: boolean;
  browsable: boolean;
  icon: "command" | "file" | "directory" | "pick-file" | "pick-directory" | "skill" | PublicationKind;
  // A skill's own icon (a data address), drawn in place of the symbol.
  image?: string | null;
  matches?: number[];
  action: RowAction;
}

export interface CommandState {
  // No goal draft, goal draft locked, or the reason goal mode is unavailable.
  goalDraft: boolean;
  goalLocked: boolean;
  goalUnavailable: string;
  activeRun: boolean;
  hasThread: boolean;
  commandsOffered: boolean;
}

export function commandRows(state: CommandState): Row[] {
  const off = !state.commandsOffered;
  const row = (id: CommandId, label: string, detail: string, disabled: boolean): Row => ({
    id: `command:${id}`, label, detail, keywords: `/${id}`, disabled: off || disabled, browsable: false, icon: "command",
    action: { kind: "command", id },
  });
  return [
    row("goal", "设置目标", state.goalUnavailable !== "" ? `/goal · ${state.goalUnavailable}` : "/goal",
      !state.goalDraft || state.goalLocked || state.goalUnavailable !== ""),
    row("model", "选择模型", "/model", state.activeRun),
    row("new", "新对话", "/new", false),
    row("copy", "复制会话", "/copy", !state.hasThread),
  ];
}

export function pathRow(source: PathSource, browsing: boolean): Row {
  const directory = source.kind === "directory";
  const detail = browsing
    ? source.detail || (directory ? "文件夹" : typeof source.size === "number" ? kib(source.size) : "")
    : source.detail || source.path;
  return {
    id: `path:${source.path}`, label: source.name, detail, disabled: false, browsable: directory,
    icon: directory ? "directory" : "file", matches: source.matches ?? undefined, action: { kind: "path", source },
  };
}

export const PICK_ROWS: Row[] = [
  { id: "pick:file", label: "文件", detail: "选择本地文件", disabled: false, browsable: false, icon: "pick-file", action: { kind: "pick", directory: false } },
  { id: "pick:directory", label: "文件夹", detail: "引用目录，按需读取", disabled: false, browsable: false, icon: "pick-directory", action: { kind: "pick", directory: true } },
];

// Rows with matches (the fuzzy search's results, whose matches may all lie
// in the folder part) stay; other rows when label, detail and keywords
// contain the trimmed query (case-insensitive).
export function filterRows(rows: Row[], query: string): Row[] {
  const wanted = query.trim().toLowerCase();
  if (wanted === "") return rows;
  return rows.filter((row) => row.matches !== undefined
    || [row.label, row.detail, row.keywords ?? ""].join(" ").toLowerCase().includes(wanted));
}

export function publicationRow(token: PublicationToken): Row {
  const { kind, id, version } = token.reference;
  return {
    id: `publication:${kind}:${id}@${version}`, label: token.title, detail: PUBLICATION_KIND_LABELS[kind], disabled: false,
    browsable: false, icon: kind, action: { kind: "publication", token },
  };
}

export function skillRow(token: SkillToken): Row {
  return {
    id: `skill:${token.name}:${token.path}`, label: token.label, detail: token.description, keywords: token.name, disabled: false,
    browsable: false, icon: "skill", image: token.icon, action: { kind: "skill", token },
  };
}

export function buildRows(input: {
  trigger: Trigger; query: string; browsing: boolean; commands: CommandState; paths: PathSource[];
  publications?: PublicationToken[]; skills?: SkillToken[];
}): Row[] {
  if (input.browsing) return input.paths.map((source) => pathRow(source, true));
  const commands = commandRows(input.commands);
  if (input.trigger === "/") return filterRows(commands, input.query);
  return filterRows([
    ...(input.publications ?? []).map(publicationRow), ...(input.skills ?? []).map(skillRow),
    ...PICK_ROWS, ...commands, ...input.paths.map((source) => pathRow(source, false)),
  ], input.query);
}

export const NO_MATCH = "没有匹配项，继续输入或按 Esc 关闭。";
export const LOOKING_FOR_PATHS = "正在查找资料…";

// The heading of a browse location: the source name, then below its root
// " / " and the relative path with each separator as " / ".
export function browseHeading(sourceName: string, relative: string): string {
  const parts = relative.replace(/\\/g, "/").split("/").filter((part) => part !== "");
  return parts.length === 0 ? sourceName : `${sourceName} / ${parts.join(" / ")}`;
}

export function parentPath(path: string): string | null {
  const normal = path.replace(/\\/g, "/").replace(/\/+$/, "");
  const at = normal.lastIndexOf("/");
  if (at <= 0) return normal.startsWith("/") && normal.length > 1 ? "/" : null;
  return normal.slice(0, at);
}
