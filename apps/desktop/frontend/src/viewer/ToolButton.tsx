// A tool button of the file viewers: an icon button whose tooltip is its
// disabled reason or its label, reachable by keyboard even when disabled
// (aria-disabled instead of disabled).

import type { ReactNode } from "react";
import { Tooltip } from "../common/elements";

export function ToolButton({ label, icon, pressed, disabledReason = "", onClick }: {
  label: string;
  icon: ReactNode;
  pressed?: boolean;
  // Non-empty: the button is disabled for this reason.
  disabledReason?: string;
  onClick: () => void;
}) {
  const disabled = disabledReason !== "";
  return (
    <Tooltip content={disabled ? disabledReason : label}>
      <button type="button" className="icon-button tool-button" aria-label={label} aria-pressed={pressed}
        aria-disabled={disabled || undefined} data-reason={disabled ? disabledReason : undefined}
        onClick={() => {
          if (!disabled) onClick();
        }}>
        {icon}
      </button>
    </Tooltip>
  );
}

const path = (d: string) => (
  <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" fill="none" stroke="currentColor"
    strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round"><path d={d} /></svg>
);

export const ICONS = {
  source: path("M8 7l-5 5 5 5M16 7l5 5-5 5"),
  preview: path("M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12ZM12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6Z"),
  format: path("M4 6h16M8 12h12M8 18h12M4 12h.01M4 18h.01"),
  wrap: path("M4 6h16M4 12h13a3 3 0 0 1 0 6h-4m0 0 2-2m-2 2 2 2M4 18h5"),
  save: path("M12 3v12m0 0-4-4m4 4 4-4M4 19h16"),
  more: path("M6 12h.01M12 12h.01M18 12h.01"),
};
