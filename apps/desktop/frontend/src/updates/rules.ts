// What the update views show, as pure functions of the stores' states: the
// research project indicator, the research tabs' state, the title bar's
// client item and the two rows of the page "更新".

import type { ClientAction, ClientActionState, ClientStatus } from "./client";
import { hasConversation, shownSources, type PendingSource, type ResearchAction, type ResearchState, type StudioState } from "./research";

export const UNCONFIGURED_TEXT = "此版本尚未配置更新通道。";
export const PAGE_ITEM_TEXT = "该页面不是最新状态，需让智能体解决代码问题。";
export const SIGNED_OUT_TEXT = "登录后自动更新研究工程。";
export const PENDING_TEXT = "更新暂未完成，当前版本可继续使用。";
export const DEVELOPMENT_SOURCE_TEXT = "正在使用绑定的开发源码。";
export const RESEARCH_NAME = "MirvResearch";

// --- Indicator beside "我的研究室" -------------------------------------------

export interface Indicator {
  text: string;
  tone: "error" | "busy" | "normal";
}

export function researchIndicator(state: ResearchState): Indicator | null {
  const version = state.version;
  if (state.error !== "" || (version !== null && version.error !== "")) return { text: "研究工程更新需要处理", tone: "error" };
  if (version === null || version.disabled) return null;
  if (version.phase === "waiting") return { text: "研究工程更新：等待任务结束", tone: "normal" };
  if (version.phase === "downloading") {
    return { text: `研究工程正在下载${version.progress === null ? "" : ` ${version.progress}%`}`, tone: "busy" };
  }
  if (version.phase === "building" || version.requested) return { text: "正在更新研究工程", tone: "busy" };
  if (shownSources(state).length > 0) return { text: "研究工程更新需要处理", tone: "error" };
  if (version.available !== "") return { text: "研究工程有可用更新", tone: "normal" };
  return null;
}

// --- Research tabs ---------------------------------------------------------

export type TabState = "repair" | "building" | "waiting" | "error" | "ready";

export function researchTabState(studio: StudioState): TabState {
  if (studio.repair?.pending) return "repair";
  if (studio.phase === "building" || studio.phase === "waiting") return studio.phase;
  if (studio.repair !== null && studio.repair.failure_id !== "") return "error";
  return "ready";
}

// --- Title bar -------------------------------------------------------------

export type TitleItem =
  | { kind: "install"; busy: boolean }
  | { kind: "version"; text: string; label: string; tooltip: string };

export function clientTitleItem(status: ClientStatus, version: string, restarting: boolean): TitleItem {
  if (status.phase === "ready" || status.phase === "installing") {
    return { kind: "install", busy: restarting || status.phase === "installing" };
  }
  const text = `v${version}`;
  let tooltip = "查看版本与更新";
  if (status.error !== "") tooltip = `${status.error} 点击查看更新设置。`;
  else if (status.phase === "downloading") tooltip = `正在下载客户端更新${status.progress === null ? "" : ` ${status.progress}%`}`;
  else if (status.phase === "verifying") tooltip = "正在校验客户端更新";
  else if (status.phase === "checking") tooltip = "正在检查客户端更新";
  else if (status.phase === "available") tooltip = "发现客户端更新，点击查看";
  return { kind: "version", text, label: `${text}，查看版本与更新`, tooltip };
}

// --- The rows of the page "更新" --------------------------------------------

export type RowDescription =
  | { kind: "alert"; text: string }
  | { kind: "progress"; progress: number | null }
  | { kind: "text"; text: string }
  | { kind: "placeholder" };

export type RowControl<A extends string> =
  | { kind: "busy"; label: string }
  | { kind: "button"; label: string; action: A; primary?: boolean; disabled?: boolean }
  | { kind: "text"; text: string };

export type ClientCommand = "download" | "restart" | "check";

const CLIENT_BUSY_PHASES: Record<string, string> = { checking: "正在检查", downloading: "正在下载", verifying: "正在校验", installing: "正在重启" };
const CLIENT_ACTION_LABELS: Record<ClientAction, string> = { check: "正在检查", download: "正在下载", restart: "正在重启" };

export function clientRow(status: ClientStatus, actions: Pick<ClientActionState, "busy" | "error">): {
  description: RowDescription;
  control: RowControl<ClientCommand>;
} {
  const error = actions.error !== "" ? actions.error : status.error;
  let description: RowDescription;
  if (error !== "") description = { kind: "alert", text: error };
  else if (status.phase === "downloading") description = { kind: "progress", progress: status.progress };
  else if (status.phase === "unconfigured") description = { kind: "text", text: UNCONFIGURED_TEXT };
  else if (status.current === "") description = { kind: "placeholder" };
  else {
    const target = status.available === "" ? "" : `，${status.phase === "ready" ? "重启后更新至" : "可更新至"} ${status.available}`;
    description = { kind: "text", text: `Kestrova ${status.current}${target}` };
  }

  let control: RowControl<ClientCommand>;
  if (status.phase in CLIENT_BUSY_PHASES) control = { kind: "busy", label: CLIENT_BUSY_PHASES[status.phase] };
  else if (actions.busy !== null) control = { kind: "busy", label: CLIENT_ACTION_LABELS[actions.busy] };
  else if (status.phase === "available") control = { kind: "button", label: "下载更新", action: "download" };
  else if (status.phase === "ready") control = { kind: "button", label: "重启并更新", action: "restart", primary: true };
  else if (status.phase === "blocked") control = { kind: "button", label: "重新检查", action: "check" };
  else if (status.phase === "error" || actions.error !== "") control = { kind: "button", label: "重试", action: "check" };
  else if (status.phase === "unconfigured") control = { kind: "text", text: "暂不可用" };
  else if (status.checkedAt) control = { kind: "text", text: "已是最新" };
  else control = { kind: "text", text: "等待检查" };
  return { description, control };
}

export type ResearchCommand = "check" | "install" | "reload" | "retry" | "repair";

const isWorking = (state: ResearchState) => state.version !== null && (state.version.phase === "waiting" || state.version.phase === "building");

function versionControl(state: ResearchState, busy: ResearchAction | null): RowControl<ResearchCommand> {
  const version = state.version!;
  if (version.disabled) return { kind: "text", text: "开发源码" };
  if (version.error !== "") return { kind: "button", label: "重试", action: "check" };
  if (version.phase === "waiting") return { kind: "text", text: "等待任务结束" };
  if (busy !== null || version.phase !== "" || version.requested) {
    const label = version.phase === "downloading" ? "正在下载" : version.requested ? "正在更新" : "正在检查";
    return { kind: "busy", label };
  }
  if (version.available !== "") return { kind: "button", label: "下载更新", action: "install" };
  return { kind: "text", text: version.checked ? "已是最新" : "等待检查" };
}

// The controls of a pending item: "重试更新" and the repair button.
export function itemControls(item: PendingSource, busy: ResearchAction | null): RowControl<ResearchCommand>[] {
  const controls: RowControl<ResearchCommand>[] = [];
  if (item.can_retry) controls.push({ kind: "button", label: "重试更新", action: "retry", disabled: busy !== null || item.repair.pending });
  if (item.can_repair) {
    if (busy !== null || item.repair.pending) controls.push({ kind: "busy", label: "正在处理" });
    else controls.push({ kind: "button", label: hasConversation(item.repair) ? "查看处理对话" : "让 Agent 处理", action: "repair" });
  }
  return controls;
}

export function researchRow(state: ResearchState, signedIn: boolean, busy: ResearchAction | null): {
  description: RowDescription;
  controls: RowControl<ResearchCommand>[];
  // The item whose controls are shown.
  item: PendingSource | null;
} {
  if (!signedIn) return { description: { kind: "text", text: SIGNED_OUT_TEXT }, controls: [{ kind: "text", text: "未登录" }], item: null };
  const sources = shownSources(state);
  const version = state.version;
  let description: RowDescription;
  if (state.error !== "") description = { kind: "alert", text: state.error };
  else if (sources[0]?.kind === "page") description = { kind: "text", text: PAGE_ITEM_TEXT };
  else if (version !== null && version.error !== "") description = { kind: "alert", text: version.error };
  else if (sources.length > 0 && !isWorking(state)) description = { kind: "text", text: PENDING_TEXT };
  else if (version?.disabled) description = { kind: "text", text: DEVELOPMENT_SOURCE_TEXT };
  else if (version?.phase === "downloading") description = { kind: "progress", progress: version.progress };
  else if (version !== null) {
    const target = version.available === "" ? "" : `，可更新至 ${version.available}`;
    description = { kind: "text", text: `${RESEARCH_NAME} ${version.current}${target}` };
  } else description = { kind: "placeholder" };

  if (version !== null && version.error === "" && isWorking(state)) return { description, controls: [versionControl(state, busy)], item: null };
  if (sources.length > 0) return { description, controls: itemControls(sources[0], busy), item: sources[0] };
  if (state.error !== "") return { description, controls: [{ kind: "button", label: "重试", action: "reload" }], item: null };
  if (version !== null) return { description, controls: [versionControl(state, busy)], item: null };
  return { description, controls: [{ kind: "text", text: "等待检查" }], item: null };
}
