// The popup menu of a list's entries: opened at a point or under its
// button, walked with the arrow keys, closed by Escape (as the innermost
// layer), a press outside it or the window losing the focus.

import { useLayoutEffect, useRef, useState, type CSSProperties, type RefObject } from "react";
import { createPortal } from "react-dom";
import { useDismiss } from "./layers";
import "./menu.css";

export interface MenuEntry {
  label: string;
  run?: () => void;
  disabled?: boolean;
  // Shown as tooltip (the reason of a disabled entry).
  title?: string;
  busy?: boolean;
}

const EDGE = 8;

// Where a menu opened at a point shows: measured first at the window's left
// edge, hidden, so that its width is its own and not what is left of the
// window right of the point; then at the point, moved left where it would
// cross the right edge and above the point where it would cross the bottom.
export function usePointPlace(menu: RefObject<HTMLElement | null>, at: { x: number; y: number }): CSSProperties {
  const [place, setPlace] = useState<CSSProperties>({ left: 0, top: 0, visibility: "hidden" });
  useLayoutEffect(() => {
    const box = menu.current?.getBoundingClientRect();
    if (!box) return;
    const left = Math.max(EDGE, Math.min(at.x, innerWidth - EDGE - box.width));
    const top = at.y + box.height > innerHeight - EDGE ? Math.max(EDGE, at.y - box.height) : at.y;
    setPlace({ left, top });
  }, [menu, at.x, at.y]);
  return place;
}

export function PopupMenu({ label, at, entries, onClose }: {
  label: string;
  at: { x: number; y: number };
  entries: (MenuEntry | "separator")[];
  onClose: (restoreFocus: boolean) => void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  const place = usePointPlace(menu, at);
  useLayoutEffect(() => {
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])')?.focus();
  }, [at.x, at.y]);
  useDismiss(true, [menu], onClose);
  return createPortal(
    <div ref={menu} className="popup-menu" role="menu" aria-label={label} style={place}
      onKeyDown={(event) => {
        if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
        event.preventDefault();
        const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
        const index = items.indexOf(document.activeElement as HTMLElement);
        const step = event.key === "ArrowDown" ? 1 : items.length - 1;
        items[(index + step) % items.length]?.focus();
      }}>
      {entries.map((entry, index) =>
        entry === "separator" ? (
          <div key={`separator-${index}`} className="popup-separator" role="separator" />
        ) : (
          <button key={entry.label} type="button" role="menuitem" className="popup-item" tabIndex={-1}
            aria-disabled={entry.disabled || undefined} aria-busy={entry.busy || undefined} title={entry.title}
            onClick={() => {
              if (entry.disabled) return;
              onClose(false);
              entry.run?.();
            }}>
            {entry.label}
          </button>
        ),
      )}
    </div>,
    document.body,
  );
}

// Where a menu opened from a button shows: under its lower left corner.
export function belowOf(element: Element): { x: number; y: number } {
  const box = element.getBoundingClientRect();
  return { x: box.left, y: box.bottom + 4 };
}
