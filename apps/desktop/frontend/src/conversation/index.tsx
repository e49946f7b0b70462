// The conversation screens in the workspace's tab layout: the conversation
// view of each conversation tab, the draft status that the tab layout's close
// and reuse rules ask, and the window's submission state behind them.

import { useEffect, useRef } from "react";
import { profileLocalStorage } from "../common/commands";
import { OPEN_SETTINGS_EVENT } from "../common/conversation";
import { ContentChooser, FOCUS_COMPOSER_EVENT, registerConversationView, registerDraftStatus, workspace, type ConversationViewProps } from "../workspace";
import { ConversationScreen } from "./ConversationScreen";
import { removeStoredDocument } from "../editor/editor";
import { readSelectionStore, writeSelectionStore } from "./modelSelection";
import { readSendRecords } from "./sendRecords";
import { createSubmissions, setWindowWorkspace, settleDraft, useRecovery, useWorkspace, type ConversationHost, type ResearchSource } from "./workspace";

const host: ConversationHost = {
  drafts: {
    text: (key) => workspace.draftText(key),
    goal: (key) => workspace.goalDraft(key),
    setText: (key, text) => workspace.setDraft(key, text),
    setGoal: (key, goal) => workspace.setGoalDraft(key, goal),
    subscribe: (listener) => workspace.subscribe(listener),
  },
  adoptThread(accepted) {
    workspace.adoptThread(accepted.draftKey, accepted.threadId, accepted.title);
    settleDraft(host.drafts, accepted);
  },
  startNewConversation: () => workspace.openNewConversation(),
  // "管理模型配置": the settings at the page asked for.
  openSettings: (page) => window.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail: page })),
};

function ConversationView({ tabId, content, pane, shown }: ConversationViewProps) {
  const { submissions } = useWorkspace();
  useRecovery(submissions);
  const screen = useRef<HTMLDivElement>(null);
  // The tab layout asks for the text box: the first editor of this tab.
  useEffect(() => {
    const focus = (event: Event) => {
      if ((event as CustomEvent).detail !== tabId) return;
      screen.current?.querySelector<HTMLElement>('[role="textbox"]')?.focus();
    };
    window.addEventListener(FOCUS_COMPOSER_EVENT, focus);
    return () => window.removeEventListener(FOCUS_COMPOSER_EVENT, focus);
  }, [tabId]);
  const isNew = content.thread === "";
  useEffect(() => {
    if (isNew && shown) screen.current?.querySelector<HTMLElement>('[role="textbox"]')?.focus();
  }, [isNew, shown]);
  return (
    <div className="conversation-view" ref={screen}>
      <ConversationScreen
        content={{ kind: "conversation", thread: content.thread, workspace: content.workspace, topic: content.topic, draftId: content.draftId ?? "" }}
        draftKey={tabId} visible={shown} title={content.title}
        chooser={isNew ? <ContentChooser pane={pane} topic={content.topic} /> : null} />
    </div>
  );
}

// Registers the conversation view and its draft status; returns the
// function that takes both back.
export function registerConversationScreens(research: ResearchSource): () => void {
  const submissions = createSubmissions(() => host);
  setWindowWorkspace({ host, submissions, research });
  const view = registerConversationView(ConversationView);
  const status = registerDraftStatus({
    status(draftKey) {
      const draft = submissions.draftView(draftKey);
      return { held: draft.sending || draft.unconfirmed !== null };
    },
    pendingDraftKeys() {
      try {
        return readSendRecords(profileLocalStorage).map((record) => record.draftKey).filter((key) => key.startsWith("new:"));
      } catch {
        return [];
      }
    },
    discard(draftKey) {
      removeStoredDocument(profileLocalStorage, draftKey);
      const store = readSelectionStore(profileLocalStorage);
      if (draftKey in store.drafts) {
        delete store.drafts[draftKey];
        writeSelectionStore(profileLocalStorage, store);
      }
    },
  });
  return () => {
    view();
    status();
    setWindowWorkspace(null);
  };
}
