// The sidebar frame: the conversation sidebar docked beside the workspace,
// or floating as a drawer (closed, hover or latched) when the window is
// narrow or the docked sidebar is collapsed; its toggle and resize handle.

import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type ReactNode, type RefObject } from "react";
import { Tooltip } from "../common/elements";
import { useSidebarView } from "./contentViews";
import { clampSidebarWidth, SIDEBAR_DEFAULT, SIDEBAR_MAX, SIDEBAR_MIN } from "./desktopState";
import { workspace } from "./workspace";
import { beginSeparatorDrag, separatorKeyTarget } from "./separator";
import { dialogOpen, isRecording, matchShortcut, WORKSPACE_SHORTCUT_EVENT } from "../shortcuts/shortcuts";

export const SIDEBAR_TOGGLE = "切换侧边栏";
export const SIDEBAR_RESIZE = "调整会话侧栏宽度";
export const SIDEBAR_NOT_READY = "会话侧栏尚未就绪。";
// Fired by a choice inside the sidebar (and by the global search): a
// floating drawer closes.
export const CLOSE_DRAWER_EVENT = "kestrova-close-sidebar-drawer";
export const HOVER_CLOSE_MS = 200;
export const NARROW_MIN = 900;
export const NARROW_CONTENT = 640;
export const SIDEBAR_COLLAPSE_PAST = 24;
const STEP = 10;
const STEP_LARGE = 50;

// The handle that resizes the sidebar's width (stored for the conversation
// sidebar and the settings' navigation alike): arrows step 10 px, with Shift
// 50 px, Home and End go to the limits, a double click restores the default
// and a drag follows the pointer from the column's left edge. With
// `onCollapse`, a drag more than 24 px below the narrowest width calls it.
export function SidebarResizeHandle({ label, width, column, onCollapse, className = "" }: {
  label: string; width: number; column: RefObject<HTMLElement | null>; onCollapse?: () => void; className?: string;
}) {
  const dragging = useRef(false);
  const resizeTo = (next: number) => workspace.setSidebar({ sidebarWidth: clampSidebarWidth(next) });
  return (
    <div className={`sidebar-resize${className === "" ? "" : ` ${className}`}`} role="separator" aria-label={label} aria-orientation="vertical"
      tabIndex={0} aria-valuemin={SIDEBAR_MIN} aria-valuemax={SIDEBAR_MAX} aria-valuenow={width}
      onDoubleClick={() => resizeTo(SIDEBAR_DEFAULT)}
      onKeyDown={(event) => {
        const next = separatorKeyTarget(event, width, SIDEBAR_MIN, SIDEBAR_MAX, STEP, STEP_LARGE);
        if (next === null) return;
        event.preventDefault();
        resizeTo(next);
      }}
      onPointerDown={(event) => {
        if (beginSeparatorDrag(event)) dragging.current = true;
      }}
      onPointerMove={(event) => {
        if (!dragging.current || !column.current) return;
        const next = event.clientX - column.current.getBoundingClientRect().left;
        if (onCollapse && next < SIDEBAR_MIN - SIDEBAR_COLLAPSE_PAST) {
          dragging.current = false;
          onCollapse();
          return;
        }
        resizeTo(next);
      }}
      onPointerUp={() => (dragging.current = false)}
      onPointerCancel={() => (dragging.current = false)} />
  );
}

export type DrawerState = "closed" | "hover" | "latched";

export const isNarrow = (windowWidth: number, sidebarWidth: number) => windowWidth < Math.max(NARROW_MIN, sidebarWidth + NARROW_CONTENT);

function SidebarIcon() {
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false" fill="none"
      stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round">
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <path d="M9 4v16" />
    </svg>
  );
}

// Areas that count as the sidebar for the hover drawer.
const OVERLAYS = "[role=menu], [role=dialog], [role=alertdialog], [role=tooltip]";

function keepsDrawerOpen(sidebar: HTMLElement | null): boolean {
  if (document.querySelector(OVERLAYS)) return true;
  const active = document.activeElement;
  if (!sidebar || !active || !sidebar.contains(active)) return false;
  if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement || (active as HTMLElement).isContentEditable) return true;
  try {
    return active.matches(":focus-visible");
  } catch {
    return false;
  }
}

export interface SidebarFrameProps {
  // Draws the title bar with the toggle in it.
  titleBar: (toggle: ReactNode) => ReactNode;
  // Shown in place of the frame, which stays mounted but hidden.
  cover?: ReactNode;
  // Whether the cover hides the frame now (a cover kept mounted while closed
  // says false); by default, whenever there is one.
  covered?: boolean;
  children: ReactNode;
}

export function SidebarFrame({ titleBar, cover = null, covered = cover !== null, children }: SidebarFrameProps) {
  const state = useSyncExternalStore(workspace.subscribe, workspace.get);
  const { sidebarOpen, sidebarWidth } = state.desktop;
  const [windowWidth, setWindowWidth] = useState(() => innerWidth);
  const [drawer, setDrawer] = useState<DrawerState>("closed");
  const sidebar = useRef<HTMLElement>(null);
  const toggleButton = useRef<HTMLButtonElement>(null);
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const SidebarView = useSidebarView();
  const narrow = isNarrow(windowWidth, sidebarWidth);
  const docked = !narrow && sidebarOpen;
  const floatingOpen = !docked && drawer !== "closed";
  const visible = docked || floatingOpen;

  const cancelHoverClose = () => {
    clearTimeout(hoverTimer.current);
    hoverTimer.current = undefined;
  };
  const closeDrawer = useCallback(() => {
    cancelHoverClose();
    setDrawer("closed");
  }, []);
  const focusToggleIfInside = () => {
    if (sidebar.current?.contains(document.activeElement)) toggleButton.current?.focus();
  };

  useEffect(() => {
    const onResize = () => {
      setWindowWidth(innerWidth);
      closeDrawer();
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [closeDrawer]);

  // A floating drawer closes on a pointer-down outside, on blur and on Escape.
  useEffect(() => {
    if (!floatingOpen) return;
    const inside = (target: EventTarget | null) =>
      target instanceof Node &&
      (sidebar.current?.contains(target) || toggleButton.current?.contains(target) ||
        (target instanceof Element && target.closest(OVERLAYS) !== null));
    const onPointerDown = (event: PointerEvent) => {
      if (!inside(event.target)) closeDrawer();
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || isRecording()) return;
      focusToggleIfInside();
      closeDrawer();
    };
    const onLeaveDocument = (event: PointerEvent) => {
      if (event.relatedTarget === null) scheduleHoverClose();
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    window.addEventListener("blur", closeDrawer);
    window.addEventListener("keydown", onKey);
    document.documentElement.addEventListener("pointerleave", onLeaveDocument);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      window.removeEventListener("blur", closeDrawer);
      window.removeEventListener("keydown", onKey);
      document.documentElement.removeEventListener("pointerleave", onLeaveDocument);
    };
  });

  useEffect(() => () => cancelHoverClose(), []);

  useEffect(() => {
    window.addEventListener(CLOSE_DRAWER_EVENT, closeDrawer);
    return () => window.removeEventListener(CLOSE_DRAWER_EVENT, closeDrawer);
  }, [closeDrawer]);

  // The sidebar shortcut (Ctrl+B unless rebound; inside text it stays bold),
  // pressed in this window or forwarded by the research page in its frame
  // (the workspace shortcut event, also for buttons).
  const toggleRef = useRef<() => void>(() => {});
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (isRecording() || matchShortcut(event) !== "sidebar") return;
      event.preventDefault();
      if (event.repeat || dialogOpen()) return;
      toggleRef.current();
    };
    const onShortcut = (event: Event) => {
      if ((event as CustomEvent<unknown>).detail !== "sidebar" || isRecording() || dialogOpen()) return;
      toggleRef.current();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener(WORKSPACE_SHORTCUT_EVENT, onShortcut);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener(WORKSPACE_SHORTCUT_EVENT, onShortcut);
    };
  }, []);

  function scheduleHoverClose() {
    if (drawer !== "hover") return;
    cancelHoverClose();
    hoverTimer.current = setTimeout(() => {
      hoverTimer.current = undefined;
      if (keepsDrawerOpen(sidebar.current)) return;
      setDrawer((now) => (now === "hover" ? "closed" : now));
    }, HOVER_CLOSE_MS);
  }

  const onPointerEnter = () => {
    cancelHoverClose();
    if (!docked && drawer === "closed") setDrawer("hover");
  };
  const onPointerLeave = (event: React.PointerEvent) => {
    const next = event.relatedTarget;
    if (next instanceof Node && (sidebar.current?.contains(next) || toggleButton.current?.contains(next))) return;
    if (next instanceof Element && next.closest(OVERLAYS)) return;
    scheduleHoverClose();
  };

  const toggle = () => {
    if (narrow) {
      setDrawer((now) => (now === "latched" ? "closed" : "latched"));
      return;
    }
    if (sidebarOpen) {
      focusToggleIfInside();
      closeDrawer();
      workspace.setSidebar({ sidebarOpen: false });
    } else {
      closeDrawer();
      workspace.setSidebar({ sidebarOpen: true });
    }
  };

  toggleRef.current = toggle;

  // The resize handle of the docked sidebar; a drag far enough below the
  // narrowest width collapses it.
  const handle = docked ? (
    <SidebarResizeHandle label={SIDEBAR_RESIZE} width={sidebarWidth} column={sidebar}
      onCollapse={() => workspace.setSidebar({ sidebarOpen: false })} />
  ) : null;

  const toggleElement = (
    <Tooltip content={SIDEBAR_TOGGLE} side="bottom">
      <button ref={toggleButton} type="button" className="icon-button titlebar-sidebar" aria-label={SIDEBAR_TOGGLE}
        aria-pressed={visible} onClick={toggle}
        onPointerEnter={onPointerEnter} onPointerLeave={onPointerLeave}>
        <SidebarIcon />
      </button>
    </Tooltip>
  );

  const mode = docked ? "docked" : drawer;
  return (
    <>
      {titleBar(toggleElement)}
      {cover}
      <div className="workspace-frame" data-sidebar={mode} hidden={covered} inert={covered}>
        <aside ref={sidebar} className={docked ? "sidebar docked" : "sidebar floating"} data-sidebar-state={mode}
          aria-label="会话侧栏" aria-hidden={!visible || undefined} inert={!visible}
          style={{ width: sidebarWidth }}
          onPointerEnter={docked ? undefined : onPointerEnter} onPointerLeave={docked ? undefined : onPointerLeave}>
          <div className="sidebar-content">
            {SidebarView ? <SidebarView /> : <p className="sidebar-missing">{SIDEBAR_NOT_READY}</p>}
          </div>
          {handle}
        </aside>
        <div className="workspace-main">{children}</div>
      </div>
    </>
  );
}
