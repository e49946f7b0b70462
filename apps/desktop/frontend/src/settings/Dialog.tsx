// A modal confirmation for the settings pages; it cannot be dismissed while
// `locked` (its action runs).

import { useEffect, type ReactNode } from "react";
import { createPortal } from "react-dom";

export function SettingsDialog({ title, children, onDismiss, locked = false, role = "alertdialog" }: {
  title: ReactNode;
  children: ReactNode;
  onDismiss: () => void;
  locked?: boolean;
  role?: "dialog" | "alertdialog";
}) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.stopPropagation();
      event.preventDefault();
      if (!locked) onDismiss();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [locked, onDismiss]);
  return createPortal(
    <div className="settings-dialog-backdrop" onPointerDown={(event) => event.target === event.currentTarget && !locked && onDismiss()}>
      <div className="settings-dialog" role={role} aria-modal="true" aria-label={typeof title === "string" ? title : undefined}>
        <h3 className="settings-dialog-title">{title}</h3>
        {children}
      </div>
    </div>,
    document.body,
  );
}
