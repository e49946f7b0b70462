// The records of the reading commands (`reading_outline`, `reading_page`,
// `reading_detail`) as the desktop answers them.

import type { Conversation, Message, Run } from "../common/conversation";
import type { ConversationItem as TimelineItem, ToolCall } from "../timeline/records";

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

// The item and tool call records of the run timeline; an item as the reading
// commands send it always has its revision.
export interface ConversationItem extends TimelineItem {
  revision: number;
}

export type { ToolCall };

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
