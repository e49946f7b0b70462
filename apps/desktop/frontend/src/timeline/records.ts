// The items and tool calls of a run as the conversation delivers them.

export interface ConversationItem {
  id: string;
  run_id: string;
  sequence: number;
  kind: "user" | "message" | "summary" | "tool" | string;
  phase: string | null;
  content: string;
  status: "streaming" | "completed" | "interrupted" | string;
  tool_call_id: string | null;
  revision?: number;
}

export interface ToolCall {
  run_id: string;
  call_id: string;
  name: string;
  arguments: unknown;
  result: unknown;
  error: unknown;
  status: "running" | "completed" | "failed" | "cancelled" | "interrupted" | string;
}

export const QUESTION_TOOLS = new Set(["request_user_input", "request_user_input_async"]);
export const COMPACTION_TOOL = "contextCompaction";

export const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

export const isBlank = (text: string | null | undefined) => (text ?? "").trim() === "";

// The questions of a question call's result.
export interface QuestionRecord {
  id: string;
  title: string;
  status: string;
  answer?: unknown;
}

export function questionsOf(call: ToolCall | undefined): QuestionRecord[] {
  if (!call || !isObject(call.result) || !Array.isArray(call.result.questions)) return [];
  return call.result.questions.filter(isObject).map((question) => ({
    id: String(question.id ?? ""),
    title: String(question.title ?? ""),
    status: String(question.status ?? ""),
    answer: question.answer,
  }));
}

export const OPEN_QUESTION_STATUSES = new Set(["open", "pending", "sending", "uncertain"]);
