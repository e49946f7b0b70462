// The account screens' pure parts: phone and code validity, the account
// error's text, the subscription badge, the covered end and further grants,
// the account state's restore, profile refresh and sign-out, and the
// heartbeat's timing.

process.env.TZ = "UTC";

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAccountState } from "../../src/account/accountState";
import { furtherGrants, subscriptionBadge, subscriptionLine } from "../../src/account/badge";
import { reportActivity, startHeartbeat } from "../../src/account/heartbeat";
import { PLACEHOLDER_CELLS, qrPhase } from "../../src/account/QrFrame";
import { ACCOUNT_UNAVAILABLE, accountFailure, isValidCode, isValidPhone, type AccountProfile, type Grant } from "../../src/account/records";
import { scanCache } from "../../src/account/scanCache";

describe("phone code form checks", () => {
  it.each([
    ["13800000000", true], ["19912345678", true], ["12800000000", false], ["1380000000", false], ["138000000001", false],
    ["138 0000 000", false], ["+8613800000", false], ["", false],
  ])("phone %j is valid: %s", (phone, valid) => expect(isValidPhone(phone)).toBe(valid));
  it.each([["123456", true], ["12345", false], ["12345a", false], ["1234567", false], ["１２３４５６", false]])(
    "code %j is valid: %s", (code, valid) => expect(isValidCode(code)).toBe(valid));
});

describe("account error text", () => {
  it("takes a record's message, code and retry time", () => {
    expect(accountFailure({ code: "rate_limited", message: "请求过于频繁", retry_after_seconds: 30 }))
      .toEqual({ message: "请求过于频繁", code: "rate_limited", retryAfterSeconds: 30 });
    expect(accountFailure({ code: "x", message: "失败" }).retryAfterSeconds).toBe(0);
    expect(accountFailure({ code: "x", message: "失败", retry_after_seconds: "30" }).retryAfterSeconds).toBe(0);
  });
  it.each([["plain text", "无法连接"], ["an Error", new TypeError("Load failed")], ["a record without a message", { code: "x" }], ["null", null]])(
    "%s is the service being unavailable", (_, error) =>
      expect(accountFailure(error)).toEqual({ message: ACCOUNT_UNAVAILABLE, code: "", retryAfterSeconds: 0 }));
});

const grant = (fields: Partial<Grant>): Grant => ({ id: fields.id ?? "g", product_id: "basic", status: "active", starts_at: "2025-07-01T00:00:00Z",
  expires_at: "2026-06-30T16:30:00Z", name: "", ...fields });
const profileOf = (grants: Grant[]): AccountProfile => ({ account_id: "a", display_name: "", avatar: "", identities: [], grants });
const NOW = Date.parse("2026-01-01T00:00:00Z");

describe("subscription badge", () => {
  it("an active basic grant: its end as the local date, the Shanghai time in the tooltip", () => {
    const badge = subscriptionBadge(profileOf([grant({})]), "actual", NOW);
    expect(badge).toMatchObject({ label: "已订阅", description: "有效至 2026/6/30", tone: "brand", tooltip: "有效至 2026年7月1日 00:30。" });
    expect(subscriptionLine(badge)).toBe("有效至 2026/6/30");
  });
  it("a scheduled basic grant starting at the end extends it, one starting later does not", () => {
    const active = grant({ id: "a", expires_at: "2026-06-30" });
    const joined = grant({ id: "s", status: "scheduled", starts_at: "2026-06-30", expires_at: "2027-06-30" });
    expect(subscriptionBadge(profileOf([active, joined]), "actual", NOW).description).toBe("有效至 2027/6/30");
    expect(furtherGrants(profileOf([active, joined]), "actual")).toEqual([]);
    const gap = grant({ id: "s", status: "scheduled", starts_at: "2026-07-02", expires_at: "2027-07-02" });
    expect(subscriptionBadge(profileOf([active, gap]), "actual", NOW).description).toBe("有效至 2026/6/30");
    expect(furtherGrants(profileOf([active, gap]), "actual")).toEqual([
      { id: "s", name: "数据订阅", dates: "2026/7/2 — 2027/7/2", state: "待生效" }]);
  });
  it("the latest basic grant expired: \"订阅已到期\"; none at all: \"未订阅\"", () => {
    const expired = subscriptionBadge(profileOf([grant({ status: "expired", expires_at: "2025-12-01T00:00:00Z" }),
      grant({ id: "old", status: "expired", expires_at: "2024-01-01T00:00:00Z" })]), "actual", NOW);
    expect(expired).toMatchObject({ label: "订阅已到期", tone: "warning", tooltip: "到期时间：2025年12月1日 08:00。本机数据仍可使用。" });
    expect(subscriptionBadge(profileOf([]), "actual", NOW)).toMatchObject({ label: "未订阅", description: "未订阅", tone: "neutral" });
    expect(subscriptionBadge(profileOf([grant({ status: "expired", expires_at: "soon" })]), "actual", NOW).tooltip)
      .toBe("到期时间：时间待确认。本机数据仍可使用。");
  });
  it("a preview mode decides the badge whatever the grants, and hides the further grants", () => {
    const profile = profileOf([grant({}), grant({ id: "x", product_id: "level2", name: "" })]);
    const free = subscriptionBadge(profile, "free", NOW);
    expect(free).toMatchObject({ label: "免费用户（预览）", tone: "neutral" });
    expect(subscriptionLine(free)).toBe("免费用户（预览），正在预览界面，真实权益保持不变");
    expect(subscriptionBadge(profileOf([]), "subscribed", NOW).label).toBe("订阅用户（预览）");
    expect(furtherGrants(profile, "free")).toEqual([]);
    expect(furtherGrants(profile, "actual")).toEqual([{ id: "x", name: "附加数据权益", dates: "2025/7/1 — 2026/6/30", state: "生效中" }]);
  });
});

describe("QR frame", () => {
  it("the phase, first match wins", () => {
    expect(qrPhase({ refreshing: true, state: "expired", failed: true, loaded: true })).toBe("refreshing");
    for (const state of ["expired", "cancelled", "consumed"]) expect(qrPhase({ refreshing: false, state, failed: true, loaded: true })).toBe("expired");
    expect(qrPhase({ refreshing: false, state: "waiting", failed: true, loaded: true })).toBe("failed");
    expect(qrPhase({ refreshing: false, state: "waiting", failed: false, loaded: true })).toBe("ready");
    expect(qrPhase({ refreshing: false, state: "waiting", failed: false, loaded: false })).toBe("loading");
  });
  it("the placeholder's cells lie in the offset 19 × 19 grid", () => {
    expect(PLACEHOLDER_CELLS[0]).toEqual({ x: 3, y: 3, group: 0 });
    expect(PLACEHOLDER_CELLS.every((cell) => cell.x >= 3 && cell.x <= 21 && cell.y >= 3 && cell.y <= 21)).toBe(true);
    const drawn = Array.from({ length: 361 }, (_, t) => t).filter((t) => (73 * t + 19 * t * t) % 101 < 52).length;
    expect(PLACEHOLDER_CELLS.length).toBe(drawn);
  });
  it("the scan cache keeps a scan only when no clear came since its start", () => {
    scanCache.clear();
    const started = scanCache.generation();
    scanCache.clear();
    scanCache.store({ id: "s", state: "waiting", expires_at: "2099-01-01T00:00:00Z" }, started);
    expect(scanCache.get()).toBeNull();
    scanCache.store({ id: "s", state: "waiting", expires_at: "2099-01-01T00:00:00Z" }, scanCache.generation());
    expect(scanCache.usable()?.id).toBe("s");
    expect(scanCache.usable(Date.parse("2099-01-02T00:00:00Z"))).toBeNull();
    scanCache.merge({ id: "s", state: "ready", expires_at: "2099-01-01T00:00:00Z" });
    expect(scanCache.usable()).toBeNull();
  });
});

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;
function fakeCall(answers: Answers) {
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const invoke = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ command, args });
    const answer = answers[command];
    if (!answer) return null as T;
    return (await answer(args ?? {})) as T;
  };
  return { calls, invoke };
}
const sessionOf = (id: string, expires: string) => ({ account: { id, phone_masked: "138****0000", created_at: "" }, expires_at: expires });

describe("account state", () => {
  it("restore: no session opens the dialog; a failure stores its text and opens it", async () => {
    const none = createAccountState(fakeCall({ account_current: () => null }).invoke);
    await none.restore();
    expect(none.get()).toMatchObject({ session: null, open: true, loading: false, error: "" });
    const failing = createAccountState(fakeCall({ account_current: () => Promise.reject("offline") }).invoke);
    await failing.restore();
    expect(failing.get()).toMatchObject({ open: true, loading: false, error: ACCOUNT_UNAVAILABLE });
  });
  it("profile answers of an older request or another account are ignored; a failure keeps the profile", async () => {
    const answers: ((value: unknown) => void)[] = [];
    const fake = fakeCall({ commerce_request: () => new Promise((resolve) => answers.push(resolve)) });
    const state = createAccountState(fake.invoke);
    state.changed(sessionOf("acct-1", "2099-01-01T00:00:00Z"));
    const first = state.refreshProfile();
    const second = state.refreshProfile();
    answers[1]({ account_id: "acct-1", display_name: "新", avatar: "", identities: [], grants: [] });
    answers[0]({ account_id: "acct-1", display_name: "旧", avatar: "", identities: [], grants: [] });
    await Promise.all([first, second]);
    expect(state.get().profile?.display_name).toBe("新");
    const other = state.refreshProfile();
    answers[2]({ account_id: "acct-2", display_name: "别人", avatar: "", identities: [], grants: [] });
    await other;
    expect(state.get().profile?.display_name).toBe("新");
    const failed = fakeCall({ commerce_request: () => Promise.reject({ code: "x", message: "资料读取失败" }) });
    const kept = createAccountState(failed.invoke);
    kept.changed(sessionOf("acct-1", "2099-01-01T00:00:00Z"));
    await kept.refreshProfile();
    expect(kept.get().profileError).toBe("资料读取失败");
  });
  it("two fast sign-outs send one account_logout; a failed one keeps the session with its text", async () => {
    let finish: (value: unknown) => void = () => {};
    const fake = fakeCall({ account_logout: () => new Promise((resolve) => (finish = resolve)) });
    const state = createAccountState(fake.invoke);
    state.changed(sessionOf("acct-1", "2099-01-01T00:00:00Z"));
    const first = state.logout(false);
    expect(await state.logout(true)).toBe(false);
    expect(state.get()).toMatchObject({ leaving: true, loading: true });
    // The desktop is asked once the leaving screen was drawn.
    await vi.waitFor(() => expect(fake.calls.some((call) => call.command === "account_logout")).toBe(true));
    finish(null);
    expect(await first).toBe(true);
    expect(fake.calls.filter((call) => call.command === "account_logout")).toEqual([{ command: "account_logout", args: { allSessions: false } }]);
    expect(state.get()).toMatchObject({ session: null, leaving: false, loading: false });
    const refused = createAccountState(fakeCall({ account_logout: () => Promise.reject({ code: "x", message: "退出失败" }) }).invoke);
    refused.changed(sessionOf("acct-1", "2099-01-01T00:00:00Z"));
    expect(await refused.logout(true)).toBe(false);
    expect(refused.get()).toMatchObject({ error: "退出失败", leaving: false });
    expect(refused.get().session?.account.id).toBe("acct-1");
  });
  it("updateSession replaces only the same account's session", () => {
    const state = createAccountState(fakeCall({}).invoke);
    state.changed(sessionOf("acct-1", "2099-01-01T00:00:00Z"));
    state.updateSession(sessionOf("acct-2", "2099-01-01T00:00:00Z"));
    expect(state.get().session?.account.id).toBe("acct-1");
    state.updateSession({ ...sessionOf("acct-1", "2099-01-01T00:00:00Z"), expires_at: "2100-01-01T00:00:00Z" });
    expect(state.get().session?.expires_at).toBe("2100-01-01T00:00:00Z");
  });
});

describe("heartbeat", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const beats = (calls: { command: string; args?: Record<string, unknown> }[]) =>
    calls.map((call) => (call.args?.request as { active: boolean }).active);
  const key = () => {
    const event = new KeyboardEvent("keydown", { key: "a" });
    // happy-dom marks dispatched events untrusted; the browser does the same for scripted ones.
    Object.defineProperty(event, "isTrusted", { value: true });
    window.dispatchEvent(event);
  };
  it("at once with active false; a key sends active true at once; later activity waits for the minute", async () => {
    const fake = fakeCall({});
    const heartbeat = startHeartbeat({ invoke: fake.invoke });
    await vi.advanceTimersByTimeAsync(0);
    expect(beats(fake.calls)).toEqual([false]);
    key();
    await vi.advanceTimersByTimeAsync(0);
    expect(beats(fake.calls)).toEqual([false, true]);
    key();
    await vi.advanceTimersByTimeAsync(59000);
    expect(beats(fake.calls)).toEqual([false, true]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(beats(fake.calls)).toEqual([false, true, true]);
    await vi.advanceTimersByTimeAsync(60000);
    expect(beats(fake.calls)).toEqual([false, true, true, false]);
    heartbeat.stop();
  });
  it("an untrusted key is ignored; active runs count; one heartbeat in flight", async () => {
    let release: () => void = () => {};
    const fake = fakeCall({ commerce_request: () => new Promise<void>((resolve) => (release = resolve)) });
    const heartbeat = startHeartbeat({ invoke: fake.invoke, activeRuns: () => true });
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    await vi.advanceTimersByTimeAsync(120000);
    expect(beats(fake.calls)).toEqual([true]);
    release();
    await vi.advanceTimersByTimeAsync(60000);
    expect(beats(fake.calls)).toEqual([true, true]);
    heartbeat.stop();
  });
  it("a research page's report counts as activity; none reaches a stopped heartbeat", async () => {
    const fake = fakeCall({});
    const heartbeat = startHeartbeat({ invoke: fake.invoke });
    await vi.advanceTimersByTimeAsync(0);
    reportActivity();
    await vi.advanceTimersByTimeAsync(0);
    expect(beats(fake.calls)).toEqual([false, true]);
    heartbeat.stop();
    reportActivity();
    await vi.advanceTimersByTimeAsync(120000);
    expect(beats(fake.calls)).toEqual([false, true]);
  });
  it("activity during the first heartbeat sends an active one when it completes", async () => {
    let release: () => void = () => {};
    const fake = fakeCall({ commerce_request: () => new Promise<void>((resolve) => (release = resolve)) });
    const heartbeat = startHeartbeat({ invoke: fake.invoke });
    key();
    expect(beats(fake.calls)).toEqual([false]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(beats(fake.calls)).toEqual([false, true]);
    heartbeat.stop();
  });
});
