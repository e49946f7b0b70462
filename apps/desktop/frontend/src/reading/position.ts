// The stored reading position of a thread (profile-scoped local storage):
// the newer form names the message, run and content block the reader was at;
// the older form {top, follow} is still written beside it and read when no
// valid newer form exists. Storage failures are ignored.

import { profileLocalStorage } from "../common/commands";

export interface ReadingPosition {
  message: string;
  run: string;
  block: number;
  offset: number;
  follow: boolean;
  top: number;
}

export interface OldPosition {
  top: number;
  follow: boolean;
}

export const positionKey = (threadId: string) => `kestrova.reading.v2:${threadId}`;
export const oldPositionKey = (threadId: string) => `kestrova.reading.v1:${threadId}`;

export interface PositionStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function parse(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const value = JSON.parse(text) as unknown;
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function readPosition(threadId: string, storage: PositionStorage = profileLocalStorage): ReadingPosition | OldPosition | null {
  let raw: Record<string, unknown> | null = null;
  try {
    raw = parse(storage.getItem(positionKey(threadId)));
  } catch {
    raw = null;
  }
  if (raw !== null && typeof raw.message === "string" && raw.message !== "" && typeof raw.run === "string" && raw.run !== ""
    && Number.isInteger(raw.block) && (raw.block as number) >= 0 && finite(raw.offset) && typeof raw.follow === "boolean"
    && finite(raw.top)) {
    return { message: raw.message, run: raw.run, block: raw.block as number, offset: raw.offset, follow: raw.follow, top: raw.top };
  }
  let old: Record<string, unknown> | null = null;
  try {
    old = parse(storage.getItem(oldPositionKey(threadId)));
  } catch {
    old = null;
  }
  if (old !== null && finite(old.top) && typeof old.follow === "boolean") return { top: old.top, follow: old.follow };
  return null;
}

export const isFullPosition = (position: ReadingPosition | OldPosition | null): position is ReadingPosition =>
  position !== null && "message" in position;

export function storePosition(threadId: string, position: ReadingPosition, storage: PositionStorage = profileLocalStorage) {
  try {
    storage.setItem(positionKey(threadId), JSON.stringify(position));
    storage.setItem(oldPositionKey(threadId), JSON.stringify({ top: position.top, follow: position.follow }));
  } catch {
    // The position is only a convenience.
  }
}
