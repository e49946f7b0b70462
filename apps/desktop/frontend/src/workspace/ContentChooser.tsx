// The content chooser inside an empty new conversation: open the research
// room, a file or a terminal in this pane, search, and the recent content (open tabs newest
// first, then live threads not open). The search button shows the search
// shortcut as it is bound now.

import { useSyncExternalStore } from "react";
import { operationNotices } from "../common/notices";
import { bindings, subscribeBindings } from "../shortcuts/shortcuts";
import { isNewConversation, select, type Pane } from "./layout";
import { TERMINAL_LIMIT, titleOf, WORKSPACE_NOTICE } from "./store";
import { workspace } from "./workspace";

export const OPEN_SEARCH_EVENT = "kestrova-open-search";
export const SEARCH_NOT_READY = "全局搜索尚未就绪。";
export const RECENT_LIMIT = 6;

export interface ContentChooserProps {
  pane: Pane;
  // The draft's topic, shown as "主题：" + its name.
  topic?: string | null;
}

// Asks the global search to open; it takes the event with preventDefault.
export function openSearch() {
  const event = new CustomEvent(OPEN_SEARCH_EVENT, { cancelable: true });
  window.dispatchEvent(event);
  if (!event.defaultPrevented) operationNotices.error(WORKSPACE_NOTICE, SEARCH_NOT_READY);
}

export function ContentChooser({ pane, topic = null }: ContentChooserProps) {
  const state = useSyncExternalStore(workspace.subscribe, workspace.get);
  const searchKey = useSyncExternalStore(subscribeBindings, bindings).search;
  const layout = state.desktop.contentLayout;
  const terminals = layout.tabs.filter((tab) => tab.content.kind === "terminal").length;
  const topicName = topic !== null ? state.topics.get(topic) : undefined;
  const openTabs = [...layout.tabs].reverse().filter((tab) => !isNewConversation(tab.content));
  const openThreads = new Set(layout.tabs.map((tab) => (tab.content.kind === "conversation" ? tab.content.thread : "")));
  const threads = [...state.threads.values()]
    .filter((thread) => state.live.has(thread.id) && !openThreads.has(thread.id))
    .sort((a, b) => (b.updated_at ?? 0) - (a.updated_at ?? 0));
  const recent = [
    ...openTabs.map((tab) => ({ key: tab.id, title: titleOf(tab, state.threads), detail: `已打开 · ${tab.pane === 0 ? "左" : "右"}栏`,
      open: () => workspace.apply((current) => select(current, tab.id)) })),
    ...threads.map((thread) => ({ key: thread.id, title: thread.title || "新对话", detail: "对话",
      open: () => workspace.openConversation(thread.id, pane) })),
  ].slice(0, RECENT_LIMIT);
  return (
    <div className="content-chooser">
      {topicName !== undefined ? <p className="content-chooser-topic">主题：{topicName}</p> : null}
      <div className="content-chooser-actions">
        <button type="button" className="content-chooser-action" onClick={() => workspace.openResearchRoom(pane)}>我的研究室</button>
        <button type="button" className="content-chooser-action" onClick={() => void workspace.openFile(pane)}>打开文件</button>
        <button type="button" className="content-chooser-action" disabled={terminals >= TERMINAL_LIMIT}
          onClick={() => workspace.openTerminal(pane)}>终端</button>
        <button type="button" className="content-chooser-action" onClick={openSearch}>搜索 {searchKey}</button>
      </div>
      {recent.length > 0 ? (
        <section className="content-chooser-recent" aria-label="最近内容">
          <h3>最近内容</h3>
          <ul>
            {recent.map((entry) => (
              <li key={entry.key}>
                <button type="button" onClick={entry.open}>
                  <span className="content-chooser-title">{entry.title}</span>
                  <span className="content-chooser-detail">{entry.detail}</span>
                </button>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </div>
  );
}
