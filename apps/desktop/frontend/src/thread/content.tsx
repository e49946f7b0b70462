// The message text and the run body as the thread view shows them. The
// message renderer and the run timeline of their own screen group take these
// places; until then text is shown as paragraphs and a run's process as one
// line per step.

import type { ReactNode } from "react";
import type { Run } from "../conversation/model";
import type { ConversationItem, ToolCall } from "../reading/records";

export interface MessageTextProps {
  text: string;
  role: "user" | "assistant";
  streaming?: boolean;
  threadId: string;
  workspaceId: string;
}

export function MessageText({ text, role, streaming = false }: MessageTextProps) {
  const blocks = text.split(/\n{2,}/).filter((block) => block.trim() !== "");
  return (
    <div className={`thread-text thread-text-${role}`} data-streaming={streaming ? "true" : undefined}>
      {blocks.map((block, index) => <p key={index}>{block}</p>)}
    </div>
  );
}

export interface RunBodyProps {
  run: Run;
  items: ConversationItem[];
  tools: ToolCall[];
  processDeferred: boolean;
  toolsDeferred: boolean;
  threadId: string;
  workspaceId: string;
  // The copied thread's prefix for disclosure keys ("" in the thread itself).
  disclosurePrefix: string;
  loadDetail: () => Promise<{ items: ConversationItem[]; tools: ToolCall[] }>;
}

const toolLabel = (tool: ToolCall | undefined) => `工具调用：${tool?.name ?? "未知工具"}`;

// The timeline of an item-based run.
export function RunTimeline({ run, items, tools, threadId, workspaceId }: RunBodyProps) {
  const steps: ReactNode[] = [];
  for (const item of items) {
    if (item.kind === "tool") {
      const tool = tools.find((entry) => entry.call_id === item.tool_call_id);
      steps.push(<p key={item.id} className="thread-step thread-step-tool" data-tool={tool?.name}>{toolLabel(tool)}</p>);
    } else if (item.kind === "message" && item.content.trim() !== "") {
      steps.push(
        <div key={item.id} className="thread-step thread-step-message" data-phase={item.phase ?? undefined}>
          <MessageText text={item.content} role="assistant" streaming={item.status === "streaming"} threadId={threadId} workspaceId={workspaceId} />
        </div>,
      );
    } else if (item.kind === "summary" && item.content.trim() !== "") {
      steps.push(<p key={item.id} className="thread-step thread-step-summary">{item.content}</p>);
    }
  }
  return <div className="thread-timeline" data-run={run.id}>{steps}</div>;
}

// The execution details of an older run: its tool calls.
export function ExecutionDetails({ tools }: RunBodyProps) {
  if (tools.length === 0) return null;
  return (
    <ul className="thread-tools" aria-label="执行详情">
      {tools.map((tool) => <li key={tool.call_id} data-tool={tool.name}>{toolLabel(tool)}</li>)}
    </ul>
  );
}
