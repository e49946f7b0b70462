// The page "归档记录": archived conversations and publications, filtered,
// with the time left before the automatic deletion, restoring, deleting for
// good and a preview. One action runs at a time and the list is read again
// after each.

import { useCallback, useEffect, useRef, useState } from "react";
import { call, errorText, profileSessionStorage } from "../common/commands";
import { localDateTime } from "../common/dates";
import { hasDesktop, listen } from "../common/desktop";
import { Dialog } from "../common/Dialog";
import {
  ARCHIVE_KIND_KEY, ARCHIVE_QUERY_KEY, deleteInBatches, filterArchives, isPublication, KIND_LABELS, readArchives, readKind, remainingText,
  type ArchiveKind, type ArchiveRecord,
} from "./archives";

export const REMAINING_REFRESH_MS = 60_000;
export const PUBLICATION_PREVIEW_NOT_READY = "研究成果预览尚未就绪。";

function KindIcon({ kind }: { kind: ArchiveKind }) {
  const path = kind === "thread" ? "M4 5h16v11H8l-4 4z" : "M6 3h9l3 3v15H6zM9 10h6M9 14h6";
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5">
      <path d={path} />
    </svg>
  );
}

interface Message {
  id: string;
  role: string;
  content: string;
}

function Preview({ record, onClose }: { record: ArchiveRecord; onClose: () => void }) {
  const [messages, setMessages] = useState<Message[] | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    if (isPublication(record)) return;
    let live = true;
    call<{ messages?: unknown }>("conversation", { threadId: record.id }).then(
      (answer) => {
        if (!live) return;
        const list = Array.isArray(answer?.messages) ? (answer.messages as Message[]) : [];
        setMessages(list.filter((message) => typeof message === "object" && message !== null));
      },
      (failure) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, [record]);
  return (
    <Dialog title={<><KindIcon kind={record.kind} /> {record.title}</>} label={record.title} onClose={onClose} width={640}>
      {isPublication(record) ? <p className="settings-error" role="alert">{PUBLICATION_PREVIEW_NOT_READY}</p>
        : error !== "" ? <p className="settings-error" role="alert">{error}</p>
        : messages === null ? <p role="status">正在读取对话</p>
        : (
          <ol className="settings-list archive-messages">
            {messages.map((message) => (
              <li key={message.id}>
                <strong>{message.role === "user" ? "你" : "Agent"}</strong>
                <p>{typeof message.content === "string" ? message.content : ""}</p>
              </li>
            ))}
          </ol>
        )}
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onClose}>关闭</button>
      </div>
    </Dialog>
  );
}

const wallClock = () => Date.now();

export function ArchivesPage({ now = wallClock }: { now?: () => number }) {
  const [records, setRecords] = useState<ArchiveRecord[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [actionError, setActionError] = useState("");
  const [busy, setBusy] = useState(false);
  const [query, setQuery] = useState(() => profileSessionStorage.getItem(ARCHIVE_QUERY_KEY) ?? "");
  const [kind, setKind] = useState(() => readKind(profileSessionStorage.getItem(ARCHIVE_KIND_KEY)));
  const [clock, setClock] = useState(now);
  const [confirm, setConfirm] = useState<ArchiveRecord[] | null>(null);
  const [preview, setPreview] = useState<ArchiveRecord | null>(null);
  const sequence = useRef(0);

  const load = useCallback(async () => {
    const own = ++sequence.current;
    if (!hasDesktop) {
      setRecords([]);
      return;
    }
    try {
      const list = readArchives(await call("archive_records"));
      if (own !== sequence.current) return;
      setRecords(list);
      setLoadError("");
    } catch (error) {
      if (own === sequence.current) setLoadError(errorText(error));
    }
  }, []);

  useEffect(() => {
    let end: (() => void) | null = null;
    let live = true;
    if (hasDesktop) {
      listen("research-changed", () => void load()).then(
        (stop) => {
          if (!live) stop();
          else end = stop;
          void load();
        },
        () => void load(),
      );
    } else {
      void load();
    }
    const timer = setInterval(() => setClock(now()), REMAINING_REFRESH_MS);
    return () => {
      live = false;
      end?.();
      clearInterval(timer);
      sequence.current += 1;
    };
  }, [load, now]);

  const act = async (work: () => Promise<void>) => {
    if (busy) return;
    setBusy(true);
    setActionError("");
    try {
      await work();
    } catch (error) {
      setActionError(errorText(error));
    } finally {
      await load();
      setBusy(false);
    }
  };
  const restore = (record: ArchiveRecord) => act(async () => {
    if (isPublication(record)) await call("studio_publication_archive", { reference: record.reference, archived: false });
    else await call("restore_archive", { id: record.id });
  });
  const remove = (doomed: ArchiveRecord[]) => act(async () => {
    setConfirm(null);
    // One call takes at most 1000 ids; the first failure stops the rest.
    await deleteInBatches(doomed, (batch) => call("delete_archives", batch));
  });

  const filtered = query.trim() !== "" || kind !== "all";
  const shown = records === null ? [] : filterArchives(records, query, kind);
  return (
    <main className="settings-page" aria-label="归档记录">
      <h2 className="settings-title">归档记录</h2>
      <p className="settings-section-caption">归档满 7 天后自动删除。</p>
      {actionError !== "" ? <p className="settings-error" role="alert">{actionError}</p> : null}
      <div className="archive-filter">
        <input className="settings-input" type="search" aria-label="搜索归档记录" placeholder="搜索归档记录" value={query}
          onChange={(event) => {
            setQuery(event.target.value);
            profileSessionStorage.setItem(ARCHIVE_QUERY_KEY, event.target.value);
          }} />
        <select className="settings-select" aria-label="类型筛选" value={kind}
          onChange={(event) => {
            const next = readKind(event.target.value);
            setKind(next);
            profileSessionStorage.setItem(ARCHIVE_KIND_KEY, next);
          }}>
          <option value="all">全部类型</option>
          {Object.entries(KIND_LABELS).map(([value, label]) => <option key={value} value={value}>{label}</option>)}
        </select>
        <button type="button" className="button button-danger" disabled={busy || shown.length === 0} onClick={() => setConfirm(shown)}>
          {filtered ? "删除筛选结果" : "全部删除"}
        </button>
      </div>
      {loadError !== "" ? (
        <p className="settings-error" role="alert">
          {loadError} <button type="button" className="button button-ghost" onClick={() => void load()}>刷新</button>
        </p>
      ) : null}
      {records === null ? (loadError === "" ? <p role="status">正在读取归档记录</p> : null)
        : shown.length === 0 ? <p className="settings-note">{filtered ? "没有匹配的归档记录" : "暂无归档记录"}</p>
        : (
          <ul className="settings-list archive-list">
            {shown.map((record) => (
              <li key={record.id} className="archive-record" data-archive={record.id}>
                <button type="button" className="archive-title" disabled={record.deleting} title={record.title} onClick={() => setPreview(record)}>
                  <KindIcon kind={record.kind} />
                  <span className="archive-title-text">{record.title}</span>
                </button>
                <span className="archive-meta">
                  <span className="archive-time">{localDateTime(record.archived_at)}</span>
                  <span className="archive-remaining">{remainingText(record, clock)}</span>
                </span>
                <span className="archive-actions">
                  <button type="button" className="button button-ghost" aria-label={`删除 ${record.title}`}
                    disabled={busy || (record.deleting && !record.error)} onClick={() => setConfirm([record])}>删除</button>
                  <button type="button" className="button" disabled={busy || record.deleting}
                    onClick={() => void restore(record)}>取消归档</button>
                </span>
                {record.error ? <span className="archive-error settings-field-error">{record.error}</span> : null}
              </li>
            ))}
          </ul>
        )}
      {confirm !== null ? (
        <Dialog title="删除归档记录" onClose={() => setConfirm(null)} role="alertdialog" focusFirst>
          <p>
            {confirm.length === 1 ? `确定永久删除“${confirm[0].title}”？` : `确定永久删除当前筛选下的 ${confirm.length} 条归档记录？`}
            此操作无法撤销。
          </p>
          <div className="dialog-actions">
            <button type="button" className="button" onClick={() => setConfirm(null)}>取消</button>
            <button type="button" className="button button-danger" onClick={() => void remove(confirm)}>确认删除</button>
          </div>
        </Dialog>
      ) : null}
      {preview !== null ? <Preview record={preview} onClose={() => setPreview(null)} /> : null}
    </main>
  );
}
