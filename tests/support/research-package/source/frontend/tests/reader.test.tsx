// The publication reader against a scripted window: the report's body and
// content blocks, the selection region, charts and the backtest panel.

import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { getInstanceByDom } from "echarts/core";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "../src/App";
import { menuPlacement } from "../src/Reader";
import { savedTime } from "../src/ResearchList";
import { chartViewKey, fnv1a64, normaliseOption, validChartView } from "../src/chartOption";
import type { Publication, Target } from "../src/runtime";
import { uuid, world, type Sent } from "./world";

const ID = uuid(7);
const TARGET: Target = { kind: "strategy", id: ID, version: "1", title: "双均线策略" };

function publication(body: string, extra: Partial<Publication> = {}): Publication {
  return {
    item: { reference: { kind: TARGET.kind, id: ID, version: "1" }, title: TARGET.title, summary: "均线交叉", registered_at: "2025-03-01T09:05:00" },
    body,
    files: [{ path: "data/result.csv", media_type: "text/csv", bytes: 10 }, { path: "chart.png" }, { path: "anim.gif" }, { path: "blocks/equity.json" }],
    related: [],
    ...extra,
  };
}

type Options = { storage?: Record<string, string>; viewState?: unknown; lifecycle?: { archived: boolean; busy: boolean }; target?: Target };

function opened(record: Publication, options: Options = {}) {
  const w = world();
  render(<App runtime={w.runtime} />);
  w.runtime.start();
  w.host("init", {
    // The host's "init" names its target by reference only, without a title.
    publications: [], shortcuts: {}, storage: options.storage ?? {}, target: options.target ?? { kind: TARGET.kind, id: ID, version: "1" }, publication: record,
    lifecycle: options.lifecycle, viewState: options.viewState, appearance: { theme: "light" },
  });
  return w;
}

const fence = (language: string, text: string) => "```" + language + "\n" + text + "\n```";
const rows = (count: number) => Array.from({ length: count }, (_, n) => ({ date: `2024-01-${String(n + 1).padStart(2, "0")}`, equity: 1 + n / 100, side: "多" }));

beforeEach(() => {
  document.head.replaceChildren();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("the report", () => {
  it("drops the title heading, previews file links and inline paths, and shows web links and other images as text", async () => {
    const w = opened(publication([
      "# 双均线策略", "", "# 方法", "", "见 [结果表](./data/result.csv)、[官网](https://example.com/) 与 `data/result.csv`。", "",
      "![净值图](chart.png) ![动图](anim.gif) ![外图](https://example.com/x.png)", "", "| a | b |", "| - | - |", "| 1 | 2 |",
    ].join("\n")));
    expect(screen.queryByRole("heading", { level: 2, name: "双均线策略" })).toBeNull();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("双均线策略");
    expect(screen.getByRole("heading", { level: 2, name: "方法" })).toBeTruthy();
    expect(screen.queryByRole("link", { name: "官网" })).toBeNull();
    expect(screen.getByText("官网").closest("a")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "结果表" }));
    fireEvent.click(screen.getByRole("button", { name: "data/result.csv" }));
    expect(w.of("preview-file")).toEqual(["data/result.csv", "data/result.csv"]);
    expect(screen.getByText("外图")).toBeTruthy();
    expect(screen.getByRole("region", { name: "研究数据表" }).querySelector("table")).toBeTruthy();

    // Images of the publication are read one after the other; a GIF shows its alternative text.
    await waitFor(() => expect(w.of("read-file")).toHaveLength(1));
    expect(w.of("read-file")[0]).toMatchObject({ path: "chart.png", image: true });
    expect(screen.getAllByText("正在读取图表…")).toHaveLength(2);
    w.host("file", { requestId: w.of("read-file")[0].requestId, text: "data:image/png;base64,iVBORw0KGgo=" });
    await waitFor(() => expect(w.of("read-file")).toHaveLength(2));
    w.host("file", { requestId: w.of("read-file")[1].requestId, text: "data:image/gif;base64,R0lGODlh" });
    expect((await screen.findByRole("img", { name: "净值图" })).getAttribute("src")).toMatch(/^data:image\/png;base64,/);
    expect(await screen.findByText("动图")).toBeTruthy();
    expect(screen.queryByRole("img", { name: "动图" })).toBeNull();
  });

  it.each([
    ["a valid group", `[{"label": "年化收益", "value": 0.18, "unit": "%", "description": "区间年化"}, {"label": "夏普", "value": 1.4}]`, ["年化收益", "0.18%", "区间年化", "夏普"], null],
    ["one entry without label", `[{"label": "年化收益", "value": 0.18}, {"value": 1.4}]`, [], "指标组应包含名称、数值及可选的单位和说明。"],
    ["a value that is no text or number", `[{"label": "年化收益", "value": null}]`, [], "指标组应包含名称、数值及可选的单位和说明。"],
    ["text that is no JSON", `[{"label": `, [], "此处内容未能显示："],
  ])("a metrics block with %s", (_name, text, shown, alert) => {
    opened(publication(fence("metrics", text)));
    return waitFor(() => {
      for (const entry of shown) expect(screen.getByText(entry)).toBeTruthy();
      if (alert === null) expect(screen.queryByRole("alert")).toBeNull();
      else {
        expect(screen.getByRole("alert").textContent).toContain(alert);
        expect(screen.queryByText("年化收益")).toBeNull();
      }
    });
  });

  it("a metrics block with src reads its file; a failed read stays inside the block", async () => {
    const w = opened(publication([fence("metrics", `{"src": "blocks/equity.json"}`), "正文保留"].join("\n\n")));
    expect(screen.getByText("正在读取内容…")).toBeTruthy();
    await waitFor(() => expect(w.of("read-file")).toHaveLength(1));
    expect(w.of("read-file")[0]).toMatchObject({ path: "blocks/equity.json", image: false });
    w.host("file", { requestId: w.of("read-file")[0].requestId, error: "文件不在当前成果的清单中" });
    expect((await screen.findByRole("alert")).textContent).toBe("此处内容未能显示：文件不在当前成果的清单中");
    expect(screen.getByText("正文保留")).toBeTruthy();
  });

  it("a data table asks the service for pages: filter, a column sorted up, down, up, and paging; its headers as the block names them", async () => {
    const w = opened(publication(fence("datatable", `{"src": "data/result.csv", "labels": {"equity": "净值", "side": ""}}`)));
    const table = () => w.research("table");
    const page = (request: Sent, total: number, number = 1) => w.respond(request, {
      result: { columns: ["date", "equity", "side"], rows: [{ date: "2024-01-02", equity: 1.234567, side: null }], total, page: number },
    });
    expect(await screen.findByText("正在读取…")).toBeTruthy();
    await waitFor(() => expect(table()).toHaveLength(1));
    expect(table()[0].payload.args).toEqual({
      reference: { kind: "strategy", id: ID, version: "1" }, path: "data/result.csv", query: "", page: 1, sort: "", descending: false,
    });
    page(table()[0], 21);
    expect(await screen.findByText("共 21 行")).toBeTruthy();
    expect(screen.getByText((1.234567).toLocaleString(undefined, { maximumFractionDigits: 4 }))).toBeTruthy();
    expect(screen.getByText("—")).toBeTruthy();
    // A column the labels leave out, or name with nothing, shows its key.
    expect(screen.getAllByRole("columnheader").map((header) => header.textContent)).toEqual(["date", "净值", "side"]);
    const pages = screen.getByRole("navigation", { name: "表格分页" });
    expect(pages.textContent).toContain("1 / 2");
    fireEvent.click(within(pages).getByRole("button", { name: "下一页" }));
    await waitFor(() => expect(table()).toHaveLength(2));
    expect(table()[1].payload.args).toMatchObject({ page: 2 });
    page(table()[1], 21, 2);

    const sorts: [string, boolean][] = [];
    for (const expected of [" ↑", " ↓", " ↑"]) {
      fireEvent.click(await screen.findByRole("button", { name: /^净值/ }));
      await waitFor(() => expect(table().length).toBe(3 + sorts.length));
      const args = table().at(-1)!.payload.args as { sort: string; descending: boolean; page: number };
      expect(args.page).toBe(1);
      sorts.push([args.sort, args.descending]);
      page(table().at(-1)!, 21);
      expect((await screen.findByRole("button", { name: `净值${expected}` }))).toBeTruthy();
    }
    expect(sorts).toEqual([["equity", false], ["equity", true], ["equity", false]]);

    fireEvent.change(screen.getByRole("searchbox", { name: "筛选表格" }), { target: { value: "多" } });
    await waitFor(() => expect(table()).toHaveLength(6));
    expect(table()[5].payload.args).toMatchObject({ query: "多", page: 1, sort: "equity" });
    w.respond(table()[5], { error: "研究服务未运行" });
    expect((await screen.findByRole("alert")).textContent).toBe("研究服务未运行");
    expect(screen.getByRole("searchbox", { name: "筛选表格" })).toBeTruthy();
    expect(w.of("read-file")).toHaveLength(0);
  });

  it("the related list shows three, expands through storage, and disables what is gone", async () => {
    const related = Array.from({ length: 5 }, (_, n) => ({ reference: { kind: "study" as const, id: uuid(20 + n), version: "1" }, title: `研究 ${n}`, unavailable: n === 4 }));
    const key = `mirvresearch.related.v1.strategy.${ID}`;
    const w = opened(publication("正文", { related }));
    expect(screen.getAllByRole("button", { name: /^研究：/ })).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "展开其余 2 项" }));
    expect(w.sent.filter((message) => message.type === "storage")).toEqual([{ type: "storage", payload: { key, value: "true" } }]);
    const gone = screen.getByRole("button", { name: "研究：研究 4（已不可用）" }) as HTMLButtonElement;
    expect(gone.disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "研究：研究 0" }));
    expect(w.of("open")).toEqual([{ kind: "study", id: uuid(20), version: "1", title: "研究 0" }]);
    cleanup();
    document.head.replaceChildren();

    opened(publication("正文", { related }), { storage: { [key]: "true" } });
    await waitFor(() => expect(screen.getAllByRole("button", { name: /^研究：/ })).toHaveLength(5));
    expect(screen.getByRole("button", { name: "收起" })).toBeTruthy();
  });

  it("继续讨论 quotes the whole publication; the archive menu follows the lifecycle", () => {
    const w = opened(publication("正文"), { lifecycle: { archived: true, busy: false } });
    expect(screen.getByText("已归档")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "继续讨论" }));
    expect(w.of("reference")[0]).toMatchObject({ schemaVersion: 1, kind: "object", source: TARGET, locator: "title", quote: "双均线策略" });
    fireEvent.click(screen.getByRole("button", { name: "更多" }));
    fireEvent.click(screen.getByRole("menuitem", { name: "取消归档" }));
    expect(w.sent.filter((message) => message.type === "archive")).toHaveLength(1);
    w.host("lifecycle", { lifecycle: { archived: false, busy: true } });
    expect(screen.queryByText("已归档")).toBeNull();
    expect((screen.getByRole("button", { name: "更多" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["a pointer-down elsewhere in the page", () => fireEvent.pointerDown(screen.getByRole("heading", { level: 1 }))],
    ["Esc", () => fireEvent.keyDown(screen.getByRole("menuitem"), { key: "Escape" })],
    ["the page losing the focus", () => fireEvent.blur(window)],
    ["the page hiding", () => {
      Object.defineProperty(document, "visibilityState", { configurable: true, value: "hidden" });
      fireEvent(document, new Event("visibilitychange"));
    }],
  ])("the menu 更多 closes on %s; a pointer-down inside it keeps it", (_name, close) => {
    opened(publication("正文"), { lifecycle: { archived: false, busy: false } });
    const more = screen.getByRole("button", { name: "更多" });
    fireEvent.click(more);
    fireEvent.pointerDown(screen.getByRole("menuitem", { name: "归档" }));
    fireEvent.pointerDown(more);
    expect(screen.getByRole("menu")).toBeTruthy();
    act(close);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(more.getAttribute("aria-expanded")).toBe("false");
    delete (document as { visibilityState?: unknown }).visibilityState;
  });

  // A 170 × 40 menu beside a 50 × 30 button at (left, top), on a page 400 wide.
  it.each([
    ["room below and to the left: below, right edges aligned", 300, 100, 600, { left: -120, top: 30 }],
    ["too near the left edge: shifted right", 40, 100, 600, { left: -32, top: 30 }],
    ["against the right edge: kept off it", 345, 100, 600, { left: -123, top: 30 }],
    ["too near the bottom: above", 300, 550, 600, { left: -120, top: -40 }],
    ["no room above either: below", 300, 20, 80, { left: -120, top: 30 }],
  ])("the menu 更多 stays on the page: %s", (_name, left, top, height, expected) => {
    expect(menuPlacement({ left, top, right: left + 50, bottom: top + 30 }, 170, 40, { width: 400, height })).toEqual(expected);
  });
});

describe("the selection region", () => {
  const select = (start: Node, end: Node = start) => {
    const range = document.createRange();
    range.setStart(start, 0);
    range.setEnd(end, end.textContent!.length);
    window.getSelection()!.removeAllRanges();
    window.getSelection()!.addRange(range);
  };
  const menu = (target: Element) => {
    fireEvent.contextMenu(target, { clientX: 10, clientY: 10 });
    return screen.getByRole("menuitem", { name: "引用选中文字" }) as HTMLButtonElement;
  };

  it("quotes a passage of the body with its section, a listing with its raw text, and nothing that starts outside", () => {
    const w = opened(publication(["第一段文字。", "", "```python", "print(1)", "x = 2", "```"].join("\n")));
    const paragraph = screen.getByText("第一段文字。");
    select(paragraph.firstChild!);
    fireEvent.click(menu(paragraph));
    expect(w.of("reference")).toHaveLength(1);
    expect(w.of("reference")[0]).toMatchObject({ kind: "text", source: TARGET, locator: "body", quote: "第一段文字。" });

    const listing = document.querySelector("[data-listing] code")!;
    select(listing.firstChild!);
    const range = window.getSelection()!.getRangeAt(0);
    range.setEnd(listing.firstChild!, 3);
    fireEvent.click(menu(listing));
    expect(w.of("reference")[1]).toMatchObject({ kind: "text", quote: "print(1)\nx = 2" });

    // From the summary (its words held in spans of their own) into the body.
    select(screen.getByText((_, node) => node?.classList.contains("research-summary") === true && node.textContent === "均线交叉"),
      paragraph.firstChild!);
    expect(menu(paragraph).disabled).toBe(true);
    expect((screen.getByRole("menuitem", { name: /^复制/ }) as HTMLButtonElement).disabled).toBe(true);
  });
  it("offers the floating quote button for a fresh selection while the region has the focus, and hides it on Escape", async () => {
    const w = opened(publication("浮动引用的一段。"));
    const paragraph = screen.getByText("浮动引用的一段。");
    const region = paragraph.closest(".research-selection") as HTMLElement;
    select(paragraph.firstChild!);
    act(() => void document.dispatchEvent(new Event("selectionchange")));
    await new Promise((resolve) => setTimeout(resolve, 400));
    expect(screen.queryByRole("button", { name: "引用选中文字" })).toBeNull();

    act(() => region.focus());
    act(() => void document.dispatchEvent(new Event("selectionchange")));
    // Pressed as the mouse presses it: the release on the button leaves it there for its click.
    const button = await screen.findByRole("button", { name: "引用选中文字" });
    fireEvent.mouseDown(button);
    fireEvent.mouseUp(button);
    fireEvent.click(button);
    expect(w.of("reference")[0]).toMatchObject({ kind: "text", locator: "body", quote: "浮动引用的一段。" });

    act(() => void document.dispatchEvent(new Event("selectionchange")));
    await screen.findByRole("button", { name: "引用选中文字" });
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("button", { name: "引用选中文字" })).toBeNull();
  });
});

describe("charts", () => {
  it.each([
    ["a category line chart without zooms", { xAxis: { type: "category" }, yAxis: {}, series: [{ type: "line" }] },
      { dataZoom: [{ type: "inside", zoomOnMouseWheel: "ctrl", moveOnMouseWheel: false }, { type: "slider", height: 16, bottom: 9, showDetail: false }],
        grid: [{ bottom: 30, top: 38 }], tooltip: { trigger: "axis" } }],
    // A slider placed by its bottom is raised by the move handle that ECharts draws above its bar inside its box.
    ["its own sliders", { xAxis: { type: "category" }, yAxis: {}, dataZoom: [{ type: "slider", bottom: 0 }, { type: "slider", bottom: 0, moveHandleSize: 10 },
      { type: "slider", bottom: 0, brushSelect: false }, { type: "slider", top: 4, bottom: 0 }] },
      { dataZoom: [{ bottom: 7 }, { bottom: 10 }, { bottom: 0 }, { top: 4, bottom: 0 }], grid: [{ bottom: 30 }] }],
    // The wheel scrolls the page: its own inside zoom zooms with Ctrl only, and never pans on the wheel.
    ["its own zoom without a slider", { xAxis: { type: "category" }, yAxis: {}, dataZoom: [{ type: "inside", zoomOnMouseWheel: true, moveOnMouseWheel: true }] },
      { dataZoom: [{ type: "inside", zoomOnMouseWheel: "ctrl", moveOnMouseWheel: false }], grid: [{ bottom: 8 }] }],
    ["its own zoom as one object, the wheel's zoom off", { xAxis: { type: "category" }, yAxis: {}, dataZoom: { type: "inside", zoomOnMouseWheel: false } },
      { dataZoom: { type: "inside", zoomOnMouseWheel: false, moveOnMouseWheel: false }, grid: [{ bottom: 8 }] }],
    ["a value axis", { xAxis: { type: "value" }, yAxis: {}, grid: { width: 300, right: 4 } },
      { grid: [{ width: 300, right: 4, bottom: 8 }] }],
    ["a pie", { series: [{ type: "pie" }], legend: {} }, { tooltip: { trigger: "item" }, legend: { type: "scroll", top: 0, textStyle: { width: 352 } } }],
  ])("normalises %s", (_name, option, expected) => {
    const result = normaliseOption(option, { width: 640, fontSize: 15, dark: false }).option;
    expect(result).toMatchObject({ animation: false, ...expected });
    if ("grid" in expected && (option as { grid?: { width?: number } }).grid?.width) expect((result.grid as object[])[0]).not.toHaveProperty("left");
    if (!("dataZoom" in expected)) expect(result).not.toHaveProperty("dataZoom");
  });

  it("moves a displayable title to the header and keeps a linked one in the chart", () => {
    const plain = normaliseOption({ title: { text: "净值", subtext: "日频" } }, { width: 640, fontSize: 15, dark: true });
    expect(plain.title).toEqual({ text: "净值", subtext: "日频" });
    expect(plain.option).not.toHaveProperty("title");
    expect((plain.option.color as string[])[0]).toBe("#ef7770");
    const linked = normaliseOption({ title: { text: "净值", link: "https://example.com/" } }, { width: 640, fontSize: 15, dark: false });
    expect(linked.title).toBeNull();
    expect(linked.option.title).toEqual({ text: "净值", link: "https://example.com/" });
  });

  it.each([
    [{ index: 0, zoom: [0, 100], hidden: [] }, true],
    [{ index: 3, zoom: [60, 60], hidden: ["基准"] }, true],
    [{ index: 0, zoom: [60, 40], hidden: [] }, false],
    [{ index: 0, zoom: [0, 101], hidden: [] }, false],
    [{ index: -1, zoom: [0, 100], hidden: [] }, false],
    [{ index: 1.5, zoom: [0, 100], hidden: [] }, false],
    [{ index: 0, zoom: [0, 100], hidden: [1] }, false],
  ])("a stored view %j is valid: %s", (view, valid) => {
    expect(validChartView(view)).toBe(valid);
  });

  it("hashes with 64-bit FNV-1a, so a chart of 70000 characters keeps a short key", () => {
    expect(fnv1a64("")).toBe("cbf29ce484222325");
    expect(fnv1a64("a")).toBe("af63dc4c8601ec8c");
    const text = "x".repeat(70000);
    expect(chartViewKey(TARGET, text)).toBe(`chart:${ID}:1:70000:${fnv1a64(text)}`);
  });

  const chartBody = (spec: object) => fence("echarts", JSON.stringify(spec));
  const lineSpec = { option: { title: { text: "策略净值" }, legend: {}, xAxis: { type: "category" }, yAxis: { type: "value" },
    series: [{ type: "line", name: "策略", encode: { x: "date", y: "equity" } }] }, data: "result.csv", columns: ["date", "equity"] };

  it("reads its rows beside its file, restores a stored index to the last row and quotes that row", async () => {
    const spec = lineSpec;
    const text = JSON.stringify({ src: "data/equity.json" });
    const key = chartViewKey(TARGET, text);
    const w = opened(publication(fence("echarts", text)), { viewState: { schema: 1, values: { [key]: { index: 500, zoom: [10, 90], hidden: [] } }, scroll: 0 } });
    await waitFor(() => expect(w.of("read-file")).toHaveLength(1));
    w.host("file", { requestId: w.of("read-file")[0].requestId, text: JSON.stringify(spec) });
    await waitFor(() => expect(w.research("rows")).toHaveLength(1));
    expect(w.research("rows")[0].payload.args).toEqual({
      reference: { kind: "strategy", id: ID, version: "1" }, path: "data/result.csv", columns: ["date", "equity"],
    });
    w.respond(w.research("rows")[0], { result: rows(20) });
    expect(await screen.findByRole("img", { name: "策略净值" })).toBeTruthy();
    expect(screen.getByText("策略净值").tagName).toBe("STRONG");
    await waitFor(() => expect(document.querySelector(".research-chart-area svg")).toBeTruthy());
    fireEvent.click(screen.getByRole("button", { name: "引用图表" }));
    expect(w.of("reference")[0]).toMatchObject({
      kind: "chart", source: { ...TARGET, title: "策略净值" }, locator: "chart:data/equity.json", quote: "策略净值 · data/equity.json · 2024-01-20",
      chart: { metric: "data/equity.json", runIds: [], date: "2024-01-20", values: { equity: 1.19 }, zoom: [10, 90], hidden: [] },
    });
  });

  it("quotes a run's chart without rows with an empty date and values and the run's id", async () => {
    const run: Target = { kind: "run", id: uuid(8), version: "2", title: "一次回测" };
    const record = publication(chartBody({ xAxis: { type: "category", data: [] }, yAxis: {}, series: [{ type: "bar", data: [] }] }));
    const w = opened({ ...record, item: { ...record.item, reference: { kind: "run", id: run.id, version: "2" }, title: run.title } }, { target: run });
    await waitFor(() => expect(document.querySelector(".research-chart-area svg")).toBeTruthy());
    expect(screen.getByRole("img", { name: "交互研究图表" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "引用图表" }));
    expect(w.of("reference")[0]).toMatchObject({
      kind: "chart", source: { ...run, title: "一次回测" }, locator: "chart:inline", quote: "一次回测 · inline",
      chart: { metric: "inline", runIds: [run.id], date: "", values: {}, zoom: [0, 100], hidden: [] },
    });
  });

  it("redraws in the dark palette on an appearance change and keeps the zoom; a failed rows read says so", async () => {
    // Its own zooms set a range: a redraw must not put it back.
    const zoomed = { ...lineSpec, option: { ...lineSpec.option, dataZoom: [{ type: "inside", start: 0, end: 100 }, { type: "slider", start: 0, end: 100 }] } };
    const w = opened(publication([chartBody(zoomed), chartBody({ ...lineSpec, data: "missing.csv" })].join("\n\n")));
    await waitFor(() => expect(w.research("rows")).toHaveLength(2));
    w.respond(w.research("rows")[0], { result: rows(30) });
    w.respond(w.research("rows")[1], { error: "研究文件不存在" });
    expect((await screen.findByRole("alert")).textContent).toBe("图表未能显示：研究文件不存在");
    await waitFor(() => expect(document.querySelector(".research-chart-area svg")).toBeTruthy());
    const chart = getInstanceByDom(document.querySelector(".research-chart-area") as HTMLElement)!;
    act(() => void chart.dispatchAction({ type: "dataZoom", dataZoomIndex: 0, start: 20, end: 60 }));
    w.host("appearance", { appearance: { theme: "dark" } });
    const option = chart.getOption() as { color: string[]; dataZoom: { start: number; end: number }[] };
    expect(option.color[0]).toBe("#ef7770");
    expect(option.dataZoom.map((zoom) => [zoom.start, zoom.end])).toEqual([[20, 60], [20, 60]]);
    w.host("checkpoint-view", { requestId: "c1" });
    const state = w.of("view-checkpoint")[0].state as { values: Record<string, unknown> };
    expect(Object.values(state.values)).toContainEqual({ index: 0, zoom: [20, 60], hidden: [] });
  });

  it("keeps the view of a 70000-character block within the view state's limit", async () => {
    const data = Array.from({ length: 9000 }, (_, n) => n % 97);
    const option = { xAxis: { type: "category" }, yAxis: {}, series: [{ type: "line", data }] };
    let text = JSON.stringify(option);
    text = text + " ".repeat(70000 - text.length);
    expect(text).toHaveLength(70000);
    const w = opened(publication(fence("echarts", text)));
    await waitFor(() => expect(document.querySelector(".research-chart-area svg")).toBeTruthy(), { timeout: 10000 });
    w.host("checkpoint-view", { requestId: "c1" });
    const answer = w.of("view-checkpoint")[0] as { safe: boolean; state: { values: Record<string, unknown> } };
    expect(Object.keys(answer.state.values)).toEqual([`chart:${ID}:1:70000:${fnv1a64(text)}`]);
    expect(JSON.stringify(answer.state).length).toBeLessThanOrEqual(65536);
  });
});

describe("backtests", () => {
  const config = {
    backtest: {
      date_range: { start: "2024-01-01", end: "2024-06-30" },
      parameters: [
        { name: "fast", label: "短期均线", unit: "日", type: "number", min: 2, max: 30, step: 1, default: 5 },
        { name: "slow", label: "长期均线", type: "number", min: 10, max: 120, default: 20 },
      ],
    },
    parameters: { start: "2024-02-01", fast: 8 },
  };
  const JOB_KEY = `mirvresearch.backtest.${ID}.1`;
  const result = { kind: "run", id: uuid(30), version: "1" };
  const strategy = (storage: Record<string, string> = {}) => opened(publication("正文", { config }), { storage });
  const submit = () => fireEvent.submit(screen.getByRole("button", { name: "开始回测" }).closest("form")!);

  it("starts with the initial values and defaults, and a retried start reuses its request id", async () => {
    const w = strategy();
    expect((screen.getByLabelText("短期均线（日）") as HTMLInputElement).value).toBe("8");
    expect((screen.getByLabelText("长期均线") as HTMLInputElement).value).toBe("20");
    expect((screen.getByLabelText("开始日期") as HTMLInputElement).min).toBe("2024-01-01");
    submit();
    await waitFor(() => expect(w.research("backtest")).toHaveLength(1));
    expect(screen.getByRole("button", { name: "正在回测…" })).toBeTruthy();
    const first = w.research("backtest")[0].payload.args as Record<string, unknown>;
    expect(first).toMatchObject({ reference: { kind: "strategy", id: ID, version: "1" }, parameters: { fast: 8, slow: 20 }, start: "2024-02-01", end: "2024-06-30" });
    w.respond(w.research("backtest")[0], { error: "研究服务未运行" });
    expect((await screen.findByRole("alert")).textContent).toBe("研究服务未运行");
    fireEvent.change(screen.getByLabelText("长期均线"), { target: { value: "30" } });
    submit();
    await waitFor(() => expect(w.research("backtest")).toHaveLength(2));
    const second = w.research("backtest")[1].payload.args as Record<string, unknown>;
    expect(second.request_id).toBe(first.request_id);
    expect(second.parameters).toEqual({ fast: 8, slow: 30 });
    w.respond(w.research("backtest")[1], { result: { id: "job-1", status: "queued", result: null } });
    await waitFor(() => expect(w.sent.filter((message) => message.type === "storage" && message.payload.key === JOB_KEY)).toHaveLength(1));
    expect(w.sent.find((message) => message.payload.key === JOB_KEY)!.payload.value).toBe(JSON.stringify("job-1"));
    fireEvent.click(screen.getByRole("button", { name: "取消回测" }));
    await waitFor(() => expect(w.research("cancel_job")).toHaveLength(1));
    expect(w.research("cancel_job")[0].payload.args).toEqual({ id: "job-1" });
    w.respond(w.research("cancel_job")[0], { result: { id: "job-1", status: "cancelled", result: null, error: "回测已取消" } });
    expect((await screen.findByRole("alert")).textContent).toBe("回测已取消");
    expect((screen.getByRole("button", { name: "开始回测" }).closest("fieldset") as HTMLFieldSetElement).disabled).toBe(false);
    expect(w.of("open")).toEqual([]);
  });

  it("a new frame resumes a running job, retries a failed poll and opens the result once it succeeds", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const w = strategy({ [JOB_KEY]: JSON.stringify("job-1") });
    const jobs = () => w.research("job");
    await waitFor(() => expect(jobs()).toHaveLength(1));
    expect(jobs()[0].payload.args).toEqual({ id: "job-1" });
    expect((screen.getByRole("button", { name: "正在回测…" }).closest("fieldset") as HTMLFieldSetElement).disabled).toBe(true);
    w.respond(jobs()[0], { result: { id: "job-1", status: "running", result: null } });
    await act(() => vi.advanceTimersByTimeAsync(1500));
    await waitFor(() => expect(jobs()).toHaveLength(2));
    w.respond(jobs()[1], { error: "研究服务未运行" });
    expect((await screen.findByRole("alert")).textContent).toBe("读取回测状态失败，正在重试：研究服务未运行");
    await act(() => vi.advanceTimersByTimeAsync(1500));
    await waitFor(() => expect(jobs()).toHaveLength(3));
    w.respond(jobs()[2], { result: { id: "job-1", status: "succeeded", result } });
    await waitFor(() => expect(w.of("open")).toEqual([{ ...result, title: "策略回测结果" }]));
    expect(screen.getByRole("link", { name: "查看已保存的回测结果 →" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(jobs()).toHaveLength(3);
  });

  it("a job that had already succeeded shows only the link", async () => {
    const w = strategy({ [JOB_KEY]: JSON.stringify("job-1") });
    await waitFor(() => expect(w.research("job")).toHaveLength(1));
    w.respond(w.research("job")[0], { result: { id: "job-1", status: "succeeded", result } });
    fireEvent.click(await screen.findByRole("link", { name: "查看已保存的回测结果 →" }));
    expect(w.of("open")).toEqual([{ ...result, title: "策略回测结果" }]);
    expect(screen.getByRole("button", { name: "开始回测" })).toBeTruthy();
  });

  it("reads the saved results every 5 s, a failure in their place, and lists 21 on two pages", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const w = strategy();
    await waitFor(() => expect(w.research("results")).toHaveLength(1));
    expect(w.research("results")[0].payload.args).toEqual({ reference: { kind: "strategy", id: ID, version: "1" } });
    w.respond(w.research("results")[0], { error: "研究服务未运行" });
    expect((await screen.findByRole("alert")).textContent).toBe("回测结果未能读取：研究服务未运行");
    await act(() => vi.advanceTimersByTimeAsync(5000));
    await waitFor(() => expect(w.research("results")).toHaveLength(2));
    const items = Array.from({ length: 21 }, (_, n) => ({ reference: { kind: "run", id: uuid(40 + n), version: "1" }, title: `回测结果 ${n + 1}`, summary: "", registered_at: "2025-03-01T09:05:00Z" }));
    w.respond(w.research("results")[1], { result: items });
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    const pages = await screen.findByRole("navigation", { name: "回测结果分页" });
    expect(pages.textContent).toContain("1 / 2");
    const region = screen.getByRole("region", { name: "已保存的回测结果" });
    expect(within(region).getAllByRole("button", { name: /^回测结果 / })).toHaveLength(20);
    // Saved times in the form the rest of the page shows.
    expect(new Set([...region.querySelectorAll("time")].map((time) => time.textContent))).toEqual(new Set([savedTime("2025-03-01T09:05:00Z")]));
    expect(savedTime("2025-03-01T09:05:00Z")).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d5$/);
    fireEvent.click(within(pages).getByRole("button", { name: "下一页" }));
    fireEvent.click(screen.getByRole("button", { name: /^回测结果 21/ }));
    expect(w.of("open")).toEqual([{ kind: "run", id: uuid(60), version: "1", title: "回测结果 21" }]);
  });
});
