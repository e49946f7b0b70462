// A small action menu at a point of the window: arrow keys move, Enter runs,
// Escape, a click outside, scrolling or losing the window close it. A
// disabled entry shows its reason as its tooltip.

import { useEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { isTab } from "../common/keys";
import { useDismiss } from "../common/layers";
import { usePointPlace } from "../common/Menu";
import type { MenuEntry } from "./linkActions";

export interface ActionMenuProps {
  label: string;
  at: { x: number; y: number };
  entries: MenuEntry[];
  onClose: (restoreFocus: boolean) => void;
}

export function ActionMenu({ label, at, entries, onClose }: ActionMenuProps) {
  const menu = useRef<HTMLDivElement>(null);
  const place = usePointPlace(menu, at);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => {
    const first = menu.current?.querySelector<HTMLElement>('[role="menuitem"]:not([aria-disabled="true"])')
      ?? menu.current?.querySelector<HTMLElement>('[role="menuitem"]');
    first?.focus();
  }, [entries.length > 0 && entries[0].label]);

  useDismiss(true, [menu], (restoreFocus) => closeRef.current(restoreFocus));
  useEffect(() => {
    const onLeave = () => closeRef.current(false);
    window.addEventListener("resize", onLeave);
    return () => window.removeEventListener("resize", onLeave);
  }, []);

  const move = (step: number) => {
    const items = [...(menu.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    items[(at + step + items.length) % items.length]?.focus();
  };

  return createPortal(
    <div ref={menu} className="link-menu" role="menu" aria-label={label} style={place}
      onKeyDown={(event) => {
        if (isTab(event)) {
          event.preventDefault();
          event.stopPropagation();
          closeRef.current(true);
        } else if (event.key === "ArrowDown") {
          event.preventDefault();
          move(1);
        } else if (event.key === "ArrowUp") {
          event.preventDefault();
          move(-1);
        }
      }}
      onContextMenu={(event) => event.preventDefault()}>
      {entries.map((entry) => {
        const disabled = entry.run === undefined || entry.disabledReason !== undefined;
        return (
          <button key={entry.label} type="button" role="menuitem" className="link-menu-item" tabIndex={-1}
            aria-disabled={disabled ? "true" : undefined} aria-busy={entry.busy ? "true" : undefined}
            title={entry.disabledReason ?? undefined}
            onClick={() => {
              if (disabled) return;
              closeRef.current(true);
              void entry.run?.();
            }}>
            {entry.label}
            {entry.shortcut ? <span className="link-menu-shortcut" aria-hidden="true">{entry.shortcut}</span> : null}
          </button>
        );
      })}
    </div>,
    document.body,
  );
}
