// What the conversation sidebar lists: the visible threads of the snapshot
// grouped by topic (in the snapshot's topic order) and "最近" for those
// without one, newest first; how many rows a group shows; the status slot of
// a row; and the selection mode kept in the window's session storage.

import type { Thread } from "../common/conversation";
import { profileSessionStorage } from "../common/commands";

export const RECENT_GROUP = "recent";
export const TOPIC_ROWS = 5;
export const RECENT_ROWS = 10;
export const SELECTION_KEY = "kestrova.sidebar-selection.v1";
export const SCROLL_KEY = "kestrova.sidebar-scroll.v1";

// A thread of the snapshot as the sidebar lists it.
export type SidebarThread = Thread;

export interface SidebarGroup {
  // A topic id, or RECENT_GROUP.
  id: string;
  name: string;
  threads: SidebarThread[];
}

export type ThreadStatus = "needs-input" | "running" | "unread" | null;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const listOf = (value: unknown): Record<string, unknown>[] => (Array.isArray(value) ? value.filter(isObject) : []);

export interface SidebarModel {
  topics: SidebarGroup[];
  recent: SidebarGroup;
  // Visible threads by id.
  visible: Map<string, SidebarThread>;
  status: (threadId: string) => ThreadStatus;
}

export function sidebarModel(snapshot: Record<string, unknown> | null): SidebarModel {
  const archivedWorkspaces = new Set(
    listOf(snapshot?.workspaces).filter((entry) => entry.archived === true).map((entry) => String(entry.id)),
  );
  const visible = new Map<string, SidebarThread>();
  for (const entry of listOf(snapshot?.threads)) {
    if (typeof entry.id !== "string" || entry.archived === true) continue;
    const workspace = typeof entry.workspace_id === "string" ? entry.workspace_id : "";
    if (archivedWorkspaces.has(workspace)) continue;
    visible.set(entry.id, {
      id: entry.id,
      workspace_id: workspace,
      title: typeof entry.title === "string" ? entry.title : "",
      archived: false,
      updated_at: typeof entry.updated_at === "number" ? entry.updated_at : 0,
      topic_id: typeof entry.topic_id === "string" ? entry.topic_id : null,
    });
  }
  const newestFirst = (a: SidebarThread, b: SidebarThread) => b.updated_at - a.updated_at;
  const topics: SidebarGroup[] = [];
  const topicIds = new Set<string>();
  for (const entry of listOf(snapshot?.topics)) {
    if (typeof entry.id !== "string" || topicIds.has(entry.id)) continue;
    topicIds.add(entry.id);
    topics.push({ id: entry.id, name: typeof entry.name === "string" ? entry.name : "", threads: [] });
  }
  const recent: SidebarGroup = { id: RECENT_GROUP, name: "最近", threads: [] };
  for (const thread of visible.values()) {
    const group = thread.topic_id !== null ? topics.find((topic) => topic.id === thread.topic_id) : undefined;
    (group ?? recent).threads.push(thread);
  }
  for (const group of [...topics, recent]) group.threads.sort(newestFirst);

  const attention = new Map<string, { needs_input: boolean; unread: boolean }>();
  for (const entry of listOf(snapshot?.thread_attention)) {
    if (typeof entry.thread_id !== "string") continue;
    const known = attention.get(entry.thread_id) ?? { needs_input: false, unread: false };
    attention.set(entry.thread_id, {
      needs_input: known.needs_input || entry.needs_input === true,
      unread: known.unread || entry.unread === true,
    });
  }
  const running = new Set(listOf(snapshot?.active_runs).map((run) => run.thread_id).filter((id): id is string => typeof id === "string"));
  const status = (threadId: string): ThreadStatus => {
    const mark = attention.get(threadId);
    if (mark?.needs_input) return "needs-input";
    if (running.has(threadId)) return "running";
    if (mark?.unread) return "unread";
    return null;
  };
  return { topics, recent, visible, status };
}

// The rows a group shows: its first 5 (10 for "最近") unless fully listed.
export function shownThreads(group: SidebarGroup, expanded: boolean): SidebarThread[] {
  const limit = group.id === RECENT_GROUP ? RECENT_ROWS : TOPIC_ROWS;
  return expanded ? group.threads : group.threads.slice(0, limit);
}

export const hasMore = (group: SidebarGroup) => group.threads.length > (group.id === RECENT_GROUP ? RECENT_ROWS : TOPIC_ROWS);

// --- Selection mode ---------------------------------------------------------------

// The stored selection, or null when selection mode is off.
export function readSelection(raw: string | null): string[] | null {
  if (raw === null) return null;
  try {
    const value: unknown = JSON.parse(raw);
    if (!Array.isArray(value) || !value.every((entry) => typeof entry === "string")) return null;
    return [...new Set(value as string[])];
  } catch {
    return null;
  }
}

export const selectionStorage = {
  read: () => readSelection(profileSessionStorage.getItem(SELECTION_KEY)),
  write(selection: string[] | null) {
    if (selection === null) profileSessionStorage.removeItem(SELECTION_KEY);
    else profileSessionStorage.setItem(SELECTION_KEY, JSON.stringify(selection));
  },
};

// The group state after a move into `target`: it is revealed (not collapsed,
// fully listed).
export function revealGroup(collapsed: string[], expanded: string[], target: string) {
  return {
    collapsed: collapsed.filter((id) => id !== target),
    expandedGroups: expanded.includes(target) ? expanded : [...expanded, target],
  };
}
