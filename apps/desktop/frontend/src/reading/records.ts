// The records of the reading commands (`reading_outline`, `reading_page`,
// `reading_detail`) as the desktop answers them.

import type { Conversation, Message, Run } from "../conversation/model";

export interface ReadingMessage {
  id: string;
  run_id: string;
  role: "user" | "assistant";
  preview: string;
  bytes: number;
}

export interface ReadingEntry {
  id: string;
  version: number;
  messages: ReadingMessage[];
}

// The conversation record without its messages; `runs` holds at most the newest run.
export type ReadingState = Omit<Conversation, "messages">;

export interface ReadingOutline {
  state: ReadingState;
  entries: ReadingEntry[];
  order?: string[] | null;
}

export interface ConversationItem {
  id: string;
  run_id: string;
  sequence: number;
  kind: string;
  phase: string | null;
  content: string;
  status: string | null;
  tool_call_id: string | null;
  revision: number;
}

export interface ToolCall {
  run_id: string;
  call_id: string;
  name: string;
  arguments: unknown;
  result: unknown;
  error: string | null;
  status: string;
}

export interface ReadingChunk {
  run: Run;
  version: number;
  messages: Message[];
  items: ConversationItem[];
  item_order: string[];
  tools: ToolCall[];
  process_deferred: boolean;
  tools_deferred: boolean;
}

export interface ReadingPage {
  chunks: ReadingChunk[];
  remaining: string[];
  revision?: number;
}

export interface RunDetail {
  run: Run;
  items: ConversationItem[];
  messages: Message[];
  tools: ToolCall[];
}

export interface ReadingRequest {
  id: string;
  version: number | null;
  items: { id: string; revision: number }[];
}
