// The stored position of a table pager: the cursors of the pages read so far
// (the first is null, for the first page) and the current page, kept per
// tab in the profile's session storage. A stored value that breaks the
// rules is ignored.

import { scopedKey } from "../common/commands";

export interface TableCursor {
  offset: number;
  row: number;
  revision: string;
}

export interface TablePosition {
  cursors: (TableCursor | null)[];
  page: number;
}

export const FIRST_POSITION: TablePosition = { cursors: [null], page: 0 };
export const tablePositionKey = (tabId: string) => `kestrova.tab-view.v1:${tabId}:table`;

const safeCount = (value: unknown) => typeof value === "number" && Number.isSafeInteger(value) && value >= 0;

export function isCursor(value: unknown): value is TableCursor {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const cursor = value as Record<string, unknown>;
  return safeCount(cursor.offset) && safeCount(cursor.row) && typeof cursor.revision === "string";
}

export function readTablePosition(raw: string | null): TablePosition | null {
  if (raw === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null) return null;
  const { cursors, page } = value as Record<string, unknown>;
  if (!Array.isArray(cursors) || cursors.length === 0 || cursors[0] !== null) return null;
  if (!cursors.slice(1).every(isCursor)) return null;
  if (typeof page !== "number" || !Number.isInteger(page) || page < 0 || page >= cursors.length) return null;
  return { cursors: cursors as TablePosition["cursors"], page };
}

// The session storage of the profile, failures thrown (the pager shows them).
export const tablePositionStorage = {
  read(tabId: string): TablePosition | null {
    return readTablePosition(sessionStorage.getItem(scopedKey(tablePositionKey(tabId))));
  },
  write(tabId: string, position: TablePosition) {
    sessionStorage.setItem(scopedKey(tablePositionKey(tabId)), JSON.stringify(position));
  },
};
