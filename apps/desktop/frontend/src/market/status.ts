// The market-data status as `data_status` answers it, read defensively, and
// what the screens derive from it as pure functions: whether the local data
// are current, whether the user is subscribed, the derived label, summary,
// tone and percentage, and the byte amounts the screens print.

import type { PreviewMode } from "../account/preview";

export type { PreviewMode };

export type Phase = "idle" | "checking" | "downloading" | "verifying" | "activating" | "moving" | "ready";

export interface DateRange {
  start: string;
  end: string;
}

export interface CatalogDataset {
  dataset_id: string;
  name: string;
  date_mode: string;
  published_dates: DateRange | null;
}

export interface DataCatalog {
  release_id: string;
  access: { tier: string; dates: DateRange; expires_at: string | null; minute_available: boolean };
  datasets: CatalogDataset[];
}

export interface InstalledView {
  dataset_id: string;
  name: string;
  date_mode: string;
  dates: DateRange | null;
  snapshot_at: string | null;
}

export interface InstalledRequest {
  request: { release_id: string; dataset_ids: string[]; dates: DateRange };
  datasets: { view: InstalledView; files: number }[];
}

export interface DataStatus {
  initial_ready: boolean;
  phase: Phase | string;
  location: string | null;
  local_daily_date: string | null;
  subscription_preview: PreviewMode;
  preview_available: boolean;
  auto_sync: boolean | null;
  catalog: DataCatalog | null;
  installed: InstalledRequest[];
  running: boolean;
  completed_bytes: number;
  total_bytes: number;
  error: string | null;
}

type Loose = Record<string, unknown>;
const isRecord = (value: unknown): value is Loose => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const optionalText = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0);
const list = (value: unknown): Loose[] => (Array.isArray(value) ? value.filter(isRecord) : []);

function range(value: unknown): DateRange | null {
  if (!isRecord(value) || typeof value.start !== "string" || typeof value.end !== "string") return null;
  return { start: value.start, end: value.end };
}

export function readPreviewMode(value: unknown): PreviewMode {
  return value === "free" || value === "subscribed" ? value : "actual";
}

function readCatalog(value: unknown): DataCatalog | null {
  if (!isRecord(value) || typeof value.release_id !== "string") return null;
  const access = isRecord(value.access) ? value.access : {};
  return {
    release_id: value.release_id,
    access: {
      tier: text(access.tier),
      dates: range(access.dates) ?? { start: "", end: "" },
      expires_at: optionalText(access.expires_at),
      minute_available: access.minute_available === true,
    },
    datasets: list(value.datasets)
      .filter((entry) => typeof entry.dataset_id === "string" && entry.dataset_id !== "")
      .map((entry) => ({
        dataset_id: entry.dataset_id as string,
        name: text(entry.name),
        date_mode: text(entry.date_mode),
        published_dates: range(entry.published_dates),
      })),
  };
}

function readInstalled(value: unknown): InstalledRequest[] {
  return list(value).flatMap((plan) => {
    const request = isRecord(plan.request) ? plan.request : null;
    if (request === null) return [];
    return [{
      request: {
        release_id: text(request.release_id),
        dataset_ids: Array.isArray(request.dataset_ids) ? request.dataset_ids.filter((id): id is string => typeof id === "string") : [],
        dates: range(request.dates) ?? { start: "", end: "" },
      },
      datasets: list(plan.datasets).flatMap((entry) => {
        const view = isRecord(entry.view) ? entry.view : null;
        if (view === null || typeof view.dataset_id !== "string") return [];
        return [{
          view: {
            dataset_id: view.dataset_id,
            name: text(view.name),
            date_mode: text(view.date_mode),
            dates: range(view.dates),
            snapshot_at: optionalText(view.snapshot_at),
          },
          files: Array.isArray(entry.files) ? entry.files.length : 0,
        }];
      }),
    }];
  });
}

// A status answer, or null when the answer is no status at all.
export function readStatus(value: unknown): DataStatus | null {
  if (!isRecord(value) || typeof value.initial_ready !== "boolean") return null;
  return {
    initial_ready: value.initial_ready,
    phase: text(value.phase) || "idle",
    location: optionalText(value.location),
    local_daily_date: optionalText(value.local_daily_date),
    subscription_preview: readPreviewMode(value.subscription_preview),
    preview_available: value.preview_available === true,
    auto_sync: typeof value.auto_sync === "boolean" ? value.auto_sync : null,
    catalog: readCatalog(value.catalog),
    installed: readInstalled(value.installed),
    running: value.running === true,
    completed_bytes: count(value.completed_bytes),
    total_bytes: count(value.total_bytes),
    error: optionalText(value.error),
  };
}

// The readiness rule: the first data usable, a catalog, nothing running, no
// error, and one installed request of the catalog's release whose dates cover
// the access dates and which holds every dataset of the catalog. Dates are
// ISO texts and compare as text.
export function isCurrent(status: DataStatus | null): boolean {
  if (status === null || !status.initial_ready || status.catalog === null || status.running || status.error !== null) return false;
  const catalog = status.catalog;
  const wanted = catalog.access.dates;
  return status.installed.some((installed) => {
    const { request } = installed;
    if (request.release_id !== catalog.release_id) return false;
    if (request.dates.start === "" || request.dates.end === "" || wanted.start === "" || wanted.end === "") return false;
    if (request.dates.start > wanted.start || request.dates.end < wanted.end) return false;
    const held = new Set(installed.datasets.map((entry) => entry.view.dataset_id));
    return catalog.datasets.every((dataset) => held.has(dataset.dataset_id));
  });
}

// Subscribed: yes, no, or unknown (null) without a catalog in the actual mode.
export function isSubscribed(status: DataStatus | null, mode: PreviewMode): boolean | null {
  if (mode === "free") return false;
  if (mode === "subscribed") return true;
  if (status === null || status.catalog === null) return null;
  return status.catalog.access.tier === "regular" || status.catalog.access.tier === "minute";
}

export type Tone = "busy" | "error" | "ready" | "neutral";
export type Pending = "sync" | "preferences" | "location" | null;

export interface Derived {
  phase: string;
  busy: boolean;
  failure: string;
  percentage: number | null;
  tone: Tone;
  label: string;
  summary: string;
  tooltip: string;
}

export function percentageOf(completed: number, total: number): number | null {
  if (total <= 0) return null;
  return Math.min(100, Math.floor((100 * completed) / total));
}

// `shownError` is the controls' shown error (Part of the controls: action
// detail, polling detail, the status's error, the fallbacks).
export function deriveStatus(status: DataStatus | null, pending: Pending, shownError: string): Derived {
  const phase = pending === "location" ? "moving" : status?.phase ?? "idle";
  const busy = phase === "moving" || pending === "sync" || status?.running === true;
  const failure = shownError !== "" ? shownError : status?.error ?? "";
  const percentage = phase === "downloading" && status !== null ? percentageOf(status.completed_bytes, status.total_bytes) : null;
  const current = isCurrent(status);
  const tone: Tone = busy ? "busy" : failure !== "" ? "error" : current ? "ready" : "neutral";
  const initial = status?.initial_ready === true;
  let label: string;
  let summary: string;
  if (tone === "busy") {
    label = { verifying: "正在校验行情", activating: "正在启用行情", downloading: "正在下载行情", moving: "正在移动行情" }[phase] ?? "正在检查可用行情";
    summary = phase === "downloading"
      ? percentage === null ? "下载中" : `下载 ${percentage}%`
      : { verifying: "校验中", activating: "启用中", moving: "移动中" }[phase] ?? "检查中";
  } else if (tone === "error") {
    label = "行情需要处理";
    summary = "同步失败";
  } else if (tone === "ready") {
    label = "已同步当前可用行情";
    summary = status?.local_daily_date ?? "已就绪";
  } else {
    label = initial ? "行情待检查" : "等待行情数据就绪";
    summary = initial ? "待检查" : "尚未准备";
  }
  let tooltip = busy && percentage !== null ? `${label} ${percentage}%` : label;
  if (status?.local_daily_date) tooltip = `${tooltip} · A 股日线 ${status.local_daily_date}`;
  return { phase, busy, failure, percentage, tone, label, summary, tooltip };
}

const MIB = 1048576;

// "正在下载 {completed MB} / {total MB} MB": completed cut down, total raised.
export function downloadText(completed: number, total: number): string {
  return `正在下载 ${Math.floor(completed / MIB)} / ${Math.ceil(total / MIB)} MB`;
}

// An amount in MB with one decimal, "44.8 MB".
export function megabytes(bytes: number): string {
  return `${(bytes / MIB).toFixed(1)} MB`;
}
