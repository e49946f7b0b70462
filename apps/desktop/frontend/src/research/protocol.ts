// The research page protocol as the main window speaks it: the envelope,
// the records that travel in payloads, and the checks the host applies to
// what the page sends (storage keys, view states, file reads, quotes), kept
// as pure functions so that the bridge and its tests share them.

import type { ResearchKind, ResearchReference } from "../workspace";

export const PROTOCOL = "kestrova.research.v1";
export const READER_CAPABILITY = "publication-reader-v1";
export const CHECKPOINT_CAPABILITY = "view-checkpoint-v1";
export const LOAD_WAIT_MS = 15000;
export const PAINT_WAIT_MS = 15000;
export const CHECKPOINT_WAIT_MS = 2000;
export const REFRESH_DELAY_MS = 150;
export const STORAGE_VALUE_LIMIT = 4096;
export const VIEW_STATE_LIMIT = 65536;
export const QUOTE_LIMIT = 32000;
export const LISTED_FILE_LIMIT = 2097152;

export const LIST_KEY = "kestrova.research.studio.v2";
export const VIEW_KEY_PREFIX = "kestrova.research.view.v2:";
export const OLD_VIEW_KEY_PREFIX = "kestrova.research.view.v1:";
export const DELETED_PUBLICATION_EVENT = "kestrova-deleted-publication";

export const LOAD_FAILED = "研究页面未能加载，请重试。";
export const PAINT_FAILED = "研究页面未能完成显示，请重试。";
export const NOT_LISTED = "文件不在当前成果的清单中";
export const READ_RUNNING = "文件读取中，请稍后重试";
export const UNAVAILABLE_RELATION = "关联内容已不可用";
export const GENERIC_TITLE = "研究成果";
export const VIEW_NOTICE = "research-view-state";
export const CHECKPOINT_TIMEOUT = "研究页面未响应状态保存，已保留页面。";
export const CHECKPOINT_INVALID = "研究页面返回的状态无效或过大，已保留页面。";
export const CHECKPOINT_STORE_FAILED = "研究页面状态未能保存，页面将保留：";
export const VIEW_RESTORE_FAILED = "研究页面状态未能恢复：";
// A checkpoint refused by the host itself (busy, no capability, one running);
// the bridge postpones it while the page is busy.
export const CHECKPOINT_REFUSED = "研究页面正在处理请求，已保留页面。";

export const KIND_LABELS: Record<ResearchKind, string> = { study: "研究", strategy: "策略", run: "运行", series: "系列" };

export type Reference = Omit<ResearchReference, "title">;

export interface SummaryItem {
  reference: Reference;
  title: string;
  summary?: string;
  registered_at?: string;
  cover?: string | null;
  origin?: string;
  data_nature?: string;
  references?: Reference[];
  snippet?: string;
}

export interface PublicationFile {
  path: string;
  media_type: string;
  bytes: number;
}

export interface RelatedEntry {
  reference: Reference;
  title: string;
  unavailable: boolean;
}

export interface Publication {
  item: SummaryItem;
  body: string;
  files: PublicationFile[];
  references: Reference[];
  related: RelatedEntry[];
  revision_note?: string;
  config?: unknown;
}

export interface Lifecycle {
  archived: boolean;
  busy: boolean;
}

export interface Envelope {
  protocol: string;
  channel: string;
  type: string;
  payload: unknown;
}

export const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
export const isUuid = (value: unknown): value is string => typeof value === "string" && UUID.test(value);
export const isVersion = (value: unknown): value is string => typeof value === "string" && /^[1-9][0-9]*$/.test(value);
const KINDS = new Set(["study", "strategy", "run", "series"]);

// A reference as the page or a command answer gives it, or null.
export function readReference(value: unknown): Reference | null {
  if (!isObject(value) || typeof value.kind !== "string" || !KINDS.has(value.kind)) return null;
  if (typeof value.id !== "string" || value.id === "") return null;
  const version = typeof value.version === "number" && Number.isSafeInteger(value.version) ? String(value.version) : value.version;
  if (typeof version !== "string" || version === "") return null;
  return { kind: value.kind as ResearchKind, id: value.id, version };
}

// A target with a UUID id and a positive version: the lifecycle and the basic reader apply.
export const isPublicationTarget = (reference: Reference | null | undefined): reference is Reference =>
  !!reference && isUuid(reference.id) && isVersion(reference.version);

export const exactKey = (reference: Reference) => `${reference.kind}:${reference.id}@${reference.version}`;
export const relatedKey = (reference: Reference) => `${reference.kind}:${reference.id}`;
export const plainReference = (reference: Reference): Reference => ({ kind: reference.kind, id: reference.id, version: reference.version });

export function envelope(channel: string, type: string, payload: unknown = null): Envelope {
  return { protocol: PROTOCOL, channel, type, payload };
}

// The host takes a message only from its frame's window, with the origin of
// a sandboxed page, on its channel and protocol.
export function accepted(event: { source: unknown; origin: string; data: unknown }, frameWindow: unknown, channel: string): Envelope | null {
  if (frameWindow === null || frameWindow === undefined || event.source !== frameWindow || event.origin !== "null") return null;
  const data = event.data;
  if (!isObject(data) || typeof data.type !== "string" || data.channel !== channel || data.protocol !== PROTOCOL) return null;
  return data as unknown as Envelope;
}

// The storage keys the page may keep.
export function storageKeyAccepted(key: unknown): key is string {
  if (typeof key !== "string") return false;
  return key === LIST_KEY || /^mirvresearch\.backtest\.[A-Za-z0-9-]+\.[0-9]+$/.test(key) ||
    /^mirvresearch\.related\.v1\.(study|strategy|run|series)\.[A-Za-z0-9-]+$/.test(key);
}

export const storageValueAccepted = (value: unknown): value is string => typeof value === "string" && value.length < STORAGE_VALUE_LIMIT;

// The keys that apply to a channel: the list key always, with a target also
// its backtest and related keys.
export function channelStorageKeys(target: Reference | null): string[] {
  const keys = [LIST_KEY];
  if (target) keys.push(`mirvresearch.backtest.${target.id}.${target.version}`, `mirvresearch.related.v1.${target.kind}.${target.id}`);
  return keys;
}

// The JSON text of a valid view state within the limit, else null.
export function viewStateText(state: unknown): string | null {
  if (!isObject(state) || state.schema !== 1 || !isObject(state.values)) return null;
  if (typeof state.scroll !== "number" || !Number.isFinite(state.scroll) || state.scroll < 0) return null;
  let text: string;
  try {
    text = JSON.stringify(state);
  } catch {
    return null;
  }
  return text.length <= VIEW_STATE_LIMIT ? text : null;
}

export const viewKey = (tabId: string) => VIEW_KEY_PREFIX + tabId;

// The related entries of a publication against the catalog list.
export function relatedEntries(publication: Publication, catalog: SummaryItem[]): RelatedEntry[] {
  const own = relatedKey(publication.item.reference);
  const byKey = new Map(catalog.map((item) => [relatedKey(item.reference), item]));
  const ownRelated = new Map((publication.related ?? []).map((entry) => [relatedKey(entry.reference), entry]));
  const found: [string, RelatedEntry][] = [];
  for (const reference of publication.references ?? []) {
    const key = relatedKey(reference);
    const listed = byKey.get(key);
    if (listed) found.push([key, { reference: plainReference(listed.reference), title: listed.title, unavailable: false }]);
    else if (ownRelated.has(key)) found.push([key, ownRelated.get(key)!]);
    else found.push([key, { reference: plainReference(reference), title: UNAVAILABLE_RELATION, unavailable: true }]);
  }
  for (const item of catalog) {
    if ((item.references ?? []).some((reference) => relatedKey(reference) === own)) {
      found.push([relatedKey(item.reference), { reference: plainReference(item.reference), title: item.title, unavailable: false }]);
    }
  }
  const merged = new Map<string, RelatedEntry>();
  for (const [key, entry] of found) if (key !== own) merged.set(key, entry);
  return [...merged.values()];
}

const sameReference = (a: Reference, b: Reference) => a.kind === b.kind && a.id === b.id && a.version === b.version;

// What a "read-file" reads: the reference and whether it is an image, or an
// error text; null when the message is to be ignored.
export function resolveRead(payload: unknown, catalog: SummaryItem[], shown: Publication | null,
                            catalogFiles: (reference: Reference) => PublicationFile[] | undefined):
  { requestId: string; reference?: Reference; path?: string; image?: boolean; error?: string } | null {
  if (!isObject(payload) || typeof payload.requestId !== "string" || !/^[A-Za-z0-9-]{1,64}$/.test(payload.requestId)) return null;
  const requestId = payload.requestId;
  const refused = { requestId, error: NOT_LISTED };
  if (typeof payload.path !== "string") return refused;
  const path = payload.path;
  const image = payload.image === true;
  if (payload.listed !== undefined && payload.listed !== null) {
    const listed = readReference(payload.listed);
    if (image || (payload.cover !== undefined && payload.cover !== null) || listed === null) return refused;
    const entry = catalog.find((item) => sameReference(item.reference, listed));
    const file = entry ? catalogFiles(entry.reference)?.find((candidate) => candidate.path === path) : undefined;
    if (!entry || !file || file.media_type !== "application/json" || !(file.bytes <= LISTED_FILE_LIMIT)) return refused;
    return { requestId, reference: plainReference(entry.reference), path, image: false };
  }
  if (payload.cover !== undefined && payload.cover !== null) {
    const cover = readReference(payload.cover);
    if (!image || cover === null) return refused;
    const entry = catalog.find((item) => sameReference(item.reference, cover) && item.cover === path);
    return entry ? { requestId, reference: plainReference(entry.reference), path, image: true } : refused;
  }
  if (!shown || !shown.files.some((file) => file.path === path)) return refused;
  return { requestId, reference: plainReference(shown.item.reference), path, image };
}

// What an "open" resolves to: a reference and its title, or null.
export function resolveOpen(payload: unknown, catalog: SummaryItem[], shown: Publication | null): { reference: Reference; title: string } | null {
  const wanted = readReference(payload);
  if (wanted === null) return null;
  const entry = catalog.find((item) => sameReference(item.reference, wanted));
  if (entry) return { reference: plainReference(entry.reference), title: entry.title };
  if (catalog.some((item) => (item.references ?? []).some((reference) => sameReference(reference, wanted)))) {
    return { reference: wanted, title: GENERIC_TITLE };
  }
  if (shown) {
    const named = (shown.references ?? []).some((reference) => sameReference(reference, wanted)) ||
      (shown.related ?? []).some((entry) => !entry.unavailable && sameReference(entry.reference, wanted));
    if (named) return { reference: wanted, title: GENERIC_TITLE };
  }
  return null;
}

export interface QuoteReference {
  schemaVersion: 1;
  kind: "object" | "text" | "chart";
  source: ResearchReference;
  locator: string;
  quote: string;
  createdAt: string;
  chart?: unknown;
}

const shortText = (value: unknown) => typeof value === "string" && value !== "" && value.length < 300;

// A quote the composer may take (its source replaced by the catalog's), or null.
export function checkedQuote(payload: unknown, catalog: SummaryItem[], target: Reference | null): QuoteReference | null {
  if (!isObject(payload) || payload.schemaVersion !== 1 || !["object", "text", "chart"].includes(payload.kind as string)) return null;
  const source = payload.source;
  if (!isObject(source) || !shortText(source.id) || !shortText(source.version) || !shortText(source.title)) return null;
  const reference = readReference(source);
  if (reference === null || target === null || !sameReference(reference, target)) return null;
  const entry = catalog.find((item) => sameReference(item.reference, reference));
  if (!entry) return null;
  if (typeof payload.locator !== "string" || typeof payload.quote !== "string" || typeof payload.createdAt !== "string") return null;
  let size: number;
  try {
    size = JSON.stringify(payload).length;
  } catch {
    return null;
  }
  if (size > QUOTE_LIMIT) return null;
  return { ...(payload as unknown as QuoteReference), source: { ...plainReference(entry.reference), title: entry.title } };
}

// The catalog list of a `studio_publications` answer (a list or {items}).
export function catalogList(answer: unknown): SummaryItem[] {
  const list = Array.isArray(answer) ? answer : isObject(answer) && Array.isArray(answer.items) ? answer.items : [];
  const items: SummaryItem[] = [];
  for (const entry of list) {
    if (!isObject(entry)) continue;
    const reference = readReference(entry.reference);
    if (reference === null || typeof entry.title !== "string") continue;
    items.push({ ...(entry as unknown as SummaryItem), reference });
  }
  return items;
}

// The record of a `studio_publication` answer, or null when it is none.
export function publicationRecord(answer: unknown): Publication | null {
  if (!isObject(answer) || !isObject(answer.item)) return null;
  const reference = readReference(answer.item.reference);
  if (reference === null || typeof answer.item.title !== "string") return null;
  const references = Array.isArray(answer.references) ? answer.references.map(readReference).filter((entry): entry is Reference => entry !== null) : [];
  const files = Array.isArray(answer.files)
    ? answer.files.filter((file): file is PublicationFile => isObject(file) && typeof file.path === "string")
    : [];
  const related = Array.isArray(answer.related) ? (answer.related as RelatedEntry[]).filter((entry) => isObject(entry) && readReference(entry.reference)) : [];
  return {
    ...(answer as unknown as Publication),
    item: { ...(answer.item as unknown as SummaryItem), reference },
    body: typeof answer.body === "string" ? answer.body : "",
    files,
    references,
    related,
  };
}

// The 46 appearance variables of the main window's root.
export const APPEARANCE_VARIABLES = [
  "--canvas", "--space-3", "--control-height", "--control-border", "--control-border-hover", "--control-border-focus", "--menu",
  "--menu-hover", "--menu-border", "--menu-shadow", "--radius-panel", "--shell", "--surface", "--control", "--control-hover", "--hover",
  "--pressed", "--focus", "--radius-control", "--button-padding-block", "--button-padding-inline", "--button-line-height",
  "--button-height", "--text", "--muted", "--border", "--accent", "--link", "--send", "--send-hover", "--on-send", "--ui-font-size",
  "--content-font-size", "--code-font-size", "--font-ui", "--font-content", "--font-code", "--font-ui-weight", "--font-ui-style",
  "--font-ui-stretch", "--font-content-weight", "--font-content-style", "--font-content-stretch", "--font-code-weight",
  "--font-code-style", "--font-code-stretch",
] as const;

export function currentAppearance(root: HTMLElement = document.documentElement): { theme: string; reducedMotion: boolean; variables: Record<string, string> } {
  const style = getComputedStyle(root);
  const variables: Record<string, string> = {};
  for (const name of APPEARANCE_VARIABLES) variables[name] = style.getPropertyValue(name).trim();
  const motion = root.getAttribute("data-motion");
  const systemReduce = typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
  return {
    theme: root.getAttribute("data-theme") ?? "light",
    reducedMotion: motion === "reduce" || (motion !== "full" && systemReduce),
    variables,
  };
}
