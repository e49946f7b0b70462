// The inputs sent with a run or a steering item, and the source reads of a
// run, as the desktop lists them.

export interface SourceReference {
  id: string;
  kind: string;
  location?: string | null;
  identity?: string | null;
  name: string;
  origin_run_id?: string | null;
}

export interface RunInput {
  id: string;
  name: string;
  kind: "image" | "file" | "text" | "directory" | "selection" | string;
  mime?: string | null;
  size?: number;
  unavailable?: string | null;
  reference?: { source: SourceReference; path?: string | null } | null;
  selection?: { title?: string; quote?: string; locator?: string; source?: string } | null;
}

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
