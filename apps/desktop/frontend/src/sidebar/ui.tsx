// The popup menu and the modal dialog of the sidebar and the search: a menu
// opened at a point or under its button (arrow keys, Escape, a press
// outside closes it), and a dialog with a title that keeps the focus inside.

import { useEffect, useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { createPortal } from "react-dom";

export interface MenuEntry {
  label: string;
  run?: () => void;
  disabled?: boolean;
  // Shown as tooltip (the reason of a disabled entry).
  title?: string;
  busy?: boolean;
}

const EDGE = 8;

export function PopupMenu({ label, at, entries, onClose }: {
  label: string;
  at: { x: number; y: number };
  entries: (MenuEntry | "separator")[];
  onClose: (restoreFocus: boolean) => void;
}) {
  const menu = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<CSSProperties>({ left: at.x, top: at.y, visibility: "hidden" });
  useLayoutEffect(() => {
    const box = menu.current?.getBoundingClientRect();
    if (!box) return;
    const left = Math.max(EDGE, Math.min(at.x, innerWidth - EDGE - box.width));
    const top = at.y + box.height > innerHeight - EDGE ? Math.max(EDGE, at.y - box.height) : at.y;
    setPlace({ left, top });
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])')?.focus();
  }, [at.x, at.y]);
  useEffect(() => {
    const away = (event: PointerEvent) => {
      if (!menu.current?.contains(event.target as Node)) onClose(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      onClose(true);
    };
    const onBlur = () => onClose(false);
    document.addEventListener("pointerdown", away, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", onBlur);
    return () => {
      document.removeEventListener("pointerdown", away, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [onClose]);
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

export function ModalDialog({ title, description, labelHidden = false, children, onClose, locked = false, className, onKeyDown }: {
  title: string;
  description?: string;
  // The title is for screen readers only.
  labelHidden?: boolean;
  children: ReactNode;
  onClose: () => void;
  locked?: boolean;
  className?: string;
  onKeyDown?: (event: React.KeyboardEvent) => void;
}) {
  const dialog = useRef<HTMLDivElement>(null);
  const lockedRef = useRef(locked);
  lockedRef.current = locked;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || !dialog.current) return;
      event.preventDefault();
      event.stopPropagation();
      if (!lockedRef.current) onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);
  return createPortal(
    <div className="modal-backdrop" onPointerDown={(event) => event.target === event.currentTarget && !locked && onClose()}>
      <div ref={dialog} className={className ? `modal-dialog ${className}` : "modal-dialog"} role="dialog" aria-modal="true"
        aria-label={title} aria-description={description} onKeyDown={onKeyDown}>
        <h2 className={labelHidden ? "visually-hidden" : "modal-title"}>{title}</h2>
        {description ? <p className="modal-description">{description}</p> : null}
        {children}
      </div>
    </div>,
    document.body,
  );
}
