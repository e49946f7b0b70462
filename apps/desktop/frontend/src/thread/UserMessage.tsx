// The user message of a run: the bubble (collapsed above 15 lines), the send
// time, copy, the edit of the conversation's last message in the composer's
// editor, and the badge of a goal made from it.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { call, errorText } from "../common/commands";
import { Badge, BusyLabel, Tooltip } from "../common/elements";
import { operationNotices } from "../common/notices";
import { newUuid } from "../common/uuid";
import { overLimit } from "../editor/composerRules";
import { Editor } from "../editor/Editor";
import { removeStoredDocument } from "../editor/editor";
import { profileLocalStorage } from "../common/commands";
import type { Message, Run } from "../common/conversation";
import { useGeneralValue } from "../common/generalSettings";
import { RunInputs } from "../timeline";
import { MessageText } from "./content";
import { MessageTime } from "./MessageTime";
import { copyText } from "../common/clipboard";

export const COPY_USER = "复制用户消息";
export const COPIED_USER = "已复制用户消息";
export const COPY_FAILED = "复制失败，请重试";
export const EDIT_LABEL = "编辑最后一条消息";
export const EDITOR_LABEL = "编辑用户消息";
export const GOAL_BADGE = "已设为目标";
export const SHOW_MORE = "显示更多";
export const SHOW_LESS = "收起";
const COLLAPSE_LINES = 15;

export const editDraftKey = (threadId: string, messageId: string) => `edit:${threadId}:${messageId}`;

// The client request id of an edit: the same while the text stays the same.
export class EditRequestIds {
  private last: { text: string; id: string } | null = null;
  constructor(private readonly make: () => string = newUuid) {}
  idFor(text: string): string {
    if (this.last === null || this.last.text !== text) this.last = { text, id: this.make() };
    return this.last.id;
  }
}

export interface UserMessageProps {
  message: Message;
  run: Run | null;
  threadId: string;
  workspaceId: string;
  editable: boolean;
  goalSource: boolean;
  now: number;
}

function lineHeightOf(element: HTMLElement): number {
  const style = getComputedStyle(element);
  const line = parseFloat(style.lineHeight);
  if (Number.isFinite(line) && line > 0) return line;
  return 1.65 * (parseFloat(style.fontSize) || 15);
}

export function UserMessage({ message, run, threadId, workspaceId, editable, goalSource, now }: UserMessageProps) {
  const [editing, setEditing] = useState(false);
  const [copied, setCopied] = useState(false);
  const [tall, setTall] = useState(false);
  const [expanded, setExpanded] = useState(false);
  const bubble = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const element = bubble.current;
    if (element === null) return;
    const inner = element.firstElementChild as HTMLElement | null;
    const height = inner?.scrollHeight ?? element.scrollHeight;
    setTall(height > COLLAPSE_LINES * lineHeightOf(element) + 1);
  }, [message.content, editing]);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = () => {
    copyText(message.content).then(() => {
      operationNotices.dismiss("copy-user");
      setCopied(true);
    }, () => operationNotices.error("copy-user", COPY_FAILED));
  };
  const collapsed = tall && !expanded;

  return (
    <div className="thread-user">
      {run !== null ? <RunInputs runId={run.id} /> : null}
      {editing && run !== null ? (
        <MessageEditor message={message} run={run} threadId={threadId} allowed={editable} onClose={() => setEditing(false)} />
      ) : (
        <>
          <div className="thread-bubble" ref={bubble} data-collapsed={collapsed ? "true" : undefined}
            onFocus={() => setExpanded(true)} style={collapsed ? { maxHeight: `${COLLAPSE_LINES * 1.65}em`, overflow: "hidden" } : undefined}>
            <div data-message-body="">
              {/* The copied messages of a copied thread resolve their links against the source thread of their run. */}
              <MessageText text={message.content} role="user" threadId={run?.thread_id || threadId} workspaceId={workspaceId} />
            </div>
          </div>
          {tall ? (
            <button type="button" className="text-button thread-collapse" aria-expanded={!collapsed} onClick={() => {
              const next = !expanded;
              setExpanded(next);
              if (!next) requestAnimationFrame(() => bubble.current?.scrollIntoView({ block: "nearest" }));
            }}>{collapsed ? SHOW_MORE : SHOW_LESS}</button>
          ) : null}
          <div className="thread-actions thread-user-actions">
            <MessageTime label="发送时间" time={run?.created_at ?? null} now={now} />
            <Tooltip content="复制">
              <button type="button" className="icon-button" aria-label={copied ? COPIED_USER : COPY_USER} onClick={copy}>
                <CopyIcon />
              </button>
            </Tooltip>
            {editable ? (
              <Tooltip content="编辑">
                <button type="button" className="icon-button" aria-label={EDIT_LABEL} onClick={() => setEditing(true)}><EditIcon /></button>
              </Tooltip>
            ) : null}
            {goalSource ? <Badge tone="brand">{GOAL_BADGE}</Badge> : null}
          </div>
        </>
      )}
    </div>
  );
}

function MessageEditor({ message, run, threadId, allowed, onClose }: { message: Message; run: Run; threadId: string; allowed: boolean; onClose: () => void }) {
  const settings = useGeneralValue();
  const draftKey = editDraftKey(threadId, message.id);
  const [text, setText] = useState(message.content);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const ids = useRef(new EditRequestIds());
  const canSend = !sending && allowed && text.trim() !== "" && !overLimit(text);
  const send = async () => {
    if (!canSend) return;
    setSending(true);
    setError("");
    try {
      await call("edit_last", { request: { client_request_id: ids.current.idFor(text), thread_id: threadId, run_id: run.id, prompt: text } });
      removeStoredDocument(profileLocalStorage, draftKey);
      onClose();
    } catch (failure) {
      setError(errorText(failure) || "编辑失败，请重试");
    } finally {
      setSending(false);
    }
  };
  return (
    <div className="thread-editor">
      <Editor draftKey={draftKey} text={text} plain={settings?.plain_text === true} readOnly={false} label={EDITOR_LABEL} placeholder=""
        shortcut={settings?.send_shortcut ?? "enter"} canSend={canSend} prediction={null} onText={(next) => setText(next)} onSend={() => void send()}
        onAcceptPrediction={() => {}} onStorageError={setError} editorRef={(view) => view?.focus()} pasteAttachments={() => false} />
      {error !== "" ? <p className="thread-editor-error" role="alert">{error}</p> : null}
      <div className="thread-editor-actions">
        <button type="button" className="button" onClick={onClose}>取消</button>
        <button type="button" className="button button-primary" disabled={!canSend} aria-busy={sending || undefined} onClick={() => void send()}>
          <BusyLabel busy={sending}>发送</BusyLabel>
        </button>
      </div>
    </div>
  );
}

export function CopyIcon() {
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false" fill="none" stroke="currentColor" strokeWidth="1.5">
      <rect x="8" y="8" width="12" height="12" rx="2" /><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2" />
    </svg>
  );
}

function EditIcon() {
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false" fill="none" stroke="currentColor" strokeWidth="1.5">
      <path d="M4 20h4L19 9l-4-4L4 16v4zM14 6l4 4" />
    </svg>
  );
}
