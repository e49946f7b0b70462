// The modal dialog of the account screens: a title, a description, a close
// button with its tooltip, closed by that button, Escape or a click outside,
// all three held back while `blocked`. The dialog takes the focus itself when
// it opens, not its first field.

import { useEffect, useId, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Tooltip } from "../common/elements";

interface DialogProps {
  title: ReactNode;
  description?: ReactNode;
  closeLabel: string;
  onClose: () => void;
  blocked?: boolean;
  width?: number;
  className?: string;
  // Replaces the close button (the preparation screen shows the window's own buttons).
  hideClose?: boolean;
  children?: ReactNode;
}

export function CloseIcon() {
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false" fill="none"
      stroke="currentColor" strokeWidth="1.5" strokeLinecap="round">
      <path d="M6 6l12 12M18 6 6 18" />
    </svg>
  );
}

export function Dialog({ title, description, closeLabel, onClose, blocked = false, width = 400, className, hideClose = false, children }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const descriptionId = useId();
  const blockedRef = useRef(blocked);
  blockedRef.current = blocked;
  const close = () => {
    if (!blockedRef.current) onClose();
  };
  const closeRef = useRef(close);
  closeRef.current = close;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented) return;
      event.preventDefault();
      event.stopPropagation();
      closeRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return createPortal(
    <div className="dialog-backdrop" onPointerDown={(event) => event.target === event.currentTarget && close()}>
      <div ref={box} className={className ? `dialog ${className}` : "dialog"} role="dialog" aria-modal="true"
        aria-labelledby={titleId} aria-describedby={description ? descriptionId : undefined} tabIndex={-1}
        style={{ width: `min(${width}px, calc(100vw - 32px))` }}>
        <header className="dialog-header">
          <h2 id={titleId} className="dialog-title">{title}</h2>
          {description ? <p id={descriptionId} className="dialog-description">{description}</p> : null}
          {hideClose ? null : (
            <span className="dialog-close">
              <Tooltip content={closeLabel}>
                <button type="button" className="icon-button" aria-label={closeLabel} disabled={blocked} onClick={close}>
                  <CloseIcon />
                </button>
              </Tooltip>
            </span>
          )}
        </header>
        <div className="dialog-body">{children}</div>
      </div>
    </div>,
    document.body,
  );
}
