// The daily chart as drawn: segments stacked in the models' order with
// heights in proportion to the scale, nothing for a zero charge, the x labels
// of every k-th day and the last, the narrow geometry, the tooltip after
// 80 ms, and the empty period's text.

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TOOLTIP_DELAY_MS, UsageChart } from "../../src/wallet/UsageChart";
import type { UsageDay } from "../../src/wallet/chart";

let width = 700;
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockImplementation(function (this: HTMLElement) {
    return this.classList.contains("usage-chart") ? width : 0;
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const models = [{ id: "m-a", name: "模型甲" }, { id: "m-b", name: "模型乙" }];
const days = (count: number): UsageDay[] => Array.from({ length: count }, (_, index) => ({
  date: `2026-05-${String(index + 1).padStart(2, "0")}`,
  models: index === 0 ? [{ model_id: "m-b", charged_micro_cny: 150000, tokens: 2500000 }, { model_id: "m-a", charged_micro_cny: 100000, tokens: 1000 }]
    : index === 1 ? [{ model_id: "m-a", charged_micro_cny: 0, tokens: 0 }] : [],
}));
const bars = () => [...document.querySelectorAll<SVGGElement>(".usage-bar")];
const segments = (bar: SVGGElement) => [...bar.querySelectorAll<SVGRectElement>("rect[data-model]")]
  .map((rect) => ({ model: rect.dataset.model, y: Number(rect.getAttribute("y")), height: Number(rect.getAttribute("height")) }));

describe("the daily chart", () => {
  it("stacks the models in their order, in proportion to the scale, and draws nothing for a zero charge", () => {
    render(<UsageChart days={days(31)} models={models} loaded />);
    const [first, second] = bars();
    // 250000 micro-yuan on a scale of 400000 over a plot of 240 − 14 px.
    const plot = 240 - 14;
    const stack = segments(first);
    expect(stack.map((entry) => entry.model)).toEqual(["m-a", "m-b"]);
    expect(stack[0].height).toBeCloseTo((100000 / 400000) * plot);
    expect(stack[1].height).toBeCloseTo((150000 / 400000) * plot);
    expect(stack[1].y + stack[1].height).toBeCloseTo(stack[0].y);
    expect(segments(second)).toEqual([]);
    expect([...document.querySelectorAll(".usage-axis-label")].map((label) => label.textContent)).toEqual(["0.4", "0.2", "0"]);
    expect([...document.querySelectorAll(".usage-x-label")].map((label) => label.textContent)).toEqual(["05/01", "05/09", "05/17", "05/25", "05/31"]);
    expect(first.getAttribute("aria-label")).toBe("2026-05-01 消费 0.25 元");
    expect(screen.getByRole("list", { name: "模型图例" }).textContent).toBe("模型甲模型乙");
  });

  it("shows the day's tooltip 80 ms after a focus, and keeps the narrow geometry in a narrow window", () => {
    width = 400;
    render(<UsageChart days={days(2)} models={models} loaded />);
    const [first] = bars();
    // Two days over 400 − 56 px, 2 px apart.
    expect(Number(first.querySelector("rect[data-model]")!.getAttribute("width"))).toBeCloseTo((400 - 56) / 2 - 2);
    fireEvent.focus(first);
    act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1));
    expect(screen.queryByRole("tooltip")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    const tooltip = screen.getByRole("tooltip");
    expect(tooltip.textContent).toContain("合计 0.25 元");
    expect([...tooltip.querySelectorAll("tbody tr")].map((row) => row.textContent)).toEqual(["模型乙0.152.500", "模型甲0.100.001"]);
    width = 700;
  });

  it("says so when the period has no models, and shows one placeholder before the first answer", () => {
    const { rerender } = render(<UsageChart days={[]} models={[]} loaded={false} />);
    expect(document.querySelectorAll(".usage-chart .placeholder").length).toBe(1);
    rerender(<UsageChart days={days(3).map((day) => ({ ...day, models: [] }))} models={[]} loaded />);
    expect(screen.getByText("所选时段暂无消费。")).toBeTruthy();
  });
});
