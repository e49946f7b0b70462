// What each kind of tab shows is registered here by the screen that owns it:
// the conversation screen registers the conversation view, the file view the
// file view, and so on. A kind without a registered view shows a notice that
// its screen is not ready. The tab layout also asks the drafts about their
// state before it reuses or closes a new-conversation tab, through the draft
// status providers registered here (the composer and the staged inputs).

import { useSyncExternalStore, type ComponentType } from "react";
import type { ContentKind, ConversationContent, Pane, Tab } from "./layout";

// What every content view gets from its tab.
export interface ContentViewProps<C extends Tab["content"] = Tab["content"]> {
  // The tab identity; for a conversation also its draft key.
  tabId: string;
  content: C;
  pane: Pane;
  // The tab is the selected tab of a pane on screen.
  shown: boolean;
  // Its pane has the keyboard focus and receives new content.
  focused: boolean;
}

// The conversation screen of one conversation tab (an existing thread when
// `content.thread` is set, else a new conversation). A new conversation's
// screen shows the workspace's `ContentChooser` above its composer. When its
// first submission creates a thread, it calls `workspace.adoptThread`.
export type ConversationViewProps = ContentViewProps<ConversationContent>;

const views = new Map<ContentKind, ComponentType<ContentViewProps<never>>>();
let viewsVersion = 0;
const viewSubscribers = new Set<() => void>();

// Registers the view of a content kind; the returned function takes it back.
export function registerContentView<K extends ContentKind>(
  kind: K,
  view: ComponentType<ContentViewProps<Extract<Tab["content"], { kind: K }>>>,
): () => void {
  const entry = view as ComponentType<ContentViewProps<never>>;
  views.set(kind, entry);
  viewsVersion += 1;
  viewSubscribers.forEach((subscriber) => subscriber());
  return () => {
    if (views.get(kind) !== entry) return;
    views.delete(kind);
    viewsVersion += 1;
    viewSubscribers.forEach((subscriber) => subscriber());
  };
}

export const registerConversationView = (view: ComponentType<ConversationViewProps>) => registerContentView("conversation", view);

export function contentView(kind: ContentKind): ComponentType<ContentViewProps<never>> | undefined {
  return views.get(kind);
}

export function useContentViews(): number {
  return useSyncExternalStore(
    (subscriber) => {
      viewSubscribers.add(subscriber);
      return () => viewSubscribers.delete(subscriber);
    },
    () => viewsVersion,
  );
}

// --- Draft status -------------------------------------------------------------

// What a provider knows about one draft (by its draft key); absent fields
// count as false.
export interface DraftStatus {
  // A send is in flight or awaits confirmation of its outcome, or the
  // composer holds the draft locked: the tab may not close.
  held?: boolean;
  // Inputs are staged for the draft (attachments, references).
  staged?: boolean;
  // Work for the draft is under way (staging, reading).
  busy?: boolean;
}

export interface DraftStatusProvider {
  status(draftKey: string): DraftStatus;
  // Draft keys of new conversations with something unsent that the provider
  // keeps itself (a pending send record, a stored document).
  pendingDraftKeys?(): string[];
  // The draft was discarded: forget its stored document and model choice.
  discard?(draftKey: string): void;
}

const providers = new Set<DraftStatusProvider>();

export function registerDraftStatus(provider: DraftStatusProvider): () => void {
  providers.add(provider);
  return () => providers.delete(provider);
}

export function draftStatus(draftKey: string): Required<DraftStatus> {
  const merged = { held: false, staged: false, busy: false };
  for (const provider of providers) {
    const status = provider.status(draftKey);
    merged.held ||= status.held === true;
    merged.staged ||= status.staged === true;
    merged.busy ||= status.busy === true;
  }
  return merged;
}

export function pendingDraftKeys(): string[] {
  return [...providers].flatMap((provider) => provider.pendingDraftKeys?.() ?? []);
}

export function discardDraft(draftKey: string) {
  for (const provider of providers) provider.discard?.(draftKey);
}

// --- Checkpoints --------------------------------------------------------------

// A heavy view (file, publication file, research room or artifact) that
// keeps view state registers a checkpoint that saves it; the tab is unloaded
// only after its checkpoint succeeded. Rejects with the failure's text, or
// with a `CheckpointPostponed` while the view is busy: then the tab stays
// loaded and the next sweep asks again, and no failure is shown.
export type Checkpoint = () => Promise<void>;

export class CheckpointPostponed extends Error {}

const checkpoints = new Map<string, Checkpoint>();

export function registerCheckpoint(tabId: string, checkpoint: Checkpoint): () => void {
  checkpoints.set(tabId, checkpoint);
  return () => {
    if (checkpoints.get(tabId) === checkpoint) checkpoints.delete(tabId);
  };
}

export async function runCheckpoint(tabId: string): Promise<void> {
  const checkpoint = checkpoints.get(tabId);
  if (checkpoint) await checkpoint();
}

// --- The sidebar --------------------------------------------------------------

// The conversation sidebar that the sidebar frame holds.
let sidebarView: ComponentType | null = null;

export function registerSidebarView(view: ComponentType): () => void {
  sidebarView = view;
  viewsVersion += 1;
  viewSubscribers.forEach((subscriber) => subscriber());
  return () => {
    if (sidebarView !== view) return;
    sidebarView = null;
    viewsVersion += 1;
    viewSubscribers.forEach((subscriber) => subscriber());
  };
}

export function useSidebarView(): ComponentType | null {
  useContentViews();
  return sidebarView;
}
