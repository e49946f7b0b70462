// The choice list's menu: the chosen option's check mark, the scroll buttons
// that show only while the list can move their way and scroll it while the
// pointer rests on them, and Escape that closes it without reaching below.

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ChoiceList, CHOICE_SCROLL_STEP_PX, CHOICE_SCROLL_TICK_MS } from "../../src/common/elements";

const ITEM = 30;
const VIEW = 200;
const options = Array.from({ length: 20 }, (_, index) => ({ value: `v${index}`, label: `选项 ${index}` }));

// happy-dom lays nothing out: the viewport is VIEW high and holds ITEM per option.
beforeEach(() => {
  vi.useFakeTimers();
  const height = (element: Element, kind: "client" | "scroll") =>
    element.classList.contains("choice-viewport") ? (kind === "client" ? VIEW : element.querySelectorAll(".choice-item").length * ITEM) : 0;
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
    return height(this, "client");
  });
  vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
    return height(this, "scroll");
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

const viewport = () => document.querySelector<HTMLElement>(".choice-viewport")!;
const buttons = () => ({ up: document.querySelector(".choice-scroll-up") !== null, down: document.querySelector(".choice-scroll-down") !== null });

describe("the choice list", () => {
  it("scrolls while the pointer rests on a scroll button, which shows only while the list can move that way", () => {
    const chosen = vi.fn();
    render(<ChoiceList label="周期" value="v3" options={options} onChange={chosen} />);
    fireEvent.click(screen.getByRole("button", { name: "周期" }));
    expect(screen.getByRole("menuitemradio", { name: "选项 3" }).querySelector('[data-icon="check"]')).not.toBeNull();
    expect(screen.getByRole("menuitemradio", { name: "选项 4" }).querySelector('[data-icon="check"]')).toBeNull();
    expect(buttons()).toEqual({ up: false, down: true });

    fireEvent.pointerEnter(document.querySelector(".choice-scroll-down")!);
    expect(viewport().scrollTop).toBe(CHOICE_SCROLL_STEP_PX);
    act(() => vi.advanceTimersByTime(CHOICE_SCROLL_TICK_MS * 2));
    expect(viewport().scrollTop).toBe(CHOICE_SCROLL_STEP_PX * 3);
    expect(buttons()).toEqual({ up: true, down: true });
    // At the end the down button goes and the scrolling stops.
    act(() => vi.advanceTimersByTime(CHOICE_SCROLL_TICK_MS * 40));
    const end = options.length * ITEM - VIEW;
    expect(viewport().scrollTop).toBe(end);
    expect(buttons()).toEqual({ up: true, down: false });

    fireEvent.pointerEnter(document.querySelector(".choice-scroll-up")!);
    act(() => vi.advanceTimersByTime(CHOICE_SCROLL_TICK_MS));
    fireEvent.pointerLeave(document.querySelector(".choice-scroll-up")!);
    const left = viewport().scrollTop;
    act(() => vi.advanceTimersByTime(CHOICE_SCROLL_TICK_MS * 5));
    expect(viewport().scrollTop).toBe(left);
    expect(left).toBeLessThan(end);
  });

  it("Escape closes the menu without reaching the dialog below; picking another option reports it", () => {
    const chosen = vi.fn();
    const below = vi.fn();
    render(
      <div onKeyDown={below}>
        <ChoiceList label="周期" value="v0" options={options.slice(0, 3)} onChange={chosen} />
      </div>,
    );
    window.addEventListener("keydown", below);
    fireEvent.click(screen.getByRole("button", { name: "周期" }));
    expect(buttons()).toEqual({ up: false, down: false });
    fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" });
    expect(screen.queryByRole("menu")).toBeNull();
    expect(below).not.toHaveBeenCalled();
    window.removeEventListener("keydown", below);
    fireEvent.click(screen.getByRole("button", { name: "周期" }));
    fireEvent.click(screen.getByRole("menuitemradio", { name: "选项 2" }));
    expect(chosen).toHaveBeenCalledWith("v2");
    expect(screen.queryByRole("menu")).toBeNull();
  });
});
