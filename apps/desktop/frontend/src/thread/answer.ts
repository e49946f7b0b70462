// What a reply's frame decides from its run: the answer text that "复制回复"
// copies, whether a reply is hidden, and the outcome line.

import { QUOTA_ERRORS, type Message, type Run } from "../common/conversation";
import type { ConversationItem, ToolCall } from "../reading/records";

export const CANCELLED_OUTCOME = "你已停止这条对话";
export const QUOTA_OUTCOME = "账户模型额度不足，本次回复已停止。";
export const FAILED_OUTCOME = "未收到完整回复，请重试。";
export const INTERRUPTED_OUTCOME = "执行中断";

const blank = (text: string | null | undefined) => (text ?? "").trim() === "";

export const isQuotaFailure = (run: Run) => run.status === "failed" && QUOTA_ERRORS.includes(run.error ?? "");

export function answerText(run: Run, items: ConversationItem[], reply: Message | undefined): string {
  if (run.content_schema !== 1) return reply?.content ?? "";
  const messages = items.filter((item) => item.kind === "message");
  const finals = messages.filter((item) => item.phase === "final_answer" && !blank(item.content));
  const chosen = finals.length > 0 ? finals : messages.filter((item) => !blank(item.content));
  return chosen.map((item) => item.content).join("\n\n");
}

// Hidden: a quota-failed run with a blank reply and no tool calls, tool items
// or non-blank items (the composer's balance notice explains it).
export function replyHidden(run: Run, reply: Message | undefined, items: ConversationItem[], tools: ToolCall[]): boolean {
  if (!isQuotaFailure(run) || !blank(reply?.content)) return false;
  if (tools.length > 0) return false;
  return !items.some((item) => item.kind === "tool" || !blank(item.content));
}

export function outcomeText(run: Run, latest: boolean): string {
  if (run.status === "cancelled") return CANCELLED_OUTCOME;
  if (isQuotaFailure(run)) return latest ? "" : QUOTA_OUTCOME;
  if (run.status === "failed") return blank(run.error) ? FAILED_OUTCOME : run.error!;
  if (run.status === "interrupted") return blank(run.error) ? INTERRUPTED_OUTCOME : run.error!;
  return "";
}
