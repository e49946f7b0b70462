// The update views' rules and stores: the research indicator, the research
// tabs' state, the title bar's item, the two rows of the page "更新", the
// research project poll (generations, failed parts, the reset when the last
// view leaves, nothing for the guest), the repair's request id and the
// client store's reads after every command.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createClientActions, createClientUpdates, INITIAL_STATUS, readClientStatus, type ClientStatus } from "../../src/updates/client";
import {
  createResearchActions, createResearchProject, createStudioMarks, EMPTY_RESEARCH, readOnlineStatus, SOURCES_READ_FAILED,
  type OnlineStatus, type PendingSource, type ResearchState,
} from "../../src/updates/research";
import { clientRow, clientTitleItem, researchIndicator, researchRow, researchTabState } from "../../src/updates/rules";

const online = (fields: Partial<OnlineStatus> = {}): OnlineStatus => ({ ...readOnlineStatus({ current: "1.0.0" })!, ...fields });
const research = (fields: Partial<ResearchState> = {}): ResearchState => ({ ...EMPTY_RESEARCH, ...fields });
const source = (id: string, fields: Partial<PendingSource> = {}): PendingSource =>
  ({ id, kind: "source", can_retry: true, can_repair: true, repair: { pending: false, thread_id: "", workspace_id: "" }, ...fields });
const pageFailure = { failure_id: "page-1", pending: false, thread_id: "", workspace_id: "" };
const client = (fields: Partial<ClientStatus> = {}): ClientStatus => ({ ...INITIAL_STATUS, current: "0.3.3", ...fields });
const noActions = { busy: null, error: "" };

describe("the research indicator, first matching rule", () => {
  it.each<[string, ResearchState, string | null, string?]>([
    ["a store error wins over disabled", research({ error: SOURCES_READ_FAILED, version: online({ disabled: true }) }), "研究工程更新需要处理", "error"],
    ["the version's error", research({ version: online({ error: "官方发布包缺少校验值" }) }), "研究工程更新需要处理", "error"],
    ["no version", research(), null],
    ["a bound development source", research({ version: online({ disabled: true, available: "1.1.0" }), sources: [source("a")] }), null],
    ["waiting", research({ version: online({ phase: "waiting" }) }), "研究工程更新：等待任务结束", "normal"],
    ["downloading with progress", research({ version: online({ phase: "downloading", progress: 37 }) }), "研究工程正在下载 37%", "busy"],
    ["downloading without progress", research({ version: online({ phase: "downloading", progress: null }) }), "研究工程正在下载", "busy"],
    ["requested", research({ version: online({ requested: true }) }), "正在更新研究工程", "busy"],
    ["building", research({ version: online({ phase: "building" }) }), "正在更新研究工程", "busy"],
    ["pending sources over an available release", research({ version: online({ available: "1.1.0" }), sources: [source("a")] }), "研究工程更新需要处理", "error"],
    ["the page item alone", research({ version: online(), pageRepair: pageFailure }), "研究工程更新需要处理", "error"],
    ["available", research({ version: online({ available: "1.1.0" }) }), "研究工程有可用更新", "normal"],
    ["nothing to do", research({ version: online({ checked: true }) }), null],
  ])("%s", (_, state, text, tone) => {
    const indicator = researchIndicator(state);
    expect(indicator?.text ?? null).toBe(text);
    if (tone) expect(indicator?.tone).toBe(tone);
  });
});

describe("the research tab state", () => {
  const repair = (fields = {}) => ({ ...pageFailure, failure_id: "", ...fields });
  it.each<[string, { phase: string; repair: ReturnType<typeof repair> | null }, string]>([
    ["a pending repair over building", { phase: "building", repair: repair({ pending: true, failure_id: "f" }) }, "repair"],
    ["building over a failure", { phase: "building", repair: repair({ failure_id: "f" }) }, "building"],
    ["waiting", { phase: "waiting", repair: null }, "waiting"],
    ["a failure", { phase: "ready", repair: repair({ failure_id: "f" }) }, "error"],
    ["nothing", { phase: "ready", repair: repair() }, "ready"],
    ["not read yet", { phase: "", repair: null }, "ready"],
  ])("%s", (_, studio, expected) => {
    expect(researchTabState({ mode: "", error: "", ...studio })).toBe(expected);
  });
});

describe("the title bar's client item", () => {
  it.each<[string, ClientStatus, boolean, Record<string, unknown>]>([
    ["ready: the install button", client({ phase: "ready", available: "0.3.4" }), false, { kind: "install", busy: false }],
    ["installing: busy", client({ phase: "installing" }), false, { kind: "install", busy: true }],
    ["ready while the restart runs: busy", client({ phase: "ready" }), true, { kind: "install", busy: true }],
    ["an error", client({ phase: "error", error: "更新检查失败" }), false, { tooltip: "更新检查失败 点击查看更新设置。" }],
    ["downloading", client({ phase: "downloading", progress: 12 }), false, { tooltip: "正在下载客户端更新 12%" }],
    ["downloading without progress", client({ phase: "downloading" }), false, { tooltip: "正在下载客户端更新" }],
    ["verifying", client({ phase: "verifying" }), false, { tooltip: "正在校验客户端更新" }],
    ["checking", client({ phase: "checking" }), false, { tooltip: "正在检查客户端更新" }],
    ["available", client({ phase: "available" }), false, { tooltip: "发现客户端更新，点击查看" }],
    ["idle", client(), false, { kind: "version", text: "v0.3.3", label: "v0.3.3，查看版本与更新", tooltip: "查看版本与更新" }],
  ])("%s", (_, status, restarting, expected) => {
    expect(clientTitleItem(status, "0.3.3", restarting)).toMatchObject(expected);
  });
});

describe("the client row per phase", () => {
  it.each<[string, ClientStatus, { busy: "check" | "download" | "restart" | null; error: string }, unknown, unknown]>([
    ["unconfigured", client({ phase: "unconfigured" }), noActions,
      { kind: "text", text: "此版本尚未配置更新通道。" }, { kind: "text", text: "暂不可用" }],
    ["ready with 0.3.4", client({ phase: "ready", available: "0.3.4" }), noActions,
      { kind: "text", text: "Kestrova 0.3.3，重启后更新至 0.3.4" }, { kind: "button", label: "重启并更新", action: "restart", primary: true }],
    ["available", client({ phase: "available", available: "0.3.4" }), noActions,
      { kind: "text", text: "Kestrova 0.3.3，可更新至 0.3.4" }, { kind: "button", label: "下载更新", action: "download" }],
    ["checked", client({ checkedAt: true }), noActions, { kind: "text", text: "Kestrova 0.3.3" }, { kind: "text", text: "已是最新" }],
    ["not checked", client(), noActions, { kind: "text", text: "Kestrova 0.3.3" }, { kind: "text", text: "等待检查" }],
    ["blocked", client({ phase: "blocked" }), noActions, { kind: "text", text: "Kestrova 0.3.3" }, { kind: "button", label: "重新检查", action: "check" }],
    ["the status's error", client({ phase: "error", error: "签名无效" }), noActions, { kind: "alert", text: "签名无效" }, { kind: "button", label: "重试" }],
    ["an action's error over the status's", client({ error: "签名无效" }), { busy: null, error: "网络不可用" },
      { kind: "alert", text: "网络不可用" }, { kind: "button", label: "重试", action: "check" }],
    ["downloading", client({ phase: "downloading", progress: 40 }), noActions, { kind: "progress", progress: 40 }, { kind: "busy", label: "正在下载" }],
    ["downloading, progress unknown", client({ phase: "downloading", progress: null }), noActions, { kind: "progress", progress: null }, { kind: "busy", label: "正在下载" }],
    ["verifying", client({ phase: "verifying" }), noActions, { kind: "text" }, { kind: "busy", label: "正在校验" }],
    ["installing", client({ phase: "installing" }), noActions, { kind: "text" }, { kind: "busy", label: "正在重启" }],
    ["a manual check running", client(), { busy: "check", error: "" }, { kind: "text" }, { kind: "busy", label: "正在检查" }],
    ["no version yet", INITIAL_STATUS, noActions, { kind: "placeholder" }, { kind: "text", text: "等待检查" }],
  ])("%s", (_, status, actions, description, control) => {
    const row = clientRow(status, actions);
    expect(row.description).toMatchObject(description as object);
    expect(row.control).toMatchObject(control as object);
  });

  it("reads the desktop's record", () => {
    expect(readClientStatus({ phase: "idle", progress: 0, error: null, current: "0.3.3", available: null, checked_at: null, history_url: "h" }))
      .toEqual({ phase: "idle", progress: 0, error: "", current: "0.3.3", available: "", checkedAt: false, historyUrl: "h" });
    expect(readClientStatus(null)).toBeNull();
    expect(readClientStatus({ progress: 3 })).toBeNull();
  });
});

describe("the research row, first match", () => {
  const conversation = { pending: false, thread_id: "t", workspace_id: "w" };
  it.each<[string, ResearchState, boolean, unknown, unknown[]]>([
    ["signed out", research({ version: online({ available: "1.1.0" }) }), false,
      { kind: "text", text: "登录后自动更新研究工程。" }, [{ kind: "text", text: "未登录" }]],
    ["the page item first while the release is current", research({ version: online({ checked: true }), pageRepair: pageFailure, sources: [source("s")] }), true,
      { kind: "text", text: "该页面不是最新状态，需让智能体解决代码问题。" }, [{ kind: "button", label: "让 Agent 处理", action: "repair" }]],
    ["disabled", research({ version: online({ disabled: true }) }), true,
      { kind: "text", text: "正在使用绑定的开发源码。" }, [{ kind: "text", text: "开发源码" }]],
    ["a store error", research({ error: SOURCES_READ_FAILED, version: online() }), true,
      { kind: "alert", text: SOURCES_READ_FAILED }, [{ kind: "button", label: "重试", action: "reload" }]],
    ["a store error without a version", research({ error: SOURCES_READ_FAILED }), true,
      { kind: "alert", text: SOURCES_READ_FAILED }, [{ kind: "button", label: "重试", action: "reload" }]],
    ["the version's error", research({ version: online({ error: "官方发布包缺少校验值" }) }), true,
      { kind: "alert", text: "官方发布包缺少校验值" }, [{ kind: "button", label: "重试", action: "check" }]],
    ["pending items", research({ version: online(), sources: [source("s", { repair: conversation })] }), true,
      { kind: "text", text: "更新暂未完成，当前版本可继续使用。" },
      [{ kind: "button", label: "重试更新", disabled: false }, { kind: "button", label: "查看处理对话" }]],
    ["a pending repair", research({ version: online(), sources: [source("s", { repair: { ...conversation, pending: true } })] }), true,
      { kind: "text" }, [{ kind: "button", label: "重试更新", disabled: true }, { kind: "busy", label: "正在处理" }]],
    ["building hides the items' controls", research({ version: online({ phase: "building", requested: true }), sources: [source("s")] }), true,
      { kind: "text", text: "MirvResearch 1.0.0" }, [{ kind: "busy", label: "正在更新" }]],
    ["waiting", research({ version: online({ phase: "waiting" }) }), true, { kind: "text" }, [{ kind: "text", text: "等待任务结束" }]],
    ["downloading", research({ version: online({ phase: "downloading", progress: 5 }) }), true,
      { kind: "progress", progress: 5 }, [{ kind: "busy", label: "正在下载" }]],
    ["available", research({ version: online({ available: "1.1.0" }) }), true,
      { kind: "text", text: "MirvResearch 1.0.0，可更新至 1.1.0" }, [{ kind: "button", label: "下载更新", action: "install" }]],
    ["checked", research({ version: online({ checked: true }) }), true, { kind: "text" }, [{ kind: "text", text: "已是最新" }]],
    ["nothing read yet", research(), true, { kind: "placeholder" }, [{ kind: "text", text: "等待检查" }]],
  ])("%s", (_, state, signedIn, description, controls) => {
    const row = researchRow(state, signedIn, null);
    expect(row.description).toMatchObject(description as object);
    expect(row.controls).toHaveLength(controls.length);
    row.controls.forEach((control, index) => expect(control).toMatchObject(controls[index] as object));
  });

  it("an action running makes every button busy or disabled", () => {
    expect(researchRow(research({ version: online({ available: "1.1.0" }) }), true, "install").controls).toEqual([{ kind: "busy", label: "正在检查" }]);
    expect(researchRow(research({ version: online(), sources: [source("s")] }), true, "retry").controls)
      .toMatchObject([{ label: "重试更新", disabled: true }, { kind: "busy", label: "正在处理" }]);
  });
});

// A desktop whose answers the test gives one by one.
function scripted() {
  const calls: { command: string; args?: Record<string, unknown> }[] = [];
  const waiting: { command: string; resolve: (value: unknown) => void; reject: (error: unknown) => void }[] = [];
  const call = <T>(command: string, args?: Record<string, unknown>) => {
    calls.push({ command, args });
    return new Promise<T>((resolve, reject) => waiting.push({ command, resolve: resolve as (value: unknown) => void, reject }));
  };
  const take = (command: string) => {
    const index = waiting.findIndex((entry) => entry.command === command);
    if (index < 0) throw new Error(`no call of ${command} waits`);
    return waiting.splice(index, 1)[0];
  };
  return {
    calls, call,
    names: () => calls.map((entry) => entry.command),
    answer: async (command: string, value: unknown) => {
      take(command).resolve(value);
      await vi.advanceTimersByTimeAsync(0);
    },
    fail: async (command: string, error: unknown) => {
      take(command).reject(error);
      await vi.advanceTimersByTimeAsync(0);
    },
    waiting: () => waiting.map((entry) => entry.command),
  };
}

describe("the research project store", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const answerAll = async (desktop: ReturnType<typeof scripted>, version: unknown, sources: unknown, repair: unknown) => {
    await desktop.answer("studio_online_status", version);
    await desktop.answer("studio_pending_sources", sources);
    await desktop.answer("studio_repair_status", repair);
  };

  it("reads the three parts together, one poll at a time, and keeps a failed part", async () => {
    const desktop = scripted();
    const store = createResearchProject({ call: desktop.call, inShell: true, scope: () => "acct-1" });
    const leave = store.retain();
    expect(desktop.waiting()).toEqual(["studio_online_status", "studio_pending_sources", "studio_repair_status"]);
    await vi.advanceTimersByTimeAsync(3000);
    expect(desktop.calls).toHaveLength(3);
    await answerAll(desktop, { current: "1.0.0", available: "1.1.0" }, [{ id: "s", kind: "source" }], { failure_id: "" });
    expect(store.get()).toMatchObject({ version: { available: "1.1.0" }, sources: [{ id: "s" }], error: "" });

    await vi.advanceTimersByTimeAsync(1000);
    await desktop.answer("studio_online_status", { current: "1.0.0" });
    await desktop.fail("studio_pending_sources", "读取失败");
    await desktop.fail("studio_repair_status", "读取失败");
    expect(store.get()).toMatchObject({ version: { available: "" }, sources: [{ id: "s" }], error: "待处理改动读取失败，请重试。" });
    leave();
  });

  it.each([
    ["研究工程正在更新，请稍后重试。"],
    ["研究工程正在更新"],
  ])("a poll refused with %s changes nothing", async (refusal) => {
    const desktop = scripted();
    const store = createResearchProject({ call: desktop.call, inShell: true, scope: () => "acct-1" });
    const leave = store.retain();
    await answerAll(desktop, { current: "1.0.0" }, [], { failure_id: "" });
    const before = store.get();
    await vi.advanceTimersByTimeAsync(1000);
    await desktop.fail("studio_online_status", "版本读取失败");
    await desktop.fail("studio_pending_sources", refusal);
    await desktop.answer("studio_repair_status", { failure_id: "f" });
    expect(store.get()).toBe(before);
    leave();
  });

  it("drops an answer of an old generation and resets when the last view leaves", async () => {
    const desktop = scripted();
    const store = createResearchProject({ call: desktop.call, inShell: true, scope: () => "acct-1" });
    const first = store.retain();
    const second = store.retain();
    await answerAll(desktop, { current: "1.0.0" }, [], { failure_id: "" });
    await vi.advanceTimersByTimeAsync(1000);
    first();
    expect(store.get().version?.current).toBe("1.0.0");
    second();
    expect(store.get()).toEqual(EMPTY_RESEARCH);
    await answerAll(desktop, { current: "2.0.0" }, [], { failure_id: "" });
    expect(store.get()).toEqual(EMPTY_RESEARCH);
    await vi.advanceTimersByTimeAsync(5000);
    expect(desktop.calls).toHaveLength(6);
  });

  it("the guest sends none of the three", async () => {
    const desktop = scripted();
    const store = createResearchProject({ call: desktop.call, inShell: true, scope: () => "guest" });
    const leave = store.retain();
    await store.poll();
    await vi.advanceTimersByTimeAsync(5000);
    expect(desktop.calls).toEqual([]);
    leave();
  });

  it("a repair uses one request id per item, opens a named conversation, and polls after", async () => {
    const desktop = scripted();
    const store = createResearchProject({ call: desktop.call, inShell: true, scope: () => "acct-1" });
    const leave = store.retain();
    await answerAll(desktop, { current: "1.0.0" }, [], { failure_id: "" });
    const opened: string[] = [];
    const selection = { config_id: "c", version: "1", effort: null, fast: false };
    const actions = createResearchActions(store, () => selection, (thread, workspace) => opened.push(`${thread}@${workspace}`));
    const item = source("page-1", { kind: "page" });
    for (let attempt = 0; attempt < 2; attempt++) {
      const done = actions.repair(item);
      expect(actions.get().busy).toBe("repair");
      await desktop.fail("studio_repair", "模型不可用");
      await answerAll(desktop, { current: "1.0.0" }, [], { failure_id: "" });
      await done;
      expect(actions.get()).toEqual({ busy: null, error: "模型不可用" });
    }
    const other = actions.repair(source("s2"));
    await desktop.answer("studio_repair", { thread_id: "t9", workspace_id: "w9" });
    await answerAll(desktop, { current: "1.0.0" }, [], { failure_id: "" });
    await other;
    const repairs = desktop.calls.filter((entry) => entry.command === "studio_repair").map((entry) => entry.args!);
    expect(repairs[0].requestId).toBe(repairs[1].requestId);
    expect(repairs[2].requestId).not.toBe(repairs[0].requestId);
    expect(repairs[0]).toMatchObject({ failureId: "page-1", selection });
    expect(opened).toEqual(["t9@w9"]);
    // An item naming its conversation opens it without a command.
    const sent = desktop.calls.length;
    await actions.repair(source("s3", { repair: { pending: false, thread_id: "t3", workspace_id: "w3" } }));
    expect(desktop.calls.length).toBe(sent);
    expect(opened).toEqual(["t9@w9", "t3@w3"]);
    leave();
  });
});

describe("the client update store", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("polls once at a time, checks on its schedule, and reads after every command", async () => {
    const desktop = scripted();
    const target = new EventTarget() as unknown as Window;
    const store = createClientUpdates({ call: desktop.call, inShell: true, target });
    const leave = store.retain();
    expect(desktop.names()).toEqual(["update_status", "update_check"]);
    expect(desktop.calls[1].args).toBeUndefined();
    await vi.advanceTimersByTimeAsync(3000);
    expect(desktop.names().filter((name) => name === "update_status")).toHaveLength(1);
    // The automatic check ends while the status read is still running: one more read follows it.
    await desktop.fail("update_check", "网络不可用");
    await desktop.answer("update_status", { phase: "available", current: "0.3.3", available: "0.3.4" });
    expect(store.get().available).toBe("0.3.4");
    expect(desktop.waiting()).toEqual(["update_status"]);
    await desktop.answer("update_status", { phase: "available", current: "0.3.3", available: "0.3.4" });
    (target as unknown as EventTarget).dispatchEvent(new Event("focus"));
    (target as unknown as EventTarget).dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(600000 - 3000);
    expect(desktop.names().filter((name) => name === "update_check")).toHaveLength(4);

    const actions = createClientActions(store);
    const restart = actions.restart();
    while (desktop.waiting().includes("update_status")) await desktop.answer("update_status", { phase: "ready", current: "0.3.3", available: "0.3.4" });
    await desktop.answer("update_install", "confirmation_required");
    await restart;
    expect(actions.get()).toMatchObject({ confirming: true, busy: null, error: "" });
    const confirm = actions.confirm();
    expect(actions.get().confirmBusy).toBe(true);
    await desktop.fail("update_install", "无法启动安装程序");
    await confirm;
    expect(actions.get()).toMatchObject({ confirming: true, confirmBusy: false, confirmError: "无法启动安装程序" });
    const installs = desktop.calls.filter((entry) => entry.command === "update_install").map((entry) => entry.args);
    expect(installs).toEqual([{ confirmed: false }, { confirmed: true }]);
    // Every command is followed by a status read (after the one running when it ended).
    await desktop.answer("update_status", { phase: "ready", current: "0.3.3", available: "0.3.4" });
    const names = desktop.names();
    names.forEach((name, index) => {
      if (name.startsWith("update_") && name !== "update_status") expect(names.slice(index + 1)).toContain("update_status");
    });
    leave();
    const sent = desktop.calls.length;
    await vi.advanceTimersByTimeAsync(700000);
    expect(desktop.calls.length).toBe(sent);
  });
});

describe("the tab marks' reads", () => {
  it("are serialized: a trigger during a read gives one more read after it", async () => {
    vi.useFakeTimers();
    const desktop = scripted();
    const handlers = new Map<string, (event: { payload: unknown }) => void>();
    const subscribeEvent = (async (event: string, handler: (event: { payload: unknown }) => void) => {
      handlers.set(event, handler);
      return () => {};
    }) as unknown as typeof import("../../src/common/desktop").listen;
    const marks = createStudioMarks({ call: desktop.call, inShell: true, subscribeEvent });
    marks.subscribe(() => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(desktop.waiting()).toEqual(["studio_repair_status", "studio_status"]);
    handlers.get("research-changed")!({ payload: null });
    handlers.get("research-changed")!({ payload: null });
    await desktop.answer("studio_repair_status", { failure_id: "f" });
    expect(desktop.waiting()).toEqual(["studio_status", "studio_repair_status"]);
    // An event before the status read's answer: the read's answer is not applied.
    handlers.get("studio-changed")!({ payload: { phase: "building", mode: "guest" } });
    await desktop.answer("studio_status", { phase: "ready", mode: "normal" });
    expect(marks.get()).toMatchObject({ phase: "building", mode: "guest", repair: { failure_id: "f" } });
    vi.useRealTimers();
  });
});
