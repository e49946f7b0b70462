// Send records: what was sent from a draft, stored in the profile's local
// storage before the command is invoked and removed only once the desktop has
// answered definitely, so that no send is lost or carried out twice.

export const PENDING_KEY = "kestrova.composer.pending.v2";
export const PENDING_KEY_V1 = "kestrova.composer.pending.v1";
export const RECORDS_INVALID = "发送恢复记录无效，已停止发送以避免重复执行";
export const FOLLOWUP_RECORDS_INVALID = "跟进消息恢复记录无效，已停止发送以避免重复执行";

export interface ModelSelection {
  config_id: string;
  version: string;
  effort: string | null;
  fast: boolean;
}

export interface ComposerRequest {
  draft_id?: string;
  topic_id?: string;
  goal?: true;
  thread_id: string | null;
  workspace_id: string;
  prompt: string;
  retry_of: null;
  selection: ModelSelection | null;
  attachments: string[];
  client_request_id: string;
}

export interface FollowupTarget {
  mode: "queue" | "steer";
  run_id: string;
}

export interface SendRecord {
  draftKey: string;
  request: ComposerRequest;
  followup?: FollowupTarget;
}

export interface RecordStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export class SendRecordsInvalid extends Error {}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function checkRecord(value: unknown): SendRecord {
  if (!isObject(value) || typeof value.draftKey !== "string" || value.draftKey === "") throw new SendRecordsInvalid(RECORDS_INVALID);
  const request = value.request;
  if (!isObject(request) || typeof request.client_request_id !== "string" || typeof request.prompt !== "string"
      || !Array.isArray(request.attachments)) {
    throw new SendRecordsInvalid(RECORDS_INVALID);
  }
  if (value.followup !== undefined) {
    const followup = value.followup;
    if (!isObject(followup) || (followup.mode !== "queue" && followup.mode !== "steer")
        || typeof followup.run_id !== "string" || followup.run_id === "") {
      throw new SendRecordsInvalid(FOLLOWUP_RECORDS_INVALID);
    }
  }
  return value as unknown as SendRecord;
}

// The stored value: the v2 list, else the v1 single record as a list.
function storedValue(storage: RecordStorage): unknown {
  const v2 = storage.getItem(PENDING_KEY);
  const text = v2 ?? storage.getItem(PENDING_KEY_V1);
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new SendRecordsInvalid(RECORDS_INVALID);
  }
  return v2 === null ? [parsed] : parsed;
}

// Every record, or SendRecordsInvalid when any of them fails its check.
export function readSendRecords(storage: RecordStorage): SendRecord[] {
  const value = storedValue(storage);
  if (!Array.isArray(value)) throw new SendRecordsInvalid(RECORDS_INVALID);
  return value.map(checkRecord);
}

export function writeSendRecords(storage: RecordStorage, records: SendRecord[]) {
  if (records.length === 0) storage.removeItem(PENDING_KEY);
  else storage.setItem(PENDING_KEY, JSON.stringify(records));
  storage.removeItem(PENDING_KEY_V1);
}

// What can still be read out of an invalid stored value: the records that
// name a client request id, whole or not.
export interface ReadableRequest {
  draftKey: string | null;
  requestId: string;
  prompt: string;
  followup: boolean;
}

export function readableRequests(storage: RecordStorage): ReadableRequest[] {
  let value: unknown;
  try {
    value = storedValue(storage);
  } catch {
    return [];
  }
  const list = Array.isArray(value) ? value : [value];
  const found: ReadableRequest[] = [];
  for (const entry of list) {
    if (!isObject(entry) || !isObject(entry.request) || typeof entry.request.client_request_id !== "string") continue;
    found.push({
      draftKey: typeof entry.draftKey === "string" && entry.draftKey !== "" ? entry.draftKey : null,
      requestId: entry.request.client_request_id,
      prompt: typeof entry.request.prompt === "string" ? entry.request.prompt : "",
      followup: entry.followup !== undefined && entry.followup !== null,
    });
  }
  return found;
}

export function removeAllSendRecords(storage: RecordStorage) {
  storage.removeItem(PENDING_KEY);
  storage.removeItem(PENDING_KEY_V1);
}

// The title a new thread shows until the snapshot gives its own.
export const SEND_TITLE_FALLBACK = "请查看所附资料。";
export const SEND_TITLE_LENGTH = 40;

export function sendTitle(prompt: string): string {
  const line = prompt.split(/\r?\n/).map((part) => part.trim()).find((part) => part !== "");
  // eslint-disable-next-line no-control-regex
  const clean = (line ?? SEND_TITLE_FALLBACK).replace(/[\u0000-\u001f\u007f]/g, "");
  const characters = [...clean];
  return characters.length > SEND_TITLE_LENGTH ? `${characters.slice(0, SEND_TITLE_LENGTH).join("")}…` : clean;
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((item, index) => item === b[index]);
const sameSelection = (a: ModelSelection | null, b: ModelSelection | null | undefined) =>
  JSON.stringify(a ?? null) === JSON.stringify(b ?? null);

// The resend of a recorded request counts as the same send.
export function sameSend(record: SendRecord, draftKey: string, request: ComposerRequest): boolean {
  return record.draftKey === draftKey && record.request.prompt === request.prompt
    && (record.request.goal === true) === (request.goal === true) && sameList(record.request.attachments, request.attachments);
}

export function sameRequest(recorded: ComposerRequest, built: ComposerRequest): boolean {
  return recorded.prompt === built.prompt && sameList(recorded.attachments, built.attachments)
    && (recorded.goal === true) === (built.goal === true) && sameSelection(built.selection, recorded.selection);
}
