// The scroll keeper of a thread screen, on its scroll area and the content
// inside it. It follows the end while the reader is at the latest, keeps what
// the reader looks at in place while content above loads or grows, fixes a
// jumped-to message below the top until the reader takes over, restores and
// snapshots the reading position, and measures the turns (the user messages)
// for the turn strip.
//
// Follow mode is left only by the reader: a scroll that comes while the
// reader turns the wheel up, presses a key that scrolls up, drags the scroll
// bar (a pointer held on the area) or touches the area, or a jump to a turn
// or a message. Any other scroll away from the end is layout (content that
// shrank and grew in one frame, the offset clamped meanwhile, a scroll event
// handed over before the size change that caused it), and in follow mode the
// keeper answers it by going back to the end.
//
// The content marks its parts: every message slot carries data-slot,
// data-message, data-run, data-role and data-loaded ("true" when the message
// is shown in full); the content blocks of a shown message lie inside its
// [data-message-body] (blocksOf); a collapsed user message carries
// data-collapsed.

import type { ReadingPosition } from "./position";

export const FOLLOW_DISTANCE = 24;
export const JUMP_OFFSET = 24;
// How long after the reader's last wheel turn, key press, touch or release of
// the pointer a scroll still counts as theirs: the scrolling they started may
// animate over many frames.
export const READER_SCROLL_MS = 1000;
const INTENT_KEYS = new Set(["ArrowUp", "ArrowDown", "PageUp", "PageDown", "Home", "End", " "]);

// Whether a key of the area scrolls it towards its start (the only way a key
// can take the view away from the end).
const scrollsUp = (event: KeyboardEvent) =>
  event.key === "ArrowUp" || event.key === "PageUp" || event.key === "Home" || (event.key === " " && event.shiftKey);

interface Anchor {
  element: Element;
  top: number;
  scroll: number;
}

export interface ScrollKeeperOptions {
  // Called once per display frame of scrolling, and when the keeper is detached.
  onPosition?: (position: ReadingPosition) => void;
  // Away, follow mode or the turns changed.
  onChange?: () => void;
  frame?: (callback: () => void) => number;
  cancelFrame?: (handle: number) => void;
  // Milliseconds of a monotonic clock.
  now?: () => number;
}

const cssEscape = (value: string) => (typeof CSS !== "undefined" && CSS.escape ? CSS.escape(value) : value.replace(/["\\]/g, "\\$&"));

const BLOCK_SELECTOR = "p, h1, h2, h3, h4, h5, h6, li, pre, table, blockquote, hr, figure, img, details > summary";

// The content blocks of a shown message: its paragraphs, headings, list
// items, code, tables, quotes and figures (the outermost of nested ones), or
// the children of its body when it has none of them.
export function blocksOf(slot: Element): Element[] {
  const body = slot.querySelector("[data-message-body]");
  if (body === null) return [];
  const found = [...body.querySelectorAll(BLOCK_SELECTOR)].filter((element) => element.parentElement?.closest(BLOCK_SELECTOR) === null
    || !body.contains(element.parentElement!.closest(BLOCK_SELECTOR)));
  return found.length > 0 ? found : [...body.children];
}

export class ScrollKeeper {
  follow = true;
  away = false;
  turns: number[] = [];
  // Counts the reader's interventions (wheel, touch, pointer, navigation keys).
  intents = 0;
  private anchor: Anchor | null = null;
  private fixed: { element: Element; offset: number } | null = null;
  private pendingLatest = false;
  private pendingRestore: ReadingPosition | null = null;
  private lastScroll = 0;
  // The reader's own scrolling: until this moment, and while a pointer is held on the area.
  private readerUntil = -Infinity;
  private pointerHeld = false;
  private frameHandle = 0;
  private detachers: (() => void)[] = [];
  private readonly frame: (callback: () => void) => number;
  private readonly cancelFrame: (handle: number) => void;
  private readonly now: () => number;

  constructor(readonly area: HTMLElement, readonly content: HTMLElement, private readonly options: ScrollKeeperOptions = {}) {
    this.frame = options.frame ?? ((callback) => requestAnimationFrame(callback));
    this.cancelFrame = options.cancelFrame ?? ((handle) => cancelAnimationFrame(handle));
    this.now = options.now ?? (() => performance.now());
  }

  attach(): () => void {
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => this.sizeChanged());
    observer?.observe(this.area);
    observer?.observe(this.content);
    const onScroll = () => {
      if (this.frameHandle !== 0) return;
      this.frameHandle = this.frame(() => {
        this.frameHandle = 0;
        this.scrolled();
      });
    };
    // A turn of the wheel towards the end cannot take the view away from it,
    // so only an upward one makes the following scroll the reader's.
    const onWheel = (event: WheelEvent) => this.userIntent(event.deltaY < 0);
    const onTouch = () => this.userIntent(true);
    const onPointerDown = () => {
      this.userIntent(true);
      this.pointerHeld = true;
    };
    const onPointerUp = () => {
      if (!this.pointerHeld) return;
      this.pointerHeld = false;
      this.readerUntil = this.now() + READER_SCROLL_MS;
    };
    const onKey = (event: KeyboardEvent) => {
      if (INTENT_KEYS.has(event.key)) this.userIntent(scrollsUp(event));
    };
    const view = this.area.ownerDocument.defaultView;
    this.area.addEventListener("scroll", onScroll, { passive: true });
    this.area.addEventListener("wheel", onWheel, { passive: true });
    for (const name of ["touchstart", "touchmove"]) this.area.addEventListener(name, onTouch, { passive: true });
    this.area.addEventListener("pointerdown", onPointerDown, { passive: true });
    // The pointer may be let go anywhere, or taken over by the touch scrolling.
    for (const name of ["pointerup", "pointercancel"]) view?.addEventListener(name, onPointerUp, true);
    this.area.addEventListener("keydown", onKey);
    this.detachers.push(() => {
      observer?.disconnect();
      this.area.removeEventListener("scroll", onScroll);
      this.area.removeEventListener("wheel", onWheel);
      for (const name of ["touchstart", "touchmove"]) this.area.removeEventListener(name, onTouch);
      this.area.removeEventListener("pointerdown", onPointerDown);
      for (const name of ["pointerup", "pointercancel"]) view?.removeEventListener(name, onPointerUp, true);
      this.area.removeEventListener("keydown", onKey);
      if (this.frameHandle !== 0) this.cancelFrame(this.frameHandle);
      this.frameHandle = 0;
    });
    this.measure();
    this.capture();
    return () => {
      const position = this.snapshot();
      if (position !== null) this.options.onPosition?.(position);
      for (const detach of this.detachers.splice(0)) detach();
    };
  }

  // ---- geometry ------------------------------------------------------------------

  private topOf(element: Element): number {
    return element.getBoundingClientRect().top - this.area.getBoundingClientRect().top;
  }

  private bottomOf(element: Element): number {
    return element.getBoundingClientRect().bottom - this.area.getBoundingClientRect().top;
  }

  isAway(): boolean {
    return this.area.scrollHeight - (this.area.scrollTop + this.area.clientHeight) > FOLLOW_DISTANCE;
  }

  private slots(): HTMLElement[] {
    return [...this.content.querySelectorAll<HTMLElement>("[data-slot]")];
  }

  slotOf(messageId: string): HTMLElement | null {
    return this.content.querySelector<HTMLElement>(`[data-slot][data-message="${cssEscape(messageId)}"]`);
  }

  private userSlots(): HTMLElement[] {
    return this.slots().filter((slot) => slot.dataset.role === "user");
  }

  // The blocks an anchor can be: the content blocks of shown messages (not
  // inside a collapsed user message), the user messages and the slots not loaded.
  private candidates(): Element[] {
    const found: Element[] = [];
    for (const slot of this.slots()) {
      if (slot.dataset.loaded !== "true") {
        found.push(slot);
        continue;
      }
      if (slot.dataset.role === "user") found.push(slot);
      if (slot.querySelector("[data-collapsed='true']") === null) found.push(...blocksOf(slot));
    }
    return found;
  }

  private capture() {
    const height = this.area.clientHeight;
    const candidates = this.candidates();
    const element = candidates.find((candidate) => {
      const top = this.topOf(candidate);
      return top >= 0 && top < height;
    }) ?? candidates.find((candidate) => this.bottomOf(candidate) > 0) ?? null;
    this.anchor = element === null ? null : { element, top: this.topOf(element), scroll: this.area.scrollTop };
    this.lastScroll = this.area.scrollTop;
  }

  private measure() {
    const scroll = this.area.scrollTop;
    const turns = this.userSlots().map((slot) => this.topOf(slot) + scroll);
    const away = this.isAway();
    const changed = away !== this.away || turns.length !== this.turns.length || turns.some((turn, index) => Math.abs(turn - this.turns[index]) > 0.5);
    this.turns = turns;
    this.away = away;
    if (changed) this.options.onChange?.();
  }

  private scrollToEnd() {
    this.area.scrollTop = this.area.scrollHeight - this.area.clientHeight;
  }

  // Whether the scrolling now is the reader's own.
  private readerScrolling(): boolean {
    return this.pointerHeld || this.now() < this.readerUntil;
  }

  // ---- reactions -------------------------------------------------------------------

  sizeChanged() {
    if (this.pendingRestore !== null) {
      this.finishRestore();
    } else if (this.fixed !== null && this.fixed.element.isConnected) {
      this.area.scrollTop += this.topOf(this.fixed.element) - this.fixed.offset;
    } else {
      this.fixed = null;
      if (!this.pendingLatest && this.readerScrolling() && Math.abs(this.area.scrollTop - this.lastScroll) > 1 && this.isAway()) this.setFollow(false);
      if (this.follow) {
        this.scrollToEnd();
      } else if (this.anchor !== null && this.anchor.element.isConnected && Math.abs(this.area.scrollTop - this.anchor.scroll) <= 1) {
        this.area.scrollTop += this.topOf(this.anchor.element) - this.anchor.top;
      }
    }
    this.measure();
    this.capture();
  }

  scrolled() {
    // In follow mode a scroll that is not the reader's is layout: the content
    // grew before the size change reached the keeper, or shrank and grew in
    // one frame with the offset clamped between. It is handled as the size
    // change it is, which goes back to the end.
    const layout = this.follow && !this.readerScrolling();
    if (this.pendingLatest || this.fixed !== null || layout) {
      this.sizeChanged();
      if (this.pendingLatest && !this.isAway()) this.pendingLatest = false;
    } else {
      this.setFollow(!this.isAway());
      this.measure();
      this.capture();
    }
    const position = this.snapshot();
    if (position !== null) this.options.onPosition?.(position);
  }

  // The reader's wheel, touch, pointer or navigation key on the area; `away`
  // when it can take the view away from the end, so that the scrolling it
  // starts may leave follow mode.
  userIntent(away = true) {
    this.intents += 1;
    this.pendingRestore = null;
    this.fixed = null;
    this.pendingLatest = false;
    if (away) this.readerUntil = Math.max(this.readerUntil, this.now() + READER_SCROLL_MS);
  }

  private setFollow(follow: boolean) {
    if (follow === this.follow) return;
    this.follow = follow;
    this.options.onChange?.();
  }

  // ---- jumps -----------------------------------------------------------------------

  jumpToLatest() {
    this.fixed = null;
    this.pendingRestore = null;
    this.setFollow(true);
    this.pendingLatest = true;
    this.scrollToEnd();
    this.measure();
    this.capture();
  }

  // Turn `index` (the latest when absent or the last).
  jumpToTurn(index?: number) {
    const slots = this.userSlots();
    if (index === undefined || index >= slots.length - 1) {
      this.jumpToLatest();
      return;
    }
    this.fixSlot(slots[index]);
  }

  jumpToMessage(messageId: string): boolean {
    const slot = this.slotOf(messageId);
    if (slot === null) return false;
    this.fixSlot(slot);
    return true;
  }

  private fixSlot(slot: Element) {
    this.pendingRestore = null;
    this.pendingLatest = false;
    this.setFollow(false);
    this.area.scrollTop += this.topOf(slot) - JUMP_OFFSET;
    this.fixed = { element: slot, offset: JUMP_OFFSET };
    this.measure();
    this.capture();
  }

  visibleTurns(): number[] {
    if (this.turns.length === 0) return [];
    if (!this.isAway()) return [this.turns.length - 1];
    const top = this.area.scrollTop, bottom = top + this.area.clientHeight;
    const end = this.area.scrollHeight;
    const shown: number[] = [];
    this.turns.forEach((start, index) => {
      const stop = this.turns[index + 1] ?? end;
      if (stop > top && start < bottom) shown.push(index);
    });
    return shown;
  }

  // ---- the reading position ------------------------------------------------------------

  // Restores a stored position; false when its message is gone (the view
  // then shows the latest).
  restore(position: ReadingPosition): boolean {
    if (position.follow) {
      this.jumpToLatest();
      return true;
    }
    if (this.slotOf(position.message) === null) {
      this.jumpToLatest();
      return false;
    }
    this.setFollow(false);
    this.pendingRestore = position;
    this.finishRestore();
    return true;
  }

  restoreOld(top: number, follow: boolean) {
    if (follow) {
      this.jumpToLatest();
      return;
    }
    this.setFollow(false);
    this.area.scrollTop = top;
    this.capture();
  }

  private finishRestore() {
    const position = this.pendingRestore;
    if (position === null) return;
    const slot = this.slotOf(position.message);
    if (slot === null) {
      this.pendingRestore = null;
      return;
    }
    const block = blocksOf(slot)[position.block] ?? slot;
    this.area.scrollTop += this.topOf(block) - position.offset;
    if (slot.dataset.loaded === "true") {
      this.pendingRestore = null;
      this.fixed = { element: block, offset: position.offset };
    }
  }

  snapshot(): ReadingPosition | null {
    if (this.pendingRestore !== null) return this.pendingRestore;
    const slots = this.slots();
    if (slots.length === 0) return null;
    const slot = slots.find((candidate) => this.bottomOf(candidate) > 0) ?? slots[slots.length - 1];
    const blocks = blocksOf(slot);
    let index = blocks.findIndex((block) => this.bottomOf(block) > 0);
    if (index < 0) index = 0;
    const block = blocks[index] ?? slot;
    return {
      message: slot.dataset.message ?? "",
      run: slot.dataset.run ?? "",
      block: index,
      offset: this.topOf(block),
      follow: this.follow,
      top: this.area.scrollTop,
    };
  }
}
