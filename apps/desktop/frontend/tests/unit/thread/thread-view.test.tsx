// The thread view over a reading model: times, the retry countdown, the edit
// of the last message, outcomes, feedback and jumps.

import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installDesktop, removeDesktop, type Handler } from "../settings-desktop";

// The thread view pulls in the message renderer: its first import is slow on a busy machine.
vi.setConfig({ testTimeout: 30000 });

// The document has no layout: every slot counts as near the visible part.
beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  vi.stubGlobal("IntersectionObserver", undefined);
});
afterEach(() => {
  cleanup();
  removeDesktop();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// The window shell's clipboard, through which every copy goes.
const CLIPBOARD = "plugin:clipboard-manager|write_text";
const QUOTA = "账户模型额度不足，请补充额度或切换其他模型。（HTTP 402）";

interface RunSpec {
  id: string;
  status?: string;
  error?: string | null;
  reply?: string | null;
  tools?: { call_id: string; name: string }[];
  recovery?: { id: string; retry_at: number; message: string } | null;
  version?: number;
  // The reply item's phase ("final_answer" by default).
  phase?: string;
  // The chunk leaves out the process and the tool calls; the run's detail holds them, and `detailAnswer` as its final answer.
  deferred?: boolean;
  detailAnswer?: string;
  // The thread the run belongs to ("t1" by default; a copied run keeps its source thread).
  thread?: string;
  user?: string;
}

// A desktop holding one thread of the given runs, answering the reading commands.
function threadDesktop(runs: RunSpec[], extra: Record<string, Handler> = {}, goals: unknown[] = [], origin: unknown = null) {
  const runRecord = (spec: RunSpec) => ({
    id: spec.id, thread_id: spec.thread ?? "t1", client_request_id: `c-${spec.id}`, status: spec.status ?? "succeeded", profile: null,
    prompt: `问题 ${spec.id}`, created_at: Date.now() - 60000, finished_at: Date.now(), content_schema: 1, error: spec.error ?? null,
    recovery: spec.recovery ?? null,
  });
  const messages = (spec: RunSpec) => [
    { id: `${spec.id}-u`, run_id: spec.id, role: "user", content: spec.user ?? `问题 ${spec.id}`, partial: false },
    ...(spec.reply === null ? [] : [{ id: `${spec.id}-a`, run_id: spec.id, role: "assistant", content: spec.reply ?? `回答 ${spec.id}`, partial: false }]),
  ];
  const items = (spec: RunSpec) => [
    ...(spec.reply === null ? [] : [{ id: `${spec.id}-i`, run_id: spec.id, sequence: 1, kind: "message", phase: spec.phase ?? "final_answer",
      content: spec.reply ?? `回答 ${spec.id}`, status: "completed", tool_call_id: null, revision: 1 }]),
    ...(spec.tools ?? []).map((tool, index) => ({ id: `${spec.id}-t${index}`, run_id: spec.id, sequence: 2 + index, kind: "tool", phase: null,
      content: "", status: null, tool_call_id: tool.call_id, revision: 1 })),
  ];
  const toolsOf = (spec: RunSpec) =>
    (spec.tools ?? []).map((tool) => ({ run_id: spec.id, call_id: tool.call_id, name: tool.name, arguments: {}, result: null, error: null, status: "completed" }));
  const world = { runs, revision: 1 };
  const desktop = installDesktop({
    reading_outline: () => ({
      state: { revision: world.revision, thread: { id: "t1", workspace_id: "w1", title: "线程", archived: false, updated_at: 1, topic_id: null },
        runs: [runRecord(world.runs.at(-1)!)], items: [], tools: [], followups: [], goals, goal_sources: [], origin },
      entries: world.runs.map((spec) => ({ id: spec.id, version: spec.version ?? 1, messages: messages(spec).map((message) => ({
        id: message.id, run_id: message.run_id, role: message.role, preview: message.content, bytes: 1 })) })),
      order: world.runs.map((spec) => spec.id),
    }),
    reading_page: (args) => ({
      chunks: (args.requests as { id: string }[]).map((request) => world.runs.find((spec) => spec.id === request.id)!).map((spec) => ({
        run: runRecord(spec), version: spec.version ?? 1, messages: messages(spec),
        items: items(spec).filter((item) => !spec.deferred || item.kind === "message"), item_order: items(spec).map((item) => item.id),
        tools: spec.deferred ? [] : toolsOf(spec), process_deferred: spec.deferred === true, tools_deferred: spec.deferred === true,
      })),
      remaining: [],
    }),
    reading_detail: (args) => {
      const spec = world.runs.find((entry) => entry.id === args.runId)!;
      const answer = spec.detailAnswer === undefined ? [] : [{ id: `${spec.id}-final`, run_id: spec.id, sequence: 9, kind: "message",
        phase: "final_answer", content: spec.detailAnswer, status: "completed", tool_call_id: null, revision: 1 }];
      // The work before the answer, as a run records it.
      const work = items(spec).sort((left, right) => (left.kind === "tool" ? 0 : 1) - (right.kind === "tool" ? 0 : 1));
      return { run: runRecord(spec), items: [...work, ...answer], messages: messages(spec), tools: toolsOf(spec) };
    },
    feedback_rating: () => null,
    ...extra,
  });
  return { ...desktop, world };
}

async function showThread(options: { disabled?: boolean } = {}) {
  const { ReadingModel } = await import("../../../src/reading/readingModel");
  const { call } = await import("../../../src/common/commands");
  const { ThreadView } = await import("../../../src/thread/ThreadView");
  const model = new ReadingModel("t1", { call: call as never });
  await model.refresh();
  const shown = () => <ThreadView model={model} conversation={model.conversation()!} threadId="t1" workspaceId="w1" disabled={options.disabled ?? false} activeRun={null} />;
  const view = render(shown());
  await waitFor(() => expect(document.querySelectorAll('[data-loaded="true"]').length).toBeGreaterThan(0));
  // The screen draws the view again on every change of the model.
  model.subscribe(() => view.rerender(shown()));
  return { model, view };
}

describe("times", () => {
  // Thursday 2026-12-17 10:00 local time.
  const now = new Date(2026, 11, 17, 10, 0).getTime();
  it.each([
    ["today", new Date(2026, 11, 17, 9, 5).getTime(), "09:05"],
    ["earlier this week", new Date(2026, 11, 15, 9, 5).getTime(), "星期二 09:05"],
    ["Monday 00:00 of this week", new Date(2026, 11, 14, 0, 0).getTime(), "星期一 00:00"],
    ["last week", new Date(2026, 11, 13, 9, 5).getTime(), "12月13日 09:05"],
    ["March", new Date(2026, 2, 4, 9, 5).getTime(), "3月4日 09:05"],
    ["an invalid time", Number.NaN, ""],
    ["no time", null, ""],
  ])("%s", async (_, time, text) => {
    const { messageTime } = await import("../../../src/thread/time");
    expect(messageTime(time as number | null, now)).toBe(text);
  });

  it("Sunday is 日 when the week reaches it", async () => {
    const { messageTime } = await import("../../../src/thread/time");
    const sunday = new Date(2026, 11, 20, 18, 0).getTime();
    expect(messageTime(new Date(2026, 11, 20, 8, 30).getTime(), sunday + 1)).toBe("08:30");
    expect(messageTime(new Date(2026, 11, 19, 8, 30).getTime(), sunday)).toBe("星期六 08:30");
    // A Sunday ahead in this week (a clock behind the desktop's) is named by its weekday.
    expect(messageTime(new Date(2026, 11, 20, 8, 30).getTime(), new Date(2026, 11, 17, 10).getTime())).toBe("星期日 08:30");
  });
});

describe("the automatic retry", () => {
  it("counts down every 250 ms to 正在重试… and disables 立即重试 at 0", async () => {
    vi.useFakeTimers({ now: new Date(2026, 11, 17, 10, 0) });
    installDesktop({ retry_now: () => null });
    const { RetryNotice } = await import("../../../src/thread/retry");
    const run = { id: "r1", thread_id: "t1", client_request_id: "c", status: "running" as const, profile: null, prompt: "", created_at: 1,
      finished_at: null, error: null, recovery: { id: "rec-1", retry_at: Date.now() + 2600, message: "连接中断" } };
    render(<RetryNotice run={run} fromSource={false} />);
    expect(screen.getByText("连接中断，将于 3 秒后重试")).toBeTruthy();
    const button = screen.getByRole("button", { name: "立即重试" }) as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    await act(async () => {
      vi.advanceTimersByTime(750);
    });
    expect(screen.getByText("连接中断，将于 2 秒后重试")).toBeTruthy();
    await act(async () => {
      vi.advanceTimersByTime(2000);
    });
    expect(screen.getByText("连接中断，正在重试…")).toBeTruthy();
    expect(button.disabled).toBe(true);
  });

  it("立即重试 sends the run and recovery ids; a failure says so and enables it again", async () => {
    const answer = deferred();
    const desktop = installDesktop({ retry_now: () => answer.promise });
    const { RetryNotice, RETRY_FAILED } = await import("../../../src/thread/retry");
    const run = { id: "r1", thread_id: "t1", client_request_id: "c", status: "queued" as const, profile: null, prompt: "", created_at: 1,
      finished_at: null, error: null, recovery: { id: "rec-1", retry_at: Date.now() + 30000, message: "连接中断" } };
    render(<RetryNotice run={run} fromSource={false} />);
    const button = screen.getByRole("button", { name: "立即重试" }) as HTMLButtonElement;
    fireEvent.click(button);
    await waitFor(() => expect(desktop.called("retry_now")).toEqual([{ command: "retry_now", args: { runId: "r1", recoveryId: "rec-1" } }]));
    expect(button.disabled).toBe(true);
    expect(screen.getByText("连接中断，正在重试…")).toBeTruthy();
    answer.reject("失败");
    await screen.findByText(RETRY_FAILED);
    expect(button.disabled).toBe(false);
  });
});

describe("the message list", () => {
  it("the edit button is on the last user message only, and not when a goal came from it", async () => {
    threadDesktop([{ id: "r1" }, { id: "r2" }]);
    await showThread();
    const articles = () => [...document.querySelectorAll<HTMLElement>('[data-role="user"]')];
    await waitFor(() => expect(articles().every((article) => article.dataset.loaded === "true")).toBe(true));
    expect(articles().map((article) => within(article).queryByRole("button", { name: "编辑最后一条消息" }) !== null)).toEqual([false, true]);
    cleanup();

    vi.resetModules();
    threadDesktop([{ id: "r1" }, { id: "r2" }], {}, [{ id: "g1", revision: 1, objective: "目标", status: "active", elapsed_ms: 0,
      running_since: null, reason: null, source_run_id: "r2", completed_run_id: null }]);
    await showThread();
    await waitFor(() => expect(articles().every((article) => article.dataset.loaded === "true")).toBe(true));
    expect(screen.queryByRole("button", { name: "编辑最后一条消息" })).toBeNull();
    expect(screen.getByText("已设为目标")).toBeTruthy();
  });

  it("the edit keeps its client request id while the text stays the same and takes a new one after a change", async () => {
    const { EditRequestIds } = await import("../../../src/thread/UserMessage");
    let serial = 0;
    const ids = new EditRequestIds(() => `id-${++serial}`);
    expect([ids.idFor("改写"), ids.idFor("改写"), ids.idFor("改写后"), ids.idFor("改写后"), ids.idFor("改写")]).toEqual(["id-1", "id-1", "id-2", "id-2", "id-3"]);
  });

  it("a failed edit stays open under its error and a second send carries the same request id", async () => {
    const desktop = threadDesktop([{ id: "r1" }], { edit_last: () => Promise.reject("暂时无法编辑") });
    await showThread();
    fireEvent.click(await screen.findByRole("button", { name: "编辑最后一条消息" }));
    const send = await screen.findByRole("button", { name: "发送" });
    fireEvent.click(send);
    await screen.findByText("暂时无法编辑");
    fireEvent.click(send);
    await waitFor(() => expect(desktop.called("edit_last")).toHaveLength(2));
    const [first, second] = desktop.called("edit_last").map((entry) => entry.args.request as Record<string, string>);
    expect(first).toEqual({ client_request_id: first.client_request_id, thread_id: "t1", run_id: "r1", prompt: "问题 r1" });
    expect(second.client_request_id).toBe(first.client_request_id);
    expect(screen.getByRole("textbox", { name: "编辑用户消息" })).toBeTruthy();
    // "取消" closes the editor, the bubble comes back.
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("textbox", { name: "编辑用户消息" })).toBeNull();
    expect(screen.getByText("问题 r1")).toBeTruthy();
  });

  it("copying a user message: 已复制用户消息 for 2 s; a refused copy gives the notice copy-user", async () => {
    let refuse = false;
    const desktop = threadDesktop([{ id: "r1", user: "复制这段话" }], {
      [CLIPBOARD]: () => {
        if (refuse) throw "剪贴板被占用";
        return null;
      },
    });
    await showThread();
    fireEvent.click(await screen.findByRole("button", { name: "复制用户消息" }));
    await screen.findByRole("button", { name: "已复制用户消息" });
    expect(desktop.called(CLIPBOARD).map((call) => call.args.text)).toEqual(["复制这段话"]);
    await screen.findByRole("button", { name: "复制用户消息" });

    refuse = true;
    const { operationNotices } = await import("../../../src/common/notices");
    fireEvent.click(screen.getByRole("button", { name: "复制用户消息" }));
    await waitFor(() => expect(operationNotices.list().find((notice) => notice.id === "copy-user")?.text).toBe("复制失败，请重试"));
  });

  it("a successful edit closes the editor", async () => {
    const desktop = threadDesktop([{ id: "r1" }], { edit_last: () => null });
    await showThread();
    fireEvent.click(await screen.findByRole("button", { name: "编辑最后一条消息" }));
    fireEvent.click(await screen.findByRole("button", { name: "发送" }));
    await waitFor(() => expect(screen.queryByRole("textbox", { name: "编辑用户消息" })).toBeNull());
    expect(desktop.called("edit_last")).toHaveLength(1);
  });

  it("a page failure shows its text and 重试 in the slots of its runs; 重试 reads them again", async () => {
    let fail = true;
    const desktop = threadDesktop([{ id: "r1" }]);
    const { ReadingModel } = await import("../../../src/reading/readingModel");
    const { ThreadView } = await import("../../../src/thread/ThreadView");
    const { call } = await import("../../../src/common/commands");
    const model = new ReadingModel("t1", { call: (async (command: string, args: Record<string, unknown>) => {
      if (command === "reading_page" && fail) throw "读取失败：数据库忙";
      return call(command, args);
    }) as never });
    await model.refresh();
    const shown = () => <ThreadView model={model} conversation={model.conversation()!} threadId="t1" workspaceId="w1" disabled={false} activeRun={null} />;
    const view = render(shown());
    model.subscribe(() => view.rerender(shown()));
    await waitFor(() => expect(screen.getAllByRole("alert")).toHaveLength(2));
    expect(screen.getAllByRole("alert").map((alert) => alert.textContent)).toEqual(["读取失败：数据库忙重试", "读取失败：数据库忙重试"]);
    fail = false;
    fireEvent.click(screen.getAllByRole("button", { name: "重试" })[0]);
    await waitFor(() => expect(document.querySelectorAll('[data-loaded="true"]')).toHaveLength(2));
    expect(desktop.called("reading_page").length).toBeGreaterThan(0);
  });

  it("a quota-failed older reply with only tool calls is shown with its outcome; the latest one shows none", async () => {
    threadDesktop([{ id: "r1", status: "failed", error: QUOTA, reply: "", tools: [{ call_id: "c1", name: "commandExecution" }] },
      { id: "r2", status: "failed", error: QUOTA, reply: "", tools: [{ call_id: "c2", name: "commandExecution" }] }]);
    await showThread();
    await waitFor(() => expect(document.querySelectorAll('[data-run-status="failed"]')).toHaveLength(2));
    expect(screen.getAllByText("账户模型额度不足，本次回复已停止。")).toHaveLength(1);
    const older = document.querySelector('[data-run="r1"][data-role="assistant"]')!;
    expect(within(older as HTMLElement).getByText("账户模型额度不足，本次回复已停止。")).toBeTruthy();
  });

  it("a copied thread: the source button after the copied messages, whose links resolve against the source thread", async () => {
    const desktop = threadDesktop([{ id: "r1", thread: "src", user: "看 [脚本](scripts/run.py)" }, { id: "r2", user: "再看 [结果](out/result.csv)" }],
      { link_info: () => Promise.reject("文件不存在") }, [], { thread_id: "src", title: "原研究", message_count: 2 });
    await showThread();
    await waitFor(() => expect(document.querySelectorAll('[data-loaded="true"]')).toHaveLength(4));
    fireEvent.click(screen.getByText("脚本"));
    fireEvent.click(screen.getByText("结果"));
    const asked = () => new Set(desktop.called("link_info").map((entry) => `${entry.args.thread} ${entry.args.path}`));
    await waitFor(() => expect(asked()).toEqual(new Set(["src scripts/run.py", "t1 out/result.csv"])));
    const order = [...document.querySelectorAll<HTMLElement>("[data-slot], .thread-origin")].map((element) => element.dataset.message ?? element.textContent);
    expect(order).toEqual(["r1-u", "r1-a", "基于 原研究 对话创建", "r2-u", "r2-a"]);
  });

  it("a jump to a run an edit removed shows history-jump with the gone text", async () => {
    threadDesktop([{ id: "r1" }, { id: "r2" }]);
    await showThread();
    const { noteSearchLocation } = await import("../../../src/reading/locations");
    const { operationNotices } = await import("../../../src/common/notices");
    // The area has no size in this document: the jump runs through the handle of a note taken later.
    const sized = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(400);
    try {
      await act(async () => {
        noteSearchLocation("t1", "r-gone");
      });
      await waitFor(() => expect(operationNotices.list().find((notice) => notice.id === "history-jump")?.text).toBe("目标轮次已不存在，请刷新对话"));
    } finally {
      sized.mockRestore();
    }
  });
});

describe("the reply frame", () => {
  it.each([
    ["cancelled", { status: "cancelled" }, false, "你已停止这条对话"],
    ["failed with its error", { status: "failed", error: "模型服务暂时不可用" }, true, "模型服务暂时不可用"],
    ["failed without an error", { status: "failed", error: "  " }, true, "未收到完整回复，请重试。"],
    ["interrupted without an error", { status: "interrupted" }, true, "执行中断"],
    ["a quota failure, latest", { status: "failed", error: QUOTA }, true, ""],
    ["a quota failure, older", { status: "failed", error: QUOTA }, false, "账户模型额度不足，本次回复已停止。"],
    ["succeeded", { status: "succeeded" }, true, ""],
  ])("the outcome of a run %s", async (_, fields, latest, text) => {
    const { outcomeText } = await import("../../../src/thread/answer");
    const run = { id: "r1", thread_id: "t1", client_request_id: "c", profile: null, prompt: "", created_at: 1, finished_at: 2, error: null, ...fields };
    expect(outcomeText(run as never, latest)).toBe(text);
  });

  it("a quota-failed reply is hidden only with a blank text and no tool call, tool item or non-blank item", async () => {
    const { replyHidden } = await import("../../../src/thread/answer");
    const run = { id: "r1", thread_id: "t1", client_request_id: "c", status: "failed", profile: null, prompt: "", created_at: 1, finished_at: 2,
      content_schema: 1, error: QUOTA } as never;
    const message = (content: string) => ({ id: "m", run_id: "r1", role: "assistant" as const, content, partial: false });
    const item = (kind: string, content: string) => ({ id: "i", run_id: "r1", sequence: 1, kind, phase: null, content, status: "completed", tool_call_id: null, revision: 1 });
    const tool = { run_id: "r1", call_id: "c1", name: "commandExecution", arguments: {}, result: null, error: null, status: "completed" };
    expect(replyHidden(run, message(" "), [item("message", " ")], [])).toBe(true);
    expect(replyHidden(run, undefined, [], [])).toBe(true);
    expect(replyHidden(run, message("部分回答"), [], [])).toBe(false);
    expect(replyHidden(run, message(""), [item("tool", "")], [])).toBe(false);
    expect(replyHidden(run, message(""), [item("reasoning", "思考")], [])).toBe(false);
    expect(replyHidden(run, message(""), [], [tool] as never)).toBe(false);
    expect(replyHidden({ ...(run as object), error: "网络错误" } as never, message(""), [], [])).toBe(false);
  });

  it("the footer of the latest reply names the time of a goal reached by its run", async () => {
    threadDesktop([{ id: "r1" }, { id: "r2" }], {}, [{ id: "g1", revision: 1, objective: "目标", status: "complete", elapsed_ms: 125900,
      running_since: null, reason: null, source_run_id: "r1", completed_run_id: "r2" }]);
    await showThread();
    await waitFor(() => expect(document.querySelectorAll('[data-loaded="true"]')).toHaveLength(4));
    const latest = document.querySelector<HTMLElement>('[data-run="r2"][data-role="assistant"]')!;
    expect(within(latest).getByText("已在 125s 内达成目标")).toBeTruthy();
    expect(screen.getAllByText(/达成目标/)).toHaveLength(1);
  });
});

describe("jumps", () => {
  it("a jump waits two frames and is given up when the reader scrolls with a key meanwhile, not when they type", async () => {
    threadDesktop([{ id: "r1" }, { id: "r2" }]);
    await showThread();
    const { noteSearchLocation } = await import("../../../src/reading/locations");
    const { ScrollKeeper } = await import("../../../src/reading/scrollKeeper");
    const jumped = vi.spyOn(ScrollKeeper.prototype, "jumpToMessage");
    const scroller = document.querySelector(".thread-scroll")!;
    const sized = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(400);
    try {
      for (const [key, jumps] of [["a", 1], ["PageUp", 0]] as const) {
        jumped.mockClear();
        await act(async () => {
          noteSearchLocation("t1", "r1");
          fireEvent.keyDown(scroller, { key });
          await new Promise((resolve) => setTimeout(resolve, 200));
        });
        expect(jumped.mock.calls.map((args) => args[0])).toEqual(jumps === 1 ? ["r1-u"] : []);
      }
    } finally {
      sized.mockRestore();
    }
  });
});

describe("jumps to the latest", () => {
  it("a notification's location loads and pins the last run, then jumps to the latest", async () => {
    threadDesktop([{ id: "r1" }, { id: "r2" }]);
    const { model } = await showThread();
    const { ScrollKeeper } = await import("../../../src/reading/scrollKeeper");
    const latest = vi.spyOn(ScrollKeeper.prototype, "jumpToLatest");
    const pinned: string[] = [];
    const pin = model.pin.bind(model);
    model.pin = (runId: string) => {
      pinned.push(runId);
      return pin(runId);
    };
    latest.mockClear();
    const sized = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(400);
    try {
      await act(async () => {
        dispatchEvent(new CustomEvent("kestrova-notification-location", { detail: { thread: "t1", workspace: "w1" } }));
        await new Promise((resolve) => setTimeout(resolve, 200));
      });
      expect(pinned).toEqual(["r2"]);
      expect(latest).toHaveBeenCalledTimes(1);
      expect(model.pinned("r2")).toBe(false);
    } finally {
      sized.mockRestore();
    }
  });
});

describe("feedback", () => {
  it("a rating that cannot be read, a preparation that fails and a clear that fails are notices", async () => {
    let rating: unknown = Promise.reject("读不到");
    threadDesktop([{ id: "r1" }], {
      feedback_rating: () => rating,
      feedback_prepare: () => Promise.reject({ code: 7 }),
      feedback_clear: () => Promise.reject("网络错误"),
    });
    const { operationNotices } = await import("../../../src/common/notices");
    const notice = (id: string) => operationNotices.list().find((entry) => entry.id === id)?.text;
    await showThread();
    await waitFor(() => expect(notice("reply-rating")).toBe("读取评价状态失败，请重新打开会话。"));
    fireEvent.click(screen.getByRole("button", { name: "评价回复" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "回复优秀" }));
    await waitFor(() => expect(notice("reply-feedback")).toBe("暂时无法评价，请重试。"));
    expect(screen.queryByRole("dialog")).toBeNull();

    rating = "positive";
    act(() => {
      dispatchEvent(new CustomEvent("reply-rating-changed", { detail: { thread: "t1", reply: "r1-a" } }));
    });
    const pressed = await screen.findByRole("button", { name: "已赞，点击取消" });
    fireEvent.click(pressed);
    await waitFor(() => expect(notice("reply-feedback")).toBe("取消评价显示失败，请重试。"));
  });

  it("a failed submit retried sends the same reason and details; the dialog cannot be closed while submitting", async () => {
    const answers = [deferred(), deferred()];
    let at = 0;
    let rated: string | null = null;
    const desktop = threadDesktop([{ id: "r1" }], {
      feedback_rating: () => rated,
      feedback_prepare: () => ({ token: "s1" }),
      feedback_submit: () => answers[at++].promise,
    });
    await showThread();
    fireEvent.click(await screen.findByRole("button", { name: "评价回复" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "回复不佳" }));
    const dialog = await screen.findByRole("dialog");
    expect(within(dialog).getByRole("radiogroup", { name: "回复不佳的原因" })).toBeTruthy();
    const submit = within(dialog).getByRole("button", { name: "提交" }) as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    fireEvent.click(within(dialog).getByLabelText("分析不清楚"));
    fireEvent.change(within(dialog).getByLabelText("填写详情（选填）"), { target: { value: "  图表没有说明  " } });
    fireEvent.click(submit);
    await waitFor(() => expect(desktop.called("feedback_submit")).toHaveLength(1));
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(within(dialog).getByRole("button", { name: "关闭反馈" }));
    expect(screen.getByRole("dialog")).toBeTruthy();
    answers[0].reject("网络错误");
    await within(dialog).findByText("网络错误");
    // The content is read-only now; a change attempt does not reach the retry.
    fireEvent.click(within(dialog).getByLabelText("丢失上下文"));
    fireEvent.click(within(dialog).getByRole("button", { name: "重试提交" }));
    await waitFor(() => expect(desktop.called("feedback_submit")).toHaveLength(2));
    const sent = desktop.called("feedback_submit").map((entry) => entry.args);
    expect(sent[1]).toEqual(sent[0]);
    expect(sent[0]).toEqual({ submission: { token: "s1" }, rating: "negative", reason: "unclear", details: "图表没有说明" });
    rated = "negative";
    answers[1].resolve(null);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(await screen.findByRole("button", { name: "已踩，点击取消" })).toBeTruthy();
  });
});

describe("run details on demand", () => {
  it("a process fold stored open reads the deferred detail at once, and again when the run's version changes", async () => {
    localStorage.setItem("kestrova.conversation.disclosure.v1:r1:whole-process:v2", "open");
    const desktop = threadDesktop([{ id: "r1", deferred: true, tools: [{ call_id: "c1", name: "commandExecution" }] }]);
    const { model } = await showThread();
    await screen.findByRole("button", { name: /运行了 1 项操作/ });
    expect(desktop.called("reading_detail").map((entry) => entry.args)).toEqual([{ threadId: "t1", runId: "r1" }]);
    expect(screen.queryByText("正在读取过程")).toBeNull();

    desktop.world.runs[0] = { ...desktop.world.runs[0], version: 2 };
    desktop.world.revision = 2;
    await act(async () => {
      await model.refresh();
    });
    await waitFor(() => expect(desktop.called("reading_detail")).toHaveLength(2));
    await screen.findByRole("button", { name: /运行了 1 项操作/ });
  });

  it("a running run is not drawn anew as its version moves with its reply", async () => {
    const desktop = threadDesktop([{ id: "r1", status: "running", deferred: true }]);
    const { model } = await showThread();
    const timeline = await waitFor(() => {
      const found = document.querySelector('[data-run="r1"] .run-timeline');
      expect(found).not.toBeNull();
      return found!;
    });
    for (const version of [2, 3]) {
      desktop.world.runs[0] = { ...desktop.world.runs[0], version };
      desktop.world.revision = version;
      await act(async () => {
        await model.refresh();
      });
    }
    expect(model.chunk("r1")?.version).toBe(3);
    expect(timeline.isConnected).toBe(true);
  });

  it("copying a reply whose process is deferred and whose loaded items hold no final answer copies the detail's answer", async () => {
    const desktop = threadDesktop([{ id: "r1", deferred: true, phase: "commentary", reply: "先看数据", detailAnswer: "结论：动量有效" }],
      { [CLIPBOARD]: () => null });
    await showThread();
    fireEvent.click(await screen.findByRole("button", { name: "复制回复" }));
    await screen.findByRole("button", { name: "已复制" });
    expect(desktop.called("reading_detail")).toHaveLength(1);
    expect(desktop.called(CLIPBOARD).map((call) => call.args.text)).toEqual(["结论：动量有效"]);
  });
});

describe("questions in the timeline", () => {
  it("shows a question call's questions at its item and an answering user item as the answer to its question", async () => {
    const run = { id: "r1", thread_id: "t1", client_request_id: "c-r1", status: "succeeded", profile: null, prompt: "问题 r1",
      created_at: Date.now() - 60000, finished_at: Date.now(), content_schema: 1, error: null, recovery: null };
    const item = (id: string, sequence: number, kind: string, content: string, extra: Record<string, unknown> = {}) =>
      ({ id, run_id: "r1", sequence, kind, phase: null, content, status: "completed", tool_call_id: null, revision: 1, ...extra });
    const items = [
      item("r1-q", 1, "tool", "", { tool_call_id: "call-q" }),
      item("r1-answer", 2, "user", "> 选哪个指数？\n\n沪深300"),
      item("r1-final", 3, "message", "好的，按沪深300回测。", { phase: "final_answer" }),
    ];
    const tools = [{ run_id: "r1", call_id: "call-q", name: "request_user_input", arguments: {}, error: null, status: "completed",
      result: { questions: [{ id: "q1", title: "选哪个指数？", status: "answered", answer: "沪深300", answered_at: Date.now() - 30000,
        answer_item_id: "r1-answer" }] } }];
    threadDesktop([{ id: "r1" }], {
      reading_page: () => ({
        chunks: [{ run, version: 1, messages: [{ id: "r1-u", run_id: "r1", role: "user", content: "问题 r1", partial: false },
          { id: "r1-a", run_id: "r1", role: "assistant", content: "好的，按沪深300回测。", partial: false }],
        items, item_order: items.map((entry) => entry.id), tools, process_deferred: false, tools_deferred: false }],
        remaining: [],
      }),
    });
    // The composer's side registers how the thread draws questions and answers.
    await import("../../../src/questions/threadAddons");
    await showThread();
    const reply = await waitFor(() => {
      const found = document.querySelector<HTMLElement>('[data-run="r1"][data-role="assistant"]');
      expect(found).not.toBeNull();
      return found!;
    });
    // The process before the final answer folds; open it.
    for (const toggle of reply.querySelectorAll<HTMLButtonElement>('.timeline-disclosure-toggle[aria-expanded="false"]')) fireEvent.click(toggle);
    await waitFor(() => expect(reply.querySelector(".thread-answer")).not.toBeNull());
    expect(reply.querySelector(".thread-question .thread-question-title")?.textContent).toBe("选哪个指数？");
    expect(reply.querySelector(".thread-answer-question")?.textContent).toBe("选哪个指数？");
    expect(reply.querySelector(".thread-answer-text")?.textContent).toBe("沪深300");
    // The answer time in the window's one date form.
    expect(reply.querySelector(".thread-answer-actions time")?.textContent).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d$/);
    expect(within(reply).queryByText("已引导")).toBeNull();
    // Drawn once, where the tool was called, not again after the reply.
    expect(reply.querySelectorAll(".thread-question")).toHaveLength(1);
  });
});
