// The four feature demonstrations of the preparation screen. Each scene is
// a 520 × 300 drawing of inert copies of interface elements (no live
// component, no command, no stored state), hidden from screen readers except
// for its one-sentence description, and computed entirely from its own
// time, so a frozen clock freezes it.

import { useEffect, useMemo, useSyncExternalStore, type CSSProperties, type ReactNode } from "react";
import {
  alongPath, clamp01, createSceneClock, goalPointer, progress, SCENES, THEME_POINTER, themeDark, themeTime, typed, type SceneKey,
} from "./sceneClock";
import { Icon, type IconName } from "../common/icons";

// The maker's lab as the product names it.
const LAB_NAME = "米芙实验室";

export const SCENE_DESCRIPTIONS: Record<SceneKey, string> = {
  research: "研究成果，都有去处。侧栏中的“我的研究室”入口高亮。在「我的研究室」，查看 Agent 保存的研究、策略与回测结果。",
  strategy: "试试发动技能。用 @ 选择 PTrade 策略开发技能，引用本地文件，再替换为研究室的红利与成长 ETF 轮动策略，最后点击发送。",
  goal: "设定一个小目标。点击加号，选择设置目标，输入研究目标并发送。用户消息已设为目标，输入框上方显示进行中的目标、计时和暂停入口。",
  theme: "白天黑夜，随心切换。浅色从左侧进入，停在太阳和月亮之间。点击左侧头像和设置，进入外观，将浅色切换为深色，再切回浅色。",
};

export const GOAL_TEXT = "比较三种 ETF 轮动规则，完成样本外回测并保存对比报告。";
const FADE_IN_MS = 450;

const at = (left: number, top: number, extra: CSSProperties = {}): CSSProperties => ({ position: "absolute", left, top, ...extra });

function Caret({ t }: { t: number }) {
  return <span className="scene-caret" style={{ opacity: Math.floor(t / 500) % 2 === 0 ? 1 : 0 }} />;
}

function Pointer({ x, y, pressed }: { x: number; y: number; pressed: boolean }) {
  return (
    <span className="scene-pointer" data-pressed={pressed || undefined} style={{ left: `${x}px`, top: `${y}px` }}>
      <svg viewBox="0 0 16 20" width={16} height={20} style={{ transform: pressed ? "scale(0.85)" : undefined }}>
        <path d="M1 1v15l4-4 3 6 2.5-1-3-6h6z" fill="#fff" stroke="#1e2125" strokeWidth="1.2" strokeLinejoin="round" />
      </svg>
    </span>
  );
}

const Headline = ({ children, style }: { children: ReactNode; style?: CSSProperties }) => (
  <div className="scene-headline" style={style}>{children}</div>
);

// ---- research ----------------------------------------------------------------

function ResearchScene({ t }: { t: number }) {
  const dim = 0.65 - 0.27 * progress(t, 0, 1200);
  const entry = progress(t, 500, 1150);
  const text = progress(t, 950, 1650);
  const rise: CSSProperties = { opacity: text, transform: `translateY(${6 * (1 - text)}px)` };
  return (
    <>
      <div className="scene-sidebar" style={at(16, 24, { width: 248, opacity: dim })}>
        <div className="scene-wordmark">{LAB_NAME}</div>
        <div className="scene-item">新对话</div>
        <div className="scene-item"><span>搜索</span><span className="scene-key">Ctrl+K</span></div>
        <div className="scene-item"><span>主题</span><Icon name="plus" size={13} /></div>
      </div>
      {/* The row below "主题" (rows of 29 px, 6 px apart, from 35.5 px down). */}
      <div className="scene-item scene-highlight" style={at(24, 171, { width: 220, opacity: entry })}>我的研究室</div>
      <div className="scene-link" style={at(246, 186, { width: 40, opacity: entry })} />
      <div style={at(292, 120, { width: 210, ...rise })}>
        <Headline>研究成果，<br />都有去处</Headline>
        <p className="scene-text">在「我的研究室」，<br />查看 Agent 保存的
          <span className="scene-kind"><Icon name="book" size={13} />研究</span>、<span className="scene-kind"><Icon name="trend-up" size={13} />策略</span>与<span className="scene-kind"><Icon name="bar-chart" size={13} />回测结果</span>。</p>
      </div>
    </>
  );
}

// ---- composer copy shared by strategy and goal --------------------------------

function ComposerCopy({ children, sendPressed, stop = false, chip, top = 196 }: {
  children: ReactNode;
  sendPressed: boolean;
  stop?: boolean;
  chip?: string;
  top?: number;
}) {
  return (
    <div className="scene-composer" style={at(20, top, { width: 480, height: 92 })}>
      <div className="scene-composer-text">{children}</div>
      <div className="scene-composer-controls">
        <span className="scene-round"><Icon name="plus" size={14} /></span>
        {chip ? <span className="scene-chip">{chip}</span> : null}
        <span className="scene-model">DeepSeek<Icon name="chevron-down" size={12} /></span>
        <span className="scene-send" data-pressed={sendPressed || undefined}><Icon name={stop ? "stop" : "arrow-up"} size={14} filled={stop} /></span>
      </div>
    </div>
  );
}

function Suggestion({ icon, title, caption }: { icon: IconName; title: string; caption: string }) {
  return (
    <div className="scene-suggestion" style={at(32, 128, { width: 300 })}>
      <span className="scene-suggestion-icon"><Icon name={icon} size={14} /></span>
      <span className="scene-suggestion-title">{title}</span>
      <span className="scene-suggestion-caption">{caption}</span>
    </div>
  );
}

// ---- strategy ----------------------------------------------------------------

function StrategyScene({ t }: { t: number }) {
  const skill = t >= 2250;
  const slot = t < 2800 ? null : t < 4700 ? "typing-file" : t < 9550 ? "file" : t < 11750 ? "typing-strategy" : "strategy";
  const caretAt = t < 2250 ? "mention" : (t < 4900 || (t >= 9000 && t < 11750)) ? "slot" : "end";
  const caret = <Caret t={t} />;
  let suggestion: ReactNode = null;
  if (t >= 1250 && t < 2250) suggestion = <Suggestion icon="sparkle" title="PTrade 策略开发" caption="编写、修改和迁移 PTrade 策略" />;
  else if (t >= 3600 && t < 4700) suggestion = <Suggestion icon="file" title="沪深国债逆回购择优.md" caption="文件" />;
  else if (t >= 10450 && t < 11750) suggestion = <Suggestion icon="trend-up" title="红利与成长 ETF 轮动策略" caption="策略" />;
  const pointerShown = suggestion !== null || t >= 14900;
  const [x, y] = t >= 14900 ? alongPath([[14900, 300, 150], [15800, 478, 262]], t) : [250, 150];
  return (
    <>
      <div style={at(24, 20, { width: 470 })}>
        <Headline>试试发动技能</Headline>
        <p className="scene-text">用<em className="scene-em">@</em>选择平台技能，<br />引用文件或研究室中的策略，<br />让 Agent 编写代码。</p>
      </div>
      {suggestion}
      <ComposerCopy sendPressed={t >= 16000}>
        使用 {skill ? <span className="scene-token"><Icon name="sparkle" size={13} />PTrade 策略开发</span> : <>{typed("@PTrade", t, 450, 1250)}{caretAt === "mention" ? caret : null}</>}
        {skill ? typed("，把 ", t, 2350, 2750) : null}
        {slot === "typing-file" ? typed("@逆回购", t, 2800, 3600) : null}
        {slot === "file" ? <span className="scene-token" data-selected={t >= 9300 || undefined}><Icon name="file" size={13} />沪深国债逆回购择优.md</span> : null}
        {slot === "typing-strategy" ? typed("@红利", t, 9750, 10450) : null}
        {slot === "strategy" ? <span className="scene-token"><Icon name="trend-up" size={13} />红利与成长 ETF 轮动策略</span> : null}
        {caretAt === "slot" ? caret : null}
        {typed(" 写成 PTrade 策略代码。", t, 4900, 6000)}
        {caretAt === "end" ? caret : null}
      </ComposerCopy>
      {pointerShown ? <Pointer x={x} y={y} pressed={t >= 16000} /> : null}
    </>
  );
}

// ---- goal ---------------------------------------------------------------------

function GoalScene({ t }: { t: number }) {
  const goalMode = t >= 2350 && t < 9200;
  const sent = t >= 9200;
  const p = progress(t, 9200, 9560);
  const eased = 1 - (1 - p) ** 3;
  const clicking = (t >= 750 && t < 1000) || (t >= 2150 && t < 2350) || (t >= 9000 && t < 9200);
  const pointerShown = t < 2350 || (t >= 8250 && t < 9750);
  const [x, y] = goalPointer(t);
  const text = typed(GOAL_TEXT, t, 2900, 6400);
  return (
    <>
      <div style={at(24, 20)}>
        <Headline>设定一个<em className="scene-em">小目标</em></Headline>
      </div>
      {sent ? (
        <div className="scene-sent" style={at(150, 72, { width: 350, opacity: Math.min(1, 2.5 * p), transform: `translateY(${12 * (1 - eased)}px) scale(${0.92 + 0.08 * eased})` })}>
          <span className="scene-bubble">{GOAL_TEXT}</span>
          <span className="scene-mark">已设为目标</span>
        </div>
      ) : null}
      {sent ? (
        <div className="scene-goal-bar" style={at(20, 160, { width: 480 })}>
          <span>进行中的目标</span>
          <span className="scene-goal-objective">{GOAL_TEXT}</span>
          <span className="scene-goal-time">{Math.floor((t - 9200) / 1000)}s</span>
          <Icon name="trash" size={14} /><Icon name="pause" size={14} />
        </div>
      ) : null}
      {t >= 900 && t < 2350 ? (
        <div className="scene-menu" style={at(24, 140, { width: 180 })}>
          <div className="scene-menu-caption">添加</div>
          <div className="scene-menu-item" data-selected={t >= 1500 || undefined}><span>设置目标</span><span className="scene-key">/goal</span></div>
        </div>
      ) : null}
      <ComposerCopy sendPressed={t >= 9000 && t < 9200} stop={sent} chip={goalMode ? "目标" : undefined}>
        {goalMode ? (
          <><span className="scene-goal-typed">{text}</span><Caret t={t} /></>
        ) : (
          <span className="scene-placeholder">{sent ? "继续补充想法…" : "向 Agent 提问…"}</span>
        )}
      </ComposerCopy>
      <span hidden data-plus-pressed={t >= 750 && t < 1050 || undefined} />
      {pointerShown ? <Pointer x={x} y={y} pressed={clicking} /> : null}
    </>
  );
}

// ---- theme --------------------------------------------------------------------

const NAV_PAGES = ["常规", "外观", "键盘快捷键", "个性化", "模型"];

function ThemeScene({ t }: { t: number }) {
  const u = themeTime(t);
  const dark = themeDark(u);
  const s = Math.min(1, u / 1300);
  const width = 384 * s * s * (3 - 2 * s);
  const intro = 1 - progress(u, 3600, 4200);
  const settings = progress(u, 3600, 4200);
  const pointerShown = u >= 1400 && u < 10800 && !(u >= 3600 && u < 4250);
  const [x, y] = alongPath(THEME_POINTER, u);
  const clicking = [2000, 3550, 5150, 7150, 9950].some((start) => u >= start && u < start + 180);
  const appearance = u >= 5250;
  return (
    <div className="scene-theme" data-scheme={dark ? "dark" : "light"} style={at(0, 0, { width: 520, height: 300 })}>
      {intro > 0 ? (
        <div className="scene-intro" style={at(0, 0, { width: 520, height: 300, opacity: intro })}>
          <div className="scene-light-copy" style={at(0, 0, { width, height: 300 })} />
          <span style={at(400, 40)}><Icon name="sun" size={18} /></span><span style={at(470, 40)}><Icon name="moon" size={18} /></span>
          <div style={at(290, 90)}><Headline>白天黑夜，<br /><em className="scene-em">随心切换</em></Headline></div>
          <div className="scene-sidebar" style={at(16, 24, { width: 220 })}>
            <div className="scene-caption">最近</div>
            <div className="scene-muted">暂无对话</div>
          </div>
          <div className="scene-item" data-selected={u >= 1500 || undefined} style={at(16, 252, { width: 220 })}>
            <span className="scene-avatar" /> <span>米芙</span><span>?</span>
          </div>
          {u >= 2100 ? (
            <div className="scene-menu" style={at(24, 110, { width: 200 })}>
              <div className="scene-menu-item"><span>模型余额</span><span>￥15.72</span></div>
              <div className="scene-menu-item">补充额度</div>
              <hr />
              <div className="scene-menu-item">账户</div>
              <div className="scene-menu-item" data-selected={u >= 2850 || undefined}><span>设置</span><span className="scene-key">Ctrl+,</span></div>
              <hr />
              <div className="scene-menu-item">退出登录</div>
            </div>
          ) : null}
        </div>
      ) : null}
      {settings > 0 ? (
        <div className="scene-settings" style={at(0, 0, { width: 520, height: 300, opacity: settings, transform: `translateX(${16 * (1 - settings)}px)` })}>
          <div className="scene-nav">
            <div className="scene-item scene-back"><Icon name="chevron-left" size={13} />返回应用</div>
            <div className="scene-caption">设置</div>
            {NAV_PAGES.map((name) => (
              <div key={name} className="scene-item" data-selected={(name === "外观" ? appearance : name === "常规" && !appearance) || undefined}
                data-hover={(name === "外观" && u >= 4800) || undefined}>{name}</div>
            ))}
          </div>
          <div className="scene-page">
            {appearance ? (
              <>
                <div className="scene-page-title">外观</div>
                <div className="scene-caption">主题</div>
                <div className="scene-cards">
                  {[["跟随系统", false], ["浅色", !dark], ["深色", dark]].map(([name, chosen]) => (
                    <div key={String(name)} className="scene-card" data-selected={chosen || undefined}>{name}</div>
                  ))}
                </div>
                <div className="scene-caption">阅读预览</div>
                <div className="scene-preview">把问题变成有据可循的研究。</div>
              </>
            ) : (
              <>
                <div className="scene-page-title">常规</div>
                <div className="scene-row"><span>默认打开方式</span><span>系统默认应用</span></div>
                <div className="scene-row"><span>集成终端 Shell</span><span>PowerShell</span></div>
              </>
            )}
          </div>
        </div>
      ) : null}
      {pointerShown ? <Pointer x={x} y={y} pressed={clicking} /> : null}
    </div>
  );
}

const DRAWINGS: Record<SceneKey, (props: { t: number }) => ReactNode> = {
  research: ResearchScene, strategy: StrategyScene, goal: GoalScene, theme: ThemeScene,
};

// The demonstration frame "功能演示": the scenes in a loop on one clock,
// started afresh at every mount.
export function Demonstrations() {
  const clock = useMemo(() => createSceneClock(), []);
  const scene = useSyncExternalStore(clock.subscribe, clock.get);
  useEffect(() => {
    clock.start();
    return () => clock.stop();
  }, [clock]);
  const Drawing = DRAWINGS[scene.key];
  const t = Math.min(scene.t, SCENES[scene.index].duration);
  return (
    <figure className="scene-frame" aria-label="功能演示" data-scene={scene.key} data-scene-time={Math.round(t)}>
      <div className="scene-drawing" key={scene.key} style={{ opacity: clamp01(t / FADE_IN_MS) }} aria-hidden="true">
        <Drawing t={t} />
      </div>
      <figcaption className="visually-hidden">{SCENE_DESCRIPTIONS[scene.key]}</figcaption>
    </figure>
  );
}
