// The conversation screen of one tab: the thread's conversation with its
// busy, error and reload states, the operation error line, the composer,
// stop, read marks and the visibility event.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { call, errorText, isGuestSignInError } from "../common/commands";
import { useReadingModel } from "../reading/useReadingModel";
import { ThreadView } from "../thread/ThreadView";
import { LoadingIndicator } from "../common/elements";
import { operationNotices } from "../common/notices";
import { Composer, useWindowAttention } from "./Composer";
import { EnvironmentNotice } from "../filetab/EnvironmentNotice";
import {
  activeRunOf, draftKeyOfContent, environmentUsable, isActiveStatus, NOTIFICATION_VISIBILITY_EVENT, raiseWindowEvent,
  threadBlocked, workspaceOf, type ConversationContent,
} from "../common/conversation";
import { ReadMarker } from "./readMarks";
import { useResearch, useWorkspace } from "./workspace";
import "./conversation.css";

export const LOADING_LABEL = "正在读取对话";
export const LOAD_FAILED = "暂时无法读取这段对话";
export const RELOAD_LABEL = "重新加载";

export interface ConversationScreenProps {
  content: ConversationContent;
  // The tab's identity when it differs from the content's draft key.
  draftKey?: string;
  // The content chooser above the composer of a new conversation.
  chooser?: ReactNode;
  // Whether the tab is the one shown in its pane.
  visible?: boolean;
  // The title given by an accepted send until the snapshot has the thread's.
  title?: string;
}

export function ConversationScreen({ content, visible = true, title, chooser = null, draftKey: tabKey }: ConversationScreenProps) {
  const research = useResearch();
  const { submissions } = useWorkspace();
  const snapshot = research?.snapshot ?? null;
  const thread = content.thread === "" ? null : snapshot?.threads.find((entry) => entry.id === content.thread) ?? null;
  const draftKey = tabKey ?? draftKeyOfContent(content);
  const workspaceId = workspaceOf(snapshot, thread, content);
  const topicId = content.thread === "" && content.topic && snapshot?.topics.some((topic) => topic.id === content.topic) ? content.topic : null;
  // The thread's conversation comes from its reading model, refreshed on every new snapshot revision.
  const { model, conversation, error } = useReadingModel(content.thread, snapshot?.revision ?? null);
  const loading = model !== null && !model.ready && error === "";
  const reload = () => void model?.refresh();
  const activeSnapshotRun = activeRunOf(snapshot, content.thread);
  const lastRun = conversation?.runs.at(-1) ?? null;
  const activeRun = activeSnapshotRun && lastRun?.id === activeSnapshotRun.id ? { ...activeSnapshotRun, recovery: lastRun.recovery } : activeSnapshotRun;
  const blocked = threadBlocked(snapshot, thread);
  const submissionState = useSyncExternalStore(submissions.subscribe, submissions.getState);
  const draftView = useMemo(() => submissions.draftView(draftKey), [submissions, submissionState, draftKey]);
  const [operationError, setOperationError] = useState("");
  const [modelError, setModelError] = useState("");
  const [modelMissing, setModelMissing] = useState(false);
  const surface = useRef<HTMLDivElement>(null);
  const attention = useWindowAttention();

  // ---- the visibility event and the read marks ----
  useEffect(() => {
    raiseWindowEvent(NOTIFICATION_VISIBILITY_EVENT);
  }, [visible, content.thread]);
  const marker = useMemo(() => new ReadMarker({
    call: (command, args) => call(command, args),
    dismiss: (id) => operationNotices.dismiss(id),
    error: (id, failure) => operationNotices.error(id, failure),
    focused: () => document.hasFocus(),
    documentVisible: () => document.visibilityState === "visible",
  }), []);
  const entry = snapshot?.thread_attention.find((item) => item.thread_id === content.thread) ?? null;
  useEffect(() => {
    marker.set({
      threadId: content.thread,
      lastRun: lastRun ? { id: lastRun.id, active: isActiveStatus(lastRun.status) || activeSnapshotRun?.id === lastRun.id } : null,
      attention: entry,
      screenVisible: visible && conversation !== null,
      surfaceHeight: () => surface.current?.getBoundingClientRect().height ?? 0,
    });
  });
  useEffect(() => {
    const check = () => marker.check();
    window.addEventListener("focus", check);
    window.addEventListener(NOTIFICATION_VISIBILITY_EVENT, check);
    document.addEventListener("visibilitychange", check);
    return () => {
      window.removeEventListener("focus", check);
      window.removeEventListener(NOTIFICATION_VISIBILITY_EVENT, check);
      document.removeEventListener("visibilitychange", check);
    };
  }, [marker]);

  const stop = () => {
    if (activeRun === null) return;
    setOperationError("");
    call("cancel", { runId: activeRun.id }).catch((failure) => {
      if (!isGuestSignInError(failure)) setOperationError(errorText(failure));
    });
  };

  // The operation error line: this screen's last operation error, the draft's
  // send error, then the configuration error once the model list came without
  // a model (never while it loads), else the model selection's error.
  const lineText = operationError || draftView.error
    || (modelMissing && research?.configuration_error ? research.configuration_error : "") || modelError;

  if (content.thread !== "" && snapshot !== null && thread === null) return null;
  const listDisabled = draftView.pending || activeRun !== null || blocked || !environmentUsable(research?.environment);

  let body;
  if (content.thread === "") {
    body = <div className="conversation-chooser">{chooser}</div>;
  } else if (conversation === null && error !== "" && !loading) {
    body = (
      <div className="conversation-failed" role="alert">
        <p className="conversation-failed-title">{LOAD_FAILED}</p>
        <p className="conversation-failed-text">{error}</p>
        <button type="button" className="text-button" onClick={reload}>{RELOAD_LABEL}</button>
      </div>
    );
  } else if (conversation === null) {
    body = <div className="conversation-loading"><LoadingIndicator label={LOADING_LABEL} /></div>;
  } else {
    body = (
      <>
        {error !== "" ? (
          <div className="conversation-refresh-error" role="alert">
            <span>{error}</span>
            <button type="button" className="text-button" onClick={reload}>{RELOAD_LABEL}</button>
          </div>
        ) : null}
        <ThreadView model={model!} conversation={conversation} threadId={content.thread} workspaceId={workspaceId} disabled={listDisabled}
          activeRun={activeRun} onOpenThread={(source) => {
            // The source of a copied thread, while it still exists.
            if (!snapshot?.threads.some((entry) => entry.id === source)) return;
            void import("../workspace/workspace").then(({ workspace }) => workspace.openConversation(source));
          }} />
      </>
    );
  }

  const shownTitle = thread?.title || title || "";
  return (
    <section className="conversation-screen" data-draft-key={draftKey} aria-label={shownTitle || "新对话"}>
      {shownTitle !== "" ? <h2 className="conversation-title" title={shownTitle}>{shownTitle}</h2> : null}
      <div className={conversation !== null && model !== null ? "conversation-surface conversation-surface-thread" : "conversation-surface"} ref={surface} data-notification-thread={content.thread || undefined}
        data-focused={attention.focused ? "true" : undefined}>
        {body}
      </div>
      {lineText !== "" ? <p className="conversation-operation-error" role="alert">{lineText}</p> : null}
      <EnvironmentNotice environment={research?.environment} />
      <Composer draftKey={draftKey} threadId={content.thread} workspaceId={workspaceId} topicId={topicId} research={research}
        conversation={conversation} conversationLoaded={conversation !== null} activeRun={activeRun} blocked={blocked}
        visible={visible} onStop={stop} onModelError={setModelError} onModelMissing={setModelMissing} />
    </section>
  );
}
