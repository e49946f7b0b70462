// The conversation sidebar inside the sidebar frame: the top entries, the
// topic groups and "最近" with their rows, selection mode, dragging threads
// onto groups, the topic and thread menus, the name dialog and the topic
// picker.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type DragEvent } from "react";
import { call, errorText, profileLocalStorage, requireSignIn } from "../common/commands";
import { CutTitle } from "../common/CutTitle";
import { Spinner, Tooltip } from "../common/elements";
import { operationNotices } from "../common/notices";
import { newUuid } from "../common/uuid";
import { storeDraftSelection } from "../conversation/modelSelection";
import type { ModelSelection } from "../conversation/sendRecords";
import { openSearch } from "../workspace/ContentChooser";
import { findTab, newConversation, open } from "../workspace/layout";
import { CLOSE_DRAWER_EVENT } from "../workspace/SidebarFrame";
import { workspace } from "../workspace/workspace";
import wordmark from "../common/wordmark.svg";
import { ariaKeys, bindings, subscribeBindings } from "../shortcuts/shortcuts";
import { hasMore, RECENT_GROUP, revealGroup, SCROLL_KEY, selectionStorage, shownThreads, sidebarModel, type SidebarGroup, type SidebarThread } from "./groups";
import { ManualButton } from "./ManualButton";
import { copyThreadMarkdown, COPY_NOTICE } from "../thread/markdown";
import { copyText } from "../common/clipboard";
import { createTopicChanges } from "./topics";
import { Dialog } from "../common/Dialog";
import { Icon } from "../common/icons";
import { belowOf, PopupMenu, type MenuEntry } from "../common/Menu";
import { profileSessionStorage } from "../common/commands";
import { OPEN_SETTINGS_EVENT } from "../common/conversation";
import { ResearchIndicator } from "../updates/views";
import "./sidebar.css";

export const THREAD_MIME = "application/x-kestrova-threads";
export const NAME_LIMIT = 60;
export const TOPIC_NOTICE = "topic-update";
export const OPERATION_NOTICE = "workspace-operation";
export const WORK_DIRECTORY_NOTICE = "open-work-directory";

export const topicChanges = createTopicChanges({ call, newId: newUuid });

const closeDrawer = () => window.dispatchEvent(new CustomEvent(CLOSE_DRAWER_EVENT));

// --- Dialogs ---------------------------------------------------------------------

interface NameRequest {
  title: string;
  initial: string;
  save: (name: string) => Promise<void>;
}

function NameDialog({ request, onClose }: { request: NameRequest; onClose: () => void }) {
  const [name, setName] = useState(request.initial);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    field.current?.focus();
    field.current?.select();
  }, []);
  const trimmed = name.trim();
  const save = async () => {
    if (saving || trimmed === "") return;
    setSaving(true);
    setError("");
    try {
      await request.save(trimmed);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
      setSaving(false);
    }
  };
  return (
    <Dialog title={request.title} description="使用一个便于查找的名称。" closeLabel="关闭" onClose={onClose} blocked={saving}>
      <form onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}>
        <label className="field">
          <span className="field-label">名称</span>
          <input ref={field} value={name} maxLength={NAME_LIMIT} aria-label="名称" onChange={(event) => setName(event.target.value)} />
        </label>
        {error !== "" ? <p className="form-error" role="alert">{error}</p> : null}
        <div className="dialog-actions">
          <button type="button" className="button" disabled={saving} onClick={onClose}>取消</button>
          <button type="submit" className="button button-primary" disabled={saving || trimmed === ""}>保存</button>
        </div>
      </form>
    </Dialog>
  );
}

function TopicPicker({ threadIds, model, busy, onAssign, onNewTopic, onClose }: {
  threadIds: string[];
  model: ReturnType<typeof sidebarModel>;
  busy: boolean;
  onAssign: (topicId: string | null) => Promise<void>;
  onNewTopic: () => void;
  onClose: () => void;
}) {
  const [query, setQuery] = useState("");
  const [error, setError] = useState("");
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const threads = threadIds.map((id) => model.visible.get(id)).filter((thread): thread is SidebarThread => thread !== undefined);
  const needle = query.trim().toLowerCase();
  const topics = model.topics.filter((topic) => topic.name.toLowerCase().includes(needle));
  const current = (topicId: string) => threads.length > 0 && threads.every((thread) => thread.topic_id === topicId);
  const noneHasTopic = threads.every((thread) => thread.topic_id === null);
  const assign = async (topicId: string | null) => {
    setError("");
    try {
      await onAssign(topicId);
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  return (
    <Dialog title="设置主题" description={`为选中的 ${threadIds.length} 条对话设置主题。`} closeLabel="关闭" onClose={onClose} blocked={busy}
      className="topic-picker">
      <div className="topic-search">
        <input ref={field} type="search" aria-label="搜索主题" placeholder="搜索主题" value={query} onChange={(event) => setQuery(event.target.value)} />
        {query !== "" ? <button type="button" className="icon-button" aria-label="清空搜索主题" onClick={() => setQuery("")}><Icon name="close" size={14} /></button> : null}
      </div>
      <div role="group" aria-label="选择主题" className="topic-choices">
        {topics.length === 0 ? <p className="topic-empty">没有匹配的主题</p> : null}
        {topics.map((topic) => {
          const isCurrent = current(topic.id);
          return (
            <button key={topic.id} type="button" aria-pressed={isCurrent} className="topic-choice" onClick={() => void assign(topic.id)}>
              <span aria-hidden="true">#</span>
              <span>{topic.name}</span>
              {isCurrent ? <span className="topic-current" aria-label="当前主题"><Icon name="check" size={14} /></span> : null}
            </button>
          );
        })}
      </div>
      {error !== "" ? <p className="form-error" role="alert">{error}</p> : null}
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onNewTopic}>新建主题…</button>
        <button type="button" className="button" disabled={busy || noneHasTopic} onClick={() => void assign(null)}>移出主题</button>
      </div>
    </Dialog>
  );
}

// --- The sidebar -------------------------------------------------------------------

type MenuState = { label: string; at: { x: number; y: number }; entries: (MenuEntry | "separator")[]; trigger: HTMLElement | null };

function useTopicBusy() {
  return useSyncExternalStore(topicChanges.subscribe, topicChanges.busy);
}

function MoreIcon() {
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" fill="currentColor">
      <circle cx="6" cy="12" r="1.5" /><circle cx="12" cy="12" r="1.5" /><circle cx="18" cy="12" r="1.5" />
    </svg>
  );
}

// A group header's open or collapsed state (turned by the toggle's aria-expanded).
function GroupChevron() {
  return <span className="group-chevron"><Icon name="chevron-down" size={14} /></span>;
}

export function ConversationSidebar() {
  const state = useSyncExternalStore(workspace.subscribe, workspace.get);
  const keys = useSyncExternalStore(subscribeBindings, bindings);
  const model = useMemo(() => sidebarModel(state.snapshot), [state.snapshot]);
  const busy = useTopicBusy();
  const [storedSelection, setStoredSelection] = useState<string[] | null>(() => selectionStorage.read());
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [nameRequest, setNameRequest] = useState<NameRequest | null>(null);
  const [picker, setPicker] = useState<string[] | null>(null);
  const [dragging, setDragging] = useState<string[] | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [copying, setCopying] = useState(false);
  const list = useRef<HTMLElement>(null);

  const layout = state.desktop.contentLayout;
  const focusedId = layout.selected[layout.focus];
  const focusedTab = focusedId === null ? undefined : findTab(layout, focusedId);
  const currentThread = focusedTab?.content.kind === "conversation" ? focusedTab.content.thread : "";
  const { collapsed, expandedGroups } = state.desktop;

  // Ids of threads no longer visible are ignored.
  const selection = storedSelection === null ? null : storedSelection.filter((id) => model.visible.has(id));
  const setSelection = (next: string[] | null) => {
    selectionStorage.write(next);
    setStoredSelection(next);
  };

  // The scroll offset comes back once, when the list mounts.
  useLayoutEffect(() => {
    const stored = Number(profileSessionStorage.getItem(SCROLL_KEY));
    if (list.current && Number.isFinite(stored) && stored > 0) list.current.scrollTop = stored;
  }, []);

  const closeMenu = useCallback((restoreFocus: boolean) => {
    setMenu((current) => {
      if (restoreFocus) current?.trigger?.focus();
      return null;
    });
  }, []);

  const reveal = (group: string) => workspace.setSidebarGroups(revealGroup(collapsed, expandedGroups, group));
  const toggleCollapsed = (group: string) =>
    workspace.setSidebarGroups({ collapsed: collapsed.includes(group) ? collapsed.filter((id) => id !== group) : [...collapsed, group] });
  const toggleExpanded = (group: string) =>
    workspace.setSidebarGroups({
      expandedGroups: expandedGroups.includes(group) ? expandedGroups.filter((id) => id !== group) : [...expandedGroups, group],
    });

  // --- Topic changes -----------------------------------------------------------
  const assign = async (threadIds: string[], topicId: string | null) => {
    await topicChanges.assign(threadIds, topicId);
    reveal(topicId ?? RECENT_GROUP);
    setSelection(null);
    setDragging(null);
  };
  const newTopic = (threadIds: string[]) => {
    if (!requireSignIn()) return;
    setNameRequest({
      title: "新建主题",
      initial: "",
      save: async (name) => {
        const id = await topicChanges.create(name, threadIds);
        reveal(id);
        setSelection(null);
      },
    });
  };
  const renameTopic = (topic: SidebarGroup) =>
    setNameRequest({ title: "重命名主题", initial: topic.name, save: (name) => topicChanges.rename(topic.id, name) });
  const dissolveTopic = async (topic: SidebarGroup) => {
    try {
      await topicChanges.dissolve(topic.id);
      reveal(RECENT_GROUP);
    } catch (error) {
      operationNotices.error(TOPIC_NOTICE, error);
    }
  };
  const newConversationIn = (topicId: string) => {
    closeDrawer();
    if (!requireSignIn()) return;
    workspace.apply((current) => open(current, newConversation(state.defaultWorkspace, newUuid(), topicId), current.focus));
  };

  // --- Thread actions ----------------------------------------------------------
  const pickerFor = (thread: SidebarThread) => (selection !== null && selection.includes(thread.id) ? selection : [thread.id]);
  const copyMarkdown = (thread: SidebarThread) => copyThreadMarkdown(thread.id);
  const copyDirectory = async (thread: SidebarThread) => {
    try {
      const path = await call<string>("thread_directory", { threadId: thread.id });
      await copyText(path);
      operationNotices.success(COPY_NOTICE, "已复制工作目录");
    } catch (error) {
      operationNotices.error(COPY_NOTICE, error);
    }
  };
  const openDirectory = async (thread: SidebarThread) => {
    operationNotices.dismiss(WORK_DIRECTORY_NOTICE);
    try {
      await call("open_local", { thread: thread.id, workspace: thread.workspace_id, path: null });
    } catch (error) {
      operationNotices.error(WORK_DIRECTORY_NOTICE, error);
    }
  };
  const duplicate = async (thread: SidebarThread) => {
    setCopying(true);
    try {
      const selectionOfModel = await call<ModelSelection | null>("thread_model", { threadId: thread.id });
      const copy = await call<{ id: string; workspace_id?: string }>("duplicate_thread", { threadId: thread.id });
      if (selectionOfModel) storeDraftSelection(profileLocalStorage, copy.id, selectionOfModel);
      workspace.openConversation(copy.id, undefined, copy.workspace_id);
    } catch (error) {
      operationNotices.error(OPERATION_NOTICE, error);
    } finally {
      setCopying(false);
    }
  };
  const archive = async (thread: SidebarThread) => {
    try {
      await call("archive", { kind: "thread", id: thread.id, archived: !thread.archived });
    } catch (error) {
      operationNotices.error(OPERATION_NOTICE, error);
    }
  };

  const threadEntries = (thread: SidebarThread): (MenuEntry | "separator")[] => {
    const entries: (MenuEntry | "separator")[] = [
      { label: "设置主题…", disabled: busy, run: () => setPicker(pickerFor(thread)) },
      { label: "选择多条对话", disabled: busy, run: () => setSelection([...new Set([...(selection ?? []), thread.id])]) },
      "separator",
      {
        label: "重命名",
        run: () => setNameRequest({
          title: "重命名对话", initial: thread.title,
          save: async (name) => void (await call("rename", { kind: "thread", id: thread.id, name })),
        }),
      },
    ];
    if (thread.workspace_id !== state.defaultWorkspace) {
      entries.push({ label: "打开工作目录", run: () => void openDirectory(thread) },
        { label: "复制工作目录", run: () => void copyDirectory(thread) });
    }
    entries.push(
      { label: "复制为 Markdown", run: () => void copyMarkdown(thread) },
      { label: "创建副本", disabled: copying, run: () => void duplicate(thread) },
      "separator",
      { label: thread.archived ? "恢复" : "归档", run: () => void archive(thread) },
    );
    return entries;
  };

  const topicEntries = (topic: SidebarGroup): MenuEntry[] => [
    { label: "新建对话", run: () => newConversationIn(topic.id) },
    { label: "重命名主题", disabled: busy, run: () => renameTopic(topic) },
    { label: "解散主题", disabled: busy, run: () => void dissolveTopic(topic) },
  ];

  // --- Rows and groups ---------------------------------------------------------
  const openMenu = (label: string, at: { x: number; y: number }, entries: MenuState["entries"], trigger: HTMLElement | null) =>
    setMenu({ label, at, entries, trigger });

  const clickRow = (thread: SidebarThread, event: React.MouseEvent) => {
    if (selection !== null || event.ctrlKey || event.metaKey) {
      const base = selection ?? [];
      setSelection(base.includes(thread.id) ? base.filter((id) => id !== thread.id) : [...base, thread.id]);
      return;
    }
    closeDrawer();
    workspace.openConversation(thread.id, undefined, thread.workspace_id);
  };

  const onDragStart = (thread: SidebarThread, event: DragEvent<HTMLElement>) => {
    if (busy) {
      event.preventDefault();
      return;
    }
    const ids = selection !== null && selection.includes(thread.id) ? selection : [thread.id];
    event.dataTransfer.setData(THREAD_MIME, JSON.stringify(ids));
    event.dataTransfer.effectAllowed = "move";
    setDragging(ids);
  };
  const accepts = (event: DragEvent) => dragging !== null && !busy && event.dataTransfer.types.includes(THREAD_MIME);
  const dropHandlers = (group: string) => ({
    onDragOver: (event: DragEvent) => {
      if (!accepts(event)) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = "move";
      setDropTarget(group);
    },
    onDragLeave: (event: DragEvent) => {
      if (event.currentTarget.contains(event.relatedTarget as Node | null)) return;
      setDropTarget((current) => (current === group ? null : current));
    },
    onDrop: (event: DragEvent) => {
      if (!accepts(event)) return;
      event.preventDefault();
      setDropTarget(null);
      let ids: unknown;
      try {
        ids = JSON.parse(event.dataTransfer.getData(THREAD_MIME));
      } catch {
        ids = null;
      }
      if (!Array.isArray(ids) || !ids.every((id) => typeof id === "string")) return;
      assign(ids as string[], group === RECENT_GROUP ? null : group).catch((error) => {
        setDragging(null);
        operationNotices.error(TOPIC_NOTICE, error);
      });
    },
  });

  const row = (thread: SidebarThread) => {
    const title = thread.title || "新对话";
    const status = model.status(thread.id);
    const selected = selection?.includes(thread.id) ?? false;
    return (
      <li key={thread.id} className="thread-row" data-thread={thread.id} data-selected={selected || undefined}
        data-dragging={dragging?.includes(thread.id) || undefined}
        draggable={!busy} onDragStart={(event) => onDragStart(thread, event)} onDragEnd={() => {
          setDragging(null);
          setDropTarget(null);
        }}
        onContextMenu={(event) => {
          event.preventDefault();
          openMenu(`${title}的更多操作`, { x: event.clientX, y: event.clientY }, threadEntries(thread), null);
        }}>
        {selection !== null ? (
          <input type="checkbox" aria-label={`选择${title}`} checked={selected} draggable={false}
            onDragStart={(event) => event.preventDefault()}
            onChange={() => setSelection(selected ? selection.filter((id) => id !== thread.id) : [...selection, thread.id])} />
        ) : null}
        <Tooltip content={title}>
          <button type="button" className="thread-title" aria-current={thread.id === currentThread ? "page" : undefined}
            onClick={(event) => clickRow(thread, event)}>
            <CutTitle title={title} />
          </button>
        </Tooltip>
        <span className="thread-status">
          {status === "needs-input" ? <span className="thread-needs-input">需要用户输入</span> : null}
          {status === "running" ? <span role="status" aria-label="正在执行"><Spinner size={12} /></span> : null}
          {status === "unread" ? <span className="thread-unread" role="img" aria-label="未读" /> : null}
        </span>
        <button type="button" className="icon-button thread-more" aria-label={`${title}的更多操作`} draggable={false}
          onDragStart={(event) => event.preventDefault()}
          onClick={(event) => openMenu(`${title}的更多操作`, belowOf(event.currentTarget), threadEntries(thread), event.currentTarget)}>
          <MoreIcon />
        </button>
      </li>
    );
  };

  const groupBody = (group: SidebarGroup) => {
    const expanded = expandedGroups.includes(group.id);
    return (
      <>
        {group.threads.length === 0 ? <p className="group-empty">暂无对话</p> : (
          <ul className="thread-list">{shownThreads(group, expanded).map(row)}</ul>
        )}
        {hasMore(group) ? (
          <button type="button" className="group-more" onClick={() => toggleExpanded(group.id)}>{expanded ? "收起" : "展开更多"}</button>
        ) : null}
      </>
    );
  };

  const topicGroup = (topic: SidebarGroup) => {
    const isCollapsed = collapsed.includes(topic.id);
    const label = `${topic.name}的更多操作`;
    return (
      <section key={topic.id} className="sidebar-group" data-group={topic.id} data-drop-target={dropTarget === topic.id || undefined}
        aria-label={topic.name} {...dropHandlers(topic.id)}>
        <div className="group-header" onContextMenu={(event) => {
          event.preventDefault();
          openMenu(label, { x: event.clientX, y: event.clientY }, topicEntries(topic), null);
        }}>
          <button type="button" className="group-toggle" aria-expanded={!isCollapsed} onClick={() => toggleCollapsed(topic.id)}>
            <GroupChevron />
            <span aria-hidden="true">#</span>
            <span>{topic.name}</span>
          </button>
          <button type="button" className="icon-button" aria-label="更多操作"
            onClick={(event) => openMenu(label, belowOf(event.currentTarget), topicEntries(topic), event.currentTarget)}>
            <MoreIcon />
          </button>
          <Tooltip content="新建对话">
            <button type="button" className="icon-button" aria-label={`在${topic.name}中新建对话`} onClick={() => newConversationIn(topic.id)}>+</button>
          </Tooltip>
        </div>
        {isCollapsed ? null : groupBody(topic)}
      </section>
    );
  };

  const recentCollapsed = collapsed.includes(RECENT_GROUP);
  return (
    <div className="conversation-sidebar" aria-label="主题与最近对话" role="region">
      <div className="sidebar-top">
        <img className="sidebar-wordmark" src={wordmark} alt="Kestrova" height={16} />
        <button type="button" className="sidebar-entry" onClick={() => {
          closeDrawer();
          workspace.openResearchRoom();
        }}>我的研究室</button>
        <ResearchIndicator />
        <button type="button" className="sidebar-entry" onClick={() => {
          closeDrawer();
          workspace.openNewConversation();
        }}>新对话</button>
        <button type="button" className="sidebar-entry" aria-label="搜索" aria-keyshortcuts={ariaKeys(keys.search)} onClick={() => {
          closeDrawer();
          openSearch();
        }}>
          <span>搜索</span>
          <kbd className="sidebar-shortcut">{keys.search}</kbd>
        </button>
      </div>
      <nav ref={list} className="sidebar-navigation" aria-label="研究导航"
        onScroll={(event) => profileSessionStorage.setItem(SCROLL_KEY, String(Math.round(event.currentTarget.scrollTop)))}>
        {selection !== null ? (
          <div className="selection-bar">
            <span>已选 {selection.length} 条</span>
            <button type="button" disabled={busy || selection.length === 0} onClick={() => setPicker(selection)}>设置主题</button>
            <Tooltip content="退出多选">
              <button type="button" aria-label="退出多选" onClick={() => setSelection(null)}>退出多选</button>
            </Tooltip>
          </div>
        ) : null}
        <div className="sidebar-section-label">
          <span>主题</span>
          <Tooltip content="新建主题">
            <button type="button" className="icon-button" aria-label="新建主题" disabled={busy} onClick={() => newTopic([])}>+</button>
          </Tooltip>
        </div>
        {model.topics.length === 0 ? <p className="group-empty">暂无主题</p> : model.topics.map(topicGroup)}
        <section className="sidebar-group" data-group={RECENT_GROUP} data-drop-target={dropTarget === RECENT_GROUP || undefined}
          aria-label="最近" {...dropHandlers(RECENT_GROUP)}>
          <div className="group-header">
            <button type="button" className="group-toggle" aria-expanded={!recentCollapsed} onClick={() => toggleCollapsed(RECENT_GROUP)}>
              <GroupChevron />
              <span>最近</span>
            </button>
          </div>
          {recentCollapsed ? null : groupBody(model.recent)}
        </section>
      </nav>
      <div className="sidebar-foot">
        <ManualButton />
        <button type="button" className="sidebar-entry" onClick={() => {
          closeDrawer();
          window.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT));
        }}>设置</button>
      </div>
      {menu ? <PopupMenu label={menu.label} at={menu.at} entries={menu.entries} onClose={closeMenu} /> : null}
      {nameRequest ? <NameDialog request={nameRequest} onClose={() => setNameRequest(null)} /> : null}
      {picker ? (
        <TopicPicker threadIds={picker} model={model} busy={busy} onAssign={(topicId) => assign(picker, topicId)}
          onNewTopic={() => {
            const ids = picker;
            setPicker(null);
            newTopic(ids);
          }}
          onClose={() => setPicker(null)} />
      ) : null}
    </div>
  );
}
