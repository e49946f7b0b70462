// The research page against a scripted window: its runtime (handshake,
// storage, checkpoint answers) and the research room list.

import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished } from "vitest";
import { App } from "../src/App";
import { DEFAULT_LIST } from "../src/ResearchList";
import { LIST_KEY, type SummaryItem } from "../src/runtime";
import { study, uuid, world } from "./world";

type World = ReturnType<typeof world>;

async function started(catalog: SummaryItem[] = [], storage: Record<string, string> = {}): Promise<World> {
  const w = world();
  render(<App runtime={w.runtime} />);
  expect(w.runtime.start()).toBe(true);
  expect(w.sent[0]).toEqual({ type: "ready", payload: { capabilities: ["publication-reader-v1", "view-checkpoint-v1"] } });
  expect(screen.getByRole("status").textContent).toBe("正在读取研究内容…");
  w.host("init", { publications: catalog, appearance: { theme: "dark" }, shortcuts: {}, storage });
  return w;
}

beforeEach(() => {
  document.head.replaceChildren();
});
afterEach(() => {
  cleanup();
});

describe("the runtime", () => {
  it("answers every hello with ready, takes messages only from the parent's origin and sends nothing without its attributes", async () => {
    const w = world();
    w.runtime.start();
    w.host("hello");
    w.host("hello", null, "http://127.0.0.1:9");
    expect(w.sent.map((message) => message.type)).toEqual(["ready", "ready"]);

    document.head.replaceChildren();
    const bare = world();
    bare.script.removeAttribute("data-parent");
    expect(bare.runtime.start()).toBe(false);
    expect(bare.sent).toEqual([]);
  });

  it("reports its view unsafe while a request is pending, with the storage it holds", async () => {
    const w = await started([], { [LIST_KEY]: JSON.stringify(DEFAULT_LIST) });
    await waitFor(() => expect(w.queries()).toHaveLength(1));
    w.host("checkpoint-view", { requestId: "c1" });
    const first = w.sent.find((message) => message.type === "view-checkpoint")!;
    expect(first.payload).toMatchObject({ requestId: "c1", safe: false });
    await w.answer({ items: [], total: 0, page: 1 });
    w.host("checkpoint-view", { requestId: "c2" });
    const second = w.sent.filter((message) => message.type === "view-checkpoint")[1];
    expect(second.payload).toEqual({ requestId: "c2", safe: true,
      state: { schema: 1, values: {}, scroll: 0, storage: { [LIST_KEY]: JSON.stringify(DEFAULT_LIST) } } });
    expect(document.documentElement.dataset.theme).toBe("dark");
  });
});

describe("the research room list", () => {
  it.each([
    ["page 0", { ...DEFAULT_LIST, views: { ...DEFAULT_LIST.views, study: { ...DEFAULT_LIST.views.study, page: 0 } } }],
    ["a query of 121 characters", { ...DEFAULT_LIST, section: "strategy", views: { ...DEFAULT_LIST.views, study: { ...DEFAULT_LIST.views.study, query: "动".repeat(121) } } }],
  ])("a stored state with %s gives the defaults", async (_name, state) => {
    const w = await started([], { [LIST_KEY]: JSON.stringify(state) });
    await waitFor(() => expect(w.queries()).toHaveLength(1));
    expect(w.queries()[0].payload.request).toEqual({ kind: "study", query: "", series: "", sort: "newest", page: 1 });
  });

  it("a stored state of 120 characters is taken", async () => {
    const state = { ...DEFAULT_LIST, section: "strategy", views: { ...DEFAULT_LIST.views, strategy: { ...DEFAULT_LIST.views.strategy, query: "动".repeat(120), page: 2 } } };
    const w = await started([], { [LIST_KEY]: JSON.stringify(state) });
    await waitFor(() => expect(w.queries()).toHaveLength(1));
    expect(w.queries()[0].payload.request).toEqual({ kind: "strategy", query: "动".repeat(120), series: "", sort: "newest", page: 2 });
  });

  it("20 of 20 show the footer without navigation; 21 add the pages", async () => {
    const items = Array.from({ length: 20 }, (_, n) => study(n));
    const w = await started();
    await w.answer({ items, total: 20, page: 1 });
    expect(await screen.findByText("第 1–20 项，共 20 项")).toBeTruthy();
    expect(screen.queryByRole("navigation", { name: "成果分页" })).toBeNull();
    cleanup();
    document.head.replaceChildren();
    const more = await started();
    await more.answer({ items, total: 21, page: 1 });
    const pages = await screen.findByRole("navigation", { name: "成果分页" });
    expect(pages.textContent).toContain("1 / 2");
    expect((screen.getByRole("button", { name: "上一页" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await waitFor(() => expect(more.queries()).toHaveLength(2));
    expect(more.queries()[1].payload.request).toMatchObject({ page: 2 });
  });

  it("a page past the end answered as page 2 is taken and stored, with no second request", async () => {
    const state = { ...DEFAULT_LIST, views: { ...DEFAULT_LIST.views, study: { ...DEFAULT_LIST.views.study, page: 5 } } };
    const w = await started([], { [LIST_KEY]: JSON.stringify(state) });
    await waitFor(() => expect(w.queries()).toHaveLength(1));
    expect(w.queries()[0].payload.request).toMatchObject({ page: 5 });
    await w.answer({ items: [study(21)], total: 21, page: 2 });
    expect(await screen.findByText("第 21–21 项，共 21 项")).toBeTruthy();
    expect(w.stored().views.study.page).toBe(2);
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(w.queries()).toHaveLength(1);
  });

  it("a strategy naming two versions of one study links it once; runs are counted", async () => {
    const strategy: SummaryItem = {
      reference: { kind: "strategy", id: uuid(90), version: "1" }, title: "价值增强策略", summary: "",
      references: [{ kind: "study", id: uuid(1), version: "1" }, { kind: "study", id: uuid(1), version: "2" }],
    };
    const run: SummaryItem = { reference: { kind: "run", id: uuid(91), version: "1" }, title: "回测", references: [strategy.reference] };
    const w = await started([study(1, { reference: { kind: "study", id: uuid(1), version: "2" }, title: "价值研究（第 1 号）" }), strategy, run],
      { [LIST_KEY]: JSON.stringify({ ...DEFAULT_LIST, section: "strategy" }) });
    await w.answer({ items: [strategy, { ...strategy, reference: { ...strategy.reference, id: uuid(92) }, title: "空策略", references: [] }], total: 2, page: 1 });
    await screen.findAllByRole("link");
    const links = [...document.querySelectorAll("a.research-relation")];
    expect(links.map((link) => link.textContent)).toEqual(["价值研究（第 1 号）"]);
    // Its closing mark set half-width: the link ends with the mark's ink.
    expect(links[0].lastElementChild?.outerHTML).toBe('<span class="research-closing-mark">）</span>');
    expect(screen.getByText("1 次运行")).toBeTruthy();
    expect(screen.getByText("未关联研究")).toBeTruthy();
    // Its words held whole on their lines.
    const summaries = [...document.querySelectorAll(".research-summary")].filter((node) => node.textContent === "暂无规则摘要");
    expect(summaries).toHaveLength(2);
    expect([...summaries[0].querySelectorAll(".kept-word")].map((node) => node.textContent)).toEqual(["暂无", "规则", "摘要"]);
  });

  it("a series filter whose series was deleted lists every study; a listed one filters", async () => {
    const series: SummaryItem = { reference: { kind: "series", id: uuid(80), version: "1" }, title: "因子系列", references: [] };
    const gone = { ...DEFAULT_LIST, views: { ...DEFAULT_LIST.views, study: { ...DEFAULT_LIST.views.study, series: uuid(81) } } };
    const w = await started([series], { [LIST_KEY]: JSON.stringify(gone) });
    await waitFor(() => expect(w.queries()).toHaveLength(1));
    expect(w.queries()[0].payload.request).toMatchObject({ series: "" });
    await w.answer({ items: [study(1)], total: 1, page: 1 });
    const select = (await screen.findByRole("combobox", { name: "筛选研究系列" })) as HTMLSelectElement;
    expect(select.value).toBe("");
    fireEvent.change(select, { target: { value: uuid(80) } });
    await waitFor(() => expect(w.queries()).toHaveLength(2));
    expect(w.queries()[1].payload.request).toMatchObject({ series: uuid(80), page: 1 });
  });

  it("typing sends one request; a click on a card opens it unless text is selected", async () => {
    const w = await started();
    await w.answer({ items: [study(1, { summary: "检验动量。" })], total: 1, page: 1 });
    const search = await screen.findByRole("searchbox", { name: "搜索研究" });
    for (const text of ["动", "动量", "动量研"]) fireEvent.change(search, { target: { value: text } });
    await waitFor(() => expect(w.queries()).toHaveLength(2));
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(w.queries()).toHaveLength(2);
    expect(w.queries()[1].payload.request).toMatchObject({ query: "动量研", page: 1 });
    await w.answer({ items: [study(1, { summary: "检验动量。" })], total: 1, page: 1 });

    const summary = await screen.findByText((_, node) => node?.classList.contains("research-summary") === true && node.textContent === "检验动量。");
    const range = document.createRange();
    range.selectNodeContents(summary);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
    fireEvent.click(summary);
    expect(w.sent.filter((message) => message.type === "open")).toHaveLength(0);
    window.getSelection()!.removeAllRanges();
    fireEvent.click(summary);
    expect(w.sent.filter((message) => message.type === "open").map((message) => message.payload))
      .toEqual([{ kind: "study", id: uuid(1), version: "1", title: "研究 1" }]);
  });

  it("announces its appearance, so that the window uncovers it, with its first page shown, or 8 s after the init without one", async () => {
    const { vi } = await import("vitest");
    const announced = vi.fn();
    window.addEventListener("research-appearance", announced);
    onTestFinished(() => window.removeEventListener("research-appearance", announced));
    const w = await started();
    await waitFor(() => expect(w.queries()).toHaveLength(1));
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(announced).not.toHaveBeenCalled();
    await w.answer({ items: [study(1)], total: 1, page: 1 });
    await waitFor(() => expect(announced).toHaveBeenCalledTimes(1));
    expect(screen.getByText("研究 1")).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "研究" } });
    await waitFor(() => expect(w.queries()).toHaveLength(2));
    await w.answer({ items: [study(1)], total: 1, page: 1 });
    expect(announced).toHaveBeenCalledTimes(1);
    cleanup();

    vi.useFakeTimers();
    try {
      document.head.replaceChildren();
      const slow = world();
      render(<App runtime={slow.runtime} />);
      slow.runtime.start();
      slow.host("init", { publications: [], appearance: { theme: "light" }, shortcuts: {}, storage: {} });
      await vi.advanceTimersByTimeAsync(7999);
      expect(slow.queries()).toHaveLength(1);
      expect(announced).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(announced).toHaveBeenCalledTimes(2);
      expect(screen.getByRole("status").textContent).toBe("正在读取成果…");
    } finally {
      vi.useRealTimers();
    }
  });

  it("an empty page says why; a failure offers 重试", async () => {
    const w = await started();
    await w.answer({ items: [], total: 0, page: 1 });
    expect(await screen.findByText("还没有成果。")).toBeTruthy();
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "无" } });
    await waitFor(() => expect(w.queries()).toHaveLength(2));
    w.host("publication-page", { requestId: w.queries()[1].payload.requestId, error: "研究服务未运行" });
    expect(await screen.findByRole("alert")).toBeTruthy();
    expect(screen.getByText("成果暂时无法读取。")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await waitFor(() => expect(w.queries()).toHaveLength(3));
    await w.answer({ items: [], total: 0, page: 1 });
    expect(await screen.findByText("没有符合条件的成果。")).toBeTruthy();
  });
});

describe("requests and keys", () => {
  it("file reads run one after the other, and one without an answer fails after 15 s with its text", async () => {
    const { vi } = await import("vitest");
    vi.useFakeTimers();
    try {
      const w = world();
      w.runtime.start();
      w.host("init", { publications: [], shortcuts: {}, storage: {} });
      const first = w.runtime.readFile({ path: "a.md" });
      const second = w.runtime.readFile({ path: "b.md" });
      const failed = expect(first).rejects.toThrow("成果文件读取超时，请重试");
      await vi.advanceTimersByTimeAsync(0);
      expect(w.sent.filter((message) => message.type === "read-file").map((message) => message.payload.path)).toEqual(["a.md"]);
      await vi.advanceTimersByTimeAsync(14999);
      expect(w.runtime.pendingCount).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      await failed;
      const reads = w.sent.filter((message) => message.type === "read-file");
      expect(reads.map((message) => message.payload.path)).toEqual(["a.md", "b.md"]);
      w.host("file", { requestId: reads[1].payload.requestId, error: "" });
      await expect(second).rejects.toThrow("成果文件读取失败");
      expect(w.runtime.pendingCount).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a workspace shortcut pressed in the page goes to the window once; other keys stay with the page", async () => {
    const w = world();
    w.runtime.start();
    w.host("init", { publications: [], shortcuts: { new: "Ctrl+N", sidebar: "Ctrl+B", previous: "Ctrl+Shift+Tab" }, storage: {} });
    const press = (init: KeyboardEventInit, target: EventTarget = document.body) => {
      const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    expect(press({ key: "n", code: "KeyN", ctrlKey: true })).toBe(true);
    expect(press({ key: "n", code: "KeyN", ctrlKey: true, repeat: true })).toBe(true);
    expect(press({ key: "m", code: "KeyM", ctrlKey: true })).toBe(false);
    const input = document.createElement("input");
    document.body.append(input);
    expect(press({ key: "b", code: "KeyB", ctrlKey: true }, input)).toBe(false);
    expect(press({ key: "b", code: "KeyB", ctrlKey: true })).toBe(true);
    input.remove();
    // Shift with Tab as the web view reports it on X11.
    expect(press({ key: "Unidentified", code: "Tab", ctrlKey: true, shiftKey: true })).toBe(true);
    expect(w.sent.filter((message) => message.type === "shortcut").map((message) => message.payload)).toEqual(["new", "sidebar", "previous"]);
  });

  it("the page says when it takes the keyboard focus (and at every press) and when it loses it, once it has its init", () => {
    const w = world();
    w.runtime.start();
    window.dispatchEvent(new Event("focus"));
    w.host("init", { publications: [], shortcuts: {}, storage: {} });
    window.dispatchEvent(new Event("focus"));
    document.body.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    window.dispatchEvent(new Event("blur"));
    expect(w.of("focus")).toEqual([true, true, false]);
  });

  it("a cover that cannot be read says so and reads again on 重试", async () => {
    // Where visibility cannot be observed, covers are read at once.
    const observer = globalThis.IntersectionObserver;
    (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver = undefined;
    onTestFinished(() => void ((globalThis as { IntersectionObserver?: unknown }).IntersectionObserver = observer));
    const covered = study(1, { cover: "cover.png" });
    const w = await started([covered]);
    await w.answer({ items: [covered], total: 1, page: 1 });
    await screen.findByText("正在读取封面…");
    const read = () => w.sent.filter((message) => message.type === "read-file");
    await waitFor(() => expect(read()).toHaveLength(1));
    expect(read()[0].payload).toMatchObject({ path: "cover.png", image: true, cover: covered.reference });
    w.host("file", { requestId: read()[0].payload.requestId, error: "文件不在当前成果的清单中" });
    expect((await screen.findByText("封面暂不可用", { exact: false })).textContent).toContain("重试");
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await waitFor(() => expect(read()).toHaveLength(2));
    w.host("file", { requestId: read()[1].payload.requestId, text: "data:image/png;base64,iVBORw0KGgo=" });
    expect(await screen.findByRole("button", { name: "查看研究 1配图" })).toBeTruthy();
  });
});
