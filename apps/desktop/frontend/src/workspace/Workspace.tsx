// The research screen's pane area: the draft-tab restore, one or two panes
// with their tab strips, the divider, the mounted content of each tab and
// the "放弃草稿？" confirmation.

import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type DragEvent, type PointerEvent as ReactPointerEvent } from "react";
import { Dialog } from "../common/Dialog";
import { LoadingIndicator } from "../common/elements";
import { ContentChooser } from "./ContentChooser";
import { contentView, useContentViews, type ContentViewProps } from "./contentViews";
import { isNewConversation, place, ratio as setRatio, shownTabIds, tabsOf, toggleSplit, type Pane, type Tab } from "./layout";
import { installNoticePlacement } from "./noticePlacement";
import { claimPaneOf, installFramePaneFocus } from "./paneFocus";
import type { WorkspaceState } from "./store";
import { beginSeparatorDrag, separatorKeyTarget } from "./separator";
import { TAB_MIME, TabStrip } from "./TabStrip";
import { workspace } from "./workspace";
import "./workspace.css";

export const DUAL_MIN_WIDTH = 920;
export const COLUMN_MIN = 400;
export const DIVIDER_STEP = 10;
export const DIVIDER_STEP_LARGE = 50;
export const COLLAPSE_PAST = 24;
export const RESTORING_TEXT = "正在恢复工作台";
export const RELOAD_DRAFTS = "重新载入草稿";
export const DIVIDER_LABEL = "调整分栏宽度";
export const CONVERSATION_NOT_READY = "对话界面尚未就绪。";
export const FILE_VIEW_NOT_READY = "文件预览尚未就绪。";
export const TERMINAL_NOT_READY = "终端尚未就绪。";
export const RESEARCH_VIEW_NOT_READY = "研究室界面尚未就绪。";

// The smallest column: max(400, 30 % of the width).
export const columnMin = (width: number) => Math.max(COLUMN_MIN, 0.3 * width);
export const leftWidthOf = (ratio: number, width: number) => {
  const min = columnMin(width);
  return Math.min(Math.max((ratio / 100) * width, min), width - min);
};

function useWidth(element: React.RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const target = element.current;
    if (!target) return;
    setWidth(target.clientWidth);
    const observer = new ResizeObserver(() => setWidth(target.clientWidth));
    observer.observe(target);
    return () => observer.disconnect();
  }, [element]);
  return width;
}

function Missing({ text }: { text: string }) {
  return <p className="tab-missing">{text}</p>;
}

// What a tab shows: the registered view of its kind, else a notice that the
// kind's screen is not ready (a new conversation still offers the chooser).
function TabContent(props: ContentViewProps) {
  const { content } = props;
  const View = contentView(content.kind) as React.ComponentType<ContentViewProps> | undefined;
  if (View) return <View {...props} />;
  switch (content.kind) {
    case "conversation":
      return (
        <div className="conversation-fallback" data-notification-thread={content.thread || undefined}>
          {content.thread === "" ? <ContentChooser pane={props.pane} topic={content.topic} /> : null}
          <Missing text={CONVERSATION_NOT_READY} />
        </div>
      );
    case "terminal":
      return <Missing text={TERMINAL_NOT_READY} />;
    case "file":
      return <Missing text={FILE_VIEW_NOT_READY} />;
    default:
      return <Missing text={RESEARCH_VIEW_NOT_READY} />;
  }
}

// Terminals and new conversations stay mounted while in the layout; a
// conversation of a thread only while shown; heavy tabs until unloaded.
function mounted(tab: Tab, shown: boolean, state: WorkspaceState): boolean {
  if (shown) return true;
  if (tab.content.kind === "terminal") return true;
  if (tab.content.kind === "conversation") return isNewConversation(tab.content);
  return state.loaded.has(tab.id);
}

function PaneView({ pane, state, visible, dual, width, switchTo }: {
  pane: Pane; state: WorkspaceState; visible: boolean; dual: boolean; width: number | undefined; switchTo: Pane | null;
}) {
  const layout = state.desktop.contentLayout;
  const shownIds = new Set(shownTabIds(layout));
  const focused = layout.focus === pane;
  const controls = dual ? pane === 1 : focused;
  // Menus drawn outside the pane (the layout menu, a tab's context menu)
  // reach it through the component tree only: they do not count as inside.
  const claimFocus = (event: React.SyntheticEvent) => {
    const target = event.target;
    if (target instanceof Element && event.currentTarget.contains(target)) claimPaneOf(target);
  };
  const onDragOver = (event: DragEvent) => {
    if (!event.dataTransfer.types.includes(TAB_MIME)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "move";
  };
  const onDrop = (event: DragEvent) => {
    const id = event.dataTransfer.getData(TAB_MIME);
    if (id === "") return;
    event.preventDefault();
    workspace.apply((current) => place(current, id, pane, null));
  };
  return (
    <section className={focused ? "pane focused" : "pane"} data-pane={pane} hidden={!visible} inert={!visible}
      aria-label={pane === 0 ? "左栏" : "右栏"} style={width !== undefined ? { flex: `0 0 ${width}px` } : undefined}
      onPointerDownCapture={claimFocus} onFocusCapture={claimFocus}>
      <TabStrip pane={pane} state={state} controls={controls} switchTo={switchTo} />
      <div className="pane-content" onDragOver={onDragOver} onDrop={onDrop}>
        {tabsOf(layout, pane).map((tab) => {
          const shown = visible && shownIds.has(tab.id);
          if (!mounted(tab, shown, state)) return null;
          return (
            <div key={tab.id} className="tab-panel" role="tabpanel" data-tab-panel={tab.id} hidden={!shown} inert={!shown}>
              <TabContent tabId={tab.id} content={tab.content} pane={pane} shown={shown} focused={focused} />
            </div>
          );
        })}
      </div>
    </section>
  );
}

function Divider({ width, leftWidth, box }: { width: number; leftWidth: number; box: React.RefObject<HTMLDivElement | null> }) {
  const min = columnMin(width);
  const max = width - min;
  const dragging = useRef(false);
  const toRatio = (px: number) => workspace.apply((current) => setRatio(current, (Math.min(Math.max(px, min), max) / width) * 100));
  const collapse = () => {
    workspace.apply(toggleSplit);
    requestAnimationFrame(() => {
      const left = box.current?.querySelector<HTMLElement>('.pane[data-pane="0"] .tab-panel:not([hidden])');
      const control = left?.querySelector<HTMLElement>("button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])");
      (control ?? box.current?.querySelector<HTMLElement>('.pane[data-pane="0"] [role=tab][aria-selected=true]'))?.focus();
    });
  };
  const onMove = (event: ReactPointerEvent) => {
    if (!dragging.current || !box.current) return;
    const px = event.clientX - box.current.getBoundingClientRect().left;
    if (px > max + COLLAPSE_PAST) {
      dragging.current = false;
      collapse();
      return;
    }
    toRatio(px);
  };
  return (
    <div className="pane-divider" role="separator" aria-label={DIVIDER_LABEL} aria-orientation="vertical" tabIndex={0}
      aria-valuemin={Math.round(min)} aria-valuemax={Math.round(max)} aria-valuenow={Math.round(leftWidth)}
      onDoubleClick={() => workspace.apply((current) => setRatio(current, 50))}
      onKeyDown={(event) => {
        const next = separatorKeyTarget(event, leftWidth, min, max, DIVIDER_STEP, DIVIDER_STEP_LARGE);
        if (next === null) return;
        event.preventDefault();
        toRatio(next);
      }}
      onPointerDown={(event) => {
        if (beginSeparatorDrag(event)) dragging.current = true;
      }}
      onPointerMove={onMove}
      onPointerUp={() => (dragging.current = false)}
      onPointerCancel={() => (dragging.current = false)} />
  );
}

function DiscardDialog({ onCancel, onConfirm }: { onCancel: () => void; onConfirm: () => void }) {
  return (
    <Dialog title="放弃草稿？" role="alertdialog" onClose={onCancel} focusFirst>
      <p>关闭后将丢弃这些标签中尚未发送的内容。</p>
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onCancel}>继续编辑</button>
        <button type="button" className="button button-danger" onClick={onConfirm}>放弃草稿</button>
      </div>
    </Dialog>
  );
}

export function Workspace() {
  const state = useSyncExternalStore(workspace.subscribe, workspace.get);
  useContentViews();
  const box = useRef<HTMLDivElement>(null);
  const width = useWidth(box);
  const layout = state.desktop.contentLayout;
  const ready = state.restore.status === "done";
  const dual = ready && layout.split && width >= DUAL_MIN_WIDTH;
  const leftWidth = leftWidthOf(layout.ratio, width);

  useEffect(() => installFramePaneFocus(), []);
  useEffect(() => installNoticePlacement(), []);

  // When the right pane closes, the left pane's selected tab takes the focus.
  const wasSplit = useRef(layout.split);
  useEffect(() => {
    const closedRight = wasSplit.current && !layout.split;
    wasSplit.current = layout.split;
    if (!closedRight || layout.selected[0] === null) return;
    const active = document.activeElement;
    if (active && active !== document.body && box.current?.querySelector('.pane[data-pane="0"]')?.contains(active)) return;
    box.current?.querySelector<HTMLElement>('.pane[data-pane="0"] [role=tab][aria-selected=true]')?.focus();
  }, [layout.split, layout.selected]);

  let body;
  if (state.restore.status === "failed") {
    body = (
      <div className="workspace-restore">
        <p role="alert">{state.restore.error}</p>
        <button type="button" onClick={() => void workspace.restoreDrafts()}>{RELOAD_DRAFTS}</button>
      </div>
    );
  } else if (!ready) {
    body = <div className="workspace-restore"><LoadingIndicator label={RESTORING_TEXT} /></div>;
  } else {
    const switchTo = !dual && layout.split ? (layout.focus === 0 ? 1 : 0) : null;
    body = (
      <>
        <PaneView pane={0} state={state} visible={dual || layout.focus === 0} dual={dual} width={dual ? leftWidth : undefined}
          switchTo={layout.focus === 0 ? switchTo : null} />
        {dual ? <Divider width={width} leftWidth={leftWidth} box={box} /> : null}
        <PaneView pane={1} state={state} visible={dual || (layout.split && layout.focus === 1)} dual={dual} width={undefined}
          switchTo={layout.focus === 1 ? switchTo : null} />
      </>
    );
  }
  return (
    <div ref={box} className="workspace" data-dual={dual || undefined} data-split={layout.split || undefined}>
      {body}
      {state.confirmClose !== null ? (
        <DiscardDialog onCancel={() => workspace.cancelDiscard()} onConfirm={() => void workspace.confirmDiscard()} />
      ) : null}
    </div>
  );
}
