// The elements every settings page is built of: the setting row (label, an
// optional "暂不可用" mark, description, control, and an extension area under
// it) and the switch.

import type { ReactNode } from "react";
import { Tooltip } from "./elements";

export const UNAVAILABLE_MARK = "暂不可用";

export function SettingRow({ label, description, unavailable = false, control, children, id }: {
  label: string;
  description?: ReactNode;
  unavailable?: boolean;
  control?: ReactNode;
  children?: ReactNode;
  id?: string;
}) {
  return (
    <div className="setting-row" data-setting={id}>
      <div className="setting-row-main">
        <div className="setting-row-text">
          <span className="setting-row-label">
            {label}
            {unavailable ? <small className="setting-row-mark">{UNAVAILABLE_MARK}</small> : null}
          </span>
          {description ? <p className="setting-row-description">{description}</p> : null}
        </div>
        {control ? <div className="setting-row-control">{control}</div> : null}
      </div>
      {children ? <div className="setting-row-extension">{children}</div> : null}
    </div>
  );
}

export function Switch({ label, value, disabled = false, onChange }: {
  label: string;
  value: boolean;
  disabled?: boolean;
  onChange: (next: boolean) => void;
}) {
  return (
    <Tooltip content={label}>
      <button type="button" role="switch" className="settings-switch" aria-label={label} aria-checked={value} aria-pressed={value}
        disabled={disabled} onClick={() => onChange(!value)}>
        <span className="settings-switch-knob" aria-hidden="true" />
      </button>
    </Tooltip>
  );
}

export interface SelectOption {
  value: string;
  label: string;
  disabled?: boolean;
}

// A native select: its options may be disabled (a stored choice no longer
// offered stays shown and selected).
export function SettingSelect({ label, value, options, disabled = false, onChange }: {
  label: string;
  value: string;
  options: SelectOption[];
  disabled?: boolean;
  onChange: (next: string) => void;
}) {
  return (
    <select className="settings-select" aria-label={label} value={value} disabled={disabled}
      onChange={(event) => onChange(event.target.value)}>
      {options.map((option) => (
        <option key={option.value} value={option.value} disabled={option.disabled}>{option.label}</option>
      ))}
    </select>
  );
}

export function Section({ title, caption, children }: { title: string; caption?: string; children: ReactNode }) {
  return (
    <section className="settings-section" aria-label={title}>
      <h3 className="settings-section-title">{title}</h3>
      {caption ? <p className="settings-section-caption">{caption}</p> : null}
      <div className="settings-section-body">{children}</div>
    </section>
  );
}
