// The main application module. It starts the command layer (the profile and
// its interface state) before anything is drawn, then draws the main frame
// with the notice area under the storage guard. The workspace screens are not
// part of this build yet: the frame shows the drawn title bar and says so.

import { useEffect, useState, useSyncExternalStore } from "react";
import type { Root } from "react-dom/client";
import { profileLocalStorage, startCommandLayer } from "../common/commands";
import { Tooltip } from "../common/elements";
import { NoticeArea } from "../common/notices";
import { applyDesktopTheme } from "./appearance";
import { conversationNotReady, startActivations, startVisibilityReport } from "./notifications";
import { createResearchData } from "./researchData";
import { StartupShell } from "./StartupShell";
import { AccountMenu } from "../account/AccountMenu";
import { AccountProvider, OPEN_ACCOUNT_EVENT } from "../account/AccountProvider";
import { AccountSurface } from "../account/AccountSurface";
import { holdCloseForInterfaceState, installStorageNotice, refuseFileDrops } from "./storageGuard";
import { TitleBar } from "./TitleBar";
import wordmark from "./wordmark.svg";
import "./startApplication.css";

export const WORKSPACE_NOT_READY = "工作区界面尚未就绪。";

export const SIDEBAR_TOGGLE = "切换侧边栏";
// The saved desktop state of the profile; the sidebar's open state is the
// part of it that the frame keeps so far.
export const DESKTOP_STATE_KEY = "kestrova.desktop.v1";

function readDesktopState(): Record<string, unknown> {
  try {
    const stored = JSON.parse(profileLocalStorage.getItem(DESKTOP_STATE_KEY) ?? "{}");
    return typeof stored === "object" && stored !== null && !Array.isArray(stored) ? stored : {};
  } catch {
    return {};
  }
}

function SidebarIcon() {
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false" fill="none"
      stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round">
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <path d="M9 4v16" />
    </svg>
  );
}

function MainFrame({ snapshotRevision }: { snapshotRevision: unknown }) {
  const [sidebarOpen, setSidebarOpen] = useState(() => readDesktopState().sidebarOpen !== false);
  // The account page, until the settings frame hosts it.
  const [accountOpen, setAccountOpen] = useState(false);
  useEffect(() => {
    const open = () => setAccountOpen(true);
    window.addEventListener(OPEN_ACCOUNT_EVENT, open);
    return () => window.removeEventListener(OPEN_ACCOUNT_EVENT, open);
  }, []);
  const toggle = () => {
    const next = !sidebarOpen;
    setSidebarOpen(next);
    profileLocalStorage.setItem(DESKTOP_STATE_KEY, JSON.stringify({ ...readDesktopState(), sidebarOpen: next }));
  };
  return (
    <div className="desktop-frame app-frame" data-app="main" data-sidebar={sidebarOpen ? "open" : "closed"}
      data-snapshot-revision={typeof snapshotRevision === "number" ? snapshotRevision : undefined}>
      <TitleBar>
        <Tooltip content={SIDEBAR_TOGGLE} side="bottom">
          <button type="button" className="icon-button titlebar-sidebar" aria-label={SIDEBAR_TOGGLE}
            aria-pressed={sidebarOpen} onClick={toggle}>
            <SidebarIcon />
          </button>
        </Tooltip>
        <img className="app-wordmark" src={wordmark} alt="Kestrova" height={16} />
        <AccountMenu />
      </TitleBar>
      {accountOpen ? <AccountSurface onClose={() => setAccountOpen(false)} /> : null}
      <main className="app-body" hidden={accountOpen}>
        <p className="app-notice">{WORKSPACE_NOT_READY}</p>
      </main>
    </div>
  );
}

const research = createResearchData();

// Runs the research data list as active count as activity for the heartbeat.
function activeRuns(data: ReturnType<typeof research.get>["data"]): boolean {
  const runs = (data?.snapshot as { active_runs?: unknown } | null | undefined)?.active_runs;
  return Array.isArray(runs) && runs.length > 0;
}

// The main frame once the research data have loaded; until then the start-up
// screen, with the load's error and "重试" (a reload) once a load failed.
function Application({ reload }: { reload: () => void }) {
  const state = useSyncExternalStore(research.subscribe, research.get);
  useEffect(() => {
    if (!state.loaded) return;
    const report = startVisibilityReport(() => false);
    let stopActivations: (() => void) | undefined;
    let ended = false;
    void startActivations(conversationNotReady).then((end) => (ended ? end() : (stopActivations = end)));
    return () => {
      ended = true;
      report.stop();
      stopActivations?.();
    };
  }, [state.loaded]);
  if (!state.loaded) return <StartupShell error={state.error} retry={state.error === "" ? undefined : reload} />;
  return <MainFrame snapshotRevision={state.data?.snapshot?.revision} />;
}

// Rejects with the failure's text when the profile or its interface state
// cannot be read: the boot shows it on the start-up screen with "重试".
export async function startApplication(root: Root, reload: () => void = () => location.reload()): Promise<void> {
  installStorageNotice();
  refuseFileDrops();
  await startCommandLayer();
  await holdCloseForInterfaceState();
  await applyDesktopTheme(document.documentElement);
  // The start-up screen stays until the first load of the research data.
  await research.start();
  await research.firstSettled();
  root.render(
    <>
      <AccountProvider activeRuns={() => activeRuns(research.get().data)}>
        <Application reload={reload} />
      </AccountProvider>
      <NoticeArea />
    </>,
  );
  await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
}
