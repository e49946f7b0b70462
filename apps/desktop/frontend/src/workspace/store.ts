// The workspace store: the saved desktop state and the research screen's
// transient state, changed only through the layout operations, each run
// through the workspace binding (completion, the focused conversation's
// fields, saving). It also holds the openers that other screens use to put
// content into a pane, the draft-tab restore, the close flow, the agent's
// presentations and the unloading of hidden heavy tabs.

import {
  adopt,
  closeMany,
  completeLayout,
  deadConversationTabs,
  DEFAULT_WORKSPACE,
  findTab,
  isNewConversation,
  newConversation,
  open,
  present,
  shownTabIds,
  tabIdentity,
  tabsOf,
  type Content,
  type ContentLayout,
  type ConversationContent,
  type FileTarget,
  type Pane,
  type ResearchReference,
  type Tab,
} from "./layout";
import { CheckpointPostponed, discardDraft, draftStatus, pendingDraftKeys, runCheckpoint } from "./contentViews";
import type { DesktopState, DesktopStateStorage } from "./desktopState";
import { isPreviewable } from "./previewable";

export const TERMINAL_LIMIT = 8;
export const TERMINAL_LIMIT_TEXT = "最多打开 8 个终端，请先关闭不用的终端";
export const HELD_DRAFT_TEXT = "草稿正在发送或结果尚未确认，请先确认发送结果。";
export const DISCARD_FAILED = "未能关闭草稿：";
export const RESTORE_FAILED = "草稿未能恢复：";
export const CHECKPOINT_FAILED = "页面状态未能保存，页面将保留：";
export const WORKSPACE_NOTICE = "workspace";
export const FILE_OPEN_NOTICE = "file-open";
export const CHECKPOINT_NOTICE = "tab-checkpoint";
// Fired on the frame after a new conversation opened, with the tab identity
// as detail: its composer takes the keyboard focus.
export const FOCUS_COMPOSER_EVENT = "kestrova-focus-composer";
export const UNLOAD_INTERVAL_MS = 5000;
export const UNLOAD_HIDDEN_MS = 300000;
export const UNLOAD_KEEP = 4;

const HEAVY_KINDS = new Set(["file", "publication-file", "research-room", "research-artifact"]);
export const isHeavy = (tab: Tab) => HEAVY_KINDS.has(tab.content.kind);

export interface SnapshotThread {
  id: string;
  workspace_id: string;
  title: string;
  archived: boolean;
  topic_id?: string | null;
  updated_at?: number;
}

export interface Presentation {
  id: string;
  thread: string;
  workspace: string;
  target: { kind: "file"; path: string } | { kind: "publication"; reference: Omit<ResearchReference, "title">; title: string };
}

export interface WorkspaceState {
  desktop: DesktopState;
  // The draft-tab restore: the panes show only once it is done.
  restore: { status: "idle" | "running" | "done" | "failed"; error: string };
  // Tabs whose close waits for "放弃草稿？".
  confirmClose: string[] | null;
  // Heavy tabs that are mounted (shown at least once and not unloaded).
  loaded: ReadonlySet<string>;
  threads: ReadonlyMap<string, SnapshotThread>;
  // Threads neither archived nor in an archived workspace.
  live: ReadonlySet<string>;
  // The workspaces the snapshot marks archived.
  archivedWorkspaces: ReadonlySet<string>;
  topics: ReadonlyMap<string, string>;
  defaultWorkspace: string;
  // The snapshot as the desktop gave it (the sidebar reads its attention
  // and active runs), or null before the first.
  snapshot: Record<string, unknown> | null;
}

export interface WorkspaceDeps {
  storage: DesktopStateStorage;
  newId(): string;
  call<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  // True when signed in; for the guest it opens the sign-in window.
  requireSignIn(): boolean;
  isGuest(): boolean;
  hasDesktop(): boolean;
  errorNotice(id: string, error: unknown): void;
  dismissNotice(id: string): void;
  errorText(error: unknown): string;
  now(): number;
  nextFrame(run: () => void): void;
  // Content left the page (a tab closed or a hidden heavy tab unloaded): its
  // memory may go back.
  releaseMemory(): void;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// "new:" + workspace [":topic:" + topic] [":draft:" + draft id], or null.
export function parseNewConversationKey(key: string): ConversationContent | null {
  const match = /^new:(.+?)(?::topic:(.+?))?(?::draft:(.+))?$/.exec(key);
  if (!match) return null;
  const content = newConversation(match[1], match[3] ?? "", match[2] ?? null);
  if (match[3] === undefined) delete content.draftId;
  return tabIdentity(content) === key ? content : null;
}

export function createWorkspaceStore(deps: WorkspaceDeps) {
  let state: WorkspaceState = {
    desktop: deps.storage.read(),
    restore: { status: "idle", error: "" },
    confirmClose: null,
    loaded: new Set(),
    threads: new Map(),
    live: new Set(),
    archivedWorkspaces: new Set(),
    topics: new Map(),
    defaultWorkspace: DEFAULT_WORKSPACE,
    snapshot: null,
  };
  let live: Set<string> | null = null;
  const subscribers = new Set<() => void>();
  const used = new Map<string, number>();
  const unloading = new Set<string>();
  const handledPresentations = new Set<string>();
  const awaitingAck = new Map<string, string>();
  let presentations: Presentation[] = [];

  const notify = () => subscribers.forEach((subscriber) => subscriber());
  const set = (next: Partial<WorkspaceState>) => {
    state = { ...state, ...next };
    notify();
  };
  const layout = () => state.desktop.contentLayout;

  // Writes the whole record; the focused pane's conversation is copied into
  // the conversation fields.
  const saveDesktop = (desktop: DesktopState) => {
    const focused = desktop.contentLayout.selected[desktop.contentLayout.focus];
    const tab = focused === null ? undefined : findTab(desktop.contentLayout, focused);
    let next = desktop;
    if (tab?.content.kind === "conversation") {
      const content = tab.content;
      next = { ...desktop, thread: content.thread, workspace: content.workspace, draftTopic: content.thread === "" ? content.topic : null };
      if (content.thread === "" && content.draftId !== undefined) next.draftId = content.draftId;
      else delete next.draftId;
    }
    deps.storage.write(next);
    return next;
  };

  // Heavy tabs on screen were shown until now.
  const touchShown = (current: ContentLayout) => {
    const now = deps.now();
    for (const id of shownTabIds(current)) if (used.has(id)) used.set(id, now);
  };

  const observeUsed = (current: ContentLayout) => {
    const now = deps.now();
    const present = new Set(current.tabs.filter(isHeavy).map((tab) => tab.id));
    for (const id of [...used.keys()]) if (!present.has(id)) used.delete(id);
    for (const id of shownTabIds(current)) if (present.has(id)) used.set(id, now);
    const loaded = new Set(used.keys());
    const same = loaded.size === state.loaded.size && [...loaded].every((id) => state.loaded.has(id));
    return same ? state.loaded : loaded;
  };

  // Every layout change goes through here.
  const apply = (operation: (layout: ContentLayout) => ContentLayout) => {
    const before = layout();
    const changed = operation(before);
    if (changed === before) return;
    const completed = completeLayout(changed, state.defaultWorkspace, deps.newId);
    touchShown(before);
    const desktop = saveDesktop({ ...state.desktop, contentLayout: completed });
    set({ desktop, loaded: observeUsed(completed) });
    const kept = new Set(completed.tabs.map((tab) => tab.id));
    if (before.tabs.some((tab) => !kept.has(tab.id))) deps.releaseMemory();
    acknowledgeShown();
    handlePresentations();
    void sweep();
  };

  const updateDesktop = (change: (desktop: DesktopState) => DesktopState) => {
    set({ desktop: saveDesktop(change(state.desktop)) });
  };

  // --- Unloading hidden heavy tabs ---------------------------------------------

  // One sweep at a time; a sweep asked for meanwhile runs after it.
  let sweeping: Promise<void> | null = null;
  let sweepAgain = false;
  function sweep(): Promise<void> {
    if (sweeping) {
      sweepAgain = true;
      return sweeping;
    }
    sweeping = (async () => {
      do {
        sweepAgain = false;
        await sweepOnce();
      } while (sweepAgain);
    })().finally(() => (sweeping = null));
    return sweeping;
  }

  async function sweepOnce(): Promise<void> {
    const current = layout();
    touchShown(current);
    const shown = new Set(shownTabIds(current));
    const order = [...used.entries()].sort((a, b) => a[1] - b[1]);
    let count = used.size;
    for (const [id, last] of order) {
      if (shown.has(id) || unloading.has(id)) continue;
      if (!(count > UNLOAD_KEEP || deps.now() - last >= UNLOAD_HIDDEN_MS)) continue;
      unloading.add(id);
      try {
        await runCheckpoint(id);
      } catch (error) {
        // A busy view is asked again at the next sweep.
        if (!(error instanceof CheckpointPostponed)) deps.errorNotice(CHECKPOINT_NOTICE, CHECKPOINT_FAILED + deps.errorText(error));
        continue;
      } finally {
        unloading.delete(id);
      }
      // Shown again or closed meanwhile: it stays as it is.
      if (used.get(id) !== last || shownTabIds(layout()).includes(id)) continue;
      used.delete(id);
      count -= 1;
      const loaded = new Set(state.loaded);
      loaded.delete(id);
      set({ loaded });
      deps.releaseMemory();
    }
  }

  // --- Presentations --------------------------------------------------------------

  const acknowledge = (id: string) => {
    deps.call("link_acknowledge_presentation", { id }).catch(() => {
      // Handled again on the next pass.
      handledPresentations.delete(id);
      awaitingAck.delete(id);
    });
  };

  function acknowledgeShown() {
    const right = layout().selected[1];
    for (const [id, tabId] of [...awaitingAck]) {
      if (right !== tabId) continue;
      awaitingAck.delete(id);
      acknowledge(id);
    }
  }

  const threadOnScreen = (thread: string) =>
    shownTabIds(layout()).some((id) => {
      const tab = findTab(layout(), id);
      return tab?.content.kind === "conversation" && tab.content.thread === thread;
    });

  function handlePresentations() {
    if (state.restore.status !== "done") return;
    for (const presentation of presentations) {
      if (handledPresentations.has(presentation.id) || !threadOnScreen(presentation.thread)) continue;
      const target = presentation.target;
      handledPresentations.add(presentation.id);
      if (target.kind === "publication") {
        const { kind, id, version } = target.reference;
        const content: Content = { kind: "research-artifact", target: { kind, id, version: String(version), title: target.title } };
        awaitingAck.set(presentation.id, tabIdentity(content));
        apply((current) => present(current, content, true));
        continue;
      }
      if (!isPreviewable(target.path)) {
        acknowledge(presentation.id);
        continue;
      }
      const content: Content = { kind: "file", target: { thread: presentation.thread, workspace: presentation.workspace, path: target.path } };
      awaitingAck.set(presentation.id, tabIdentity(content));
      apply((current) => present(current, content, true));
    }
    acknowledgeShown();
  }

  // --- Threads of the snapshot -------------------------------------------------------

  function setSnapshot(snapshot: unknown) {
    if (!isObject(snapshot) || !Array.isArray(snapshot.threads)) return;
    const archivedWorkspaces = new Set<string>();
    let defaultWorkspace = state.defaultWorkspace;
    for (const entry of Array.isArray(snapshot.workspaces) ? snapshot.workspaces : []) {
      if (!isObject(entry) || typeof entry.id !== "string") continue;
      if (entry.archived === true) archivedWorkspaces.add(entry.id);
      if (entry.is_default === true) defaultWorkspace = entry.id;
    }
    const threads = new Map<string, SnapshotThread>();
    const nextLive = new Set<string>();
    for (const entry of snapshot.threads) {
      if (!isObject(entry) || typeof entry.id !== "string") continue;
      const thread = entry as unknown as SnapshotThread;
      threads.set(thread.id, thread);
      if (thread.archived !== true && !archivedWorkspaces.has(thread.workspace_id)) nextLive.add(thread.id);
    }
    const topics = new Map<string, string>();
    for (const entry of Array.isArray(snapshot.topics) ? snapshot.topics : []) {
      if (isObject(entry) && typeof entry.id === "string" && typeof entry.name === "string") topics.set(entry.id, entry.name);
    }
    set({ threads, live: nextLive, archivedWorkspaces, topics, defaultWorkspace, snapshot });
    const changed = live === null || live.size !== nextLive.size || [...nextLive].some((id) => !live!.has(id));
    live = nextLive;
    if (changed) apply((current) => closeMany(current, deadConversationTabs(current, nextLive)));
  }

  function setPresentations(list: unknown) {
    presentations = Array.isArray(list)
      ? list.filter((entry): entry is Presentation =>
          isObject(entry) && typeof entry.id === "string" && typeof entry.thread === "string" && isObject(entry.target))
      : [];
    const pendingIds = new Set(presentations.map((entry) => entry.id));
    for (const id of [...handledPresentations]) if (!pendingIds.has(id)) handledPresentations.delete(id);
    handlePresentations();
  }

  // --- Drafts -----------------------------------------------------------------------

  const draftText = (key: string) => state.desktop.drafts[key] ?? "";
  const hasUnsent = (key: string) => {
    const status = draftStatus(key);
    return draftText(key).trim() !== "" || state.desktop.goalDrafts[key] === true || status.staged || status.busy;
  };

  function setDraft(key: string, text: string) {
    if (draftText(key) === text) return;
    updateDesktop((desktop) => {
      const drafts = { ...desktop.drafts };
      if (text === "") delete drafts[key];
      else drafts[key] = text;
      return { ...desktop, drafts };
    });
  }

  function setGoalDraft(key: string, on: boolean) {
    if ((state.desktop.goalDrafts[key] === true) === on) return;
    updateDesktop((desktop) => {
      const goalDrafts = { ...desktop.goalDrafts };
      if (on) goalDrafts[key] = true;
      else delete goalDrafts[key];
      return { ...desktop, goalDrafts };
    });
  }

  // The draft tabs of the previous session come back before the panes show.
  async function restoreDrafts(): Promise<void> {
    set({ restore: { status: "running", error: "" } });
    try {
      // An ordinary browser has no drafts to restore.
      const answer = deps.hasDesktop() ? await deps.call<unknown>("input_drafts") : [[], []];
      const lists = Array.isArray(answer) ? answer : [];
      const text = (value: unknown) => (Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : []);
      const staged = text(lists[0]);
      const closing = new Set(text(lists[1]));
      const before = layout();
      let next = closeMany(before, closing);
      let desktop = state.desktop;
      if (desktop.draftTabsVersion !== 1) {
        const candidates = [
          ...staged,
          ...Object.entries(desktop.drafts).filter(([, value]) => value.trim() !== "").map(([key]) => key),
          ...Object.keys(desktop.goalDrafts),
          ...pendingDraftKeys(),
        ];
        for (const key of candidates) {
          const content = parseNewConversationKey(key);
          if (content === null || closing.has(key) || findTab(next, key)) continue;
          next = { ...next, tabs: [...next.tabs, { id: key, pane: next.focus, content }] };
        }
      }
      set({ restore: { status: "done", error: "" } });
      // Saved only when the restore changed something: a start that finds
      // nothing to restore writes nothing.
      if (next !== before) {
        state = { ...state, desktop: { ...desktop, draftTabsVersion: 1 } };
        apply(() => next);
      } else {
        const completed = completeLayout(before, state.defaultWorkspace, deps.newId);
        if (completed !== before) apply(() => completed);
        else set({ loaded: observeUsed(before) });
        handlePresentations();
      }
    } catch (error) {
      set({ restore: { status: "failed", error: RESTORE_FAILED + deps.errorText(error) } });
    }
  }

  // --- Closing ---------------------------------------------------------------------

  const newConversationIds = (ids: string[]) =>
    ids.filter((id) => {
      const tab = findTab(layout(), id);
      return tab !== undefined && isNewConversation(tab.content);
    });

  // Closes tabs, asking first when a new-conversation tab among them has
  // something unsent; refuses while one of them is being sent.
  function requestClose(ids: string[]) {
    const drafts = newConversationIds(ids);
    if (drafts.some((id) => draftStatus(id).held)) {
      deps.errorNotice(WORKSPACE_NOTICE, HELD_DRAFT_TEXT);
      return;
    }
    if (drafts.some(hasUnsent)) {
      set({ confirmClose: ids });
      return;
    }
    void discardAndClose(ids);
  }

  async function discardAndClose(ids: string[]): Promise<boolean> {
    const drafts = newConversationIds(ids);
    if (drafts.length > 0) {
      try {
        if (!deps.isGuest()) await deps.call("input_discard_drafts", { drafts });
      } catch (error) {
        deps.errorNotice(WORKSPACE_NOTICE, DISCARD_FAILED + deps.errorText(error));
        return false;
      }
      for (const id of drafts) discardDraft(id);
      updateDesktop((desktop) => {
        const draftsMap = { ...desktop.drafts };
        const goalDrafts = { ...desktop.goalDrafts };
        for (const id of drafts) {
          delete draftsMap[id];
          delete goalDrafts[id];
        }
        return { ...desktop, drafts: draftsMap, goalDrafts };
      });
    }
    apply((current) => closeMany(current, ids));
    return true;
  }

  async function confirmDiscard(): Promise<void> {
    const ids = state.confirmClose;
    if (ids === null) return;
    if (await discardAndClose(ids)) set({ confirmClose: null });
  }

  // --- Openers ---------------------------------------------------------------------

  const selectedTab = (pane: Pane) => {
    const id = layout().selected[pane];
    return id === null ? undefined : findTab(layout(), id);
  };

  // The thread and workspace that new content of a pane belongs to.
  function contextOf(tab: Tab | undefined): { thread: string; workspace: string } | undefined {
    if (!tab) return undefined;
    const content = tab.content;
    switch (content.kind) {
      case "conversation":
        return content.thread !== "" ? { thread: content.thread, workspace: content.workspace } : content.origin;
      case "file":
        return { thread: content.target.thread, workspace: content.target.workspace };
      case "terminal":
        return { thread: content.thread, workspace: content.workspace };
      default:
        return undefined;
    }
  }

  const focusComposer = (tabId: string) =>
    deps.nextFrame(() => window.dispatchEvent(new CustomEvent(FOCUS_COMPOSER_EVENT, { detail: tabId })));

  // Answers the tab identity of the conversation it opened, or null.
  function openNewConversation(pane: Pane = layout().focus, { withOrigin = true } = {}): string | null {
    if (!deps.requireSignIn()) return null;
    const workspace = state.defaultWorkspace;
    const origin = withOrigin ? contextOf(selectedTab(pane)) : undefined;
    // A profile's first tab is made before the snapshot names the default
    // workspace, under the name that stands for it: it is the same new
    // conversation.
    const reusable = tabsOf(layout(), pane).find((tab) => {
      if (!isNewConversation(tab.content) || tab.content.topic !== null) return false;
      if (tab.content.workspace !== workspace && tab.content.workspace !== DEFAULT_WORKSPACE) return false;
      const status = draftStatus(tab.id);
      return !hasUnsent(tab.id) && !status.held;
    });
    let content: ConversationContent;
    if (reusable && isNewConversation(reusable.content)) {
      content = { ...reusable.content };
      if (origin) content.origin = origin;
      else delete content.origin;
    } else {
      content = newConversation(workspace, deps.newId(), null, origin);
    }
    apply((current) => open(current, content, pane));
    focusComposer(tabIdentity(content));
    return tabIdentity(content);
  }

  function openConversation(thread: string, pane?: Pane, knownWorkspace?: string) {
    const workspace = state.threads.get(thread)?.workspace_id ?? knownWorkspace ?? state.defaultWorkspace;
    apply((current) => open(current, { kind: "conversation", thread, workspace, topic: null }, pane));
  }

  const terminalCount = () => layout().tabs.filter((tab) => tab.content.kind === "terminal").length;

  function openTerminal(pane: Pane = layout().focus) {
    if (!deps.requireSignIn()) return;
    if (terminalCount() >= TERMINAL_LIMIT) {
      deps.errorNotice(WORKSPACE_NOTICE, TERMINAL_LIMIT_TEXT);
      return;
    }
    const paneTabs = tabsOf(layout(), pane);
    const context = contextOf(selectedTab(pane)) ?? contextOf(paneTabs[paneTabs.length - 1]);
    apply((current) =>
      open(current, {
        kind: "terminal",
        session: deps.newId(),
        thread: context?.thread ?? "",
        workspace: context?.workspace ?? state.defaultWorkspace,
        autoStart: true,
      }, pane));
  }

  async function openFile(pane: Pane = layout().focus) {
    if (!deps.requireSignIn()) return;
    const context = contextOf(selectedTab(pane));
    try {
      const picked = await deps.call<unknown>("path_pick", { directory: false, previewOnly: true });
      const entries = Array.isArray(picked) ? picked : picked === null ? [] : [picked];
      for (const entry of entries) {
        const path = isObject(entry) ? entry.path : entry;
        if (typeof path !== "string" || path === "") continue;
        const target: FileTarget = { thread: context?.thread ?? "", workspace: context?.workspace ?? state.defaultWorkspace, path };
        apply((current) => open(current, { kind: "file", target }, pane));
      }
    } catch (error) {
      deps.errorNotice(WORKSPACE_NOTICE, error);
    }
  }

  async function openFileLink(target: FileTarget) {
    if (isPreviewable(target.path)) {
      apply((current) => present(current, { kind: "file", target }));
      return;
    }
    try {
      await deps.call("link_open", { thread: target.thread, workspace: target.workspace, path: target.path, action: "default" });
    } catch (error) {
      deps.errorNotice(FILE_OPEN_NOTICE, error);
    }
  }

  async function openPublicationFile(target: { publication: ResearchReference; path: string }) {
    if (isPreviewable(target.path)) {
      apply((current) => present(current, { kind: "publication-file", target }));
      return;
    }
    const { kind, id, version } = target.publication;
    try {
      await deps.call("studio_file_action", { reference: { kind, id, version }, path: target.path, action: "default" });
    } catch (error) {
      deps.errorNotice(FILE_OPEN_NOTICE, error);
    }
  }

  // The research room (the research page's list) and one publication of it.
  function openResearchRoom(pane: Pane = 0) {
    if (!deps.requireSignIn()) return;
    apply((current) => open(current, { kind: "research-room" }, pane));
  }

  function openResearchArtifact(target: ResearchReference, pane: Pane = 0) {
    if (!deps.requireSignIn()) return;
    apply((current) => open(current, { kind: "research-artifact", target }, pane));
  }

  let timer: ReturnType<typeof setInterval> | undefined;

  return {
    get: () => state,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    // The layout operations of layout.ts, through the workspace binding.
    apply,
    // Starts the unloading timer; resolves when the restore has run once.
    start() {
      // The record is read once the profile's interface state has loaded.
      state = { ...state, desktop: deps.storage.read(), loaded: new Set() };
      used.clear();
      clearInterval(timer);
      timer = setInterval(() => void sweep(), UNLOAD_INTERVAL_MS);
      return restoreDrafts();
    },
    stop() {
      clearInterval(timer);
      timer = undefined;
    },
    restoreDrafts,
    sweep,
    setSnapshot,
    setPresentations,
    draftText,
    setDraft,
    setGoalDraft,
    goalDraft: (key: string) => state.desktop.goalDrafts[key] === true,
    hasUnsent,
    requestClose,
    confirmDiscard,
    cancelDiscard: () => set({ confirmClose: null }),
    // A new conversation's first submission created thread `thread`.
    adoptThread: (tabId: string, thread: string, title: string) => apply((current) => adopt(current, tabId, thread, title)),
    setSidebar: (change: { sidebarOpen?: boolean; sidebarWidth?: number }) =>
      updateDesktop((desktop) => ({ ...desktop, ...change })),
    // The sidebar's collapsed and fully listed groups (topic ids and "recent").
    setSidebarGroups: (change: { collapsed?: string[]; expandedGroups?: string[] }) =>
      updateDesktop((desktop) => ({ ...desktop, ...change })),
    terminalCount,
    openNewConversation,
    openConversation,
    openTerminal,
    openFile,
    openFileLink,
    openPublicationFile,
    openResearchRoom,
    openResearchArtifact,
    tabTitle(tab: Tab): string {
      return titleOf(tab, state.threads);
    },
  };
}

export type WorkspaceStore = ReturnType<typeof createWorkspaceStore>;

export function lastPathSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((part) => part !== "");
  return parts[parts.length - 1] ?? path;
}

export function titleOf(tab: Tab, threads: ReadonlyMap<string, SnapshotThread>): string {
  const content = tab.content;
  switch (content.kind) {
    case "research-room":
      return "我的研究室";
    case "research-artifact":
      return content.target.title;
    case "conversation": {
      const title = content.thread !== "" ? threads.get(content.thread)?.title : undefined;
      return title || content.title || "新对话";
    }
    case "file":
      return lastPathSegment(content.target.path);
    case "publication-file":
      return lastPathSegment(content.target.path);
    case "terminal":
      return "终端";
  }
}
