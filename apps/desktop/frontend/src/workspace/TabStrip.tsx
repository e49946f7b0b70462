// The tab strip of one pane: the tabs with their icons, titles and close
// buttons, keyboard selection, the context menu, scrolling (buttons and the
// wheel), tab drag and drop, the "新对话" button and, on the focused pane's
// strip, the layout controls.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type DragEvent, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { CutTitle } from "../common/CutTitle";
import { Tooltip } from "../common/elements";
import { useDismiss } from "../common/layers";
import { usePointPlace } from "../common/Menu";
import { Icon, PUBLICATION_ICONS, type IconName } from "../common/icons";
import { focus as focusPane, move, othersOf, place, select, swap, tabsOf, toggleSplit, type Content, type ContentKind, type ContentLayout, type Pane, type Tab } from "./layout";
import { previewKinds } from "./previewable";
import { titleOf, type WorkspaceState } from "./store";
import { workspace } from "./workspace";
import { openUpdatesPage, PROJECT_MENU_ENTRY, ResearchTabMark, useProjectMenuEntry } from "../updates/views";

export const TAB_MIME = "application/x-kestrova-content-tab";
export const SCROLL_BACK = "向前滚动标签";
export const SCROLL_FORWARD = "向后滚动标签";
export const EDGE_SCROLL_ZONE = 28;
export const EDGE_SCROLL_STEP = 20;
const TAB_GAP = 2;

export const sideName = (pane: Pane) => (pane === 0 ? "左" : "右");

// The width of the tab being dragged, for the shift of the tabs after the
// insertion point.
let draggedWidth = 0;

// Scrolls the list the least that shows `item` whole (its start when it is
// wider than the list).
function keepInView(list: HTMLElement, item: HTMLElement | null) {
  if (!item) return;
  const view = list.getBoundingClientRect();
  const right = view.left + list.clientWidth;
  const box = item.getBoundingClientRect();
  if (box.left < view.left) list.scrollLeft += box.left - view.left;
  else if (box.right > right) list.scrollLeft += Math.min(box.right - right, box.left - view.left);
}

// Clips away the tabs that the list's edges cut, so that only whole tabs
// show; nothing is clipped while every tab shows whole.
function clipCutTabs(list: HTMLElement) {
  const view = list.getBoundingClientRect();
  const right = view.left + list.clientWidth;
  let start = 0;
  let end = 0;
  for (const item of list.querySelectorAll<HTMLElement>(":scope > .tab-item")) {
    const box = item.getBoundingClientRect();
    if (box.left < view.left - 0.5 && box.right > view.left) start = Math.max(start, box.right - view.left);
    if (box.right > right + 0.5 && box.left < right) end = Math.max(end, right - box.left);
  }
  list.style.clipPath = start > 0 || end > 0 ? `inset(0 ${Math.ceil(end)}px 0 ${Math.ceil(start)}px)` : "";
}

// The research tab kinds carry the research page's marks and the project menu entry.
const isResearchTab = (kind: ContentKind) => kind === "research-room" || kind === "research-artifact";

export function closeLabel(tab: Tab, title: string): string {
  return tab.content.kind === "terminal" ? "结束并关闭终端" : `关闭标签：${title}`;
}

// The icon of a tab's content: a conversation, a terminal, a file (a table
// file its own), the research room, and each kind of research publication.
export function contentIcon(content: Content): IconName {
  switch (content.kind) {
    case "conversation":
      return "conversation";
    case "terminal":
      return "terminal";
    case "file":
    case "publication-file":
      return previewKinds(content.target.path).includes("table") ? "table" : "file";
    case "research-room":
      return "home";
    case "research-artifact":
      return PUBLICATION_ICONS[content.target.kind];
  }
}

export function ContentIcon({ content }: { content: Content }) {
  return <Icon name={contentIcon(content)} size={14} className="tab-icon" />;
}

interface MenuState {
  tabId: string;
  x: number;
  y: number;
}

function TabMenu({ menu, layout, onClose }: { menu: MenuState; layout: ContentLayout; onClose: () => void }) {
  const element = useRef<HTMLDivElement>(null);
  const position = usePointPlace(element, menu);
  const tab = layout.tabs.find((entry) => entry.id === menu.tabId);
  useEffect(() => {
    element.current?.querySelector<HTMLElement>("[role=menuitem]:not([disabled])")?.focus();
  }, []);
  useDismiss(true, [element], () => onClose());
  const projectEntry = useProjectMenuEntry();
  if (!tab) return null;
  const few = tabsOf(layout, tab.pane).length < 2;
  const run = (action: () => void) => () => {
    onClose();
    action();
  };
  return createPortal(
    <div ref={element} className="tab-menu" role="menu" aria-label="标签操作" style={position}
      onKeyDown={(event) => {
        if (event.key === "ArrowDown" || event.key === "ArrowUp") {
          event.preventDefault();
          const items = [...(element.current?.querySelectorAll<HTMLElement>("[role=menuitem]:not([disabled])") ?? [])];
          const at = items.indexOf(document.activeElement as HTMLElement);
          items[(at + (event.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.focus();
        }
      }}>
      {isResearchTab(tab.content.kind) && projectEntry ? (
        <button type="button" role="menuitem" onClick={run(openUpdatesPage)}>{PROJECT_MENU_ENTRY}</button>
      ) : null}
      <button type="button" role="menuitem" onClick={run(() => workspace.apply((current) => move(current, tab.id)))}>移至另一栏</button>
      <button type="button" role="menuitem" onClick={run(() => workspace.requestClose([tab.id]))}>关闭标签</button>
      <button type="button" role="menuitem" disabled={few}
        onClick={run(() => {
          const others = othersOf(layout, tab.id);
          workspace.apply((current) => select(current, tab.id));
          workspace.requestClose(others);
        })}>关闭其他标签</button>
    </div>,
    document.body,
  );
}

function LayoutControls({ layout }: { layout: ContentLayout }) {
  const [open, setOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ right: number; top: number }>({ right: 0, top: 0 });
  useLayoutEffect(() => {
    if (!open || !trigger.current) return;
    const anchor = trigger.current.getBoundingClientRect();
    setPlace({ right: Math.max(8, innerWidth - anchor.right), top: anchor.bottom + 4 });
    menu.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
  }, [open]);
  useDismiss(open, [menu, trigger], (restoreFocus) => {
    setOpen(false);
    if (restoreFocus) trigger.current?.focus();
  });
  const splitLabel = layout.split ? "隐藏右侧分栏" : "显示右侧分栏";
  return (
    <div className="layout-controls">
      <Tooltip content={splitLabel} side="bottom">
        <button type="button" className="icon-button" aria-label={splitLabel} aria-pressed={layout.split}
          onClick={() => workspace.apply(toggleSplit)}>
          <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.5">
            <rect x="3" y="4" width="18" height="16" rx="2" />
            <path d="M12 4v16" />
          </svg>
        </button>
      </Tooltip>
      <button ref={trigger} type="button" className="icon-button" aria-label="布局" aria-haspopup="menu" aria-expanded={open}
        onClick={() => setOpen((now) => !now)}>
        <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" fill="currentColor">
          <circle cx="6" cy="12" r="1.5" /><circle cx="12" cy="12" r="1.5" /><circle cx="18" cy="12" r="1.5" />
        </svg>
      </button>
      {open
        ? createPortal(
            <div ref={menu} className="tab-menu" role="menu" aria-label="布局" style={{ right: place.right, top: place.top }}>
              <button type="button" role="menuitem" disabled={!layout.split}
                onClick={() => {
                  setOpen(false);
                  workspace.apply(swap);
                }}>交换左右栏</button>
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}

export interface TabStripProps {
  pane: Pane;
  state: WorkspaceState;
  controls: boolean;
  // "切换到{side}栏" while split but only one pane fits.
  switchTo: Pane | null;
}

export function TabStrip({ pane, state, controls, switchTo }: TabStripProps) {
  const layout = state.desktop.contentLayout;
  const tabs = tabsOf(layout, pane);
  const list = useRef<HTMLDivElement>(null);
  const [overflow, setOverflow] = useState(false);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [dropBefore, setDropBefore] = useState<string | null | undefined>(undefined);
  const selected = layout.selected[pane];
  const closeMenu = useCallback(() => setMenu(null), []);

  // The selected tab stays in view whole, its × included (the item, not its
  // title button): when it is selected, when tabs come or go, when the
  // scroll buttons appear and narrow the list, and when it or the list
  // changes size (a copy's tab grows once its title arrives). A tab that an
  // edge of the list cuts is clipped away whole, so that beside a scrolled
  // strip no sliver of a tab shows.
  const tabKey = tabs.map((tab) => tab.id).join("\n");
  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    const fit = (keepSelected: boolean) => {
      setOverflow(element.scrollWidth > element.clientWidth + 1);
      if (keepSelected) keepInView(element, element.querySelector<HTMLElement>(":scope > .tab-item.selected"));
      clipCutTabs(element);
    };
    fit(true);
    const selectedItem = element.querySelector(":scope > .tab-item.selected");
    const observer = new ResizeObserver((entries) => fit(entries.some((entry) => entry.target === element || entry.target === selectedItem)));
    observer.observe(element);
    for (const item of element.querySelectorAll(":scope > .tab-item")) observer.observe(item);
    const onScroll = () => clipCutTabs(element);
    element.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      observer.disconnect();
      element.removeEventListener("scroll", onScroll);
    };
  }, [tabKey, selected, overflow]);

  // The wheel scrolls the strip sideways unless Ctrl is held.
  useEffect(() => {
    const element = list.current;
    if (!element) return;
    const onWheel = (event: WheelEvent) => {
      if (event.ctrlKey) return;
      const raw = Math.abs(event.deltaX) > Math.abs(event.deltaY) ? event.deltaX : event.deltaY;
      const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? element.clientWidth : 1;
      if (raw === 0) return;
      event.preventDefault();
      element.scrollLeft += raw * unit;
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, []);

  const scrollBy = (direction: 1 | -1) => {
    const element = list.current;
    if (!element) return;
    element.scrollBy?.({ left: direction * Math.max(100, 0.8 * element.clientWidth) });
  };

  const focusTab = (id: string) =>
    requestAnimationFrame(() => list.current?.querySelector<HTMLElement>(`[data-tab-id="${CSS.escape(id)}"]`)?.focus());

  const onKey = (event: KeyboardEvent, index: number) => {
    let next: number | null = null;
    if (event.key === "ArrowRight") next = (index + 1) % tabs.length;
    else if (event.key === "ArrowLeft") next = (index - 1 + tabs.length) % tabs.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = tabs.length - 1;
    if (next === null) return;
    event.preventDefault();
    const id = tabs[next].id;
    workspace.apply((current) => select(current, id));
    focusTab(id);
  };

  // The tab before which a drop at clientX lands (null: at the end).
  const insertionAt = (clientX: number): string | null => {
    for (const element of list.current?.querySelectorAll<HTMLElement>("[data-tab-id]") ?? []) {
      const box = element.getBoundingClientRect();
      if (box.left + box.width / 2 > clientX) return element.dataset.tabId ?? null;
    }
    return null;
  };

  const onDragOver = (event: DragEvent) => {
    if (!event.dataTransfer.types.includes(TAB_MIME)) return;
    event.preventDefault();
    event.stopPropagation();
    event.dataTransfer.dropEffect = "move";
    const element = list.current;
    if (element) {
      const box = element.getBoundingClientRect();
      if (event.clientX < box.left + EDGE_SCROLL_ZONE) element.scrollLeft -= EDGE_SCROLL_STEP;
      else if (event.clientX > box.right - EDGE_SCROLL_ZONE) element.scrollLeft += EDGE_SCROLL_STEP;
    }
    setDropBefore(insertionAt(event.clientX));
  };

  const onDrop = (event: DragEvent) => {
    const id = event.dataTransfer.getData(TAB_MIME);
    setDropBefore(undefined);
    if (id === "") return;
    event.preventDefault();
    event.stopPropagation();
    const before = insertionAt(event.clientX);
    workspace.apply((current) => place(current, id, pane, before));
  };

  const dropIndex = dropBefore === undefined ? -1 : dropBefore === null ? tabs.length : tabs.findIndex((tab) => tab.id === dropBefore);

  return (
    <div className="tab-strip" data-pane={pane}>
      {overflow ? (
        <button type="button" className="icon-button tab-scroll" aria-label={SCROLL_BACK} onClick={() => scrollBy(-1)}>‹</button>
      ) : null}
      <div ref={list} className="tab-list" role="tablist" aria-label={`${sideName(pane)}栏标签`}
        onDragOver={onDragOver} onDragLeave={(event) => {
          if (!list.current?.contains(event.relatedTarget as Node)) setDropBefore(undefined);
        }} onDrop={onDrop}>
        {tabs.map((tab, index) => {
          const title = titleOf(tab, state.threads);
          const isSelected = tab.id === selected;
          const shifted = dropIndex >= 0 && index >= dropIndex;
          return (
            <div key={tab.id} role="presentation" className={isSelected ? "tab-item selected" : "tab-item"}
              style={shifted ? { transform: `translateX(${draggedWidth + TAB_GAP}px)` } : undefined}>
              <button type="button" role="tab" className="tab" data-tab-id={tab.id} aria-selected={isSelected}
                tabIndex={isSelected ? 0 : -1} draggable
                onClick={() => workspace.apply((current) => select(current, tab.id))}
                onKeyDown={(event) => onKey(event, index)}
                onContextMenu={(event) => {
                  event.preventDefault();
                  setMenu({ tabId: tab.id, x: event.clientX, y: event.clientY });
                }}
                onDragStart={(event) => {
                  event.dataTransfer.setData(TAB_MIME, tab.id);
                  event.dataTransfer.effectAllowed = "move";
                  draggedWidth = (event.currentTarget.parentElement ?? event.currentTarget).getBoundingClientRect().width;
                }}
                onDragEnd={() => setDropBefore(undefined)}>
                {isResearchTab(tab.content.kind)
                  ? <ResearchTabMark fallback={<ContentIcon content={tab.content} />} />
                  : <ContentIcon content={tab.content} />}
                <span className="tab-title"><CutTitle title={title} /></span>
              </button>
              <button type="button" className="tab-close" aria-label={closeLabel(tab, title)} draggable={false}
                onDragStart={(event) => event.preventDefault()}
                onClick={() => workspace.requestClose([tab.id])}>×</button>
            </div>
          );
        })}
      </div>
      {overflow ? (
        <button type="button" className="icon-button tab-scroll" aria-label={SCROLL_FORWARD} onClick={() => scrollBy(1)}>›</button>
      ) : null}
      <Tooltip content="新对话" side="bottom">
        <button type="button" className="icon-button tab-new" aria-label="新对话" onClick={() => workspace.openNewConversation(pane)}>+</button>
      </Tooltip>
      {switchTo !== null ? (
        <button type="button" className="pane-switch" onClick={() => workspace.apply((current) => focusPane(current, switchTo))}>
          切换到{sideName(switchTo)}栏
        </button>
      ) : null}
      {controls ? <LayoutControls layout={layout} /> : null}
      {menu !== null ? <TabMenu menu={menu} layout={layout} onClose={closeMenu} /> : null}
    </div>
  );
}
