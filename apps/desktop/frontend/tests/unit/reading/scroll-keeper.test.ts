// The scroll keeper's follow mode against the order in which the page hands it
// a scroll event and a size change: an area whose heights the test sets, its
// scroll offset kept within them as a browser keeps it, display frames run by
// the test and a clock of its own. Only the reader's own scrolling (the wheel
// turned up, a key, a held pointer, a touch) leaves follow mode; whatever the
// layout does to the offset is followed back to the end.

import { describe, expect, it } from "vitest";
import { READER_SCROLL_MS, ScrollKeeper } from "../../../src/reading/scrollKeeper";

function scrolledArea(clientHeight: number, contentHeight: number) {
  const area = document.createElement("div");
  const content = document.createElement("div");
  area.append(content);
  document.body.append(area);
  const size = { content: contentHeight };
  let top = 0;
  let clock = 1000;
  const clamp = () => void (top = Math.min(Math.max(top, 0), Math.max(size.content - clientHeight, 0)));
  Object.defineProperty(area, "clientHeight", { get: () => clientHeight });
  Object.defineProperty(area, "scrollHeight", { get: () => Math.max(size.content, clientHeight) });
  Object.defineProperty(area, "scrollTop", {
    get: () => top,
    set: (value: number) => {
      top = value;
      clamp();
    },
  });
  const frames: (() => void)[] = [];
  const keeper = new ScrollKeeper(area, content, { frame: (callback) => frames.push(callback), cancelFrame: () => {}, now: () => clock });
  const detach = keeper.attach();
  return {
    keeper, area, size, detach,
    // The content's height changes; the offset stays within it as a browser keeps it.
    resize(height: number) {
      size.content = height;
      clamp();
    },
    tick(ms: number) {
      clock += ms;
    },
    // A scroll event, handled in the next display frame.
    scrollEvent() {
      area.dispatchEvent(new Event("scroll"));
      for (const frame of frames.splice(0)) frame();
    },
  };
}

type Area = ReturnType<typeof scrolledArea>;

// What the reader does before the frame, as the page would deliver it.
const wheel = (deltaY: number) => (area: Area) => area.area.dispatchEvent(new WheelEvent("wheel", { deltaY }));
const key = (name: string, shiftKey = false) => (area: Area) => area.area.dispatchEvent(new KeyboardEvent("keydown", { key: name, shiftKey }));
const pointerHeld = (area: Area) => area.area.dispatchEvent(new Event("pointerdown"));
const nothing = () => {};

describe("follow mode", () => {
  // Each case starts in follow mode at the end of 1000 px of content in a 400 px
  // area; then, in one frame, the reader acts, the offset moves by `scroll`,
  // the content changes by `shrink` (the offset clamped) and then `grow`, and
  // the scroll event reaches the keeper before or after the size change.
  it.each([
    { name: "content grown by 35 px before the keeper's own scroll event", intent: nothing, scroll: 0, shrink: 0, grow: 35, follow: true },
    { name: "content grown by a whole answer before the scroll event", intent: nothing, scroll: 0, shrink: 0, grow: 600, follow: true },
    { name: "content shrunk by 6 px and grown by 37 px in one frame, the scroll event of the clamp first", intent: nothing, scroll: 0, shrink: 6, grow: 37, follow: true },
    { name: "content shrunk by 6 px and grown by 37 px, the size change first", intent: nothing, scroll: 0, shrink: 6, grow: 37, follow: true, sizeFirst: true },
    { name: "the offset moved up by 100 px with no reader (a focus, a layout)", intent: nothing, scroll: -100, shrink: 0, grow: 35, follow: true },
    { name: "the wheel turned down at the end while the content shrank and grew", intent: wheel(40), scroll: 0, shrink: 6, grow: 37, follow: true },
    { name: "the reader turned the wheel up by 100 px", intent: wheel(-100), scroll: -100, shrink: 0, grow: 0, follow: false },
    { name: "the reader turned the wheel up by 100 px while the content grew by 35 px", intent: wheel(-100), scroll: -100, shrink: 0, grow: 35, follow: false },
    { name: "the reader turned the wheel up by 100 px, the size change first", intent: wheel(-100), scroll: -100, shrink: 0, grow: 35, follow: false, sizeFirst: true },
    { name: "the reader pressed PageUp", intent: key("PageUp"), scroll: -360, shrink: 0, grow: 0, follow: false },
    { name: "the reader pressed Shift+Space", intent: key(" ", true), scroll: -360, shrink: 0, grow: 0, follow: false },
    { name: "the reader dragged the scroll bar up", intent: pointerHeld, scroll: -200, shrink: 0, grow: 0, follow: false },
    { name: "the reader pressed End while the content shrank and grew", intent: key("End"), scroll: 0, shrink: 6, grow: 37, follow: true },
    { name: "the reader turned the wheel up by 20 px, within reach of the end", intent: wheel(-20), scroll: -20, shrink: 0, grow: 0, follow: true },
  ])("$name", ({ intent, scroll, shrink, grow, follow, sizeFirst }) => {
    const area = scrolledArea(400, 1000);
    const { keeper, size, detach, scrollEvent } = area;
    try {
      keeper.jumpToLatest();
      // The event of that move, at the end: the request for the latest is done.
      scrollEvent();
      expect([keeper.follow, area.area.scrollTop]).toEqual([true, 600]);

      intent(area);
      area.area.scrollTop += scroll;
      const before = area.area.scrollTop;
      area.resize(size.content - shrink);
      area.resize(size.content + grow);
      if (sizeFirst) keeper.sizeChanged();
      scrollEvent();
      if (!sizeFirst) keeper.sizeChanged();
      expect(keeper.follow).toBe(follow);
      expect(keeper.away).toBe(!follow);
      expect(area.area.scrollTop).toBe(follow ? size.content - 400 : before);
    } finally {
      detach();
    }
  });

  it("counts a wheel turn as the reader's only for a while; later layout is followed again", () => {
    const area = scrolledArea(400, 1000);
    const { keeper, detach, scrollEvent } = area;
    try {
      keeper.jumpToLatest();
      scrollEvent();
      wheel(-10)(area);
      area.area.scrollTop -= 10;
      scrollEvent();
      expect(keeper.follow).toBe(true);
      area.tick(READER_SCROLL_MS + 1);
      // The offset clamped by a shrink, then the content grew: not the reader.
      area.resize(994);
      area.resize(1031);
      scrollEvent();
      keeper.sizeChanged();
      expect([keeper.follow, area.area.scrollTop]).toEqual([true, 631]);
    } finally {
      detach();
    }
  });

  it("once left, stays where the reader is while the content grows; back at the end it follows again", () => {
    const area = scrolledArea(400, 1000);
    const { keeper, detach, scrollEvent } = area;
    try {
      keeper.jumpToLatest();
      scrollEvent();
      key("ArrowUp")(area);
      area.area.scrollTop -= 300;
      scrollEvent();
      expect([keeper.follow, keeper.away]).toEqual([false, true]);
      area.tick(READER_SCROLL_MS + 1);
      area.resize(1500);
      scrollEvent();
      keeper.sizeChanged();
      expect([keeper.follow, area.area.scrollTop]).toEqual([false, 300]);
      // "回到底部".
      keeper.jumpToLatest();
      scrollEvent();
      area.resize(1600);
      keeper.sizeChanged();
      expect([keeper.follow, keeper.away, area.area.scrollTop]).toEqual([true, false, 1200]);
    } finally {
      detach();
    }
  });
});
