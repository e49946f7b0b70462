// The timeline of a run: its final answer, the part folded into "the whole
// process", the segments drawn in item order, and the live status line.

import { isActiveStatus, runStatusLabel, type Run } from "../common/conversation";
import { shortLabel } from "./labels";
import {
  COMPACTION_TOOL, OPEN_QUESTION_STATUSES, QUESTION_TOOLS, isBlank, questionsOf, type ConversationItem, type ToolCall,
} from "./records";

export type ToolIndex = ReadonlyMap<string, ToolCall>;

export const indexTools = (tools: readonly ToolCall[]): ToolIndex => new Map(tools.map((call) => [call.call_id, call]));

const callOf = (item: ConversationItem, tools: ToolIndex) => (item.tool_call_id === null ? undefined : tools.get(item.tool_call_id));

export function finalAnswer(run: Pick<Run, "status">, items: readonly ConversationItem[]): ConversationItem | null {
  const first = items.find((item) => item.kind === "message" && item.phase === "final_answer" && !isBlank(item.content));
  if (first) return first;
  if (run.status !== "succeeded") return null;
  for (let index = items.length - 1; index >= 0; index -= 1) {
    const item = items[index];
    if (item.kind === "message" && item.phase !== "commentary" && !isBlank(item.content)) return item;
  }
  return null;
}

const isQuestionItem = (item: ConversationItem, tools: ToolIndex) => QUESTION_TOOLS.has(callOf(item, tools)?.name ?? "");

// A question item whose questions are not settled stays outside the fold.
function stillAsking(item: ConversationItem, tools: ToolIndex): boolean {
  if (!isQuestionItem(item, tools)) return false;
  return questionsOf(callOf(item, tools)).some((question) => OPEN_QUESTION_STATUSES.has(question.status));
}

export interface TimelineSplit {
  // The items before the final answer, folded; null when there is no fold.
  process: ConversationItem[] | null;
  // Whether the folded items are worth showing (more than summaries).
  showProcess: boolean;
  rest: ConversationItem[];
}

export function splitTimeline(run: Pick<Run, "status">, items: readonly ConversationItem[], tools: ToolIndex, processLoaded = true): TimelineSplit {
  const answer = finalAnswer(run, items);
  const at = answer === null ? -1 : items.indexOf(answer);
  if (at < 0) return { process: null, showProcess: false, rest: [...items] };
  // Only the answer is loaded: the fold is read when it opens.
  if (at === 0) return processLoaded ? { process: null, showProcess: false, rest: [...items] } : { process: [], showProcess: true, rest: [...items] };
  const before = items.slice(0, at);
  const held = before.filter((item) => stillAsking(item, tools));
  const process = before.filter((item) => !held.includes(item));
  const showProcess = !processLoaded || process.some((item) =>
    item.kind === "tool" || item.kind === "user" || (item.kind === "message" && !isBlank(item.content)));
  return { process, showProcess, rest: [...held, ...items.slice(at)] };
}

export function durationText(run: Pick<Run, "created_at" | "finished_at">, now: number): string {
  if (typeof run.created_at !== "number" || !Number.isFinite(run.created_at)) return "查看过程";
  const end = typeof run.finished_at === "number" ? run.finished_at : now;
  const total = Math.max(0, Math.floor((end - run.created_at) / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = total % 60;
  return `用时 ${hours > 0 ? `${hours} 小时 ` : ""}${minutes > 0 ? `${minutes} 分钟 ` : ""}${seconds} 秒`;
}

export type Segment =
  | { kind: "group"; id: string; items: ConversationItem[]; current: boolean }
  | { kind: "message"; item: ConversationItem }
  | { kind: "compaction"; item: ConversationItem; call: ToolCall };

export function segmentsOf(run: Pick<Run, "id" | "status" | "recovery" | "reconnecting">, items: readonly ConversationItem[], tools: ToolIndex, live: boolean): Segment[] {
  const segments: Segment[] = [];
  let group: ConversationItem[] = [];
  let groupId = `${run.id}:start`;
  const close = () => {
    if (group.length > 0) segments.push({ kind: "group", id: groupId, items: group, current: false });
    group = [];
  };
  for (const item of items) {
    const call = callOf(item, tools);
    if (call?.name === COMPACTION_TOOL) {
      close();
      segments.push({ kind: "compaction", item, call });
      groupId = `${run.id}:after:${item.id}`;
    } else if (item.kind === "summary" || (item.kind === "tool" && !QUESTION_TOOLS.has(call?.name ?? ""))) {
      group.push(item);
    } else if (item.kind === "message" || item.kind === "user" || item.kind === "tool") {
      if (item.kind !== "tool" && isBlank(item.content)) continue;
      close();
      segments.push({ kind: "message", item });
      groupId = `${run.id}:after:${item.id}`;
    }
  }
  const pending = group;
  close();
  const active = live && isActiveStatus(run.status) && !run.recovery;
  if (!active) return segments;
  const last = segments[segments.length - 1];
  if (pending.length > 0 && last?.kind === "group") {
    last.current = true;
    return segments;
  }
  // The last group of an active run is drawn even when empty, unless a
  // message is streaming or a compaction runs there.
  const streaming = last?.kind === "message" && last.item.kind === "message" && last.item.status === "streaming";
  const compacting = last?.kind === "compaction" && last.call.status === "running";
  if ((!streaming && !compacting) || run.reconnecting) segments.push({ kind: "group", id: groupId, items: [], current: true });
  return segments;
}

export interface LiveStatusInput {
  run: Pick<Run, "id" | "status" | "reconnecting">;
  items: readonly ConversationItem[];
  tools: ToolIndex;
  // An open synchronous question of this run.
  waitingForAnswer: boolean;
}

export interface LiveStatus {
  text: string;
  // The summary item that the status shows, left out of the list.
  summaryId?: string;
}

export function liveStatus({ run, items, tools, waitingForAnswer }: LiveStatusInput): LiveStatus {
  if (run.status !== "running") return { text: runStatusLabel(run.status) };
  if (run.reconnecting) return { text: run.reconnecting };
  if (waitingForAnswer) return { text: "等待你回答" };
  for (let index = items.length - 1; index >= 0; index -= 1) {
    const call = callOf(items[index], tools);
    if (call?.status === "running") return { text: shortLabel(call) };
  }
  const last = items[items.length - 1];
  if (last?.kind === "summary" && !isBlank(last.content)) return { text: summaryText(last.content), summaryId: last.id };
  return { text: "正在思考" };
}

// A reasoning summary as one line of plain text: Markdown marks dropped,
// line breaks as spaces.
export function summaryText(markdown: string): string {
  return markdown
    .replace(/`([^`]*)`/g, "$1")
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/(\*\*|__)(.*?)\1/g, "$2")
    .replace(/(\*|_)(.*?)\1/g, "$2")
    .replace(/^\s{0,3}#{1,6}\s+/gm, "")
    .replace(/\s*\n\s*/g, " ")
    .trim();
}

// An open synchronous question of the run.
export function waitsForAnswer(tools: readonly ToolCall[]): boolean {
  return tools.some((call) => call.name === "request_user_input" && questionsOf(call).some((question) => question.status === "open"));
}

export const COMPACTION_LINES = {
  running: "正在自动压缩上下文",
  completed: "上下文已自动压缩",
  other: "上下文压缩已中断",
};

export function compactionLine(runStatus: string, call: ToolCall): string {
  if (call.status === "running" && runStatus === "running") return COMPACTION_LINES.running;
  if (call.status === "completed") return COMPACTION_LINES.completed;
  return COMPACTION_LINES.other;
}
