// The deleted-content dialog beside the main frame: a publication view that
// finds its content deleted raises "kestrova-deleted-publication" with the
// publication's status (and the file, for a file of it).

import { useEffect, useState } from "react";
import { Dialog } from "../common/Dialog";
import { DELETED_PUBLICATION_EVENT } from "../research/protocol";

export const CLOSE = "关闭";
const KIND_LABELS: Record<string, string> = { thread: "对话", study: "研究", strategy: "策略", run: "运行", series: "系列" };

interface Deleted {
  status?: { reference?: { kind?: string }; summary?: string; title?: string } | null;
  file?: string | null;
}

export function deletedTitle(detail: Deleted): string {
  const kind = detail.status?.reference?.kind ?? "";
  return `该${detail.file ? "文件" : KIND_LABELS[kind] ?? "内容"}已被删除`;
}

export function deletedText(detail: Deleted): string {
  return detail.file || detail.status?.summary || detail.status?.title || "";
}

export function DeletedPublicationDialog() {
  const [detail, setDetail] = useState<Deleted | null>(null);
  useEffect(() => {
    const open = (event: Event) => {
      const given = (event as CustomEvent<Deleted | null>).detail;
      setDetail(typeof given === "object" && given !== null ? given : {});
    };
    window.addEventListener(DELETED_PUBLICATION_EVENT, open);
    return () => window.removeEventListener(DELETED_PUBLICATION_EVENT, open);
  }, []);
  if (detail === null) return null;
  const close = () => setDetail(null);
  return (
    <Dialog title={deletedTitle(detail)} role="alertdialog" onClose={close} focusFirst>
      <p className="deleted-dialog-text">{deletedText(detail)}</p>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={close}>{CLOSE}</button>
      </div>
    </Dialog>
  );
}
