// One conversation screen in the main frame, for as long as the workspace's
// tab layout is not there: the selection of the saved desktop state (a
// thread, or a new conversation in a workspace and topic), with the host
// that turns an accepted send into that thread.

import { useMemo, useState, useSyncExternalStore } from "react";
import { operationNotices } from "../common/notices";
import { ConversationScreen } from "./ConversationScreen";
import type { BootstrapState, ConversationContent } from "./model";
import type { AcceptedSend } from "./submission";
import {
  ConversationWorkspace, desktopStateDrafts, readSingleSelection, writeSingleSelection, type ConversationHost, type ResearchSource,
} from "./workspace";
import { draftKeyOfContent, normaliseResearch } from "./model";

export const SETTINGS_NOT_READY = "设置界面尚未就绪。";

function defaultWorkspace(research: BootstrapState | null): string {
  const workspaces = research?.snapshot?.workspaces ?? [];
  return (workspaces.find((workspace) => workspace.is_default) ?? workspaces[0])?.id ?? "";
}

export function SingleConversation({ research }: { research: ResearchSource }) {
  const raw = useSyncExternalStore(research.subscribe, research.get).data;
  const data = useMemo(() => normaliseResearch(raw), [raw]);
  const [selection, setSelection] = useState(readSingleSelection);
  const [title, setTitle] = useState("");
  const drafts = useMemo(desktopStateDrafts, []);
  const workspace = selection.workspace || defaultWorkspace(data);
  const content: ConversationContent = { kind: "conversation", thread: selection.thread, workspace, topic: selection.topic, draftId: "" };
  const key = draftKeyOfContent(content);

  const host = useMemo<ConversationHost>(() => ({
    drafts,
    adoptThread(accepted: AcceptedSend) {
      const shown = readSingleSelection();
      const shownKey = draftKeyOfContent({ kind: "conversation", thread: shown.thread, workspace: shown.workspace || defaultWorkspace(normaliseResearch(research.get().data)),
        topic: shown.topic, draftId: "" });
      if (shownKey === accepted.draftKey) {
        const next = { thread: accepted.threadId, workspace: accepted.request.workspace_id ?? shown.workspace, topic: null };
        writeSingleSelection(next);
        setSelection(next);
        setTitle(accepted.title);
      }
      // The draft is cleared only when it still holds what was sent; text
      // typed on meanwhile goes along to the thread's composer.
      const text = drafts.text(accepted.draftKey);
      const goal = drafts.goal(accepted.draftKey);
      const unchanged = text === accepted.request.prompt && goal === (accepted.request.goal === true);
      if (accepted.draftKey === accepted.threadId) {
        if (unchanged) {
          drafts.setText(accepted.draftKey, "");
          drafts.setGoal(accepted.draftKey, false);
        }
        return;
      }
      drafts.setText(accepted.draftKey, "");
      drafts.setGoal(accepted.draftKey, false);
      if (!unchanged && drafts.text(accepted.threadId) === "") {
        drafts.setText(accepted.threadId, text);
        drafts.setGoal(accepted.threadId, goal);
      }
    },
    startNewConversation(workspaceId: string) {
      const next = { thread: "", workspace: workspaceId, topic: null };
      writeSingleSelection(next);
      setSelection(next);
      setTitle("");
    },
    openSettings() {
      operationNotices.error("settings-open", SETTINGS_NOT_READY);
    },
  }), [drafts, research]);

  return (
    <ConversationWorkspace host={host} research={research}>
      <ConversationScreen key={key} content={content} title={title} />
    </ConversationWorkspace>
  );
}
