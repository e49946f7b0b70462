// The archive list's pure parts: the records as the desktop answers them,
// the remaining time before the automatic deletion, the filter and the
// deletion batches.

export type ArchiveKind = "thread" | "study" | "strategy" | "run" | "series";

export interface ArchiveRecord {
  id: string;
  workspace_id: string;
  kind: ArchiveKind;
  reference?: { kind: string; id: string; version: number | string };
  title: string;
  summary: string;
  archived_at: number;
  deleting: boolean;
  error?: string;
}

export const KIND_LABELS: Record<ArchiveKind, string> = {
  thread: "对话", study: "研究", strategy: "策略", run: "运行", series: "系列",
};

export const ARCHIVE_QUERY_KEY = "kestrova.archives.query.v1";
export const ARCHIVE_KIND_KEY = "kestrova.archives.kind.v1";

const KEEP_MS = 604_800_000;
const HOUR_MS = 3_600_000;
// `delete_archives` takes at most this many ids in one call, both lists counted.
export const DELETE_BATCH = 1000;

export function readArchives(value: unknown): ArchiveRecord[] {
  if (!Array.isArray(value)) return [];
  return value.filter((entry): entry is ArchiveRecord =>
    typeof entry === "object" && entry !== null && typeof entry.id === "string" && entry.kind in KIND_LABELS);
}

export function readKind(value: string | null): ArchiveKind | "all" {
  return value !== null && value in KIND_LABELS ? (value as ArchiveKind) : "all";
}

export function remainingText(record: Pick<ArchiveRecord, "archived_at" | "deleting">, now: number): string {
  if (record.deleting) return "正在删除…";
  const hours = Math.min(168, Math.ceil((record.archived_at + KEEP_MS - now) / HOUR_MS));
  if (hours <= 0) return "等待自动删除";
  if (hours > 24) return `剩余 ${Math.ceil(hours / 24)} 天`;
  return `剩余 ${hours} 小时`;
}

export function filterArchives(records: ArchiveRecord[], query: string, kind: ArchiveKind | "all"): ArchiveRecord[] {
  const words = query.trim().toLowerCase().split(/\s+/).filter((word) => word !== "");
  return records.filter((record) => {
    if (kind !== "all" && record.kind !== kind) return false;
    const text = `${record.title ?? ""} ${record.summary ?? ""}`.toLowerCase();
    return words.every((word) => text.includes(word));
  });
}

export const isPublication = (record: ArchiveRecord) => record.kind !== "thread";

// The `delete_archives` calls for these records: at most DELETE_BATCH ids in
// each, conversations under `ids` and publications under `publicationIds`.
export function deleteBatches(records: ArchiveRecord[]): { ids: string[]; publicationIds: string[] }[] {
  const batches: { ids: string[]; publicationIds: string[] }[] = [];
  for (let start = 0; start < records.length; start += DELETE_BATCH) {
    const slice = records.slice(start, start + DELETE_BATCH);
    batches.push({
      ids: slice.filter((record) => !isPublication(record)).map((record) => record.id),
      publicationIds: slice.filter(isPublication).map((record) => record.id),
    });
  }
  return batches;
}

// Deletes the records batch by batch; the first failure stops the rest and
// is thrown (the page reads the list again either way).
export async function deleteInBatches(records: ArchiveRecord[],
  send: (batch: { ids: string[]; publicationIds: string[] }) => Promise<unknown>): Promise<void> {
  for (const batch of deleteBatches(records)) await send(batch);
}
