// Opening a studio publication or one of its files from a link or a token:
// the publication's status first (a deleted one raises the deleted-content
// dialog through "kestrova-deleted-publication" and nothing opens), then its
// record, whose item gives the title; a publication opens as a research tab,
// a file listed in the record as a publication file tab. The summary of a
// token's tooltip is read once per reference.

import { call, errorText } from "../common/commands";
import { operationNotices } from "../common/notices";
import type { PublicationReference } from "../editor/tokens";
import { present, type ResearchKind } from "../workspace/layout";
import { workspace } from "../workspace/workspace";

export const DELETED_PUBLICATION_EVENT = "kestrova-deleted-publication";
export const PUBLICATION_OPEN_NOTICE = "publication-open";
export const PUBLICATION_FILE_OPEN_NOTICE = "publication-file-open";
export const FILE_GONE = "该文件已不存在";
export const READING_SUMMARY = "正在读取摘要…";
export const NO_SUMMARY = "暂无摘要";
export const SUMMARY_FAILED = "暂时无法读取摘要";

const record = (value: unknown): Record<string, unknown> =>
  (typeof value === "object" && value !== null && !Array.isArray(value) ? value : {}) as Record<string, unknown>;

const commandReference = (reference: PublicationReference) =>
  ({ kind: reference.kind, id: reference.id, version: String(reference.version) });

// The record of a publication that is still there, or null after raising
// the deleted-content dialog.
async function livePublication(reference: PublicationReference, file?: string): Promise<Record<string, unknown> | null> {
  const status = await call<unknown>("studio_publication_status", { reference: commandReference(reference) });
  const deleted = record(status).deleted_at;
  if (deleted !== null && deleted !== undefined) {
    window.dispatchEvent(new CustomEvent(DELETED_PUBLICATION_EVENT, { detail: { status, file } }));
    return null;
  }
  return record(await call<unknown>("studio_publication", { reference: commandReference(reference) }));
}

const titleOf = (answer: Record<string, unknown>, fallback: string) => {
  const title = record(answer.item).title;
  return typeof title === "string" && title.trim() !== "" ? title : fallback;
};

export async function openPublication(reference: PublicationReference, fallbackTitle = "研究成果"): Promise<void> {
  operationNotices.dismiss(PUBLICATION_OPEN_NOTICE);
  try {
    const answer = await livePublication(reference);
    if (answer === null) return;
    const target = { ...commandReference(reference), kind: reference.kind as ResearchKind, title: titleOf(answer, fallbackTitle) };
    workspace.apply((current) => present(current, { kind: "research-artifact", target }));
  } catch (error) {
    operationNotices.error(PUBLICATION_OPEN_NOTICE, error);
  }
}

// The paths a publication record lists, from its `files` (or its item's).
export function listedFiles(answer: unknown): string[] {
  const value = record(answer);
  const files = Array.isArray(value.files) ? value.files : Array.isArray(record(value.item).files) ? record(value.item).files as unknown[] : [];
  return files.map((file) => (typeof file === "string" ? file : record(file).path)).filter((path): path is string => typeof path === "string");
}

export async function openPublicationFile(reference: PublicationReference, file: string): Promise<void> {
  operationNotices.dismiss(PUBLICATION_FILE_OPEN_NOTICE);
  try {
    const answer = await livePublication(reference, file);
    if (answer === null) return;
    if (!listedFiles(answer).includes(file)) throw new Error(FILE_GONE);
    const publication = { ...commandReference(reference), kind: reference.kind as ResearchKind, title: titleOf(answer, "研究成果") };
    await workspace.openPublicationFile({ publication, path: file });
  } catch (error) {
    operationNotices.error(PUBLICATION_FILE_OPEN_NOTICE, errorText(error));
  }
}

// The summary of a token's tooltip: read once per reference (a failure is
// read again next time), kept for the last SUMMARY_CACHE_LIMIT references
// asked for.
export const SUMMARY_CACHE_LIMIT = 64;
const summaries = new Map<string, Promise<string>>();
export function publicationSummary(reference: PublicationReference): Promise<string> {
  const key = `${reference.kind}:${reference.id}@${reference.version}`;
  let found = summaries.get(key);
  if (found !== undefined) {
    // The most recently asked for goes last, the first to drop out is the oldest.
    summaries.delete(key);
    summaries.set(key, found);
  } else {
    found = call<unknown>("studio_publication", { reference: commandReference(reference) }).then((answer) => {
      const summary = record(record(answer).item).summary;
      return typeof summary === "string" && summary.trim() !== "" ? summary : NO_SUMMARY;
    });
    const own = found;
    own.catch(() => summaries.get(key) === own && summaries.delete(key));
    summaries.set(key, own);
    while (summaries.size > SUMMARY_CACHE_LIMIT) summaries.delete(summaries.keys().next().value!);
  }
  return found;
}
