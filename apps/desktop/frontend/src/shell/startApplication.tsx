// The main application module. It starts the command layer (the profile and
// its interface state) before anything is drawn, then draws the main frame
// with the notice area under the storage guard: the drawn title bar and the
// research screen (the sidebar frame around the workspace).

import { useEffect, useSyncExternalStore } from "react";
import type { Root } from "react-dom/client";
import { call, currentScope, startCommandLayer } from "../common/commands";
import { accountErrorText, ignoredFailure } from "../common/accountError";
import { NoticeArea } from "../common/notices";
import { DeletedPublicationDialog } from "./DeletedDialog";
import { registerConversationScreens } from "../conversation";
import { workspace } from "../workspace";
import { ResearchScreen } from "./ResearchScreen";
import { windowAppearance } from "../common/appearanceStore";
import { startActivations, startVisibilityReport, type Activation } from "./notifications";
import { createResearchData, type ResearchData } from "./researchData";
import { StartupShell, type StartupSignOut } from "./StartupShell";
import { AccountMenu } from "../account/AccountMenu";
import { AccountProvider } from "../account/AccountProvider";
import { GeneralSettingsProvider } from "../common/generalSettings";
import { SettingsFrame } from "../settings/SettingsFrame";
import { settingsSurface, useSettingsSurface } from "./settingsSurface";
import { holdCloseForInterfaceState, installStorageNotice, refuseFileDrops } from "./storageGuard";
import { TitleBar } from "./TitleBar";
import { MarketProvider } from "../market/MarketProvider";
import { preparationGate } from "../market/Preparation";
import { MarketStatusButton } from "../market/StatusButton";
import { ReconcileOnSignIn } from "../market/reconcile";
import { useSignInReturn } from "../market/returnRecord";
import { ClientTitleItem } from "../updates/views";
import wordmark from "../common/wordmark.svg";
import "./startApplication.css";

export { SIDEBAR_TOGGLE } from "../workspace/SidebarFrame";
export { DESKTOP_STATE_KEY } from "../workspace/desktopState";

// A conversation opened by the shell (a notification, an update's thread)
// goes to the left pane and becomes the current thread.
const openInLeftPane = (thread: string, knownWorkspace?: string) => workspace.openConversation(thread, 0, knownWorkspace);

function MainFrame({ data }: { data: ResearchData | null }) {
  const snapshotRevision = data?.snapshot?.revision;
  // The settings cover the workspace while they are open ("kestrova-open-account"
  // opens them at the page "账户"); once opened they stay mounted, hidden.
  const settings = useSettingsSurface(settingsSurface, openInLeftPane);
  // A sign-in that a screen asked for returns to the page it came from.
  useSignInReturn(settingsSurface.open);
  return (
    <div className="desktop-frame app-frame" data-app="main"
      data-snapshot-revision={typeof snapshotRevision === "number" ? snapshotRevision : undefined}>
      <ResearchScreen data={data}
        titleBar={(toggle) => (
          <TitleBar>
            {toggle}
            <img className="app-wordmark" src={wordmark} alt="Kestrova" height={16} />
            <ClientTitleItem />
            <MarketStatusButton />
            <AccountMenu />
          </TitleBar>
        )}
        cover={settings.opened ? (
          <SettingsFrame open={settings.open} page={settings.page} onSelect={settingsSurface.select} onClose={settingsSurface.close} />
        ) : null}
        covered={settings.open} />
    </div>
  );
}

// A notification's conversation: the settings close and it opens in the left pane.
const openActivation = (activation: Activation) => {
  settingsSurface.close();
  openInLeftPane(activation.thread, activation.workspace);
};

const research = createResearchData();
registerConversationScreens(research);

// The way out of a start that fails for a signed-in profile (its own reads
// failing the same way at every retry): the profile's sign-out, after which
// the page starts again as the guest. None for the guest, or before the
// profile is known.
export function failedStartSignOut(reload: () => void = () => location.reload()): StartupSignOut | undefined {
  const scope = currentScope();
  if (scope === "" || scope === "guest" || scope === "fixture") return undefined;
  return async () => {
    try {
      await call("account_logout", { allSessions: false });
    } catch (error) {
      // Cancelled by the switch to the guest: the page is reloading already.
      if (!ignoredFailure(error)) return accountErrorText(error);
    }
    reload();
    return "";
  };
}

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
    const report = startVisibilityReport(() => settingsSurface.get().open);
    // The visible threads change with the settings and the content layout.
    const stopSettings = settingsSurface.subscribe(report.schedule);
    const stopLayout = workspace.subscribe(report.schedule);
    let stopActivations: (() => void) | undefined;
    let ended = false;
    void startActivations(openActivation).then((end) => (ended ? end() : (stopActivations = end)));
    return () => {
      ended = true;
      report.stop();
      stopSettings();
      stopLayout();
      stopActivations?.();
    };
  }, [state.loaded]);
  if (!state.loaded) {
    const failed = state.error !== "";
    return <StartupShell error={state.error} retry={failed ? reload : undefined} signOut={failed ? failedStartSignOut(reload) : undefined} />;
  }
  return <MainFrame data={state.data} />;
}

// Rejects with the failure's text when the profile or its interface state
// cannot be read: the boot shows it on the start-up screen with "重试" and,
// for a signed-in profile, "退出登录" (failedStartSignOut).
export async function startApplication(root: Root, reload: () => void = () => location.reload()): Promise<void> {
  installStorageNotice();
  refuseFileDrops();
  await startCommandLayer();
  await holdCloseForInterfaceState();
  // The appearance as stored (read by the boot), following the system theme.
  await windowAppearance().start();
  // The start-up screen stays until the first load of the research data.
  await research.start();
  await research.firstSettled();
  root.render(
    <>
      <MarketProvider>
        <AccountProvider gate={preparationGate} activeRuns={() => activeRuns(research.get().data)}>
          <ReconcileOnSignIn />
          <GeneralSettingsProvider>
            <Application reload={reload} />
          </GeneralSettingsProvider>
        </AccountProvider>
      </MarketProvider>
      <NoticeArea />
      <DeletedPublicationDialog />
    </>,
  );
  await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
}
