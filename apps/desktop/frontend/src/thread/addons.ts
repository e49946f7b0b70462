// Parts that other screen groups put into a reply of the thread view (the
// questions of a run, for example): registered once at start, shown inside
// every reply frame after its body, in the order of registration.

import type { ComponentType } from "react";
import type { Conversation, Run } from "../conversation/model";
import type { ReadingChunk } from "../reading/records";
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
