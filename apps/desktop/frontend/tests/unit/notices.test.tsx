// The operation notices and the close held for unsaved interface state.

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Listener = (event: { event: string; id: number; payload: unknown }) => void;

function installDesktop(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: string[] = [];
  const listeners = new Map<string, Listener>();
  (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = {
    invoke: async (command: string, args: Record<string, unknown> = {}) => {
      calls.push(command);
      return handlers[command]?.(args) ?? null;
    },
    listen: async (event: string, handler: Listener) => {
      listeners.set(event, handler);
      return listeners.size;
    },
    unlisten: async () => null,
    onCloseRequested: async () => 0,
    Channel: class {},
  };
  return { calls, emit: (event: string) => listeners.get(event)?.({ event, id: 0, payload: null }) };
}

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__;
});

const texts = () => [...document.querySelectorAll(".notice-text")].map((item) => item.textContent);

describe("the notice area", () => {
  it("keeps three, replaces an id in place, closes success after 3 s and errors on the button", async () => {
    const { NoticeArea, operationNotices } = await import("../../src/common/notices");
    render(<NoticeArea />);
    expect(screen.getByRole("region", { name: "操作反馈 (F8)" })).toBeTruthy();
    act(() => {
      operationNotices.error("a", "一");
      operationNotices.error("b", "二");
      operationNotices.error("c", "三");
    });
    const second = screen.getAllByRole("alert")[1];
    act(() => operationNotices.error("d", "四"));
    expect(texts()).toEqual(["二", "三", "四"]);
    act(() => operationNotices.error("c", "三（新）"));
    expect(texts()).toEqual(["二", "三（新）", "四"]);
    expect(screen.getAllByRole("alert")[0]).toBe(second);
    act(() => operationNotices.error("e", "  "));
    expect(texts()).toEqual(["二", "三（新）", "四"]);

    act(() => operationNotices.success("b", "已保存"));
    expect(screen.getByRole("status").textContent).toContain("已保存");
    act(() => vi.advanceTimersByTime(2999));
    expect(texts()).toContain("已保存");
    act(() => vi.advanceTimersByTime(1));
    expect(texts()).toEqual(["三（新）", "四"]);
    act(() => vi.advanceTimersByTime(60000));
    expect(texts()).toEqual(["三（新）", "四"]);
    fireEvent.click(screen.getAllByRole("button", { name: "关闭操作提示" })[0]);
    expect(texts()).toEqual(["四"]);
  });

  it.each([
    { name: "a swipe right past the mark dismisses", moves: [30, 80], end: "pointerup", kept: false },
    { name: "a short swipe springs back", moves: [30], end: "pointerup", kept: true },
    { name: "a swipe to the left does nothing", moves: [-120], end: "pointerup", kept: true },
    { name: "a cancelled swipe keeps it", moves: [30, 120], end: "pointercancel", kept: true },
  ])("$name", async ({ moves, end, kept }) => {
    const { NoticeArea, operationNotices } = await import("../../src/common/notices");
    render(<NoticeArea />);
    act(() => operationNotices.error("swipe", "无法保存"));
    const notice = screen.getByRole("alert");
    fireEvent.pointerDown(notice, { pointerId: 1, button: 0, clientX: 100 });
    for (const dx of moves) fireEvent.pointerMove(notice, { pointerId: 1, clientX: 100 + dx });
    if (kept === false) expect(notice.style.transform).toBe(`translateX(${moves.at(-1)}px)`);
    const last = 100 + (moves.at(-1) ?? 0);
    if (end === "pointerup") fireEvent.pointerUp(notice, { pointerId: 1, clientX: last });
    else fireEvent.pointerCancel(notice, { pointerId: 1, clientX: last });
    expect(texts()).toEqual(kept ? ["无法保存"] : []);
    if (kept) expect(screen.getByRole("alert").style.transform).toBe("");
  });

  it("a notice shows over the place it concerns while that is on screen, else over the window", async () => {
    vi.useRealTimers();
    const { NoticeArea, operationNotices, registerNoticePlacement } = await import("../../src/common/notices");
    const part = (left: number, width: number) => {
      const element = document.createElement("div");
      element.getBoundingClientRect = () => ({ left, width, right: left + width, top: 0, bottom: 0, height: 0, x: left, y: 0 }) as DOMRect;
      return element;
    };
    const parts = new Map<string, HTMLElement | null>([["pane-0", part(300, 500)], ["pane-1", part(800, 400)]]);
    let current: string | null = "pane-1";
    const listeners = new Set<() => void>();
    registerNoticePlacement({
      currentPlace: () => current,
      element: (place) => parts.get(place) ?? null,
      subscribe: (listener) => (listeners.add(listener), () => void listeners.delete(listener)),
    });
    render(<NoticeArea />);
    const lists = () => [...document.querySelectorAll<HTMLElement>(".notice-list")]
      .map((list) => [list.style.left, list.style.maxWidth, [...list.querySelectorAll(".notice-text")].map((node) => node.textContent)]);
    act(() => {
      operationNotices.error("right", "右栏的");
      current = null;
      operationNotices.error("window", "窗口的");
      operationNotices.error("left", "左栏的", 0);
    });
    expect(lists()).toEqual([["1000px", "376px", ["右栏的"]], ["", "", ["窗口的"]], ["550px", "476px", ["左栏的"]]]);
    // The right pane leaves the screen: its notice joins the window's.
    parts.set("pane-1", null);
    await act(async () => {
      listeners.forEach((listener) => listener());
      await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    expect(lists()).toEqual([["", "", ["右栏的", "窗口的"]], ["550px", "476px", ["左栏的"]]]);
  });

  it("a guest's sign-in refusal is no notice", async () => {
    installDesktop({ profile_scope: () => "guest" });
    const { startCommandLayer } = await import("../../src/common/commands");
    await startCommandLayer({ reload: () => {} });
    const { NoticeArea, operationNotices } = await import("../../src/common/notices");
    render(<NoticeArea />);
    act(() => operationNotices.error("x", "请先登录 Kestrova"));
    expect(texts()).toEqual([]);
  });
});

describe("closing the window", () => {
  async function setUp(set: () => unknown) {
    const desktop = installDesktop({ profile_scope: () => "acct-1", ui_state_get: () => ({}), ui_state_set: set });
    const { startCommandLayer, interfaceState } = await import("../../src/common/commands");
    await startCommandLayer({ reload: () => {} });
    const { NoticeArea, operationNotices } = await import("../../src/common/notices");
    const guard = await import("../../src/shell/storageGuard");
    guard.installStorageNotice();
    await guard.holdCloseForInterfaceState();
    render(<NoticeArea />);
    return { desktop, interfaceState, operationNotices };
  }

  it("waits for a pending write, then closes", async () => {
    let finish: () => void = () => {};
    const { desktop, interfaceState } = await setUp(() => new Promise<null>((resolve) => (finish = () => resolve(null))));
    interfaceState.setItem("tab", "a");
    desktop.emit("kestrova://close-requested");
    await vi.advanceTimersByTimeAsync(0);
    expect(desktop.calls.slice(-1)).toEqual(["ui_state_set"]);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(desktop.calls.slice(-2)).toEqual(["ui_state_set", "plugin:window|destroy"]);
  });

  it("closes at once with nothing pending", async () => {
    const { desktop } = await setUp(() => null);
    desktop.emit("kestrova://close-requested");
    await vi.advanceTimersByTimeAsync(0);
    expect(desktop.calls.slice(-1)).toEqual(["plugin:window|destroy"]);
    expect(desktop.calls).not.toContain("ui_state_set");
  });

  it.each([["界面保存内容无效或过大"], ["磁盘已满"]])("a write refused with %s holds the close once with the notice", async (error) => {
    const { desktop, interfaceState } = await setUp(() => {
      throw error;
    });
    interfaceState.setItem("tab", "a");
    desktop.emit("kestrova://close-requested");
    await vi.advanceTimersByTimeAsync(0);
    expect(desktop.calls).not.toContain("plugin:window|destroy");
    expect(screen.getByRole("alert").textContent).toContain("草稿与界面状态暂未保存，请保持应用打开后重试。");
    const copy = localStorage.getItem("kestrova.ui-pending.v1:acct-1");
    // A definite refusal is dropped; another failure stays for the next start.
    expect(copy).toBe(error === "界面保存内容无效或过大" ? null : '{"tab":"a"}');
    desktop.emit("kestrova://close-requested");
    await vi.advanceTimersByTimeAsync(0);
    expect(desktop.calls.slice(-1)).toEqual(["plugin:window|destroy"]);
  });
});

describe("a notice's words", () => {
  // The runs held on one line, the rest as it is; the text stays whole.
  it.each([
    // 复制 never split; 浏览器, which the word breaks cut after 浏览, held whole.
    { text: "无法打开浏览器，可复制手册链接后打开。", kept: ["复制", "浏览器"], last: "打开" },
    { text: "检验小市值因子在 A 股中的换手与成本表现。", kept: ["检验小市值", "成本"], last: "表现" },
    // A last word of one character goes with the word before it.
    { text: "数据已保存，好。", kept: [], last: "保存，好。" },
    { text: "磁盘已满", kept: [], last: "磁盘已满" },
  ])("$text", async ({ text, kept, last }) => {
    const { wordPieces } = await import("../../src/common/WordWrap");
    const pieces = wordPieces(text);
    expect(pieces.map((piece) => (typeof piece === "string" ? piece : piece.kept)).join("")).toBe(text);
    const held = pieces.flatMap((piece) => (typeof piece === "string" ? [] : [piece.kept]));
    for (const word of kept) expect(held).toContain(word);
    expect(held.at(-1)).toBe(last);
  });

  it("leaves a Latin path and a run past the limit to the browser, and the text whole without word breaks", async () => {
    const { wordPieces, WORD_LIMIT } = await import("../../src/common/WordWrap");
    expect(wordPieces("Cannot open /a/very/long/path/name.csv now")).toEqual(["Cannot open /a/very/long/path/name.csv now"]);
    const long = "的".repeat(WORD_LIMIT * 2 + 3);
    expect(wordPieces(long).every((piece) => typeof piece === "string" || [...piece.kept].length <= WORD_LIMIT)).toBe(true);
    const segmenter = Intl.Segmenter;
    try {
      (Intl as { Segmenter?: unknown }).Segmenter = undefined;
      vi.resetModules();
      const fresh = await import("../../src/common/WordWrap");
      expect(fresh.wordPieces("无法打开浏览器")).toEqual(["无法打开浏览器"]);
    } finally {
      (Intl as { Segmenter?: unknown }).Segmenter = segmenter;
    }
  });
});
