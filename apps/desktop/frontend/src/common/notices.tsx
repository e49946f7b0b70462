// Operation notices: short feedback on what an action did. At most three are
// kept; a notice replaces the one with the same id in place, and beyond three
// the oldest goes. Success notices close by themselves after three seconds;
// errors stay until closed.

import { useEffect, useRef, useState, useSyncExternalStore, type PointerEvent as ReactPointerEvent } from "react";
import { errorText, isGuestSignInError } from "./commands";
import { Icon } from "./icons";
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
}

let notices: Notice[] = [];
let serial = 0;
const subscribers = new Set<() => void>();
const changed = () => subscribers.forEach((subscriber) => subscriber());

function put(id: string, kind: Notice["kind"], text: string) {
  if (text.trim() === "") return;
  serial += 1;
  const notice = { id, kind, text, serial };
  const index = notices.findIndex((entry) => entry.id === id);
  if (index >= 0) notices = notices.map((entry, at) => (at === index ? notice : entry));
  else notices = [...notices, notice].slice(-NOTICE_LIMIT);
  changed();
}

export const operationNotices = {
  success: (id: string, text: string) => put(id, "success", text),
  // A guest's sign-in refusal opens the sign-in window instead.
  error: (id: string, error: unknown) => {
    if (isGuestSignInError(error)) return;
    put(id, "error", errorText(error));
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
      <span className="notice-text">{notice.text}</span>
      <button type="button" className="notice-close" aria-label={CLOSE_NOTICE} onClick={() => operationNotices.dismiss(notice.id)}>
        <Icon name="close" size={14} />
      </button>
    </li>
  );
}

export function NoticeArea() {
  const shown = useSyncExternalStore(subscribe, operationNotices.list);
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
      <ol className="notice-list">
        {shown.map((notice) => (
          <NoticeItem key={notice.id} notice={notice} />
        ))}
      </ol>
    </section>
  );
}
