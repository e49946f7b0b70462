// The reply frame of a run: its body (the run timeline, or for older runs the
// execution details and the reply text), the outcome line, the
// automatic-retry notice and the footer with copy, rating, goal result and
// end time.

import { useEffect, useState } from "react";
import { Tooltip } from "../common/elements";
import { operationNotices } from "../common/notices";
import { isActiveStatus, runStatusLabel, type Conversation, type Message, type Run } from "../common/conversation";
import type { ReadingChunk } from "../reading/records";
import type { ReadingModel } from "../reading/readingModel";
import { replyAddons, timelineRenderers, type ReplyAddonProps } from "./addons";
import { answerText, outcomeText } from "./answer";
import { MessageText, RunBody, type RunBodyProps } from "./content";
import { MessageTime } from "./MessageTime";
import { RatingControl } from "./rating";
import { RetryNotice } from "./retry";
import { COPY_FAILED, CopyIcon } from "./UserMessage";
import { copyText } from "../common/clipboard";

export const COPY_ANSWER = "复制回复";
export const COPIED_ANSWER = "已复制";

export interface ReplyProps {
  conversation: Conversation;
  message: Message;
  run: Run;
  chunk: ReadingChunk;
  latest: boolean;
  disabled: boolean;
  fromSource: boolean;
  threadId: string;
  workspaceId: string;
  model: ReadingModel;
  now: number;
}

export function Reply({ conversation, message, run, chunk, latest, disabled, fromSource, threadId, workspaceId, model, now }: ReplyProps) {
  const active = isActiveStatus(run.status);
  const [copying, setCopying] = useState(false);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  const prefix = conversation.origin !== null && fromSource ? `${conversation.thread.id}:` : "";
  const addonProps: ReplyAddonProps = { conversation, run, chunk, latest, disabled, model };
  const renderers = timelineRenderers();
  const bodyProps: RunBodyProps = {
    run, items: chunk.items, tools: chunk.tools, reply: message.content, processDeferred: chunk.process_deferred, toolsDeferred: chunk.tools_deferred,
    threadId: run.thread_id || threadId, workspaceId, disclosurePrefix: prefix,
    loadDetail: () => model.detail(run.id).then((detail) => ({ items: detail.items, tools: detail.tools })),
    renderQuestions: renderers.questions && ((call, item) => renderers.questions?.(addonProps, call, item)),
    renderAnswer: renderers.answer && ((item) => renderers.answer?.(addonProps, item) ?? null),
  };
  const timeline = run.content_schema === 1;
  const hasMessageItem = chunk.items.some((item) => item.kind === "message" && item.content.trim() !== "");
  const replyText = message.content;
  const answer = answerText(run, chunk.items, message);
  const outcome = outcomeText(run, latest);
  const goal = latest && run.status === "succeeded"
    ? conversation.goals.find((entry) => entry.status === "complete" && entry.completed_run_id === run.id) ?? null : null;

  const copy = async () => {
    setCopying(true);
    try {
      let text = answer;
      const hasFinal = chunk.items.some((item) => item.kind === "message" && item.phase === "final_answer");
      if (timeline && chunk.process_deferred && !hasFinal) {
        const detail = await model.detail(run.id);
        text = answerText(detail.run, detail.items, detail.messages.find((entry) => entry.role === "assistant"));
      }
      await copyText(text);
      operationNotices.dismiss("copy-answer");
      setCopied(true);
    } catch {
      operationNotices.error("copy-answer", COPY_FAILED);
    } finally {
      setCopying(false);
    }
  };

  return (
    <div className="thread-reply" data-run-status={run.status}>
      <div data-message-body="">
        {/* A finished run with deferred parts is drawn anew at each version, so its detail is read again
            (a running run's version moves with every piece of its reply: it is read again once it ends). */}
        <RunBody key={!active && (chunk.process_deferred || chunk.tools_deferred) ? `v${chunk.version}` : "live"} {...bodyProps} />
        {timeline && !hasMessageItem && replyText.trim() !== "" ? (
          <MessageText text={replyText} role="assistant" streaming={active} threadId={bodyProps.threadId} workspaceId={workspaceId} />
        ) : null}
        {!timeline && active && replyText.trim() === "" && !run.recovery ? (
          <p className="thread-status-line">{runStatusLabel(run.status)}…</p>
        ) : null}
      </div>
      {replyAddons().map(([id, Addon]) => (
        <Addon key={id} {...addonProps} />
      ))}
      {outcome !== "" ? <p className="thread-outcome" data-outcome={run.status}>{outcome}</p> : null}
      <RetryNotice run={run} fromSource={fromSource} />
      <span className="visually-hidden" role="status" data-run-status={run.id}>{runStatusLabel(run.status)}</span>
      {!active ? (
        <div className="thread-actions thread-reply-actions" role="group" aria-label="回复操作">
          {answer.trim() !== "" ? (
            <Tooltip content={COPY_ANSWER}>
              <button type="button" className="icon-button" aria-label={copied ? COPIED_ANSWER : COPY_ANSWER} disabled={copying}
                onClick={() => void copy()}>
                <CopyIcon />
              </button>
            </Tooltip>
          ) : null}
          {run.status === "succeeded" && answer.trim() !== "" ? <RatingControl thread={threadId} reply={message.id} /> : null}
          {goal !== null ? <span className="thread-goal-done">已在 {Math.floor(goal.elapsed_ms / 1000)}s 内达成目标</span> : null}
          <MessageTime label="回复结束时间" time={run.finished_at} now={now} />
        </div>
      ) : null}
    </div>
  );
}
