// The in-memory sources of the development previews: the example orders and
// the synthetic runs of the conversation layouts, answered to the reading
// model as the desktop's reading commands answer. Nothing here reaches the
// desktop.

import type { Message, Run } from "../common/conversation";
import type { Order } from "../commerce/records";
import type { Caller } from "../reading/readingModel";
import type { ConversationItem, ReadingChunk, ToolCall } from "../reading/records";

// --- Example orders ----------------------------------------------------------

// The order list keeps the orders of a period ending today; the examples are
// dated 2026-10-01, so the preview's list takes that morning as its today.
export const PREVIEW_TODAY = new Date("2026-10-01T09:02:00+08:00");

const subscription: Order = {
  id: "preview-order-1",
  order_number: "20261001000000000001",
  name: "年度数据订阅",
  product_id: "basic",
  amount_cents: 39900,
  original_amount_cents: 49900,
  model_credit_cents: 2000,
  duration_days: 365,
  state: "paid",
  created_at: "2026-10-01T09:00:00+08:00",
  paid_at: "2026-10-01T09:02:00+08:00",
  payment_mode: "微信支付",
  subscription_start: "2026-10-01T09:02:00+08:00",
  subscription_end: "2027-10-01T09:02:00+08:00",
};

const unpaid = { paid_at: null, subscription_start: null, subscription_end: null };

export const EXAMPLE_ORDERS: Order[] = [
  { ...subscription, ...unpaid, id: "preview-order-2", order_number: "20261001000000000002", state: "pending" },
  subscription,
  {
    ...subscription, ...unpaid, id: "preview-order-3", order_number: "20261001000000000003", name: "模型额度充值", product_id: "model",
    amount_cents: 5000, original_amount_cents: null, duration_days: 0, model_credit_cents: 5000, payment_mode: "支付宝", state: "paid",
    paid_at: "2026-10-01T09:02:00+08:00",
  },
  { ...subscription, ...unpaid, id: "preview-order-4", order_number: "20261001000000000004", state: "closed" },
];

// --- Conversation layouts ----------------------------------------------------

export type ConversationLayout = "simple" | "completed" | "history" | "running" | "questions" | "failed";

export const CONVERSATION_LAYOUTS: { value: ConversationLayout; label: string }[] = [
  { value: "simple", label: "简单问答" },
  { value: "completed", label: "完整回复" },
  { value: "history", label: "历史按需展开" },
  { value: "running", label: "进行中" },
  { value: "questions", label: "连续问答" },
  { value: "failed", label: "失败与部分回复" },
];

export const CONVERSATION_LAYOUT_KEY = "kestrova.development.conversation-layout.v1";
export const PREVIEW_WORKSPACE = "development-preview";
export const PREVIEW_RUN = "preview-run";
export const USER_PROMPT = "请核对数据范围，并给出结果。";
export const RUN_ERROR = "示例：数据读取失败，已保留收到的内容。";

const LONG_ANSWER = [
  "## 核对结果",
  "",
  "数据范围与统计口径均已核对，结论如下：",
  "",
  "1. **时间范围**：2021-01-04 至 2025-12-31，共 1,212 个交易日，与交易日历一致。",
  "2. **样本范围**：沪深 A 股 5,128 只，剔除上市不足 60 个交易日的新股。",
  "3. **复权方式**：后复权，分红与送转已计入。",
  "",
  "| 项目 | 核对值 | 状态 |",
  "| --- | --- | --- |",
  "| 缺失交易日 | 0 | 通过 |",
  "| 停牌标记 | 3,406 条 | 通过 |",
  "| 异常涨跌幅 | 12 条 | 已复核 |",
  "",
  "> 异常涨跌幅均来自新股首日与复牌首日，属正常情况。",
  "",
  "```python",
  "coverage = bars.groupby(\"trade_date\").size()",
  "assert coverage.min() > 4000",
  "```",
  "",
  "后续可以在此基础上运行回测。",
].join("\n");

const timeOf = (base: number, offset: number) => base + offset;

interface Sample {
  run: Run;
  messages: Message[];
  items: ConversationItem[];
  tools: ToolCall[];
  deferred: boolean;
}

// The synthetic run of a layout, its times counted back from `now`.
export function conversationSample(layout: ConversationLayout, now: number): Sample {
  const threadId = `${PREVIEW_WORKSPACE}:${layout}`;
  const running = layout === "running";
  const start = now - 95000;
  const run: Run = {
    id: PREVIEW_RUN, thread_id: threadId, client_request_id: null, status: running ? "running" : layout === "failed" ? "failed" : "succeeded",
    profile: null, prompt: USER_PROMPT, created_at: start, finished_at: running ? null : now, content_schema: 1,
    error: layout === "failed" ? RUN_ERROR : null, recovery: null,
  };
  const items: ConversationItem[] = [];
  const tools: ToolCall[] = [];
  const item = (kind: string, content: string, fields: Partial<ConversationItem> = {}) => {
    items.push({ id: `item-${items.length + 1}`, run_id: PREVIEW_RUN, sequence: items.length + 1, kind, phase: null, content,
                 status: "completed", tool_call_id: null, revision: 1, ...fields });
  };
  let answer = "";
  if (layout === "simple") {
    item("summary", "正在思考如何回答");
    answer = "这是直接回答，前面没有用时统计或分割线。";
    item("message", answer, { phase: "final_answer" });
  } else if (layout === "questions") {
    const asked: [string, string][] = [["查看哪个市场？", "A 股市场。"], ["使用哪个时间范围？", "最近一年。"]];
    asked.forEach(([title, reply], index) => {
      const call = `question-${index + 1}`;
      const answerItem = `answer-${index + 1}`;
      tools.push({ run_id: PREVIEW_RUN, call_id: call, name: "request_user_input", arguments: {}, error: null, status: "completed",
                   result: { questions: [{ id: `q${index + 1}`, title, options: [], status: "answered", answer: reply,
                                           answered_at: timeOf(start, 20000 * (index + 1)), answer_item_id: answerItem }] } });
      item("tool", "", { tool_call_id: call });
      items.push({ id: answerItem, run_id: PREVIEW_RUN, sequence: items.length + 1, kind: "user", phase: null, content: reply,
                   status: "completed", tool_call_id: null, revision: 1 });
    });
    answer = "已收到范围，开始核对数据。";
    item("message", answer, { phase: "final_answer" });
  } else {
    item("message", "我会先检查数据，再核对统计口径。", { phase: "commentary" });
    for (let n = 1; n <= 10; n++) {
      const call = `check-${n}`;
      const open = running && n === 10;
      tools.push({ run_id: PREVIEW_RUN, call_id: call, name: "commandExecution", arguments: { command: `python analysis/check_${n}.py` },
                   result: open ? null : { output: `第 ${n} 项数据核对完成。`, exit_code: 0, duration_ms: 800 + 40 * n, truncated: false },
                   error: null, status: open ? "running" : "completed" });
      item("tool", "", { tool_call_id: call, status: open ? "streaming" : "completed" });
    }
    if (!running) {
      answer = LONG_ANSWER;
      item("message", answer, { phase: layout === "failed" ? "commentary" : "final_answer" });
    }
  }
  const messages: Message[] = [
    { id: "preview-user", run_id: PREVIEW_RUN, role: "user", content: USER_PROMPT, partial: false },
    { id: "preview-reply", run_id: PREVIEW_RUN, role: "assistant", content: answer, partial: running },
  ];
  return { run, messages, items, tools, deferred: layout === "history" };
}

// The reading commands over one synthetic run; anything else is refused.
export function sampleCaller(layout: ConversationLayout, now: number): Caller {
  const sample = conversationSample(layout, now);
  const { run, messages, items, tools, deferred } = sample;
  const thread = { id: run.thread_id, workspace_id: PREVIEW_WORKSPACE, title: "对话排版", archived: false, updated_at: now, topic_id: null };
  const chunk = (): ReadingChunk => {
    const shown = deferred ? items.filter((entry) => entry.kind === "message" && entry.phase === "final_answer") : items;
    return { run, version: 1, messages, items: shown, item_order: shown.map((entry) => entry.id), tools: deferred ? [] : tools,
             process_deferred: deferred, tools_deferred: deferred };
  };
  const answers: Record<string, () => unknown> = {
    reading_outline: () => ({
      state: { revision: 1, thread, runs: [run], items: [], tools: [], followups: [], goals: [], goal_sources: [], origin: null },
      entries: [{ id: run.id, version: 1, messages: messages.map((message) => ({
        id: message.id, run_id: run.id, role: message.role, preview: message.content.slice(0, 180), bytes: message.content.length,
      })) }],
      order: [run.id],
    }),
    reading_page: () => ({ revision: 1, chunks: [chunk()], remaining: [] }),
    reading_detail: () => ({ run, items, messages, tools }),
  };
  return <T,>(command: string) => {
    const answer = answers[command];
    return answer ? Promise.resolve(answer() as T) : Promise.reject(`示例对话不提供 ${command}`);
  };
}
