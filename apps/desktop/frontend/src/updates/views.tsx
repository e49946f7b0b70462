// The update views: the research project indicator of the sidebar, the
// research tabs' marks, the title bar's client item with the restart
// confirmation, and the page "更新".

import { useEffect, useRef, type ReactNode } from "react";
import { call, currentScope } from "../common/commands";
import { OPEN_SETTINGS_EVENT } from "../common/conversation";
import { Dialog } from "../common/Dialog";
import { BusyLabel, Placeholder, Spinner, Tooltip } from "../common/elements";
import { useGeneralSettings } from "../common/generalSettings";
import { Icon } from "../common/icons";
import { operationNotices } from "../common/notices";
import { Section, SettingRow, Switch } from "../common/settingRows";
import { clientUpdates, useAppVersion, useClientActions, useClientStatus, type ClientActions, type ClientActionState, type ClientStatus } from "./client";
import { useResearchActions, useResearchProject, useStudioMarks, type PendingSource } from "./research";
import { clientRow, clientTitleItem, researchIndicator, researchRow, researchTabState, type RowControl, type RowDescription } from "./rules";
import "./updates.css";

export const UPDATES_PAGE = "updates";
export const CLIENT_NOTICE = "client-update";
export const LINK_NOTICE = "update-link";
export const LINK_FAILED = "链接暂时无法打开，请重试。";
export const PROJECT_MENU_ENTRY = "工程更新与保留改动…";
// Build settings, as the manual's address is.
export const UPDATE_HISTORY_URL: string = import.meta.env.VITE_KESTROVA_UPDATE_HISTORY_URL || "https://kestrova.com/admin/";
export const RESEARCH_RELEASES_URL: string =
  import.meta.env.VITE_KESTROVA_RESEARCH_RELEASES_URL || "https://github.com/kestrova/kestrova-research/releases";

export const openUpdatesPage = () => window.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail: UPDATES_PAGE }));

const signedIn = () => currentScope() !== "guest";

// --- Sidebar indicator -------------------------------------------------------

function IndicatorButton() {
  const state = useResearchProject();
  const indicator = researchIndicator(state);
  if (indicator === null) return null;
  return (
    <button type="button" className={`research-indicator research-indicator-${indicator.tone}`} onClick={openUpdatesPage}>
      {indicator.tone === "busy" ? <Spinner size={12} /> : indicator.tone === "error" ? <Icon name="alert-circle" size={12} /> : null}
      <span>{indicator.text}</span>
    </button>
  );
}

export function ResearchIndicator() {
  return signedIn() ? <IndicatorButton /> : null;
}

// --- Research tabs -----------------------------------------------------------

// The mark of a research tab, in place of its icon (`fallback`) while there is one.
export function ResearchTabMark({ fallback }: { fallback: ReactNode }) {
  const studio = useStudioMarks();
  const state = researchTabState(studio);
  if (state === "error") {
    return (
      <Tooltip content="该页面不是最新状态，需让智能体解决代码问题。" side="bottom">
        <span className="tab-mark tab-mark-error" role="img" aria-label="研究页面存在代码问题">
          <Icon name="alert-circle" size={14} />
        </span>
      </Tooltip>
    );
  }
  if (state === "repair" || state === "building") {
    const label = state === "repair" ? "智能体正在处理页面修复" : "正在更新研究页面";
    return (
      <Tooltip content={label} side="bottom">
        <span className="tab-mark tab-mark-busy" role="img" aria-label={label}>
          <Spinner size={14} />
        </span>
      </Tooltip>
    );
  }
  return <>{fallback}</>;
}

// Whether the research tabs' menu offers "工程更新与保留改动…".
export function useProjectMenuEntry(): boolean {
  return useStudioMarks().mode !== "guest";
}

// --- Title bar ---------------------------------------------------------------

function RestartConfirmation({ state, actions }: { state: ClientActionState; actions: ClientActions }) {
  if (!state.confirming) return null;
  return (
    <Dialog title="停止任务并重启更新？" role="alertdialog" blocked={state.confirmBusy} onClose={actions.cancelConfirmation} focusFirst>
      <p>有任务或终端正在运行。重启将停止它们，保留已保存的内容；未完成的任务不会自动重跑。</p>
      {state.confirmError !== "" ? <p className="settings-error" role="alert">{state.confirmError}</p> : null}
      <div className="dialog-actions">
        <button type="button" className="button" disabled={state.confirmBusy} onClick={actions.cancelConfirmation}>取消</button>
        <button type="button" className="button button-danger" disabled={state.confirmBusy} onClick={() => void actions.confirm()}>
          {state.confirmBusy ? "正在结束任务…" : "停止任务并重启"}
        </button>
      </div>
    </Dialog>
  );
}

function TitleItem({ version }: { version: string }) {
  const status = useClientStatus();
  const [state, actions] = useClientActions();
  // A restart's failure is the notice "client-update", gone once cleared.
  const restartError = state.error;
  useEffect(() => {
    if (restartError !== "") operationNotices.error(CLIENT_NOTICE, restartError);
    else operationNotices.dismiss(CLIENT_NOTICE);
  }, [restartError]);
  const item = clientTitleItem(status, version, state.busy === "restart");
  return (
    <span className="client-item">
      <span className="client-item-label">客户端</span>
      {item.kind === "install" ? (
        <Tooltip content="重启并更新客户端" side="bottom">
          <button type="button" className="client-button client-install" aria-label="更新客户端" disabled={item.busy} aria-busy={item.busy || undefined}
            onClick={() => void actions.restart()}>
            {item.busy ? <Spinner size={12} /> : null}
            <span>更新</span>
          </button>
        </Tooltip>
      ) : (
        <Tooltip content={item.tooltip} side="bottom">
          <button type="button" className={status.error !== "" ? "client-button client-error" : "client-button"} aria-label={item.label}
            onClick={openUpdatesPage}>{item.text}</button>
        </Tooltip>
      )}
      <RestartConfirmation state={state} actions={actions} />
    </span>
  );
}

// "客户端" and the version or the install button, once the version is known.
export function ClientTitleItem() {
  const version = useAppVersion();
  return version === null ? null : <TitleItem version={version} />;
}

// --- Page "更新" ------------------------------------------------------------

function Description({ description, progressLabel }: { description: RowDescription; progressLabel: string }) {
  switch (description.kind) {
    case "alert":
      return <span className="update-alert" role="alert">{description.text}</span>;
    case "progress":
      return (
        <span className="update-progress">
          {description.progress === null
            ? <progress aria-label={progressLabel} />
            : <progress aria-label={progressLabel} max={100} value={description.progress} />}
          <span>{description.progress === null ? "下载中" : `${description.progress}%`}</span>
        </span>
      );
    case "text":
      return <>{description.text}</>;
    case "placeholder":
      return <Placeholder kind="text" width="12em" />;
  }
}

function Control<A extends string>({ control, run }: { control: RowControl<A>; run: (action: A) => void }) {
  switch (control.kind) {
    case "busy":
      return <BusyLabel busy>{control.label}</BusyLabel>;
    case "text":
      return <span className="update-state">{control.text}</span>;
    case "button":
      return (
        <button type="button" className={control.primary ? "button button-primary" : "button"} disabled={control.disabled}
          onClick={() => run(control.action)}>{control.label}</button>
      );
  }
}

function ClientRow({ status, state, actions }: { status: ClientStatus; state: ClientActionState; actions: ClientActions }) {
  const row = clientRow(status, state);
  const run = (action: "download" | "restart" | "check") => {
    if (action === "download") void actions.download();
    else if (action === "restart") void actions.restart();
    else void actions.check();
  };
  return (
    <SettingRow id="client" label="桌面客户端" description={<Description description={row.description} progressLabel="更新下载进度" />}
      control={<Control control={row.control} run={run} />} />
  );
}

function ResearchRow({ selection }: { selection: () => unknown }) {
  const state = useResearchProject();
  const [actionState, actions] = useResearchActions(selection);
  const row = researchRow(state, signedIn(), actionState.busy);
  const run = (action: string, item: PendingSource | null) => {
    if (action === "check") void actions.check();
    else if (action === "install") void actions.install(state.version?.available ?? "");
    else if (action === "reload") void actions.reload();
    else if (action === "retry" && item) void actions.retry(item);
    else if (action === "repair" && item) void actions.repair(item);
  };
  const description = actionState.error !== "" && row.description.kind !== "alert"
    ? <><Description description={row.description} progressLabel="研究工程下载进度" /><span className="update-alert" role="alert">{actionState.error}</span></>
    : <Description description={row.description} progressLabel="研究工程下载进度" />;
  return (
    <SettingRow id="research" label="研究工程" description={description}
      control={<span className="update-controls">{row.controls.map((control, index) => (
        <Control key={index} control={control} run={(action) => run(action, row.item)} />
      ))}</span>} />
  );
}

async function openLink(url: string) {
  try {
    await call("link_open_web", { url });
    operationNotices.dismiss(LINK_NOTICE);
  } catch {
    operationNotices.error(LINK_NOTICE, LINK_FAILED);
  }
}

export function UpdatesPage({ repairSelection }: { repairSelection: () => unknown }) {
  const status = useClientStatus(clientUpdates);
  const [state, actions] = useClientActions(clientUpdates);
  const general = useGeneralSettings();
  const installing = ["downloading", "verifying", "installing"].includes(status.phase);
  const selection = useRef(repairSelection);
  selection.current = repairSelection;
  return (
    <main className="settings-page" aria-label="更新设置">
      <h2 className="settings-title">更新</h2>
      <Section title="版本与更新">
        <ClientRow status={status} state={state} actions={actions} />
        <ResearchRow selection={() => selection.current()} />
        <SettingRow id="preview_updates" label="体验最新预览" description="接收客户端和研究工程的预览版更新。"
          control={<Switch label="体验最新预览" value={general.value.preview_updates}
            disabled={!general.ready || general.saving || installing}
            onChange={(next) => void general.update({ preview_updates: next })} />} />
      </Section>
      <Section title="更新日志">
        <div className="update-links">
          <button type="button" className="button button-ghost" onClick={() => void openLink(status.historyUrl || UPDATE_HISTORY_URL)}>客户端更新日志</button>
          <button type="button" className="button button-ghost" onClick={() => void openLink(RESEARCH_RELEASES_URL)}>研究工程 GitHub 发布页</button>
        </div>
      </Section>
      <RestartConfirmation state={state} actions={actions} />
    </main>
  );
}
