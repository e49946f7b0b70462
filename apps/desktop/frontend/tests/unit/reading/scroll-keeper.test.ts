// The scroll keeper's follow mode against the order in which the page hands it
// a scroll event and a size change: an area whose heights the test sets, its
// scroll offset kept within them as a browser keeps it, and display frames
// run by the test.

import { describe, expect, it } from "vitest";
import { ScrollKeeper } from "../../../src/reading/scrollKeeper";

function scrolledArea(clientHeight: number, contentHeight: number) {
  const area = document.createElement("div");
  const content = document.createElement("div");
  area.append(content);
  document.body.append(area);
  const size = { content: contentHeight };
  let top = 0;
  Object.defineProperty(area, "clientHeight", { get: () => clientHeight });
  Object.defineProperty(area, "scrollHeight", { get: () => Math.max(size.content, clientHeight) });
  Object.defineProperty(area, "scrollTop", {
    get: () => top,
    set: (value: number) => void (top = Math.min(Math.max(value, 0), Math.max(size.content - clientHeight, 0))),
  });
  const frames: (() => void)[] = [];
  const keeper = new ScrollKeeper(area, content, { frame: (callback) => frames.push(callback), cancelFrame: () => {} });
  const detach = keeper.attach();
  return {
    keeper, area, size, detach,
    // A scroll event, handled in the next display frame.
    scrollEvent() {
      area.dispatchEvent(new Event("scroll"));
      for (const frame of frames.splice(0)) frame();
    },
  };
}

describe("follow mode", () => {
  // Each case starts in follow mode at the end of 1000 px of content in a 400 px area.
  it.each([
    { name: "content grown by 35 px before the keeper's own scroll event, then the size change", grow: 35, scroll: 0, follow: true },
    { name: "content grown by a whole answer before the scroll event", grow: 600, scroll: 0, follow: true },
    { name: "the reader scrolled up by 100 px", grow: 0, scroll: -100, follow: false },
    { name: "the reader scrolled up by 100 px while the content grew by 35 px", grow: 35, scroll: -100, follow: false },
    { name: "the reader scrolled up by 20 px, within reach of the end", grow: 0, scroll: -20, follow: true },
  ])("$name", ({ grow, scroll, follow }) => {
    const { keeper, area, size, detach, scrollEvent } = scrolledArea(400, 1000);
    try {
      keeper.jumpToLatest();
      // The event of that move, at the end: the request for the latest is done.
      scrollEvent();
      expect([keeper.follow, area.scrollTop]).toEqual([true, 600]);

      area.scrollTop += scroll;
      size.content += grow;
      scrollEvent();
      keeper.sizeChanged();
      expect(keeper.follow).toBe(follow);
      expect(keeper.away).toBe(!follow);
      expect(area.scrollTop).toBe(follow ? size.content - 400 : 600 + scroll);
    } finally {
      detach();
    }
  });
});
