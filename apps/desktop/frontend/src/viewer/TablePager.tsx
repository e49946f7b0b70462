// The table pager of the file viewers: one page of rows at a time, read
// through `readPage` with the current cursor; "上一页", "下一页" and
// "重新载入表格"; the position kept per tab. Only the answer for the current
// file and page counts; while a page is read the previous rows stay.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../common/commands";
import { TablePlaceholder } from "../common/elements";
import { operationNotices } from "../common/notices";
import { FIRST_POSITION, isCursor, tablePositionStorage, type TableCursor, type TablePosition } from "./tablePosition";

export const TABLE_NOTICE = "table-position";

export interface TablePage {
  headers: string[];
  rows: string[][];
  start: number;
  next: TableCursor | null;
}

function readPageAnswer(answer: unknown): TablePage {
  const page = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const texts = (value: unknown) => (Array.isArray(value) ? value.map((cell) => (typeof cell === "string" ? cell : String(cell ?? ""))) : []);
  return {
    headers: texts(page.headers),
    rows: Array.isArray(page.rows) ? page.rows.map(texts) : [],
    start: typeof page.start === "number" ? page.start : 1,
    next: isCursor(page.next) ? page.next : null,
  };
}

function restore(tabId: string): TablePosition {
  try {
    return tablePositionStorage.read(tabId) ?? FIRST_POSITION;
  } catch (error) {
    operationNotices.error(TABLE_NOTICE, `表格位置未能恢复：${errorText(error)}`);
    return FIRST_POSITION;
  }
}

export function TablePager({ tabId, target, readPage }: {
  tabId: string;
  // Identifies the file; a new target starts over.
  target: string;
  readPage: (cursor: TableCursor | null) => Promise<unknown>;
}) {
  const [position, setPositionState] = useState<TablePosition>(() => restore(tabId));
  const [page, setPage] = useState<TablePage | null>(null);
  const [reading, setReading] = useState(true);
  const [error, setError] = useState("");
  const [attempt, setAttempt] = useState(0);
  const serial = useRef(0);
  const readRef = useRef(readPage);
  readRef.current = readPage;

  const setPosition = (next: TablePosition) => {
    setPositionState(next);
    try {
      tablePositionStorage.write(tabId, next);
    } catch (failure) {
      operationNotices.error(TABLE_NOTICE, `表格位置未能保存：${errorText(failure)}`);
    }
  };

  const cursor = position.cursors[position.page] ?? null;
  const cursorKey = JSON.stringify(cursor);
  useEffect(() => {
    const mine = ++serial.current;
    setReading(true);
    readRef.current(cursor).then(
      (answer) => {
        if (serial.current !== mine) return;
        setPage(readPageAnswer(answer));
        setError("");
        setReading(false);
      },
      (failure) => {
        if (serial.current !== mine) return;
        setError(errorText(failure));
        setReading(false);
      },
    );
    // The cursor is compared by value.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [target, cursorKey, attempt]);

  const previous = () => setPosition({ cursors: position.cursors, page: position.page - 1 });
  const next = () => {
    if (!page?.next) return;
    setPosition({ cursors: [...position.cursors.slice(0, position.page + 1), page.next], page: position.page + 1 });
  };
  const reload = () => {
    setPosition(FIRST_POSITION);
    setAttempt((count) => count + 1);
  };

  const rows = page?.rows ?? [];
  const label = page && rows.length > 0 ? `第 ${page.start}–${page.start + rows.length - 1} 行` : `第 ${position.page + 1} 页`;
  return (
    <div className="table-pager">
      <nav className="table-pager-bar" aria-label="表格分页">
        <button type="button" disabled={position.page === 0 || reading} onClick={previous}>上一页</button>
        <span className="table-pager-label">{label}</span>
        <button type="button" disabled={!page?.next || reading} onClick={next}>下一页</button>
        <button type="button" disabled={reading} aria-busy={(reading && rows.length > 0) || undefined} onClick={reload}>重新载入表格</button>
      </nav>
      {error !== "" ? <p className="viewer-error" role="alert">{error}</p> : null}
      {reading && page === null ? <TablePlaceholder /> : null}
      {page !== null ? (
        <div className="file-table-scroll">
          {rows.length === 0 ? <p className="viewer-status">没有数据行</p> : (
            <table className="file-table">
              <thead>
                <tr>
                  <th scope="col" aria-label="行号">#</th>
                  {page.headers.map((header, index) => <th key={index} scope="col">{header !== "" ? header : `列 ${index + 1}`}</th>)}
                </tr>
              </thead>
              <tbody>
                {rows.map((row, index) => (
                  <tr key={index}>
                    <th scope="row">{page.start + index}</th>
                    {row.map((cell, at) => <td key={at}>{cell}</td>)}
                  </tr>
                ))}
              </tbody>
            </table>
          )}
        </div>
      ) : null}
    </div>
  );
}
