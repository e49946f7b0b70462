// Parts that other screen groups put into a reply of the thread view (the
// questions of a run, for example): registered once at start, shown inside
// every reply frame after its body, in the order of registration.

import type { ComponentType, ReactNode } from "react";
import type { Conversation, Run } from "../common/conversation";
import type { ReadingChunk } from "../reading/records";
import type { ConversationItem, ToolCall } from "../timeline/records";
import type { ReadingModel } from "../reading/readingModel";

export interface ReplyAddonProps {
  conversation: Conversation;
  run: Run;
  chunk: ReadingChunk;
  // The reply of the conversation's last run.
  latest: boolean;
  // The message list is disabled (a send pending, a run active, the thread archived).
  disabled: boolean;
  model: ReadingModel;
}

const addons = new Map<string, ComponentType<ReplyAddonProps>>();

export function registerReplyAddon(id: string, component: ComponentType<ReplyAddonProps>) {
  addons.set(id, component);
}

export function replyAddons(): [string, ComponentType<ReplyAddonProps>][] {
  return [...addons];
}

// How other screen groups draw two kinds of timeline items of a reply: the
// questions of a question tool call, at the item where the tool was called,
// and a user item that answers one of them (null: drawn as a steering message).
export interface TimelineRenderers {
  questions?: (props: ReplyAddonProps, call: ToolCall, item: ConversationItem) => ReactNode;
  answer?: (props: ReplyAddonProps, item: ConversationItem) => ReactNode | null;
}

let renderers: TimelineRenderers = {};

export function registerTimelineRenderers(next: TimelineRenderers) {
  renderers = { ...renderers, ...next };
}

export function timelineRenderers(): TimelineRenderers {
  return renderers;
}
