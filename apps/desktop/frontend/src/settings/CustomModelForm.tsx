// The form "添加自定义模型" / "编辑自定义模型": connection fields, key and
// request headers, thinking modes with their request mapping, the test that
// must pass before saving (or "仍要保存"), and deleting a stored
// configuration.

import { useEffect, useRef, useState } from "react";
import { call, errorText } from "../common/commands";
import { hasDesktop } from "../common/desktop";
import { newUuid as uuid } from "../common/uuid";
import { MODELS_CHANGED_EVENT, raiseWindowEvent } from "../common/conversation";
import { Dialog } from "../common/Dialog";
import { operationNotices } from "../common/notices";
import { Section, SettingRow, SettingSelect, Switch } from "../common/settingRows";
import {
  changeProtocol, choosePreset, draftOf, effortPath, headersValid, HEADERS_INVALID, LEVELS, MAX_HEADERS, MAX_OPTIONS, MODES,
  modeOptions, needsTest, newConfig, optionValueText, parseOptionValue, PRESETS, readMode, storedOptions, TEST_UNFINISHED, withOptions,
  type HeaderRow, type ModelConfig, type ModelOption, type Preset, type Protocol, type ThinkingMode,
} from "./modelDraft";
import { cancelTest, runTest, testPassed } from "./modelTest";

export const TEST_POLL_MS = 500;
export const KEPT_CREDENTIAL_NOTICE = "model-credentials";

// A deletion or a disconnection that went through while its stored key could
// not be removed answers {notice}: the notice stays until it is closed.
export function showKeptCredential(answer: unknown) {
  const notice = typeof answer === "object" && answer !== null ? (answer as { notice?: unknown }).notice : undefined;
  if (typeof notice === "string") operationNotices.error(KEPT_CREDENTIAL_NOTICE, notice);
}

type Stage = "idle" | "validating" | "saving";

export function CustomModelForm({ stored, preset, active, onDone, onCancel }: {
  stored: ModelConfig | null;
  preset: Preset;
  // False while the page or the settings are left: a running attempt is voided.
  active: boolean;
  onDone: () => void;
  onCancel: () => void;
}) {
  const [config, setConfig] = useState<ModelConfig>(() => {
    if (stored === null) return newConfig(preset);
    return { ...stored, adapter: { ...stored.adapter, options: storedOptions(stored) } };
  });
  const [mode, setMode] = useState<ThinkingMode>(() => (stored === null ? "default" : readMode(storedOptions(stored))));
  const [key, setKey] = useState("");
  const [showKey, setShowKey] = useState(false);
  const [rows, setRows] = useState<HeaderRow[]>(() => (stored?.adapter.headers ?? []).map((name) => ({ key: uuid(), name, value: "" })));
  const [shownValues, setShownValues] = useState<Set<string>>(new Set());
  const [stage, setStage] = useState<Stage>("idle");
  const [error, setError] = useState("");
  const [failed, setFailed] = useState<{ message: string } | null>(null);
  const [deleting, setDeleting] = useState<"closed" | "open" | "running">("closed");
  const [deleteError, setDeleteError] = useState("");
  const attempt = useRef(0);
  const testId = useRef<string | null>(null);
  const formRef = useRef<HTMLFormElement>(null);

  // Leaving voids the attempt, cancels a running test and returns to idle.
  useEffect(() => {
    if (active) return;
    attempt.current += 1;
    if (testId.current !== null) {
      cancelTest(testId.current);
      testId.current = null;
    }
    setStage("idle");
  }, [active]);
  useEffect(() => () => {
    attempt.current += 1;
    if (testId.current !== null) cancelTest(testId.current);
  }, []);

  const busy = stage !== "idle" || failed !== null;
  const update = (changes: Partial<ModelConfig>) => setConfig((now) => ({ ...now, ...changes }));
  const setOptions = (options: ModelOption[]) => setConfig((now) => withOptions(now, options));

  const save = async (draftTestId: string | null, own: number) => {
    setStage("saving");
    try {
      await call("save_model", { draft: draftOf(config, key, rows, draftTestId) });
      raiseWindowEvent(MODELS_CHANGED_EVENT);
      if (own !== attempt.current) return;
      setStage("idle");
      onDone();
    } catch (failure) {
      if (own !== attempt.current) return;
      setStage("idle");
      setError(errorText(failure));
    }
  };

  const submit = async () => {
    if (busy) return;
    if (!headersValid(rows)) {
      setError(HEADERS_INVALID);
      return;
    }
    // Every text field is required; the page shows the missing one.
    if (formRef.current && typeof formRef.current.reportValidity === "function" && !formRef.current.reportValidity()) return;
    setError("");
    const own = ++attempt.current;
    if (!needsTest(config, stored, key, rows)) {
      await save(null, own);
      return;
    }
    setStage("validating");
    try {
      const test = await runTest(() => call("test_model", { draft: draftOf(config, key, rows, null) }), TEST_POLL_MS,
        () => own === attempt.current, (id) => (testId.current = id));
      testId.current = null;
      if (test === null || own !== attempt.current) return;
      if (testPassed(test)) {
        await save(test.id, own);
        return;
      }
      setStage("idle");
      setFailed({ message: test.result?.message || TEST_UNFINISHED });
    } catch (failure) {
      testId.current = null;
      if (own !== attempt.current) return;
      setStage("idle");
      setError(errorText(failure));
    }
  };

  const removeModel = async () => {
    if (stored === null) return;
    setDeleting("running");
    setDeleteError("");
    try {
      showKeptCredential(await call("delete_model", { id: stored.id, version: stored.version }));
      raiseWindowEvent(MODELS_CHANGED_EVENT);
      setDeleting("closed");
      onDone();
    } catch (failure) {
      setDeleting("open");
      setDeleteError(errorText(failure));
    }
  };

  const chooseMode = (next: ThinkingMode) => {
    setMode(next);
    if (next === "custom") return;
    setOptions(modeOptions(next, config.protocol));
  };
  const options = config.adapter.options;
  const path = effortPath(config.protocol);
  const checkedLevels = options.map((option) => option.id);

  return (
    <form ref={formRef} className="settings-page custom-model-form" aria-label={stored ? "编辑自定义模型" : "添加自定义模型"} noValidate
      onSubmit={(event) => {
        event.preventDefault();
        void submit();
      }}>
      <h2 className="settings-title">{stored ? "编辑自定义模型" : "添加自定义模型"}</h2>
      <p className="settings-section-caption">保存后生效。暂时离开此页会保留本次编辑；关闭应用或取消编辑会放弃未保存内容。</p>
      <Section title="连接">
        <SettingRow label="配置名称" control={<input className="settings-input" aria-label="配置名称" required maxLength={80} disabled={busy}
          placeholder="显示在模型选择器中的名称，例如：GPT-6 Astra" value={config.name} onChange={(event) => update({ name: event.target.value })} />} />
        <SettingRow label="服务供应商" control={<SettingSelect label="服务供应商" value={config.preset} disabled={busy}
          options={PRESETS.map((entry) => ({ value: entry.value, label: entry.label }))}
          onChange={(next) => { setMode("default"); setConfig((now) => choosePreset(now, next as Preset)); }} />} />
        <SettingRow label="服务地址（Base URL）" control={<input className="settings-input" type="url" aria-label="服务地址（Base URL）" required
          disabled={busy} placeholder="https://api.example.com/v1" value={config.base_url} onChange={(event) => update({ base_url: event.target.value })} />} />
        <SettingRow label="接口协议" control={<SettingSelect label="接口协议" value={config.protocol} disabled={busy}
          options={[{ value: "responses", label: "Responses" }, { value: "chat_completions", label: "Chat Completions" }]}
          onChange={(next) => setConfig((now) => changeProtocol(now, next as Protocol, mode))} />} />
        <SettingRow label="模型名称" control={<input className="settings-input" aria-label="模型名称" required maxLength={200} disabled={busy}
          placeholder="供应商提供的模型 ID，例如：gpt-6-astra" value={config.model} onChange={(event) => update({ model: event.target.value })} />} />
        <SettingRow label="认证方式" control={<SettingSelect label="认证方式" value={config.auth ? "key" : "none"} disabled={busy}
          options={[{ value: "key", label: "API Key" }, { value: "none", label: "无 API Key / 使用请求头" }]}
          onChange={(next) => update({ auth: next === "key" })} />} />
        {config.auth ? (
          <SettingRow label="API Key" control={
            <span className="secret-field">
              <input className="settings-input" type={showKey ? "text" : "password"} aria-label="API Key" disabled={busy} autoComplete="off"
                placeholder={config.has_key ? "已保存，留空保留原 Key" : "输入 API Key"} value={key} onChange={(event) => setKey(event.target.value)} />
              <button type="button" className="button button-ghost" onClick={() => setShowKey((now) => !now)}>{showKey ? "隐藏" : "显示"}</button>
            </span>
          } />
        ) : null}
        <SettingRow label="自定义请求头" description="可用于模型服务所需的额外认证。"
          control={<button type="button" className="button" aria-label="添加请求头" disabled={busy || rows.length >= MAX_HEADERS}
            onClick={() => setRows((now) => [...now, { key: uuid(), name: "", value: "" }])}>添加</button>}>
          {rows.map((row, index) => (
            <div key={row.key} className="header-row">
              <input className="settings-input" aria-label={`请求头名称 ${index + 1}`} placeholder="Key" disabled={busy} value={row.name}
                onChange={(event) => setRows((now) => now.map((entry) => (entry.key === row.key ? { ...entry, name: event.target.value } : entry)))} />
              <input className="settings-input" type={shownValues.has(row.key) ? "text" : "password"} aria-label={`请求头值 ${index + 1}`}
                placeholder="Value" disabled={busy} autoComplete="off" value={row.value}
                onChange={(event) => setRows((now) => now.map((entry) => (entry.key === row.key ? { ...entry, value: event.target.value } : entry)))} />
              <button type="button" className="button button-ghost" onClick={() => setShownValues((now) => {
                const next = new Set(now);
                if (next.has(row.key)) next.delete(row.key); else next.add(row.key);
                return next;
              })}>{shownValues.has(row.key) ? "隐藏" : "显示"}</button>
              <button type="button" className="button button-ghost" aria-label={`删除请求头 ${index + 1}`} disabled={busy}
                onClick={() => setRows((now) => now.filter((entry) => entry.key !== row.key))}>×</button>
            </div>
          ))}
        </SettingRow>
        <SettingRow label="允许局域网 HTTP" description="HTTP 不加密，请仅在可信网络使用。"
          control={<Switch label="允许局域网 HTTP" value={config.allow_http} disabled={busy} onChange={(allow_http) => update({ allow_http })} />} />
      </Section>
      <Section title="模型能力" caption="请选择模型支持的能力，保存后可在对话中使用。">
        <SettingRow label="思考方式" description="不确定模型是否支持思考时，可保持模型默认。"
          control={<SettingSelect label="思考方式" value={mode} disabled={busy}
            options={MODES.map((entry) => ({ value: entry.value, label: entry.caption ? `${entry.label}（${entry.caption}）` : entry.label }))}
            onChange={(next) => chooseMode(next as ThinkingMode)} />}>
          {mode === "effort" ? (
            <fieldset className="effort-levels" aria-label="支持的思考强度">
              <legend>支持的思考强度</legend>
              {LEVELS.map((level) => (
                <label key={level.id}>
                  <input type="checkbox" disabled={busy} checked={checkedLevels.includes(level.id)}
                    onChange={(event) => {
                      const ids = event.target.checked ? [...checkedLevels, level.id] : checkedLevels.filter((id) => id !== level.id);
                      setOptions(modeOptions("effort", config.protocol, ids));
                    }} />
                  {level.label}
                </label>
              ))}
            </fieldset>
          ) : null}
          {mode === "custom" ? (
            <div className="custom-mapping">
              <p><strong>高级请求映射</strong> 仅当服务使用特殊思考参数时配置。请按供应商文档填写请求字段和值。</p>
              {options.map((option, index) => {
                const [field, value] = Object.entries(option.parameters ?? {})[0] ?? ["", ""];
                const edit = (next: ModelOption) => setOptions(options.map((entry, at) => (at === index ? next : entry)));
                return (
                  <div key={option.id} className="option-row">
                    <input className="settings-input" aria-label={`思考显示名称 ${index + 1}`} placeholder="显示名称（例如：深入）" required
                      disabled={busy} value={option.label} onChange={(event) => edit({ ...option, label: event.target.value })} />
                    <input className="settings-input" aria-label={`思考请求字段 ${index + 1}`} placeholder="reasoning_effort" required
                      disabled={busy} value={field} onChange={(event) => edit({ ...option, parameters: { [event.target.value]: value } })} />
                    <input className="settings-input" aria-label={`思考请求值 ${index + 1}`} placeholder="high / true / 8192" required
                      disabled={busy} defaultValue={optionValueText(value)}
                      onChange={(event) => edit({ ...option, parameters: { [field]: parseOptionValue(event.target.value) } })} />
                    <button type="button" className="button button-ghost" aria-label={`删除思考选项 ${index + 1}`} disabled={busy}
                      onClick={() => setOptions(options.filter((_, at) => at !== index))}>×</button>
                  </div>
                );
              })}
              <button type="button" className="button" aria-label="添加思考选项" disabled={busy || options.length >= MAX_OPTIONS}
                onClick={() => setOptions([...options, { id: uuid(), label: "", parameters: { [path]: "high" } }])}>添加</button>
            </div>
          ) : null}
        </SettingRow>
        {options.length > 0 ? (
          <SettingRow label="默认思考强度" control={<SettingSelect label="默认思考强度" value={config.default_effort ?? ""} disabled={busy}
            options={[{ value: "", label: "模型默认" }, ...options.map((option) => ({ value: option.id, label: option.label || "未命名" }))]}
            onChange={(next) => update({ default_effort: next === "" ? null : next })} />} />
        ) : null}
        <SettingRow label="支持图片输入" description="发送图片前需要模型支持视觉输入。"
          control={<Switch label="支持图片输入" value={config.image} disabled={busy} onChange={(image) => update({ image })} />} />
        <SettingRow label="支持快速模式" description="仅在供应商提供优先处理服务时开启，可能消耗更多额度。"
          control={<Switch label="支持快速模式" value={config.fast} disabled={busy} onChange={(fast) => update({ fast })} />} />
      </Section>
      <div className="settings-actions">
        {stored ? <button type="button" className="button button-danger" disabled={busy} onClick={() => { setDeleteError(""); setDeleting("open"); }}>删除模型</button> : null}
        <button type="button" className="button" disabled={stage === "saving"} onClick={() => {
          attempt.current += 1;
          if (testId.current !== null) cancelTest(testId.current);
          testId.current = null;
          onCancel();
        }}>取消</button>
        <button type="submit" className="button button-primary" aria-busy={stage !== "idle"}>
          {stage === "validating" ? "正在验证…" : stage === "saving" ? "正在保存…" : "保存配置"}
        </button>
      </div>
      {error !== "" ? <p className="settings-error" role="alert">{error}</p> : null}
      {failed !== null ? (
        <Dialog title="无法验证模型" onClose={() => setFailed(null)} role="alertdialog" focusFirst>
          <p>{failed.message}</p>
          <div className="dialog-actions">
            <button type="button" className="button" onClick={() => setFailed(null)}>返回修改</button>
            <button type="button" className="button button-primary" onClick={() => {
              setFailed(null);
              void save(null, ++attempt.current);
            }}>仍要保存</button>
          </div>
        </Dialog>
      ) : null}
      {deleting !== "closed" && stored ? (
        <Dialog title="删除模型" blocked={deleting === "running"} onClose={() => setDeleting("closed")} role="alertdialog" focusFirst>
          <p>确定删除“{stored.name}”？删除后将无法再选择此配置，后续消息需要使用其他模型。历史对话、研究文件和已有运行记录不会删除；再次使用需重新添加配置。</p>
          {deleteError !== "" ? <p className="settings-error" role="alert">{deleteError}</p> : null}
          <div className="dialog-actions">
            <button type="button" className="button" disabled={deleting === "running"} onClick={() => setDeleting("closed")}>取消</button>
            <button type="button" className="button button-danger" disabled={deleting === "running"} onClick={() => void removeModel()}>
              {deleting === "running" ? "正在删除…" : "确认删除"}
            </button>
          </div>
        </Dialog>
      ) : null}
      {!hasDesktop ? <p className="settings-note">未在 Kestrova 桌面程序中运行，无法保存模型配置。</p> : null}
    </form>
  );
}
