// The window's staged inputs and what other views use of them: quoting a
// selection into the composer of the draft that receives it, and the
// per-draft status that the tab layout asks before it closes a draft.
//
//   quoteSelection(selection, pane)   a passage, chart or publication quoted
//                                     from the thread view or a research view
//   insertPublication(token, pane)    a publication token put into the
//                                     composer that receives it
//   inputs.summary(draftKey)          {cards, title, busy}, null while unknown

import { call, currentScope, errorText, profileSessionStorage, requireSignIn } from "../common/commands";
import { newUuid } from "../common/uuid";
import { publicationText, type PublicationToken } from "../editor/tokens";
import { draftStatus, findTab, registerDraftStatus, select, workspace, type Pane } from "../workspace";
import { InputStore, LOCKED_DRAFT, type InputSelection } from "./store";

export * from "./store";
export { AttachmentCards } from "./AttachmentCards";
export { CONVERSATION_SOURCE } from "./labels";

export const LAST_EDITED_KEY = "kestrova.composer.last-edited.v1";
export const NEW_DRAFT_BUSY = "新对话正在发送，请稍后再添加引用。";

export const inputs = new InputStore({
  call: (command, args) => call(command, args),
  errorText,
  scope: currentScope,
  signIn: requireSignIn,
  newId: newUuid,
});

registerDraftStatus({
  status(draftKey) {
    const summary = inputs.summary(draftKey);
    return {
      held: inputs.locked(draftKey),
      staged: (summary?.cards ?? 0) > 0 || inputs.staging(draftKey) > 0,
      // A draft whose inputs were never listed may hold some: it counts as busy.
      busy: summary === null ? true : summary.busy,
    };
  },
  discard: (draftKey) => inputs.discard(draftKey),
});

// A conversation tab whose draft may take a reference now.
function freeDraft(key: string | null | undefined): string | null {
  if (!key) return null;
  const state = workspace.get();
  const tab = findTab(state.desktop.contentLayout, key);
  if (tab === undefined || tab.content.kind !== "conversation") return null;
  if (inputs.locked(key) || draftStatus(key).held) return null;
  // A draft of an archived workspace, a new conversation's too, is passed
  // over like an archived thread's.
  if (state.archivedWorkspaces.has(tab.content.workspace)) return null;
  const thread = tab.content.thread;
  if (thread !== "") {
    const known = state.threads.get(thread);
    if (known === undefined || known.archived || state.archivedWorkspaces.has(known.workspace_id)) return null;
  }
  return key;
}

function lastEdited(): string | null {
  try {
    return profileSessionStorage.getItem(LAST_EDITED_KEY);
  } catch {
    return null;
  }
}

// The draft that receives a reference from another view: the last edited
// draft, the selected tab of the focused pane, the selected tabs of both
// panes, else a new conversation. The chosen tab is opened.
export function receivingDraft(pane: Pane): string {
  const layout = workspace.get().desktop.contentLayout;
  const candidates = [lastEdited(), layout.selected[layout.focus], layout.selected[0], layout.selected[1]];
  for (const candidate of candidates) {
    const free = freeDraft(candidate);
    if (free !== null) {
      const tab = findTab(layout, free)!;
      workspace.apply((current) => select(current, tab.id));
      return free;
    }
  }
  workspace.openNewConversation(pane, { withOrigin: false });
  const after = workspace.get().desktop.contentLayout;
  const opened = after.selected[after.focus] ?? after.selected[pane];
  const free = freeDraft(opened);
  if (free === null) throw new Error(NEW_DRAFT_BUSY);
  return free;
}

// Quotes a selection into the composer that receives it; rejects with the
// text to show on the operation line of the view that asked.
export async function quoteSelection(selection: InputSelection, pane: Pane): Promise<void> {
  if (!requireSignIn()) return;
  const key = receivingDraft(pane);
  if (inputs.locked(key)) throw new Error(LOCKED_DRAFT);
  await inputs.quote(key, selection);
}

// The selection of a reply's text, as the thread view quotes it.
export function replySelection(input: { threadId: string; threadTitle: string; runId: string; itemId: string; quote: string }): InputSelection {
  return {
    schemaVersion: 1, kind: "text", title: `${input.threadTitle || "对话"} · Agent 回复`,
    source: `kestrova://conversation/${input.threadId}`, locator: `run/${input.runId}/item/${input.itemId}`, quote: input.quote,
  };
}

// How a mounted composer puts a publication token at its cursor; it answers
// false when it cannot take one now (while it sends).
export type PublicationInserter = (token: PublicationToken) => boolean;
const inserters = new Map<string, PublicationInserter>();

export function registerPublicationInserter(draftKey: string, inserter: PublicationInserter): () => void {
  inserters.set(draftKey, inserter);
  return () => {
    if (inserters.get(draftKey) === inserter) inserters.delete(draftKey);
  };
}

// Inserts a publication into the composer that receives it: at the cursor of
// its open composer, else appended to the draft text (on a new line after
// other text). The draft becomes the last edited one. Rejects with the text
// to show on the operation line of the view that asked.
export function insertPublication(token: PublicationToken, pane: Pane): void {
  if (!requireSignIn()) return;
  const key = receivingDraft(pane);
  if (inputs.locked(key)) throw new Error(LOCKED_DRAFT);
  const inserter = inserters.get(key);
  if (inserter === undefined || !inserter(token)) {
    const text = workspace.draftText(key);
    const form = `${publicationText(token)} `;
    workspace.setDraft(key, text === "" ? form : `${text}\n${form}`);
  }
  profileSessionStorage.setItem(LAST_EDITED_KEY, key);
}
