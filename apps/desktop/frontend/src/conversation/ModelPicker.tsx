// The model picker: a menu button with the model and its effort, opening
// upwards onto the models in two groups, the effort slider, fast mode and
// "管理模型配置".

import { useEffect, useRef, useState } from "react";
import { Tooltip } from "../common/elements";
import { Icon } from "../common/icons";
import { useDismiss } from "../common/layers";
import {
  choiceFor, EFFORT_LABEL, effortLabel, effortLevels, entryLabel, FAST_LABEL, HOSTED_GROUP, HOSTED_PRESET, MANAGE_MODELS,
  OTHER_GROUP, PICKER_LABEL, testFailed, type ModelEntry,
} from "./modelSelection";
import type { ModelSelection } from "./sendRecords";

export interface ModelPickerProps {
  models: ModelEntry[];
  selection: ModelSelection | null;
  entry: ModelEntry | null;
  // The draft's selection is still being read: the button names no model,
  // not even "选择模型", until it knows.
  loading?: boolean;
  disabled: boolean;
  parameters: Record<string, ModelSelection>;
  onChoose: (selection: ModelSelection) => void;
  onManage: () => void;
  // Opened from "/model": focus goes back where it was on close.
  openRequest?: number;
  // Where focus goes once a model is chosen (the composer's text box, so
  // that Enter sends); the picker's button when not given.
  focusComposer?: () => void;
}

function Lightning() {
  return (
    <svg className="icon model-fast-mark" viewBox="0 0 16 16" width={12} height={12} aria-hidden="true" focusable="false">
      <path d="M9 1 3 9h4l-1 6 6-8H8z" fill="currentColor" />
    </svg>
  );
}

export function ModelPicker({ models, selection, entry, loading = false, disabled, parameters, onChoose, onManage, openRequest, focusComposer }: ModelPickerProps) {
  const [open, setOpen] = useState(false);
  const [modelsOpen, setModelsOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const returnFocus = useRef<HTMLElement | null>(null);
  const levels = entry ? effortLevels(entry) : [];
  const effort = selection?.effort ?? null;
  const label = loading ? "" : entryLabel(entry);

  const close = (chosen = false) => {
    setOpen(false);
    setModelsOpen(false);
    const target = returnFocus.current;
    returnFocus.current = null;
    if (target !== null) target.focus();
    else if (chosen && focusComposer) focusComposer();
    else button.current?.focus();
  };

  useEffect(() => {
    if (!openRequest || disabled) return;
    returnFocus.current = document.activeElement as HTMLElement | null;
    setOpen(true);
  }, [openRequest, disabled]);

  useEffect(() => {
    if (open) menu.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
  }, [open]);
  useDismiss(open, [menu, button], (restoreFocus) => {
    if (restoreFocus) {
      close();
      return;
    }
    setOpen(false);
    setModelsOpen(false);
    returnFocus.current = null;
  });

  useEffect(() => {
    if (disabled && open) close();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [disabled]);

  const groups = [
    { label: HOSTED_GROUP, entries: models.filter((model) => model.preset === HOSTED_PRESET) },
    { label: OTHER_GROUP, entries: models.filter((model) => model.preset !== HOSTED_PRESET) },
  ].filter((group) => group.entries.length > 0);

  const choose = (next: ModelSelection) => onChoose(next);
  const effortIndex = effort !== null ? Math.max(0, levels.indexOf(effort)) : levels.length - 1;

  return (
    <div className="model-picker">
      <Tooltip content={PICKER_LABEL} disabled={open}>
        <button ref={button} type="button" className="model-picker-button" aria-label={PICKER_LABEL} aria-haspopup="menu"
          aria-expanded={open} aria-busy={loading ? true : undefined} disabled={disabled} onClick={() => (open ? close() : setOpen(true))}>
          {selection?.fast ? <Lightning /> : null}
          <span className="model-picker-model">{label}</span>
          {effort !== null ? <span className="model-picker-effort">{effortLabel(effort)}</span> : null}
        </button>
      </Tooltip>
      {open ? (
        <div ref={menu} role="menu" aria-label={PICKER_LABEL} className="model-menu">
          <button type="button" role="menuitem" aria-haspopup="menu" aria-expanded={modelsOpen} className="model-menu-item"
            onClick={() => setModelsOpen(!modelsOpen)}>
            <span>{label}</span>
            <Icon name={modelsOpen ? "chevron-down" : "chevron-right"} size={14} />
          </button>
          {modelsOpen ? (
            <div role="menu" aria-label="模型" className="model-submenu">
              {groups.map((group) => (
                <div role="group" aria-label={group.label} key={group.label}>
                  <div className="model-menu-heading" aria-hidden="true">{group.label}</div>
                  {group.entries.map((model) => {
                    const checked = selection?.config_id === model.id;
                    return (
                      <button key={`${model.id}:${model.version}`} type="button" role="menuitemradio" aria-checked={checked}
                        className="model-menu-item" disabled={testFailed(model)} aria-disabled={testFailed(model)}
                        onClick={() => {
                          choose(choiceFor(model, parameters));
                          close(true);
                        }}>
                        {model.fast && parameters[model.id]?.fast ? <Lightning /> : null}
                        {entryLabel(model)}
                      </button>
                    );
                  })}
                </div>
              ))}
            </div>
          ) : null}
          {entry !== null && selection !== null && levels.length > 0 ? (
            <div className="model-effort">
              <label className="model-effort-label">
                <span>{EFFORT_LABEL}</span>
                <span className="model-effort-current">{effortLabel(levels[effortIndex])}</span>
                <input type="range" min={0} max={levels.length - 1} step={1} value={effortIndex} aria-label={EFFORT_LABEL}
                  aria-valuetext={effortLabel(levels[effortIndex])} disabled={levels.length < 2}
                  onChange={(event) => choose({ ...selection, effort: levels[Number(event.target.value)] })} />
              </label>
              <div className="model-effort-ends" aria-hidden="true">
                <span>{effortLabel(levels[0])}</span>
                <span>{effortLabel(levels[levels.length - 1])}</span>
              </div>
            </div>
          ) : null}
          {entry?.fast && selection !== null ? (
            <button type="button" role="menuitemcheckbox" aria-checked={selection.fast} className="model-menu-item"
              onClick={() => choose({ ...selection, fast: !selection.fast })}>
              {FAST_LABEL}
            </button>
          ) : null}
          <button type="button" role="menuitem" className="model-menu-item" onClick={() => {
            close();
            onManage();
          }}>
            {MANAGE_MODELS}
          </button>
        </div>
      ) : null}
    </div>
  );
}
