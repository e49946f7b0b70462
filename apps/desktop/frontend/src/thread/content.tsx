// The message text and the run body of the thread view, through the message
// renderer (../content) and the run timeline (../timeline).

import { MessageContent } from "../content";
import type { Run } from "../common/conversation";
import type { ConversationItem, ToolCall } from "../reading/records";
import { RunTimeline, type RunTimelineProps } from "../timeline";

export interface MessageTextProps {
  text: string;
  role: "user" | "assistant";
  streaming?: boolean;
  threadId: string;
  workspaceId: string;
}

export function MessageText({ text, role, streaming = false, threadId, workspaceId }: MessageTextProps) {
  return <MessageContent text={text} role={role} streaming={streaming} context={{ thread: threadId, workspace: workspaceId }} />;
}

export interface RunBodyProps {
  run: Run;
  items: ConversationItem[];
  tools: ToolCall[];
  // The reply text (runs recorded before conversation items).
  reply: string;
  processDeferred: boolean;
  toolsDeferred: boolean;
  threadId: string;
  workspaceId: string;
  // The copied thread's prefix for disclosure keys ("" in the thread itself).
  disclosurePrefix: string;
  loadDetail: () => Promise<{ items: ConversationItem[]; tools: ToolCall[] }>;
  renderQuestions?: RunTimelineProps["renderQuestions"];
  renderAnswer?: RunTimelineProps["renderAnswer"];
}

export function RunBody(props: RunBodyProps) {
  return (
    <RunTimeline run={props.run} items={props.items} tools={props.tools} context={{ thread: props.threadId, workspace: props.workspaceId }}
      reply={props.reply} disclosurePrefix={props.disclosurePrefix} processLoaded={!props.processDeferred} toolsLoaded={!props.toolsDeferred}
      loadDetails={props.loadDetail} renderQuestions={props.renderQuestions} renderAnswer={props.renderAnswer} />
  );
}
