import { describe, expect, test, vi } from "vitest";
import { PENDING_KEY, PENDING_KEY_V1, readSendRecords, sendTitle, type SendRecord } from "../../../src/conversation/sendRecords";
import { RECOVERY_FAILED_PREFIX, REJECTED_PREFIX, SubmissionStore, type SendInput } from "../../../src/conversation/submission";
import { settleDraft, type DraftStore } from "../../../src/conversation/workspace";

function memoryStorage(initial: Record<string, string> = {}) {
  const values = new Map(Object.entries(initial));
  return {
    values,
    getItem: (key: string) => values.get(key) ?? null,
    setItem: (key: string, value: string) => void values.set(key, value),
    removeItem: (key: string) => void values.delete(key),
  };
}

function store(call: (command: string, args: Record<string, unknown>) => Promise<unknown>, storage = memoryStorage()) {
  const applied: unknown[] = [];
  const submissions = new SubmissionStore({
    call: vi.fn(call), storage, errorText: (error) => (typeof error === "string" ? error : (error as { message?: string })?.message ?? ""),
    requireSignIn: () => true, applyAccepted: (accepted) => void applied.push(accepted), storeThreadSelection: () => {}, notifyError: vi.fn(),
  });
  return { submissions, storage, applied };
}

const input = (prompt: string): SendInput => ({
  draftKey: "new:w1:draft:d1", prompt, attachments: [], goal: false, threadId: "", workspaceId: "w1", topicId: null, selection: null, followup: null,
});
const record = (id: string, prompt = "旧"): SendRecord => ({
  draftKey: "new:w1:draft:d1", request: { thread_id: null, workspace_id: "w1", prompt, retry_of: null, selection: null, attachments: [], client_request_id: id },
});

describe("send records", () => {
  test("a v1 record is read as a list and the next write moves it to v2", async () => {
    const storage = memoryStorage({ [PENDING_KEY_V1]: JSON.stringify(record("r1")) });
    expect(readSendRecords(storage).map((entry) => entry.request.client_request_id)).toEqual(["r1"]);
    const { submissions } = store(async () => null, storage);
    await submissions.recover();
    expect(submissions.draftView("new:w1:draft:d1").unconfirmed?.request.client_request_id).toBe("r1");
    await submissions.abandon("new:w1:draft:d1");
    expect(storage.values.has(PENDING_KEY_V1)).toBe(false);
    expect(storage.values.has(PENDING_KEY)).toBe(false);
  });

  test.each([
    ["not a list", "{}", "发送恢复记录无效"],
    ["an empty draft key", JSON.stringify([{ ...record("r"), draftKey: "" }]), "发送恢复记录无效"],
    ["attachments missing", JSON.stringify([{ draftKey: "k", request: { client_request_id: "r", prompt: "" } }]), "发送恢复记录无效"],
    ["a bad follow-up", JSON.stringify([{ ...record("r"), followup: { mode: "later", run_id: "x" } }]), "跟进消息恢复记录无效"],
    ["a follow-up without its run", JSON.stringify([{ ...record("r"), followup: { mode: "queue", run_id: "" } }]), "跟进消息恢复记录无效"],
  ])("%s fails the whole read", (_name, value, text) => {
    expect(() => readSendRecords(memoryStorage({ [PENDING_KEY]: value }))).toThrow(text);
  });

  test.each([
    ["\r\n  \n  第一行  \r\n第二行", "第一行"],
    ["   ", "请查看所附资料。"],
    ["a\u0007b\u007fc", "abc"],
    ["字".repeat(41), `${"字".repeat(40)}…`],
    ["𝑥".repeat(40), "𝑥".repeat(40)],
  ])("the send title of %j", (prompt, title) => expect(sendTitle(prompt)).toBe(title));
});

describe("the send", () => {
  test("a rejection removes the record and keeps the draft with the reason", async () => {
    const { submissions, storage } = store(async () => Promise.reject({ kind: "rejected", message: "账户尚未就绪" }));
    await submissions.recover();
    expect(await submissions.send(input("问题"))).toBeNull();
    expect(storage.values.has(PENDING_KEY)).toBe(false);
    expect(submissions.draftView("new:w1:draft:d1")).toMatchObject({ error: `${REJECTED_PREFIX}账户尚未就绪`, unconfirmed: null, pending: false });
  });

  test("any other failure after sending keeps the record unconfirmed without an error", async () => {
    const { submissions, storage } = store(async () => Promise.reject({ kind: "unconfirmed", message: "x" }));
    await submissions.recover();
    await submissions.send(input("问题"));
    expect(readSendRecords(storage)).toHaveLength(1);
    expect(submissions.draftView("new:w1:draft:d1")).toMatchObject({ error: "" });
    expect(submissions.draftView("new:w1:draft:d1").unconfirmed).not.toBeNull();
  });

  test("a failed recovery question keeps the record and names the failure", async () => {
    const storage = memoryStorage({ [PENDING_KEY]: JSON.stringify([record("r1")]) });
    const { submissions } = store(async () => Promise.reject("桌面暂时不可用"), storage);
    expect(submissions.draftView("new:w1:draft:d1").pending).toBe(true);
    await submissions.recover();
    expect(submissions.draftView("new:w1:draft:d1")).toMatchObject({ pending: false, error: `${RECOVERY_FAILED_PREFIX}桌面暂时不可用` });
    expect(readSendRecords(storage)).toHaveLength(1);
  });

  test("an accepted earlier send found on resend: the same text reports it, other text sends nothing", async () => {
    for (const [prompt, reported] of [["旧", true], ["新", false]] as const) {
      const storage = memoryStorage({ [PENDING_KEY]: JSON.stringify([record("r1")]) });
      const calls: string[] = [];
      const { submissions, applied } = store(async (command) => {
        calls.push(command);
        return calls.length === 1 ? null : { thread_id: "t1" };
      }, storage);
      await submissions.recover();
      const result = await submissions.send(input(prompt));
      expect(calls).toEqual(["submission", "submission"]);
      expect(result !== null).toBe(reported);
      expect(applied).toHaveLength(1);
      expect(storage.values.has(PENDING_KEY)).toBe(false);
    }
  });
});

describe("settling the draft of an accepted send", () => {
  function drafts(initial: Record<string, string>): DraftStore & { texts: Record<string, string> } {
    const texts = { ...initial };
    return {
      texts, text: (key) => texts[key] ?? "", goal: () => false, setText: (key, text) => void (texts[key] = text),
      setGoal: () => {}, subscribe: () => () => {},
    };
  }
  const accepted = (prompt: string) => ({
    draftKey: "new:w1:draft:d1", threadId: "t1", title: prompt,
    request: { ...record("r1", prompt).request },
  });
  test("a draft that still holds the sent text is cleared", () => {
    const store = drafts({ "new:w1:draft:d1": "问题" });
    settleDraft(store, accepted("问题"));
    expect(store.texts).toEqual({ "new:w1:draft:d1": "" });
  });
  test("text typed on during the send survives in the thread's composer", () => {
    const store = drafts({ "new:w1:draft:d1": "问题，还有补充" });
    settleDraft(store, accepted("问题"));
    expect(store.texts).toEqual({ "new:w1:draft:d1": "", t1: "问题，还有补充" });
  });
});
