// The content layout of the research screen: at most two panes, each with
// its own strip of tabs, every tab showing one piece of content under a
// string identity. Every operation is a pure function from a layout to a new
// layout; the workspace store runs each one through `completeLayout` and
// saves the result. `readStoredLayout` checks a layout read from storage
// entry by entry.

export type Pane = 0 | 1;

export const RESEARCH_KINDS = ["study", "strategy", "run", "series"] as const;
export type ResearchKind = (typeof RESEARCH_KINDS)[number];

// A research publication or artifact: kind, id, version and a title.
export interface ResearchReference {
  kind: ResearchKind;
  id: string;
  version: string;
  title: string;
}

export interface ConversationContent {
  kind: "conversation";
  // "" for a new conversation.
  thread: string;
  workspace: string;
  topic: string | null;
  draftId?: string;
  title?: string;
  // The conversation a new one was started from.
  origin?: { thread: string; workspace: string };
}

export interface FileTarget {
  thread: string;
  workspace: string;
  path: string;
  line?: number;
}

export interface TerminalContent {
  kind: "terminal";
  session: string;
  thread: string;
  workspace: string;
  // False for a tab restored from storage: it does not start by itself.
  autoStart: boolean;
}

export type Content =
  | { kind: "research-room" }
  | { kind: "research-artifact"; target: ResearchReference }
  | ConversationContent
  | { kind: "file"; target: FileTarget }
  | { kind: "publication-file"; target: { publication: ResearchReference; path: string } }
  | TerminalContent;

export type ContentKind = Content["kind"];

export interface Tab<C extends Content = Content> {
  id: string;
  pane: Pane;
  content: C;
}

export interface ContentLayout {
  version: 1;
  tabs: Tab[];
  selected: [string | null, string | null];
  focus: Pane;
  split: boolean;
  // Width of the left pane in percent.
  ratio: number;
}

export const RATIO_MIN = 30;
export const RATIO_MAX = 70;
export const RATIO_DEFAULT = 50;
export const STORED_TAB_LIMIT = 100;
export const STRING_LIMIT = 8192;
export const REFERENCE_TEXT_LIMIT = 300;
export const DEFAULT_WORKSPACE = "workspace-default";

// --- Identities --------------------------------------------------------------

export const referenceKey = (reference: { kind: string; id: string; version: string }) =>
  `${reference.kind}:${reference.id}@${reference.version}`;

// The draft key of a new conversation is its tab identity; an existing
// thread's is the thread id.
export function newConversationKey(workspace: string, topic: string | null, draftId?: string): string {
  let key = `new:${workspace}`;
  if (topic !== null && topic !== undefined) key += `:topic:${topic}`;
  if (draftId !== undefined) key += `:draft:${draftId}`;
  return key;
}

export function tabIdentity(content: Content): string {
  switch (content.kind) {
    case "research-room":
      return "research-room";
    case "research-artifact":
      return `research:${referenceKey(content.target)}`;
    case "conversation":
      return content.thread !== "" ? content.thread : newConversationKey(content.workspace, content.topic, content.draftId);
    case "file":
      return `file:${JSON.stringify([content.target.workspace, content.target.thread, content.target.path])}`;
    case "publication-file":
      return `publication-file:${JSON.stringify([referenceKey(content.target.publication), content.target.path])}`;
    case "terminal":
      return `terminal:${content.session}`;
  }
}

export const isNewConversation = (content: Content): content is ConversationContent =>
  content.kind === "conversation" && content.thread === "";

export function newConversation(workspace: string, draftId: string, topic: string | null = null,
                                origin?: ConversationContent["origin"]): ConversationContent {
  return origin ? { kind: "conversation", thread: "", workspace, topic, draftId, origin }
                : { kind: "conversation", thread: "", workspace, topic, draftId };
}

// --- Small helpers ----------------------------------------------------------

export const clampRatio = (ratio: number) => Math.min(RATIO_MAX, Math.max(RATIO_MIN, ratio));
export const otherPane = (pane: Pane): Pane => (pane === 0 ? 1 : 0);
export const tabsOf = (layout: ContentLayout, pane: Pane) => layout.tabs.filter((tab) => tab.pane === pane);
export const findTab = (layout: ContentLayout, id: string) => layout.tabs.find((tab) => tab.id === id);
const lastIdOf = (tabs: Tab[], pane: Pane) => {
  const own = tabs.filter((tab) => tab.pane === pane);
  return own.length > 0 ? own[own.length - 1].id : null;
};
const withSelected = (selected: ContentLayout["selected"], pane: Pane, id: string | null): ContentLayout["selected"] =>
  pane === 0 ? [id, selected[1]] : [selected[0], id];

// The panes on screen: both when split, else the focused one.
export const shownPanes = (layout: ContentLayout): Pane[] => (layout.split ? [0, 1] : [layout.focus]);

// The tabs on screen: the selected tab of each shown pane.
export function shownTabIds(layout: ContentLayout): string[] {
  return shownPanes(layout).map((pane) => layout.selected[pane]).filter((id): id is string => id !== null);
}

export function initialLayout(conversation: ConversationContent): ContentLayout {
  const id = tabIdentity(conversation);
  return { version: 1, tabs: [{ id, pane: 0, content: conversation }], selected: [id, null], focus: 0, split: false, ratio: RATIO_DEFAULT };
}

// --- The operations -----------------------------------------------------------

// Puts the tab before `before` of `pane`, or after that pane's last tab.
function insertInto(tabs: Tab[], tab: Tab, pane: Pane, before: string | null): Tab[] {
  const placed = { ...tab, pane };
  const rest = tabs.filter((entry) => entry.id !== tab.id);
  let index: number;
  if (before !== null) index = rest.findIndex((entry) => entry.id === before);
  else {
    let last = -1;
    rest.forEach((entry, at) => {
      if (entry.pane === pane) last = at;
    });
    index = last < 0 ? rest.length : last + 1;
  }
  return [...rest.slice(0, index), placed, ...rest.slice(index)];
}

// 6. place(id, pane, before)
export function place(layout: ContentLayout, id: string, pane: Pane, before: string | null): ContentLayout {
  const tab = findTab(layout, id);
  if (!tab) return layout;
  if (before === id) return layout;
  if (before !== null && !layout.tabs.some((entry) => entry.id === before && entry.pane === pane)) return layout;
  const tabs = insertInto(layout.tabs, tab, pane, before);
  const moved = tab.pane !== pane;
  let selected = withSelected(layout.selected, pane, id);
  if (moved && selected[tab.pane] === id) selected = withSelected(selected, tab.pane, lastIdOf(tabs, tab.pane));
  return { ...layout, tabs, selected, focus: pane, split: layout.split || moved };
}

// 1. open(content, pane?)
export function open(layout: ContentLayout, content: Content, pane?: Pane): ContentLayout {
  const id = tabIdentity(content);
  const existing = findTab(layout, id);
  const target: Pane = pane ?? existing?.pane ?? layout.focus;
  let next: ContentLayout;
  if (existing && existing.pane !== target) {
    next = place(layout, id, target, null);
    next = { ...next, tabs: next.tabs.map((tab) => (tab.id === id ? { ...tab, content } : tab)) };
  } else if (existing) {
    next = { ...layout, tabs: layout.tabs.map((tab) => (tab.id === id ? { ...tab, content } : tab)) };
  } else {
    next = { ...layout, tabs: [...layout.tabs, { id, pane: target, content }] };
  }
  return { ...next, selected: withSelected(next.selected, target, id), focus: target, split: next.split || target === 1 };
}

// 2. select(id)
export function select(layout: ContentLayout, id: string): ContentLayout {
  const tab = findTab(layout, id);
  return tab ? open(layout, tab.content, tab.pane) : layout;
}

// Removes tabs and repairs the selection, the split and the focus.
function removeTabs(layout: ContentLayout, doomed: Set<string>): ContentLayout {
  if (!layout.tabs.some((tab) => doomed.has(tab.id))) return layout;
  const tabs = layout.tabs.filter((tab) => !doomed.has(tab.id));
  const selected = layout.selected.map((id, pane) =>
    id !== null && doomed.has(id) ? lastIdOf(tabs, pane as Pane) : id) as ContentLayout["selected"];
  const split = layout.split && tabs.some((tab) => tab.pane === 1);
  let focus = layout.focus;
  if (!split) focus = 0;
  else if (selected[focus] === null && selected[otherPane(focus)] !== null) focus = otherPane(focus);
  return { ...layout, tabs, selected, split, focus };
}

// 3. close(id)
export const close = (layout: ContentLayout, id: string) => removeTabs(layout, new Set([id]));

// Closes several tabs at once (the thread-liveness rule, the close flow).
export const closeMany = (layout: ContentLayout, ids: Iterable<string>) => removeTabs(layout, new Set(ids));

// The tabs closeOthers(id) would remove: the others of the same pane.
export function othersOf(layout: ContentLayout, id: string): string[] {
  const tab = findTab(layout, id);
  return tab ? layout.tabs.filter((entry) => entry.pane === tab.pane && entry.id !== id).map((entry) => entry.id) : [];
}

// 4. closeOthers(id)
export function closeOthers(layout: ContentLayout, id: string): ContentLayout {
  const tab = findTab(layout, id);
  if (!tab) return layout;
  const tabs = layout.tabs.filter((entry) => entry.pane !== tab.pane || entry.id === id);
  return { ...layout, tabs, selected: withSelected(layout.selected, tab.pane, id), focus: tab.pane };
}

// 5. move(id)
export function move(layout: ContentLayout, id: string): ContentLayout {
  const tab = findTab(layout, id);
  return tab ? place(layout, id, otherPane(tab.pane), null) : layout;
}

// 7. present(content); the agent's presentations keep the current focus.
export function present(layout: ContentLayout, content: Content, keepFocus = false): ContentLayout {
  const next = open(layout, content, 1);
  return keepFocus ? { ...next, focus: layout.focus } : next;
}

// 8. split toggle
export const toggleSplit = (layout: ContentLayout): ContentLayout =>
  layout.split ? { ...layout, split: false, focus: 0 } : { ...layout, split: true };

// 9. swap
export const swap = (layout: ContentLayout): ContentLayout => ({
  ...layout,
  tabs: layout.tabs.map((tab) => ({ ...tab, pane: otherPane(tab.pane) })),
  selected: [layout.selected[1], layout.selected[0]],
  focus: otherPane(layout.focus),
});

// 10. focus(pane); the right pane only while it is shown.
export const focus = (layout: ContentLayout, pane: Pane): ContentLayout =>
  pane === 1 && !layout.split ? layout : { ...layout, focus: pane };

// 11. ratio(percent)
export const ratio = (layout: ContentLayout, percent: number): ContentLayout =>
  ({ ...layout, ratio: Number.isFinite(percent) ? clampRatio(percent) : layout.ratio });

// 12. The submission of a new-conversation tab created thread `thread`.
export function adopt(layout: ContentLayout, draftTab: string, thread: string, title: string): ContentLayout {
  const tab = findTab(layout, draftTab);
  if (!tab || tab.content.kind !== "conversation") return layout;
  // A thread's own tab (a follow-up sent from it) stays as it is.
  if (draftTab === thread) return layout;
  if (findTab(layout, thread)) return close(layout, draftTab);
  const content: ConversationContent = { kind: "conversation", thread, workspace: tab.content.workspace, topic: tab.content.topic, title };
  return {
    ...layout,
    tabs: layout.tabs.map((entry) => (entry.id === draftTab ? { id: thread, pane: entry.pane, content } : entry)),
    selected: layout.selected.map((id) => (id === draftTab ? thread : id)) as ContentLayout["selected"],
  };
}

// --- Workspace binding ------------------------------------------------------

// Every shown pane without a selected tab selects its last tab, or gets a new
// conversation of the default workspace.
export function completeLayout(layout: ContentLayout, defaultWorkspace: string, newDraftId: () => string): ContentLayout {
  let next = layout.split || layout.focus === 0 ? layout : { ...layout, focus: 0 as Pane };
  for (const pane of shownPanes(next)) {
    const chosen = next.selected[pane];
    if (chosen !== null && next.tabs.some((tab) => tab.id === chosen && tab.pane === pane)) continue;
    const last = lastIdOf(next.tabs, pane);
    if (last !== null) next = { ...next, selected: withSelected(next.selected, pane, last) };
    else {
      const focused = next.focus;
      next = open(next, newConversation(defaultWorkspace, newDraftId()), pane);
      next = { ...next, focus: focused };
    }
  }
  return next;
}

// Conversation tabs of threads that are no longer live.
export function deadConversationTabs(layout: ContentLayout, live: ReadonlySet<string>): string[] {
  return layout.tabs
    .filter((tab) => tab.content.kind === "conversation" && tab.content.thread !== "" && !live.has(tab.content.thread))
    .map((tab) => tab.id);
}

// --- Reading a stored layout ------------------------------------------------

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const isText = (value: unknown): value is string => typeof value === "string" && value.length < STRING_LIMIT;
const isName = (value: unknown): value is string => isText(value) && value !== "";

export function readReference(value: unknown): ResearchReference | null {
  if (!isObject(value)) return null;
  const { kind, id, version, title } = value;
  const short = (text: unknown): text is string => typeof text === "string" && text !== "" && text.length < REFERENCE_TEXT_LIMIT;
  if (typeof kind !== "string" || !(RESEARCH_KINDS as readonly string[]).includes(kind)) return null;
  if (!short(id) || !short(version) || !short(title)) return null;
  return { kind: kind as ResearchKind, id, version, title };
}

// A content record as stored, or null when any field is invalid.
export function readContent(value: unknown): Content | null {
  if (!isObject(value)) return null;
  switch (value.kind) {
    case "research-room":
      return { kind: "research-room" };
    case "research-artifact": {
      const target = readReference(value.target);
      return target ? { kind: "research-artifact", target } : null;
    }
    case "conversation": {
      const { thread, workspace, topic, draftId, title, origin } = value;
      if (!isText(thread) || !isName(workspace)) return null;
      if (topic !== null && topic !== undefined && !isText(topic)) return null;
      if (draftId !== undefined && !isName(draftId)) return null;
      if (title !== undefined && !isText(title)) return null;
      const content: ConversationContent = { kind: "conversation", thread, workspace, topic: (topic as string | null | undefined) ?? null };
      if (draftId !== undefined) content.draftId = draftId;
      if (title !== undefined) content.title = title;
      if (origin !== undefined) {
        if (!isObject(origin) || !isText(origin.thread) || !isText(origin.workspace)) return null;
        content.origin = { thread: origin.thread, workspace: origin.workspace };
      }
      return content;
    }
    case "file": {
      const target = value.target;
      if (!isObject(target) || !isText(target.thread) || !isName(target.workspace) || !isName(target.path)) return null;
      const { line } = target;
      if (line !== undefined && !(typeof line === "number" && Number.isInteger(line) && line > 0)) return null;
      const file: FileTarget = { thread: target.thread, workspace: target.workspace, path: target.path };
      if (line !== undefined) file.line = line;
      return { kind: "file", target: file };
    }
    case "publication-file": {
      const target = value.target;
      if (!isObject(target) || !isName(target.path)) return null;
      const publication = readReference(target.publication);
      return publication ? { kind: "publication-file", target: { publication, path: target.path } } : null;
    }
    case "terminal": {
      const { session, thread, workspace } = value;
      if (!isName(session) || !isText(thread) || !isName(workspace)) return null;
      return { kind: "terminal", session, thread, workspace, autoStart: value.autoStart === true };
    }
    default:
      return null;
  }
}

// The stored layout, or null when it is not a layout at all (the caller then
// takes the initial layout). Invalid entries are dropped one by one; a
// restored terminal does not start by itself.
export function readStoredLayout(value: unknown): ContentLayout | null {
  if (!isObject(value) || value.version !== 1 || !Array.isArray(value.tabs)) return null;
  const tabs: Tab[] = [];
  const seen = new Set<string>();
  for (const entry of value.tabs.slice(0, STORED_TAB_LIMIT)) {
    if (!isObject(entry)) continue;
    let content = readContent(entry.content);
    if (content === null) continue;
    if (content.kind === "terminal") content = { ...content, autoStart: false };
    const id = tabIdentity(content);
    if (seen.has(id)) continue;
    seen.add(id);
    tabs.push({ id, pane: entry.pane === 1 ? 1 : 0, content });
  }
  const stored = Array.isArray(value.selected) ? value.selected : [];
  const selected = ([0, 1] as Pane[]).map((pane) => {
    const own = tabs.filter((tab) => tab.pane === pane);
    if (own.some((tab) => tab.id === stored[pane])) return stored[pane] as string;
    return own.length > 0 ? own[0].id : null;
  }) as ContentLayout["selected"];
  const split = value.split === true;
  const focus: Pane = split && value.focus === 1 ? 1 : 0;
  const storedRatio = value.ratio;
  const ratioValue = typeof storedRatio === "number" && Number.isFinite(storedRatio) ? clampRatio(storedRatio) : RATIO_DEFAULT;
  return { version: 1, tabs, selected, focus, split, ratio: ratioValue };
}
