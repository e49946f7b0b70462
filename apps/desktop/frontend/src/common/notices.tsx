// Operation notices: short feedback on what an action did. At most three are
// kept; a notice replaces the one with the same id in place, and beyond three
// the oldest goes. Success notices close by themselves after three seconds;
// errors stay until closed.

import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { errorText, isGuestSignInError } from "./commands";
import { Icon } from "./icons";
import { WordWrap } from "./WordWrap";
import "./notices.css";

export const NOTICE_LIMIT = 3;
export const SUCCESS_CLOSE_MS = 3000;
export const NOTICE_HOTKEY = "F8";
export const NOTICE_REGION_LABEL = `操作反馈 (${NOTICE_HOTKEY})`;
export const CLOSE_NOTICE = "关闭操作提示";
// A notice dragged right by at least this much is dismissed when let go.
export const SWIPE_DISMISS_PX = 50;

export interface Notice {
  id: string;
  kind: "success" | "error";
  text: string;
  // Distinguishes a replacement from the notice it replaced.
  serial: number;
  // The part of the window the notice concerns (a workspace pane, the
  // sidebar), over which it shows; null for one shown over the window.
  place: string | null;
}

// The place of a notice that concerns workspace pane `pane`.
export const panePlace = (pane: number) => `pane-${pane}`;

// Where notices go: the window's layout tells which part of it a notice
// concerns when its caller names none (where the user acts) and where each
// part is on screen.
export interface NoticePlacement {
  currentPlace(): string | null;
  // The element of a place while it is on screen, else null.
  element(place: string): HTMLElement | null;
  // Calls back whenever the places may have moved (a layout change).
  subscribe(listener: () => void): () => void;
}

let placement: NoticePlacement | null = null;
const placementSubscribers = new Set<() => void>();

export function registerNoticePlacement(value: NoticePlacement): () => void {
  placement = value;
  placementSubscribers.forEach((subscriber) => subscriber());
  return () => {
    if (placement !== value) return;
    placement = null;
    placementSubscribers.forEach((subscriber) => subscriber());
  };
}

let notices: Notice[] = [];
let serial = 0;
const subscribers = new Set<() => void>();
const changed = () => subscribers.forEach((subscriber) => subscriber());

function put(id: string, kind: Notice["kind"], text: string, pane: number | null | undefined) {
  if (text.trim() === "") return;
  serial += 1;
  const place = pane === undefined ? (placement?.currentPlace() ?? null) : pane === null ? null : panePlace(pane);
  const notice = { id, kind, text, serial, place };
  const index = notices.findIndex((entry) => entry.id === id);
  if (index >= 0) notices = notices.map((entry, at) => (at === index ? notice : entry));
  else notices = [...notices, notice].slice(-NOTICE_LIMIT);
  changed();
}

// `pane` names the workspace pane the notice concerns (null: none); by
// default the notice concerns the part of the window where the user acts.
export const operationNotices = {
  success: (id: string, text: string, pane?: number | null) => put(id, "success", text, pane),
  // A guest's sign-in refusal opens the sign-in window instead.
  error: (id: string, error: unknown, pane?: number | null) => {
    if (isGuestSignInError(error)) return;
    put(id, "error", errorText(error), pane);
  },
  dismiss: (id: string) => {
    if (!notices.some((entry) => entry.id === id)) return;
    notices = notices.filter((entry) => entry.id !== id);
    changed();
  },
  clear: () => {
    notices = [];
    changed();
  },
  list: () => notices,
};

function subscribe(subscriber: () => void) {
  subscribers.add(subscriber);
  return () => subscribers.delete(subscriber);
}

function NoticeItem({ notice }: { notice: Notice }) {
  const [offset, setOffset] = useState(0);
  const start = useRef<{ pointer: number; x: number } | null>(null);
  useEffect(() => {
    if (notice.kind !== "success") return;
    const timer = setTimeout(() => operationNotices.dismiss(notice.id), SUCCESS_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [notice]);
  // Swiped right: follows the pointer, and goes when let go far enough.
  const onPointerDown = (event: ReactPointerEvent<HTMLLIElement>) => {
    if (event.button !== 0 || (event.target as Element).closest("button")) return;
    start.current = { pointer: event.pointerId, x: event.clientX };
    event.currentTarget.setPointerCapture?.(event.pointerId);
  };
  const onPointerMove = (event: ReactPointerEvent<HTMLLIElement>) => {
    if (start.current?.pointer !== event.pointerId) return;
    setOffset(Math.max(0, event.clientX - start.current.x));
  };
  const onPointerEnd = (event: ReactPointerEvent<HTMLLIElement>) => {
    if (start.current?.pointer !== event.pointerId) return;
    const moved = event.type === "pointerup" ? event.clientX - start.current.x : 0;
    start.current = null;
    setOffset(0);
    if (moved >= SWIPE_DISMISS_PX) operationNotices.dismiss(notice.id);
  };
  return (
    <li className={`notice notice-${notice.kind}`} role={notice.kind === "error" ? "alert" : "status"} data-notice={notice.id}
      style={offset > 0 ? { transform: `translateX(${offset}px)`, opacity: Math.max(0.2, 1 - offset / 200) } : undefined}
      onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerEnd} onPointerCancel={onPointerEnd}>
      <span className="notice-icon">
        <Icon name={notice.kind === "success" ? "check-circle" : "alert-circle"} />
      </span>
      <span className="notice-text"><WordWrap text={notice.text} /></span>
      <button type="button" className="notice-close" aria-label={CLOSE_NOTICE} onClick={() => operationNotices.dismiss(notice.id)}>
        <Icon name="close" size={14} />
      </button>
    </li>
  );
}

// The horizontal place of the notices of one place: its centre and width on
// screen, or null (the window's centre) when it is not on screen.
type Anchor = { centre: number; width: number } | null;

function anchorOf(place: string | null): Anchor {
  const element = place === null ? null : placement?.element(place) ?? null;
  const box = element?.getBoundingClientRect();
  if (!box || box.width === 0) return null;
  return { centre: Math.round(box.left + box.width / 2), width: Math.round(box.width) };
}

// The anchors of the places, measured again whenever one moves or resizes.
function useAnchors(places: readonly (string | null)[]): Map<string | null, Anchor> {
  const key = places.join(",");
  const measure = () => new Map(places.map((place) => [place, anchorOf(place)] as const));
  const [anchors, setAnchors] = useState(measure);
  useLayoutEffect(() => {
    let frame = 0;
    const update = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const next = measure();
        setAnchors((current) => (JSON.stringify([...current]) === JSON.stringify([...next]) ? current : next));
      });
    };
    setAnchors(measure());
    if (!places.some((place) => place !== null)) return;
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(update) : null;
    const observe = () => {
      observer?.disconnect();
      for (const place of places) {
        const element = place === null ? null : placement?.element(place);
        if (element) observer?.observe(element);
      }
    };
    observe();
    const onLayout = () => {
      observe();
      update();
    };
    const stopLayout = placement?.subscribe(onLayout);
    placementSubscribers.add(onLayout);
    window.addEventListener("resize", update);
    return () => {
      cancelAnimationFrame(frame);
      observer?.disconnect();
      stopLayout?.();
      placementSubscribers.delete(onLayout);
      window.removeEventListener("resize", update);
    };
  }, [key]);
  return anchors;
}

export function NoticeArea() {
  const shown = useSyncExternalStore(subscribe, operationNotices.list);
  const anchors = useAnchors([...new Set(shown.map((notice) => notice.place))]);
  // One list per spot on screen, in the order their first notice came.
  const groups = new Map<string, { anchor: Anchor; notices: Notice[] }>();
  for (const notice of shown) {
    const anchor = anchors.get(notice.place) ?? null;
    const spot = anchor === null ? "window" : `${anchor.centre}:${anchor.width}`;
    const group = groups.get(spot) ?? { anchor, notices: [] };
    group.notices.push(notice);
    groups.set(spot, group);
  }
  const region = useRef<HTMLElement>(null);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === NOTICE_HOTKEY && !event.defaultPrevented) region.current?.focus();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  return (
    <section ref={region} className="notice-area" role="region" aria-label={NOTICE_REGION_LABEL} tabIndex={-1}>
      {[...groups].map(([spot, { anchor, notices: listed }]) => (
        <ol key={spot} className="notice-list"
          style={anchor === null ? undefined : { left: anchor.centre, maxWidth: Math.max(0, anchor.width - 24) }}>
          {listed.map((notice) => (
            <NoticeItem key={notice.id} notice={notice} />
          ))}
        </ol>
      ))}
    </section>
  );
}
