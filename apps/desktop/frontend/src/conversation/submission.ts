// The submission state of the conversation workspace: sends in flight, the
// start-up recovery, unconfirmed sends and their abandonment. One instance
// serves every conversation screen of the window.

import { newUuid } from "../common/uuid";
import {
  readableRequests, readSendRecords, removeAllSendRecords, sameRequest, sameSend, SendRecordsInvalid, sendTitle,
  writeSendRecords, type ComposerRequest, type FollowupTarget, type ModelSelection, type RecordStorage, type SendRecord,
} from "./sendRecords";
import { draftIdOfKey } from "../common/conversation";

export const CHANGED_RESEND = "上次发送尚未确认，不能更换内容、附件或模型重发。可先放弃未受理的请求，草稿会保留。";
// The composer's refusal of an edited text while the earlier send is unconfirmed.
export const EDITED_RESEND = "上次发送尚未确认，请先核对或放弃该请求，再修改消息。";
export const NOT_SENT_PREFIX = "消息未发送：";
export const REJECTED_PREFIX = "消息未发送，草稿已保留：";
export const RECOVERY_FAILED_PREFIX = "无法确认上次发送结果：";
export const ABANDON_FAILED_PREFIX = "未能确认放弃请求，草稿与请求标识均已保留：";
export const UNCONFIRMED_NOTICE = "暂时无法确认消息是否已发送。草稿已保留，再次发送会先核对结果。";
export const ABANDON_LABEL = "取消这次发送";
export const CLEAR_INVALID_LABEL = "清除无效记录";
export const CLEAR_INVALID_CONFIRM = "清除无效的发送恢复记录？仍能读出的请求会先向桌面端放弃，已受理的请求会打开对应对话。";

// A result the desktop accepted: a run or a follow-up, both naming the thread.
export interface Accepted {
  thread_id: string;
  [key: string]: unknown;
}

// What the workspace does with an accepted send (tabs, drafts); the model
// selection and the send record are kept here.
export interface AcceptedSend {
  draftKey: string;
  request: ComposerRequest;
  threadId: string;
  title: string;
}

export interface SubmissionDeps {
  call: (command: string, args: Record<string, unknown>) => Promise<unknown>;
  storage: RecordStorage;
  errorText: (error: unknown) => string;
  // False for the guest, after it has opened the sign-in window.
  requireSignIn: () => boolean;
  applyAccepted: (accepted: AcceptedSend) => void;
  storeThreadSelection: (threadId: string, selection: ModelSelection | null) => void;
  notifyError: (id: string, text: string) => void;
}

export interface SendInput {
  draftKey: string;
  prompt: string;
  attachments: string[];
  goal: boolean;
  threadId: string;
  workspaceId: string;
  topicId: string | null;
  selection: ModelSelection | null;
  followup: FollowupTarget | null;
}

export interface SubmissionState {
  pendingKeys: readonly string[];
  recovering: boolean;
  unconfirmed: Readonly<Record<string, SendRecord>>;
  errors: Readonly<Record<string, string>>;
  // The validation text while the stored records cannot be read, else "".
  invalid: string;
}

export const WORKSPACE_OPERATION_NOTICE = "workspace-operation";

const isRecordAnswer = (value: unknown): value is Accepted =>
  typeof value === "object" && value !== null && typeof (value as { thread_id?: unknown }).thread_id === "string";

const isRejection = (error: unknown): error is { kind: "rejected"; message: string } =>
  typeof error === "object" && error !== null && (error as { kind?: unknown }).kind === "rejected";

export function buildRequest(input: SendInput, clientRequestId: string): ComposerRequest {
  const request: ComposerRequest = {
    thread_id: input.threadId === "" ? null : input.threadId,
    workspace_id: input.workspaceId,
    prompt: input.prompt,
    retry_of: null,
    selection: input.selection,
    attachments: [...input.attachments],
    client_request_id: clientRequestId,
  };
  if (input.threadId === "") {
    const draftId = draftIdOfKey(input.draftKey);
    if (draftId !== null) request.draft_id = draftId;
    if (input.topicId) request.topic_id = input.topicId;
  }
  if (input.goal) request.goal = true;
  return request;
}

export class SubmissionStore {
  #deps: SubmissionDeps;
  #state: SubmissionState = { pendingKeys: [], recovering: true, unconfirmed: {}, errors: {}, invalid: "" };
  #subscribers = new Set<() => void>();
  #recovery: Promise<void> | null = null;

  constructor(deps: SubmissionDeps) {
    this.#deps = deps;
  }

  get state(): SubmissionState {
    return this.#state;
  }

  subscribe = (subscriber: () => void) => {
    this.#subscribers.add(subscriber);
    return () => void this.#subscribers.delete(subscriber);
  };

  getState = () => this.#state;

  #set(change: Partial<SubmissionState>) {
    this.#state = { ...this.#state, ...change };
    this.#subscribers.forEach((subscriber) => subscriber());
  }

  #setError(draftKey: string, text: string) {
    this.#set({ errors: { ...this.#state.errors, [draftKey]: text } });
  }

  #dropUnconfirmed(draftKey: string) {
    if (!(draftKey in this.#state.unconfirmed)) return;
    const unconfirmed = { ...this.#state.unconfirmed };
    delete unconfirmed[draftKey];
    this.#set({ unconfirmed });
  }

  #records(): SendRecord[] {
    try {
      const records = readSendRecords(this.#deps.storage);
      if (this.#state.invalid !== "") this.#set({ invalid: "" });
      return records;
    } catch (error) {
      if (error instanceof SendRecordsInvalid) this.#set({ invalid: error.message });
      throw error;
    }
  }

  #storeRecord(record: SendRecord) {
    const others = this.#records().filter((entry) => entry.draftKey !== record.draftKey);
    writeSendRecords(this.#deps.storage, [...others, record]);
  }

  #removeRecord(draftKey: string, requestId: string) {
    let records: SendRecord[];
    try {
      records = this.#records();
    } catch {
      return;
    }
    const kept = records.filter((entry) => !(entry.draftKey === draftKey && entry.request.client_request_id === requestId));
    if (kept.length !== records.length) writeSendRecords(this.#deps.storage, kept);
  }

  // Applies an accepted answer to the workspace, then forgets the record.
  #apply(record: SendRecord, accepted: Accepted) {
    this.#deps.storeThreadSelection(accepted.thread_id, record.request.selection ?? null);
    this.#deps.applyAccepted({
      draftKey: record.draftKey,
      request: record.request,
      threadId: accepted.thread_id,
      title: sendTitle(record.request.prompt),
    });
    this.#removeRecord(record.draftKey, record.request.client_request_id);
    this.#dropUnconfirmed(record.draftKey);
  }

  #ask(record: SendRecord): Promise<unknown> {
    const requestId = record.request.client_request_id;
    return this.#deps.call(record.followup ? "followup_get" : "submission", { requestId });
  }

  // The stored request of the draft's earlier send, or null (also when the
  // records cannot be read: the send then says why).
  recordedRequest(draftKey: string): ComposerRequest | null {
    try {
      return this.#records().find((record) => record.draftKey === draftKey)?.request ?? null;
    } catch {
      return null;
    }
  }

  // A send the composer refused before it began: the reason is the draft's error.
  refuse(draftKey: string, text: string) {
    this.#setError(draftKey, text);
  }

  // The send: returns the accepted result, or null when nothing
  // new was accepted.
  async send(input: SendInput): Promise<Accepted | null> {
    const { draftKey } = input;
    if (!this.#deps.requireSignIn()) return null;
    if (this.#state.recovering || this.#state.pendingKeys.includes(draftKey)) return null;
    this.#set({ pendingKeys: [...this.#state.pendingKeys, draftKey], errors: { ...this.#state.errors, [draftKey]: "" } });
    let sent = false;
    try {
      const recorded = this.#records().find((record) => record.draftKey === draftKey) ?? null;
      if (recorded !== null) {
        const answer = await this.#ask(recorded);
        if (isRecordAnswer(answer)) {
          this.#apply(recorded, answer);
          const again = buildRequest(input, recorded.request.client_request_id);
          return sameSend(recorded, draftKey, again) ? answer : null;
        }
      }
      const request = buildRequest(input, recorded?.request.client_request_id ?? newUuid());
      if (recorded !== null && !sameRequest(recorded.request, request)) throw new Error(CHANGED_RESEND);
      const followup = recorded !== null ? recorded.followup : input.followup ?? undefined;
      const record: SendRecord = followup ? { draftKey, request, followup } : { draftKey, request };
      this.#storeRecord(record);
      this.#set({ unconfirmed: { ...this.#state.unconfirmed, [draftKey]: record } });
      sent = true;
      const answer = followup
        ? await this.#deps.call("followup_send", { request: { request, mode: followup.mode, run_id: followup.run_id } })
        : await this.#deps.call("submit", { request });
      if (!isRecordAnswer(answer)) return null;
      this.#apply(record, answer);
      return answer;
    } catch (error) {
      if (!sent) {
        this.#setError(draftKey, NOT_SENT_PREFIX + this.#deps.errorText(error));
      } else if (isRejection(error)) {
        const record = this.#state.unconfirmed[draftKey];
        if (record) this.#removeRecord(draftKey, record.request.client_request_id);
        this.#dropUnconfirmed(draftKey);
        this.#setError(draftKey, REJECTED_PREFIX + this.#deps.errorText(error));
      }
      return null;
    } finally {
      this.#set({ pendingKeys: this.#state.pendingKeys.filter((key) => key !== draftKey) });
    }
  }

  // The start-up recovery; runs once.
  recover(): Promise<void> {
    this.#recovery ??= this.#recover();
    return this.#recovery;
  }

  async #recover() {
    let records: SendRecord[];
    try {
      records = this.#records();
    } catch (error) {
      this.#deps.notifyError(WORKSPACE_OPERATION_NOTICE, this.#deps.errorText(error));
      this.#set({ recovering: false });
      return;
    }
    await Promise.all(records.map(async (record) => {
      try {
        const answer = await this.#ask(record);
        if (isRecordAnswer(answer)) this.#apply(record, answer);
        else this.#set({ unconfirmed: { ...this.#state.unconfirmed, [record.draftKey]: record } });
      } catch (error) {
        this.#set({ unconfirmed: { ...this.#state.unconfirmed, [record.draftKey]: record } });
        this.#setError(record.draftKey, RECOVERY_FAILED_PREFIX + this.#deps.errorText(error));
      }
    }));
    this.#set({ recovering: false });
  }

  // "取消这次发送": gives up the draft's unconfirmed send.
  async abandon(draftKey: string): Promise<void> {
    let record: SendRecord | undefined;
    try {
      record = this.#records().find((entry) => entry.draftKey === draftKey);
    } catch (error) {
      this.#setError(draftKey, ABANDON_FAILED_PREFIX + this.#deps.errorText(error));
      return;
    }
    if (record === undefined) {
      this.#dropUnconfirmed(draftKey);
      return;
    }
    try {
      const requestId = record.request.client_request_id;
      const answer = await this.#deps.call(record.followup ? "followup_abandon" : "abandon_submission", { requestId });
      if (isRecordAnswer(answer)) this.#apply(record, answer);
      else this.#removeRecord(draftKey, requestId);
      this.#dropUnconfirmed(draftKey);
      this.#setError(draftKey, "");
    } catch (error) {
      this.#setError(draftKey, ABANDON_FAILED_PREFIX + this.#deps.errorText(error));
    }
  }

  // "清除无效记录": abandons every request that can still be read out of an
  // invalid stored value (opening what the desktop had accepted), then
  // removes the value. Keeps it when any abandonment fails.
  async clearInvalid(draftKey: string): Promise<void> {
    const failures: string[] = [];
    await Promise.all(readableRequests(this.#deps.storage).map(async (entry) => {
      try {
        const answer = await this.#deps.call(entry.followup ? "followup_abandon" : "abandon_submission", { requestId: entry.requestId });
        if (isRecordAnswer(answer) && entry.draftKey !== null) {
          this.#deps.applyAccepted({ draftKey: entry.draftKey, request: { prompt: entry.prompt } as ComposerRequest,
            threadId: answer.thread_id, title: sendTitle(entry.prompt) });
        }
      } catch (error) {
        failures.push(this.#deps.errorText(error));
      }
    }));
    if (failures.length > 0) {
      this.#setError(draftKey, ABANDON_FAILED_PREFIX + failures[0]);
      return;
    }
    removeAllSendRecords(this.#deps.storage);
    this.#set({ invalid: "", errors: Object.fromEntries(Object.entries(this.#state.errors).map(([key]) => [key, ""])) });
  }

  // For one draft: pending, its unconfirmed record, its error.
  draftView(draftKey: string) {
    const state = this.#state;
    return {
      pending: state.recovering || state.pendingKeys.includes(draftKey),
      sending: state.pendingKeys.includes(draftKey),
      unconfirmed: state.unconfirmed[draftKey] ?? null,
      error: state.errors[draftKey] ?? "",
      invalid: state.invalid,
    };
  }
}
