// The modal dialog of every screen: a title (for screen readers only when
// `titleHidden`), a description, and a close button with its tooltip when it
// has a `closeLabel`. Escape (when it is the innermost layer), the close
// button and a press on the backdrop close it, all held back while
// `blocked`. It takes the focus when it opens (its own box, or its first
// control with `focusFirst`) and the selection from a text box behind it,
// keeps Tab and Shift+Tab inside, and gives the focus back to where it was
// when it closes.

import { useEffect, useId, useRef, type KeyboardEvent as ReactKeyboardEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Tooltip } from "./elements";
import { Icon } from "./icons";
import { isTab } from "./keys";
import { useLayer } from "./layers";
import "./dialog.css";

interface DialogProps {
  title: ReactNode;
  // The accessible name when the title is not a plain text.
  label?: string;
  titleHidden?: boolean;
  description?: ReactNode;
  closeLabel?: string;
  onClose: () => void;
  blocked?: boolean;
  width?: number;
  className?: string;
  role?: "dialog" | "alertdialog";
  focusFirst?: boolean;
  onKeyDown?: (event: ReactKeyboardEvent) => void;
  children?: ReactNode;
}

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"]), [contenteditable="true"]';

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => !element.closest("[inert]") && element.getClientRects().length > 0);
}

export function Dialog({ title, label, titleHidden = false, description, closeLabel, onClose, blocked = false, width = 440, className,
                         role = "dialog", focusFirst = false, onKeyDown, children }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  const blockedRef = useRef(blocked);
  blockedRef.current = blocked;
  const close = () => {
    if (!blockedRef.current) onClose();
  };
  useLayer(true, close);
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = focusFirst && box.current ? focusables(box.current)[0] : undefined;
    (first ?? box.current)?.focus();
    // The web view types into an editable text behind the dialog that still
    // holds the selection, whatever has the focus: the selection goes (the
    // text box sets its own again when the focus comes back).
    const selection = document.getSelection();
    const held = selection?.anchorNode ?? null;
    const editable = held === null ? null : (held instanceof Element ? held : held.parentElement)?.closest('[contenteditable="true"]');
    if (editable && box.current && !box.current.contains(editable)) selection?.removeAllRanges();
    return () => {
      if (before && before.isConnected) before.focus();
    };
    // The focus is taken once, when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const keepFocus = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    onKeyDown?.(event);
    if (!isTab(event) || event.defaultPrevented || !box.current) return;
    const inside = focusables(box.current);
    if (inside.length === 0) {
      event.preventDefault();
      box.current.focus();
      return;
    }
    const first = inside[0], last = inside[inside.length - 1];
    const active = document.activeElement;
    if (event.shiftKey && (active === first || active === box.current)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && active === last) {
      event.preventDefault();
      first.focus();
    }
  };
  const name = label ?? (typeof title === "string" ? title : undefined);
  return createPortal(
    <div className="dialog-backdrop" onPointerDown={(event) => event.target === event.currentTarget && close()}>
      <div ref={box} className={className ? `dialog ${className}` : "dialog"} role={role} aria-modal="true"
        aria-label={name} aria-labelledby={name === undefined ? titleId : undefined}
        aria-describedby={description ? descriptionId : undefined} tabIndex={-1}
        style={{ width: `min(${width}px, calc(100vw - 32px))` }} onKeyDown={keepFocus}>
        <header className={titleHidden ? "dialog-header visually-hidden" : "dialog-header"} data-closable={closeLabel ? "" : undefined}>
          <h2 id={titleId} className="dialog-title">{title}</h2>
          {description ? <p id={descriptionId} className="dialog-description">{description}</p> : null}
        </header>
        {closeLabel ? (
          <span className="dialog-close">
            <Tooltip content={closeLabel}>
              <button type="button" className="icon-button" aria-label={closeLabel} disabled={blocked} onClick={close}>
                <Icon name="close" />
              </button>
            </Tooltip>
          </span>
        ) : null}
        <div className="dialog-body">{children}</div>
      </div>
    </div>,
    document.body,
  );
}
