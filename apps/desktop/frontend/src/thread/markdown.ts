// "复制为 Markdown" of a thread: the conversation, and per run its inputs and
// the sources it read, written as Markdown blocks joined by one blank line.
// `conversationMarkdown` is the pure text; `threadMarkdown` reads what it
// needs through the desktop; `copyThreadMarkdown` puts it on the clipboard
// for the sidebar's "复制为 Markdown" and the composer's "/copy".

import { copyText } from "../common/clipboard";
import { call } from "../common/commands";
import { runStatusLabel } from "../common/conversation";
import { operationNotices } from "../common/notices";
import { operationLabel, type ToolCall } from "../timeline";

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const listOf = (value: unknown): Record<string, unknown>[] => (Array.isArray(value) ? value.filter(isObject) : []);
const text = (value: unknown) => (typeof value === "string" ? value : "");

// A fence one backtick longer than the longest run of backticks in `body`,
// and at least three.
export function fence(body: string, info = ""): string {
  let longest = 0;
  for (const run of body.match(/`+/g) ?? []) longest = Math.max(longest, run.length);
  const marks = "`".repeat(Math.max(3, longest + 1));
  return `${marks}${info}\n${body}\n${marks}`;
}

// Where a referenced source lies: its folder for a directory source, else
// the run that produced it.
export function sourceLabel(source: unknown): string {
  if (typeof source === "string") return source;
  if (!isObject(source)) return "";
  if (source.kind === "directory") return text(source.location);
  return `本会话产物 · ${text(source.origin_run_id).slice(0, 8)}`;
}

function inputBlock(input: Record<string, unknown>): string {
  const name = text(input.name);
  const kind = text(input.kind);
  if (kind === "selection") {
    const selection = isObject(input.selection) ? input.selection : {};
    return `选文引用：\n${fence(text(selection.quote))}`;
  }
  if (isObject(input.reference) || kind === "directory" || kind === "reference") {
    const reference = isObject(input.reference) ? input.reference : {};
    const path = text(reference.path);
    return `引用资料：${name}（${sourceLabel(reference.source)} / ${path !== "" ? path : "整个目录"}）`;
  }
  return `附件：${name}（${kind}，${typeof input.size === "number" ? input.size : 0} 字节）`;
}

const json = (value: unknown) => JSON.stringify(value === undefined ? null : value, null, 2);

function operationBlocks(call: ToolCall): string[] {
  return [`操作：${operationLabel(call)}`, fence(json(call.arguments), "json"), fence(json(call.result), "json"),
    fence(json(call.error), "json")];
}

export interface RunExtras {
  inputs: unknown;
  sourceReads: unknown;
}

// The Markdown of a conversation; `extras` per run id.
export function conversationMarkdown(conversation: unknown, extras: ReadonlyMap<string, RunExtras>): string {
  const record = isObject(conversation) ? conversation : {};
  const thread = isObject(record.thread) ? record.thread : {};
  const blocks: string[] = [`# ${text(thread.title).replace(/\r\n|\r|\n/g, " ")}`];
  const messages = listOf(record.messages);
  const items = listOf(record.items);
  const tools = listOf(record.tools) as unknown as ToolCall[];
  // A source read names its source by id; the inputs that referenced that
  // source give its label.
  const sources = new Map<string, unknown>();
  for (const extra of extras.values()) {
    for (const input of listOf(extra.inputs)) {
      const source = isObject(input.reference) ? input.reference.source : undefined;
      if (isObject(source) && typeof source.id === "string") sources.set(source.id, source);
    }
  }
  for (const run of listOf(record.runs)) {
    const runId = text(run.id);
    const own = items
      .filter((item) => item.run_id === runId)
      .sort((a, b) => (Number(a.sequence) || 0) - (Number(b.sequence) || 0));
    const calls = tools.filter((call) => call.run_id === runId);
    const extra = extras.get(runId);
    blocks.push("## 用户", text(run.prompt));
    for (const input of listOf(extra?.inputs)) blocks.push(inputBlock(input));
    blocks.push("## 助手");
    const itemCalls = new Set<string>();
    for (const item of own) {
      const content = text(item.content);
      switch (item.kind) {
        case "user":
          blocks.push("## 用户（引导）", content, "## 助手");
          break;
        case "message":
          blocks.push(content);
          break;
        case "summary":
          blocks.push(`公开摘要：\n\n${content}`);
          break;
        case "tool": {
          const call = calls.find((entry) => entry.call_id === item.tool_call_id);
          if (typeof item.tool_call_id === "string") itemCalls.add(item.tool_call_id);
          if (call) blocks.push(...operationBlocks(call));
          else blocks.push(content);
          break;
        }
        default:
          break;
      }
    }
    if (!own.some((item) => item.kind === "message")) {
      const answer = messages.find((message) => message.run_id === runId && message.role === "assistant");
      blocks.push(text(answer?.content));
    }
    for (const call of calls) if (!itemCalls.has(call.call_id)) blocks.push(...operationBlocks(call));
    if (typeof run.error === "string" && run.error !== "") blocks.push(`执行状态：${runStatusLabel(text(run.status))}\n${run.error}`);
    for (const read of listOf(extra?.sourceReads)) {
      const source = typeof read.source === "string" ? sources.get(read.source) ?? read.source : read.source;
      blocks.push(`已读取资料：${sourceLabel(source)} / ${text(read.path)}\n版本：${text(read.version)}\nSHA-256：${text(read.sha256)}`);
    }
  }
  return `${blocks.filter((block) => block.trim() !== "").join("\n\n")}\n`;
}

// Reads the conversation, then each run's inputs and source reads.
export async function threadMarkdown(
  call: <T>(command: string, args?: Record<string, unknown>) => Promise<T>,
  threadId: string,
): Promise<string> {
  const conversation = await call<unknown>("conversation", { threadId });
  const extras = new Map<string, RunExtras>();
  const runs = isObject(conversation) ? listOf(conversation.runs) : [];
  for (const run of runs) {
    const runId = text(run.id);
    const inputs = await call<unknown>("input_run_list", { runId });
    const sourceReads = await call<unknown>("source_reads", { runId });
    extras.set(runId, { inputs, sourceReads });
  }
  return conversationMarkdown(conversation, extras);
}

export const COPY_NOTICE = "thread-copy";
export const COPIED_MARKDOWN = "已复制为 Markdown";

// The thread as Markdown on the clipboard, with the success notice; a
// failure becomes the error notice.
export async function copyThreadMarkdown(threadId: string): Promise<void> {
  try {
    await copyText(await threadMarkdown(call, threadId));
    operationNotices.success(COPY_NOTICE, COPIED_MARKDOWN);
  } catch (error) {
    operationNotices.error(COPY_NOTICE, error);
  }
}
