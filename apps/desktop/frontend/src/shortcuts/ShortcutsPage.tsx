// The settings page "键盘快捷键": one row per action with its binding, the
// recording field that binds the first named key press, "恢复默认", and the
// three fixed rows.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { isTab } from "../common/keys";
import { Section, SettingRow } from "../common/settingRows";
import {
  ariaKeys,
  bind,
  bindings,
  DEFAULT_BINDINGS,
  keyName,
  SAVE_FAILED_TEXT,
  SHORTCUT_ACTIONS,
  startRecording,
  subscribeBindings,
  type ShortcutAction,
} from "./shortcuts";
import "./shortcuts.css";

export const RECORD_PLACEHOLDER = "按下快捷键";
export const SEND_NOTE = "Enter 的行为由「常规 → 发送快捷键」决定。";

export const FIXED_ROWS: { label: string; keys: string; note?: string }[] = [
  { label: "关闭浮层／返回应用", keys: "Esc" },
  { label: "插入新行", keys: "Shift+Enter" },
  { label: "发送消息", keys: "Ctrl+Enter", note: SEND_NOTE },
];

function Keys({ name }: { name: string }) {
  return <kbd className="shortcut-keys" aria-label={ariaKeys(name)}>{name}</kbd>;
}

function ShortcutRow({ action, label, current }: { action: ShortcutAction; label: string; current: string }) {
  const [recording, setRecording] = useState(false);
  const [error, setError] = useState("");
  const row = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const edit = useRef<HTMLButtonElement>(null);
  const returnFocus = useRef(false);

  useEffect(() => {
    if (!recording) return;
    const end = startRecording();
    field.current?.focus();
    return end;
  }, [recording]);
  useEffect(() => {
    if (!recording && returnFocus.current) {
      returnFocus.current = false;
      edit.current?.focus();
    }
  }, [recording]);

  const stop = (focusEdit: boolean) => {
    returnFocus.current = focusEdit;
    setError("");
    setRecording(false);
  };

  const onKeyDown = (event: React.KeyboardEvent<HTMLInputElement>) => {
    if (isTab(event) && !event.ctrlKey && !event.altKey) return;
    event.preventDefault();
    event.stopPropagation();
    if (event.repeat || event.nativeEvent.isComposing) return;
    if (event.key === "Escape" && !event.ctrlKey && !event.altKey && !event.shiftKey) {
      stop(true);
      return;
    }
    const name = keyName(event.nativeEvent);
    if (name === null) return;
    try {
      bind(action, name);
      stop(true);
    } catch (failure) {
      const text = failure instanceof Error ? failure.message : "";
      setError(text !== "" ? text : SAVE_FAILED_TEXT);
    }
  };

  const restore = () => {
    try {
      bind(action, DEFAULT_BINDINGS[action]);
      setError("");
    } catch (failure) {
      setError(failure instanceof Error && failure.message !== "" ? failure.message : SAVE_FAILED_TEXT);
    }
  };

  const errorId = `shortcut-error-${action}`;
  return (
    <div ref={row} className="shortcut-row" data-shortcut={action}
      onBlur={(event) => {
        if (!recording) return;
        const next = event.relatedTarget;
        if (next instanceof Node && row.current?.contains(next)) return;
        stop(false);
      }}>
      <SettingRow label={label}
        control={recording ? (
          <span className="shortcut-controls">
            <input ref={field} className="shortcut-field" readOnly placeholder={RECORD_PLACEHOLDER}
              aria-label={`录入${label}快捷键`} aria-invalid={error !== "" || undefined}
              aria-describedby={error !== "" ? errorId : undefined} onKeyDown={onKeyDown} />
            <button type="button" onClick={() => stop(true)}>取消</button>
          </span>
        ) : (
          <span className="shortcut-controls">
            <Keys name={current} />
            <button ref={edit} type="button" aria-label={`修改${label}快捷键`} onClick={() => setRecording(true)}>修改</button>
            {current !== DEFAULT_BINDINGS[action] ? (
              <button type="button" aria-label={`恢复${label}默认快捷键`} onClick={restore}>恢复默认</button>
            ) : null}
          </span>
        )}>
        {error !== "" ? <p id={errorId} className="settings-error" role="alert">{error}</p> : null}
      </SettingRow>
    </div>
  );
}

export function ShortcutsPage() {
  const current = useSyncExternalStore(subscribeBindings, bindings);
  return (
    <main className="settings-page" aria-label="键盘快捷键设置">
      <h2 className="settings-title">键盘快捷键</h2>
      <Section title="工作台">
        {SHORTCUT_ACTIONS.map((entry) => (
          <ShortcutRow key={entry.action} action={entry.action} label={entry.label} current={current[entry.action]} />
        ))}
      </Section>
      <Section title="固定快捷键">
        {FIXED_ROWS.map((entry) => (
          <SettingRow key={entry.label} label={entry.label} description={entry.note}
            control={<span className="shortcut-controls"><Keys name={entry.keys} /></span>} />
        ))}
      </Section>
    </main>
  );
}
