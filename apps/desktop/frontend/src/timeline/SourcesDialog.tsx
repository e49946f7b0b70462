// "本轮引用资料": what a run read through the data tools from one referenced
// source, with previews and technical details.

import { useEffect, useState } from "react";
import { call, errorText } from "../common/commands";
import { Dialog } from "../common/Dialog";
import { readsOfReference, savedBytes, type SavedSourceFile, type SourceReference } from "./inputs";

export interface SourcesDialogProps {
  runId: string;
  reference: { source: SourceReference; path?: string | null };
  onClose: () => void;
}

export function SourcesDialog({ runId, reference, onClose }: SourcesDialogProps) {
  const [reads, setReads] = useState<SavedSourceFile[] | null>(null);
  const [error, setError] = useState("");
  const [reading, setReading] = useState(false);
  const [serial, setSerial] = useState(0);

  useEffect(() => {
    let current = true;
    setReading(true);
    setError("");
    call<SavedSourceFile[]>("source_reads", { runId }).then(
      (list) => {
        if (!current) return;
        setReads(Array.isArray(list) ? list : []);
        setReading(false);
      },
      (failure: unknown) => {
        if (!current) return;
        setError(errorText(failure) || "读取记录失败");
        setReading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [runId, serial]);

  const { source, path } = reference;
  const description = path ? `${source.name} / ${path}` : source.name;
  const location = source.kind === "directory" && source.location ? source.location : "本会话产物";
  const matching = reads === null ? [] : readsOfReference(reads, source.id, path);
  return (
    <Dialog title="本轮引用资料" description={description} closeLabel="关闭资料详情" onClose={onClose} width={640} className="timeline-sources">
      <p className="timeline-sources-location">{location}</p>
      <button type="button" className="button" disabled={reading} onClick={() => setSerial(serial + 1)}>刷新读取记录</button>
      {error ? <p role="alert" className="timeline-sources-error">{error}</p> : null}
      {reading ? <p aria-busy="true">正在读取记录…</p> : null}
      {!reading && reads !== null && matching.length === 0 ? <p>本轮尚未通过资料工具读取文件。</p> : null}
      <ul className="timeline-sources-list">
        {matching.map((read) => (
          <li key={`${read.path}:${read.version}`}>
            <div className="timeline-sources-path">{read.path}</div>
            <div className="timeline-detail-note">{savedBytes(read.size)}</div>
            {read.preview === null || read.preview === undefined ? <p>已保存原始文件；此格式没有文本预览。</p> : (
              <details>
                <summary>查看文本预览{read.preview_truncated ? "（部分）" : ""}</summary>
                <pre className="timeline-detail-text">{read.preview}</pre>
              </details>
            )}
            <details>
              <summary>技术详情</summary>
              <p>{`快照标识 ${read.version}`}</p>
              <p>{`SHA-256 ${read.sha256}`}</p>
            </details>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
