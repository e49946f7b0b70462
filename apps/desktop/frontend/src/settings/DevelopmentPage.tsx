// The page "开发预览", present while the desktop's development preview is
// on: previews of interface states that are hard to reach in normal use,
// drawn by the real components from in-memory sources (they send nothing),
// and the subscription-state preview, which asks the desktop to switch the
// identity the interface shows.

import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useSubscriptionPreview, type PreviewMode } from "../account/preview";
import { OrderPeriodChoice, OrderRows, storedOrderPeriod } from "../commerce/pages";
import { OrderFactsList, OrderSummary } from "../commerce/Payment";
import { inPeriod, periodStart, type Order, type OrderPeriod } from "../commerce/records";
import { call, profileLocalStorage } from "../common/commands";
import { Dialog } from "../common/Dialog";
import {
  Badge, DocumentPlaceholder, LoadingIndicator, Placeholder, PlaceholderGroup, type BadgeTone,
} from "../common/elements";
import { Section, SettingRow, SettingSelect } from "../common/settingRows";
import { MessageContent } from "../content";
import { LOADING_LABEL } from "../conversation/ConversationScreen";
import { useMarketControls } from "../market/MarketProvider";
import { PREPARATION_DESCRIPTION, PREPARATION_TITLE, PreparationProgress } from "../market/Preparation";
import { Demonstrations } from "../market/Scenes";
import { readStatus } from "../market/status";
import { useReadingModel } from "../reading/useReadingModel";
import { timelineRenderers, type ReplyAddonProps } from "../thread/addons";
import { outcomeText } from "../thread/answer";
import { RunBody } from "../thread/content";
import { UserMessage } from "../thread/UserMessage";
import {
  CONVERSATION_LAYOUT_KEY, CONVERSATION_LAYOUTS, EXAMPLE_ORDERS, PREVIEW_RUN, PREVIEW_TODAY, PREVIEW_WORKSPACE, sampleCaller,
  type ConversationLayout,
} from "./developmentSamples";
import "./development.css";

export const SWITCH_FAILED = "无法切换预览，请重试。";
export const ONBOARDING_BYTES = 167772160;
export const ONBOARDING_FIRST = 28;
export const ONBOARDING_LAST = 95;
export const ONBOARDING_STEP_MS = 1000;

type PreviewKey = "conversation" | "onboarding" | "loading" | "arc" | "skeleton" | "badges" | "orders";

export const PREVIEWS: { key: PreviewKey; name: string; description: string }[] = [
  { key: "conversation", name: "对话排版", description: "查看完整回复、历史过程、问答与失败状态的排版。" },
  { key: "onboarding", name: "首次准备功能演示", description: "查看完整的准备窗口，下载进度为模拟演示。" },
  { key: "loading", name: "对话加载动画", description: "查看对话内容区首次读取时的加载动画。" },
  { key: "arc", name: "局部加载动画", description: "查看按钮、头像与标签使用的变长圆弧。" },
  { key: "skeleton", name: "Skeleton", description: "查看卡片、文档与基础形状的内容占位和完成状态。" },
  { key: "badges", name: "状态徽标", description: "查看六种状态样式及悬停提示。" },
  { key: "orders", name: "订单展示", description: "查看订阅与充值订单的列表、状态和详情。" },
];

// The next percentage of the simulated download: one up, back to the first after the last.
export const nextPercentage = (percentage: number) => (percentage >= ONBOARDING_LAST ? ONBOARDING_FIRST : percentage + 1);

function Segments<T extends string>({ label, value, options, onChange }: {
  label: string;
  value: T;
  options: { value: T; label: string }[];
  onChange: (value: T) => void;
}) {
  return (
    <div className="preview-segments" role="radiogroup" aria-label={label}>
      {options.map((option) => (
        <button key={option.value} type="button" role="radio" aria-checked={option.value === value}
          className={option.value === value ? "preview-segment selected" : "preview-segment"} onClick={() => onChange(option.value)}>
          {option.label}
        </button>
      ))}
    </div>
  );
}

// --- The previews --------------------------------------------------------------

function OnboardingProgress() {
  const [percentage, setPercentage] = useState(ONBOARDING_FIRST);
  useEffect(() => {
    const timer = setInterval(() => setPercentage(nextPercentage), ONBOARDING_STEP_MS);
    return () => clearInterval(timer);
  }, []);
  return (
    <footer className="preparation-footer">
      <LoadingIndicator label="正在下载基础行情" />
      <PreparationProgress percentage={percentage} completed={Math.round((ONBOARDING_BYTES * percentage) / 100)} total={ONBOARDING_BYTES} />
    </footer>
  );
}

const SKELETON_KINDS = [
  { value: "cards" as const, label: "卡片" },
  { value: "document" as const, label: "文档" },
  { value: "shapes" as const, label: "基础形状" },
];
const CARD_ROWS: [string, string][] = [["配置名称", "本地"], ["服务供应商", "自定义服务"], ["模型名称", "模型默认"]];
const DOCUMENT_SAMPLE = "## 示例文档\n\n这是一段**完成状态**的示例正文，用来对照文档占位的行宽与段落间距。\n\n- 第一项说明\n- 第二项说明";

function SkeletonPreview() {
  const [kind, setKind] = useState<(typeof SKELETON_KINDS)[number]["value"]>("cards");
  const [finished, setFinished] = useState(false);
  let body: ReactNode;
  if (kind === "cards") {
    body = finished ? (
      <div className="preview-cards">
        {CARD_ROWS.map(([label, value]) => <SettingRow key={label} label={label} description="设置说明文字" control={<span>{value}</span>} />)}
      </div>
    ) : (
      <PlaceholderGroup label="正在读取卡片示例">
        <div className="preview-cards">
          {CARD_ROWS.map(([label]) => <SettingRow key={label} label={label} description="设置说明文字" control={<Placeholder kind="rect" width="6em" height="1em" />} />)}
        </div>
      </PlaceholderGroup>
    );
  } else if (kind === "document") {
    body = finished ? <MessageContent role="assistant" text={DOCUMENT_SAMPLE} context={null} />
      : <DocumentPlaceholder label="正在读取文档示例" />;
  } else {
    body = (
      <PlaceholderGroup label="基础形状示例">
        <div className="preview-shapes">
          <Placeholder kind="circle" width="48px" height="48px" />
          <Placeholder kind="text" width="40%" />
          <Placeholder kind="text" width="80%" />
          <Placeholder kind="rect" width="120px" height="72px" />
        </div>
      </PlaceholderGroup>
    );
  }
  return (
    <div className="preview-skeleton">
      <div className="preview-toolbar">
        <Segments label="占位类型" value={kind} options={SKELETON_KINDS} onChange={(next) => {
          setKind(next);
          setFinished(false);
        }} />
        {kind !== "shapes" ? (
          <button type="button" className="button" onClick={() => setFinished((now) => !now)}>{finished ? "重新查看占位" : "显示完成状态"}</button>
        ) : null}
      </div>
      {body}
    </div>
  );
}

const BADGES: { text: string; tone: BadgeTone; tooltip: string }[] = [
  { text: "免费用户", tone: "neutral", tooltip: "中性：身份与一般信息。" },
  { text: "已订阅", tone: "brand", tooltip: "品牌：订阅身份与权益。" },
  { text: "权限待确认", tone: "info", tooltip: "信息：待确认或补充说明。" },
  { text: "校验通过", tone: "success", tooltip: "成功：已完成并确认的结果。" },
  { text: "订阅已到期", tone: "warning", tooltip: "警告：需要关注或恢复的状态。" },
  { text: "授权失败", tone: "danger", tooltip: "错误：明确失败的状态。" },
];

function OrdersPreview() {
  const [period, setPeriod] = useState<OrderPeriod>(storedOrderPeriod);
  const [open, setOpen] = useState<Order | null>(null);
  if (open !== null) {
    return (
      <div className="preview-order">
        <button type="button" className="button button-ghost order-back" onClick={() => setOpen(null)}>订单列表</button>
        <h3 className="preview-heading">订单详情</h3>
        <OrderSummary order={open} />
        <OrderFactsList order={open} />
        {open.state === "pending" ? (
          <div className="dialog-actions order-actions">
            <button type="button" className="button button-primary" disabled>继续支付</button>
            <button type="button" className="button button-secondary" disabled>取消订单</button>
          </div>
        ) : null}
      </div>
    );
  }
  const listed = EXAMPLE_ORDERS.filter((order) => inPeriod(order, periodStart(period, PREVIEW_TODAY)));
  return (
    <div className="commerce-page">
      <p className="settings-note">以下为示例订单，仅用于查看界面，不会创建订单或发起支付。</p>
      <div className="usage-toolbar"><OrderPeriodChoice period={period} onChange={setPeriod} /></div>
      {listed.length === 0 ? <p className="usage-empty">所选时间范围内暂无订单。</p> : <OrderRows orders={listed} onOpen={setOpen} />}
    </div>
  );
}

function readLayout(): ConversationLayout {
  const stored = profileLocalStorage.getItem(CONVERSATION_LAYOUT_KEY);
  return CONVERSATION_LAYOUTS.some((entry) => entry.value === stored) ? (stored as ConversationLayout) : "completed";
}

function SampleConversation({ layout }: { layout: ConversationLayout }) {
  const now = useMemo(() => Date.now(), [layout]);
  const caller = useMemo(() => sampleCaller(layout, now), [layout, now]);
  const threadId = `${PREVIEW_WORKSPACE}:${layout}`;
  const { model, conversation, serial } = useReadingModel(threadId, 1, caller);
  useEffect(() => {
    if (model?.ready) void model.ensure(PREVIEW_RUN);
  }, [model, serial]);
  const chunk = model?.chunk(PREVIEW_RUN);
  if (model === null || conversation === null || chunk === undefined) return <LoadingIndicator label={LOADING_LABEL} />;
  const user = chunk.messages.find((message) => message.role === "user")!;
  const reply = chunk.messages.find((message) => message.role === "assistant")!;
  // The reply's body and outcome as the thread draws them; its footer (copy,
  // rating) and the user message's inputs would ask the desktop, so they stay out.
  const renderers = timelineRenderers();
  const addon: ReplyAddonProps = { conversation, run: chunk.run, chunk, latest: true, disabled: true, model };
  const outcome = outcomeText(chunk.run, true);
  return (
    <div className="preview-thread" data-layout={layout}>
      <div className="thread-slot" data-run={PREVIEW_RUN} data-role="user">
        <UserMessage message={user} run={null} threadId={threadId} workspaceId={PREVIEW_WORKSPACE} editable={false} goalSource={false} now={now} />
      </div>
      <div className="thread-slot thread-reply" data-run={PREVIEW_RUN} data-role="assistant" data-run-status={chunk.run.status}>
        <RunBody run={chunk.run} items={chunk.items} tools={chunk.tools} reply={reply.content} processDeferred={chunk.process_deferred}
          toolsDeferred={chunk.tools_deferred} threadId={threadId} workspaceId={PREVIEW_WORKSPACE} disclosurePrefix=""
          loadDetail={() => model.detail(PREVIEW_RUN).then((detail) => ({ items: detail.items, tools: detail.tools }))}
          renderQuestions={renderers.questions && ((call, item) => renderers.questions?.(addon, call, item))}
          renderAnswer={renderers.answer && ((item) => renderers.answer?.(addon, item) ?? null)} />
        {outcome !== "" ? <p className="thread-outcome" data-outcome={chunk.run.status}>{outcome}</p> : null}
      </div>
    </div>
  );
}

function ConversationPreview() {
  const [layout, setLayout] = useState<ConversationLayout>(readLayout);
  return (
    <div className="preview-conversation">
      <Segments label="排版样例" value={layout} options={CONVERSATION_LAYOUTS} onChange={(next) => {
        profileLocalStorage.setItem(CONVERSATION_LAYOUT_KEY, next);
        setLayout(next);
      }} />
      <p className="settings-note">合成内容，使用实际对话组件；可展开用时、操作组和详情。</p>
      <SampleConversation key={layout} layout={layout} />
    </div>
  );
}

function PreviewContent({ preview }: { preview: PreviewKey }) {
  switch (preview) {
    case "conversation":
      return <ConversationPreview />;
    case "onboarding":
      return (
        <div className="preparation-body">
          <Demonstrations />
          <OnboardingProgress />
        </div>
      );
    case "loading":
      return <div className="conversation-loading"><LoadingIndicator label={LOADING_LABEL} /></div>;
    case "arc":
      return (
        <div className="preview-arcs">
          <LoadingIndicator label="正在读取…" />
          <LoadingIndicator label="局部等待" showLabel={false} />
        </div>
      );
    case "skeleton":
      return <SkeletonPreview />;
    case "badges":
      return <div className="preview-badges">{BADGES.map((badge) => <Badge key={badge.text} tone={badge.tone} tooltip={badge.tooltip}>{badge.text}</Badge>)}</div>;
    case "orders":
      return <OrdersPreview />;
  }
}

function PreviewDialog({ preview, onClose }: { preview: (typeof PREVIEWS)[number]; onClose: () => void }) {
  const onboarding = preview.key === "onboarding";
  return (
    <Dialog title={onboarding ? PREPARATION_TITLE : `${preview.name}预览`} description={onboarding ? PREPARATION_DESCRIPTION : undefined}
      closeLabel="关闭预览" onClose={onClose} focusFirst width={onboarding ? 576 : 720}
      className={onboarding ? "preparation-dialog preview-dialog" : "preview-dialog"}>
      <PreviewContent preview={preview.key} />
    </Dialog>
  );
}

// --- The subscription-state section ---------------------------------------------

const MODES: { value: PreviewMode; label: string }[] = [
  { value: "actual", label: "实际订阅状态" },
  { value: "free", label: "免费用户" },
  { value: "subscribed", label: "订阅用户" },
];

function SubscriptionSection({ mode }: { mode: PreviewMode }) {
  const controls = useMarketControls();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const choose = async (next: PreviewMode) => {
    setBusy(true);
    setError("");
    try {
      const status = readStatus(await call("data_subscription_preview", { mode: next }));
      if (status === null) throw new Error(SWITCH_FAILED);
      controls.adopt(status);
    } catch {
      setError(SWITCH_FAILED);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title="订阅状态">
      <SettingRow id="subscription_preview" label="订阅状态预览"
        description="只改变界面，不修改订单或授权。免费预览暂停在线同步；下载始终以真实权益为准。"
        control={<SettingSelect label="订阅状态预览" value={mode} options={MODES} disabled={busy} onChange={(next) => void choose(next as PreviewMode)} />} />
      {error !== "" ? <p className="settings-error" role="alert">{error}</p> : null}
    </Section>
  );
}

export function DevelopmentPage() {
  const preview = useSubscriptionPreview();
  const [shown, setShown] = useState<PreviewKey | null>(null);
  const opener = useRef<HTMLElement | null>(null);
  if (!preview.available) return null;
  const current = PREVIEWS.find((entry) => entry.key === shown) ?? null;
  return (
    <main className="settings-page" aria-label="开发预览设置">
      <h2 className="settings-title">开发预览</h2>
      <Section title="界面预览">
        {PREVIEWS.map((entry) => (
          <SettingRow key={entry.key} id={`preview-${entry.key}`} label={entry.name} description={entry.description}
            control={<button type="button" className="button" aria-label={`预览${entry.name}`} onClick={(event) => {
              opener.current = event.currentTarget;
              setShown(entry.key);
            }}>查看预览</button>} />
        ))}
      </Section>
      <SubscriptionSection mode={preview.mode} />
      {current !== null ? <PreviewDialog preview={current} onClose={() => {
        setShown(null);
        opener.current?.focus();
      }} /> : null}
    </main>
  );
}
