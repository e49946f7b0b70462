// The saved desktop state: the profile's own record of the research screen
// (the content layout, unsent draft texts, the sidebar), stored whole as
// JSON under the profile's key "kestrova.desktop.v1" so that it follows the
// account. The two sidebar fields are also kept under the window-wide key
// "kestrova.layout.v1", whose values win when both exist. Values are checked
// on reading; an invalid one is replaced by its default without a message.

import { profileLocalStorage } from "../common/commands";
import { DEFAULT_WORKSPACE, initialLayout, readStoredLayout, type ContentLayout } from "./layout";

export const DESKTOP_STATE_KEY = "kestrova.desktop.v1";
export const LAYOUT_KEY = "kestrova.layout.v1";
export const SIDEBAR_MIN = 220;
export const SIDEBAR_MAX = 420;
export const SIDEBAR_DEFAULT = 342;

export interface DesktopState {
  contentLayout: ContentLayout;
  // The conversation of the focused pane.
  thread: string;
  workspace: string;
  draftTopic: string | null;
  draftId?: string;
  // Conversation tab identity to its unsent text.
  drafts: Record<string, string>;
  // Tab identity to true while a goal is being drafted.
  goalDrafts: Record<string, true>;
  expandedGroups: string[];
  collapsed: string[];
  draftTabsVersion?: 1;
  sidebarOpen: boolean;
  sidebarWidth: number;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function parse(raw: string | null): Record<string, unknown> {
  if (raw === null) return {};
  try {
    const value: unknown = JSON.parse(raw);
    return isObject(value) ? value : {};
  } catch {
    return {};
  }
}

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((entry): entry is string => typeof entry === "string") : []);

export const clampSidebarWidth = (width: number) => Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, Math.round(width)));

// Reads the record from its stored forms (the profile's and the window-wide
// sidebar record).
export function readDesktopState(scoped: string | null, global: string | null): DesktopState {
  const stored = parse(scoped);
  const sidebar = { ...stored, ...parse(global) };
  const thread = typeof stored.thread === "string" ? stored.thread : "";
  const workspace = typeof stored.workspace === "string" && stored.workspace !== "" ? stored.workspace : DEFAULT_WORKSPACE;
  const draftTopic = typeof stored.draftTopic === "string" ? stored.draftTopic : null;
  const draftId = typeof stored.draftId === "string" && stored.draftId !== "" ? stored.draftId : undefined;
  const drafts: Record<string, string> = {};
  if (isObject(stored.drafts)) for (const [key, text] of Object.entries(stored.drafts)) if (typeof text === "string") drafts[key] = text;
  const goalDrafts: Record<string, true> = {};
  if (isObject(stored.goalDrafts)) for (const [key, on] of Object.entries(stored.goalDrafts)) if (on === true) goalDrafts[key] = true;
  const width = sidebar.sidebarWidth;
  const state: DesktopState = {
    contentLayout:
      readStoredLayout(stored.contentLayout) ??
      initialLayout(thread !== ""
        ? { kind: "conversation", thread, workspace, topic: null }
        : draftId !== undefined
          ? { kind: "conversation", thread: "", workspace, topic: draftTopic, draftId }
          : { kind: "conversation", thread: "", workspace, topic: draftTopic }),
    thread,
    workspace,
    draftTopic,
    drafts,
    goalDrafts,
    expandedGroups: texts(stored.expandedGroups),
    collapsed: texts(stored.collapsed),
    sidebarOpen: sidebar.sidebarOpen !== false,
    sidebarWidth: typeof width === "number" && Number.isFinite(width) ? clampSidebarWidth(width) : SIDEBAR_DEFAULT,
  };
  if (draftId !== undefined) state.draftId = draftId;
  if (stored.draftTabsVersion === 1) state.draftTabsVersion = 1;
  return state;
}

// Where the record lives; the tests give their own.
export interface DesktopStateStorage {
  read(): DesktopState;
  write(state: DesktopState): void;
}

function windowStorage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

// The profile's storage and the window's; storage errors are ignored.
export const desktopStateStorage: DesktopStateStorage = {
  read: () => readDesktopState(profileLocalStorage.getItem(DESKTOP_STATE_KEY), windowStorage()?.getItem(LAYOUT_KEY) ?? null),
  write(state) {
    try {
      profileLocalStorage.setItem(DESKTOP_STATE_KEY, JSON.stringify(state));
    } catch {
      // Kept in memory; the next update tries again.
    }
    try {
      windowStorage()?.setItem(LAYOUT_KEY, JSON.stringify({ sidebarOpen: state.sidebarOpen, sidebarWidth: state.sidebarWidth }));
    } catch {
      // As above.
    }
  },
};
