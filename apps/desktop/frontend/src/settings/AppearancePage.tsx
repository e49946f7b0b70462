// The page "外观": theme, a reading preview, the three font rows and the
// three sizes with the motion preference. It stays mounted while other pages
// are shown, so a draft in a size field survives a switch of page.

import { useEffect, useState, useSyncExternalStore } from "react";
import { LoadingIndicator } from "../common/elements";
import { DEFAULT_APPEARANCE, SIZE_BOUNDS, type Appearance } from "../common/appearance";
import { windowAppearance, type AppearanceStore } from "../common/appearanceStore";
import { faceChoices, familyOptions, sizeDraft, type FontRow } from "./appearanceState";
import { Section, SettingRow, SettingSelect } from "../common/settingRows";
import systemPicture from "./theme-system.svg";
import "./theme-preview.css";

function ThemePicture({ theme }: { theme: "system" | "light" | "dark" }) {
  if (theme === "system") return <img src={systemPicture} width={120} height={76} alt="" aria-hidden="true" />;
  return (
    <div className={`theme-preview theme-preview-${theme}`} aria-hidden="true">
      <i className="theme-preview-bar" /><i className="theme-preview-side" />
      <i className="theme-preview-line" /><i className="theme-preview-line short" />
      <i className="theme-preview-button" />
    </div>
  );
}

const THEMES = [
  { value: "system", label: "跟随系统" }, { value: "light", label: "浅色" }, { value: "dark", label: "深色" },
] as const;
const MOTIONS = [{ value: "system", label: "系统" }, { value: "reduce", label: "开启" }, { value: "full", label: "关闭" }] as const;

const ROWS: { row: FontRow; label: string; family: "ui_font" | "content_font" | "code_font"; face: "ui_font_face" | "content_font_face" | "code_font_face" }[] = [
  { row: "ui", label: "UI 字体", family: "ui_font", face: "ui_font_face" },
  { row: "content", label: "内容字体", family: "content_font", face: "content_font_face" },
  { row: "code", label: "代码字体", family: "code_font", face: "code_font_face" },
];

type SizeKey = keyof typeof SIZE_BOUNDS;

function SizeField({ label, field, value, readOnly, resetSerial, onCommit }: {
  label: string;
  field: SizeKey;
  value: number;
  readOnly: boolean;
  resetSerial: number;
  onCommit: (value: number) => void;
}) {
  const [low, high] = SIZE_BOUNDS[field];
  const [draft, setDraft] = useState<string | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    setDraft(null);
    setError("");
  }, [resetSerial]);
  const shown = draft ?? String(value);
  const commit = (text: string) => {
    const checked = sizeDraft(text, SIZE_BOUNDS[field]);
    if ("error" in checked) {
      setError(checked.error);
      return;
    }
    setError("");
    setDraft(null);
    if (checked.value !== value) onCommit(checked.value);
  };
  const step = (by: number) => {
    const next = Math.min(high, Math.max(low, value + by));
    setDraft(null);
    setError("");
    if (next !== value) onCommit(next);
  };
  return (
    <div className="size-input">
      <button type="button" className="button button-ghost" aria-label={`减少${label}`} disabled={readOnly || value <= low} onClick={() => step(-1)}>−</button>
      <input className="settings-input" type="number" inputMode="numeric" step={1} min={low} max={high} aria-label={label} value={shown}
        readOnly={readOnly} aria-invalid={error !== ""}
        onChange={(event) => setDraft(event.target.value)}
        onBlur={() => draft !== null && commit(draft)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            commit(shown);
          } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
            event.preventDefault();
            if (!readOnly) step(event.key === "ArrowUp" ? 1 : -1);
          }
        }} />
      <span>px</span>
      <button type="button" className="button button-ghost" aria-label={`增加${label}`} disabled={readOnly || value >= high} onClick={() => step(1)}>+</button>
      {error !== "" ? <p className="settings-field-error" role="alert">{error}</p> : null}
    </div>
  );
}

export function AppearancePage({ store = windowAppearance() }: { store?: AppearanceStore }) {
  const state = useSyncExternalStore(store.subscribe, store.get);
  const [resetSerial, setResetSerial] = useState(0);
  useEffect(() => {
    void store.start();
  }, [store]);
  const value = state.value;
  const change = (changes: Partial<Appearance>) => void store.update(changes);
  const firstLoad = !state.loaded || (state.fontsState === "loading" && !state.fontsTried);
  return (
    <main className="settings-page" aria-label="外观设置">
      <h2 className="settings-title">外观</h2>
      <Section title="主题">
        <div className="theme-choices" role="group" aria-label="主题">
          {THEMES.map((theme) => (
            <button key={theme.value} type="button" className="theme-choice" aria-pressed={value.theme === theme.value}
              disabled={state.saving} onClick={() => value.theme !== theme.value && change({ theme: theme.value })}>
              <ThemePicture theme={theme.value} />
              <span>{theme.label}</span>
            </button>
          ))}
        </div>
      </Section>
      <Section title="阅读预览">
        <div className="reading-preview" aria-label="阅读预览">
          <p>沪深 300 指数的动量策略在回测期内年化收益 12.4%，最大回撤 8.1%。</p>
          <table>
            <thead><tr><th>指标</th><th>数值</th></tr></thead>
            <tbody><tr><td>夏普比率</td><td>1.32</td></tr><tr><td>胜率</td><td>54.6%</td></tr></tbody>
          </table>
          <pre><code><span className="token keyword">def</span> momentum(prices, window=<span className="token number">20</span>):{"\n"}    <span className="token keyword">return</span> prices.pct_change(window)</code></pre>
        </div>
      </Section>
      <Section title="字体">
        {state.fontsState === "loading" && state.fontsTried ? <LoadingIndicator label="正在读取字体" /> : null}
        {ROWS.map((row) => {
          const family = value[row.family];
          const faces = faceChoices(row.row, family, value[row.face], state.fonts);
          return (
            <SettingRow key={row.row} label={row.label}
              control={firstLoad ? <span className="settings-placeholder">{`正在读取${row.label}`}</span> : (
                <>
                  <SettingSelect label={row.label} value={family} disabled={state.saving}
                    options={familyOptions(row.row, family, state.fonts)}
                    onChange={(next) => change({ [row.family]: next, [row.face]: null } as Partial<Appearance>)} />
                  <SettingSelect label={`${row.label}样式`} value={faces.value} options={faces.options} disabled={state.saving || faces.disabled}
                    onChange={(next) => change({ [row.face]: next === "default" ? null : next } as Partial<Appearance>)} />
                </>
              )} />
          );
        })}
        {state.fontsState === "failed" ? (
          <p className="settings-error" role="alert">
            系统字体未能加载。
            <button type="button" className="button button-ghost" onClick={() => void store.retryFonts()}>重试</button>
          </p>
        ) : null}
      </Section>
      <Section title="偏好设置">
        <SettingRow label="界面字号" description="调整导航、控件、说明文字和图标大小。"
          control={<SizeField label="界面字号" field="font_size" value={value.font_size} readOnly={state.saving} resetSerial={resetSerial}
            onCommit={(font_size) => change({ font_size })} />} />
        <SettingRow label="正文字号" description="调整对话、研究正文、结果表格和输入框的文字大小。"
          control={<SizeField label="正文字号" field="content_font_size" value={value.content_font_size} readOnly={state.saving}
            resetSerial={resetSerial} onCommit={(content_font_size) => change({ content_font_size })} />} />
        <SettingRow label="代码字号" description="调整代码块、命令输出和文件原文的文字大小。"
          control={<SizeField label="代码字号" field="code_font_size" value={value.code_font_size} readOnly={state.saving}
            resetSerial={resetSerial} onCommit={(code_font_size) => change({ code_font_size })} />} />
        <SettingRow label="减少动态效果" description="减少动画效果或匹配系统设置。"
          control={
            <div role="group" aria-label="减少动态效果">
              {MOTIONS.map((motion) => (
                <button key={motion.value} type="button" className="button button-ghost" aria-label={`动态效果：${motion.label}`}
                  aria-pressed={value.motion === motion.value} disabled={state.saving}
                  onClick={() => value.motion !== motion.value && change({ motion: motion.value })}>
                  {motion.label}
                </button>
              ))}
            </div>
          } />
      </Section>
      <div className="settings-actions">
        <button type="button" className="button" disabled={state.saving}
          onClick={async () => {
            if (await store.update(DEFAULT_APPEARANCE)) setResetSerial((serial) => serial + 1);
          }}>
          恢复默认外观
        </button>
      </div>
    </main>
  );
}
