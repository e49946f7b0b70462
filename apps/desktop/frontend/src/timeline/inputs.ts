// The inputs sent with a run or a steering item, and the source reads of a
// run, as the desktop lists them.

// An input sent with a run is the staged input it was (the same record).
export type { Attachment as RunInput, SourceReference } from "../attachments/store";

export interface SavedSourceFile {
  source: string;
  path: string;
  version: string;
  sha256: string;
  size: number;
  saved_path: string;
  preview: string | null;
  preview_truncated: boolean;
}

// The reads of one reference: the same source, at or below its path.
export function readsOfReference(reads: readonly SavedSourceFile[], sourceId: string, path: string | null | undefined): SavedSourceFile[] {
  const base = (path ?? "").replace(/^\/+|\/+$/g, "");
  return reads.filter((read) => {
    if (read.source !== sourceId) return false;
    if (base === "") return true;
    const own = read.path.replace(/^\/+/, "");
    return own === base || own.startsWith(`${base}/`);
  });
}

export const savedBytes = (size: number) => `已保存 ${size.toLocaleString("en-US")} 字节`;
