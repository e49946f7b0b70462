// The window's market-data controls: the status polled every second and the
// three actions on it (sync, automatic sync, move). Actions run one at a
// time; each bumps the generation so that a poll begun before it cannot
// overwrite what the action produced.

import { call, errorText, isCancelled } from "../common/commands";
import { isCurrent, readStatus, type DataStatus, type Pending } from "./status";

export const POLL_INTERVAL_MS = 1000;
export const POLL_FALLBACK = "无法读取同步状态，请重新打开此页面。";
export const SYNC_FALLBACK = "同步失败，请重试。";
export const SYNC_NOT_STARTED = "无法开始同步，请重试。";
export const PREFERENCES_FALLBACK = "无法保存同步设置，请重试。";
export const LOCATION_FALLBACK = "无法更改行情位置，请重试。";
export const NOT_CURRENT_NOTICE = "尚未同步至当前可用的最新版本，请重试。";
export const STATUS_INVALID = "同步状态无效";

interface ErrorPair {
  detail: string;
  fallback: string;
}

export interface ControlsValue {
  state: DataStatus | null;
  // The error shown: action detail, polling detail, the status's error,
  // action fallback, polling fallback (the first that is not empty).
  error: string;
  // A refused or failed move: the location dialog's answer, which the sync's
  // state (the title bar, the status row) does not show.
  moveError: string;
  notice: string;
  pending: Pending;
  busy: boolean;
}

type Call = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

const NO_ERROR: ErrorPair = { detail: "", fallback: "" };

export function createMarketControls(invoke: Call = call) {
  let state: DataStatus | null = null;
  let actionError = NO_ERROR;
  let moveError = "";
  let pollError = NO_ERROR;
  let notice = "";
  let pending: Pending = null;
  let busy = false;
  let generation = 0;
  let syncRequested = false;
  let polling = false;
  let value: ControlsValue = { state, error: "", moveError, notice, pending, busy };
  const subscribers = new Set<() => void>();

  const shownError = () =>
    [actionError.detail, pollError.detail, state?.error ?? "", actionError.fallback, pollError.fallback].find((entry) => entry !== "") ?? "";
  const publish = () => {
    value = { state, error: shownError(), moveError, notice, pending, busy };
    subscribers.forEach((subscriber) => subscriber());
  };

  const read = async (): Promise<DataStatus> => {
    const status = readStatus(await invoke("data_status"));
    if (status === null) throw STATUS_INVALID;
    return status;
  };

  const apply = (status: DataStatus) => {
    state = status;
    if (syncRequested && !status.running) {
      syncRequested = false;
      if (status.error === null) notice = isCurrent(status) ? "" : NOT_CURRENT_NOTICE;
    }
  };

  const poll = async () => {
    if (busy || polling) return;
    polling = true;
    const own = generation;
    try {
      const status = await read();
      if (own !== generation) return;
      pollError = NO_ERROR;
      apply(status);
    } catch (error) {
      if (own !== generation || isCancelled(error)) return;
      pollError = { detail: errorText(error), fallback: POLL_FALLBACK };
    } finally {
      polling = false;
    }
    publish();
  };

  const action = async (kind: Exclude<Pending, null>, fallback: string, work: () => Promise<void>): Promise<boolean> => {
    if (busy) return false;
    busy = true;
    generation += 1;
    pending = kind;
    actionError = NO_ERROR;
    moveError = "";
    notice = "";
    publish();
    try {
      await work();
      return actionError === NO_ERROR;
    } catch (error) {
      if (isCancelled(error)) return false;
      syncRequested = false;
      if (kind === "location") moveError = errorText(error) || fallback;
      else actionError = { detail: errorText(error), fallback };
      return false;
    } finally {
      busy = false;
      pending = null;
      publish();
    }
  };

  const controls = {
    get: () => value,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    poll,
    // Polls at once and every second until the answered stop is called.
    start(): () => void {
      void poll();
      const timer = setInterval(() => void poll(), POLL_INTERVAL_MS);
      return () => clearInterval(timer);
    },
    initialReady: () => state?.initial_ready === true,
    sync: () =>
      action("sync", SYNC_FALLBACK, async () => {
        const started = (await invoke("data_sync")) === true;
        const status = await read();
        if (!started && !status.running) {
          apply(status);
          actionError = { detail: status.error ?? "", fallback: SYNC_NOT_STARTED };
          return;
        }
        syncRequested = true;
        apply(status);
      }),
    autoSync: (enabled: boolean) =>
      action("preferences", PREFERENCES_FALLBACK, async () => {
        await invoke("data_preferences", { enabled });
        if (enabled) await invoke("data_reconcile");
        apply(await read());
      }),
    move: (path: string) =>
      action("location", LOCATION_FALLBACK, async () => {
        await invoke("data_location", { path });
        apply(await read());
      }),
    // A status answered by another command (the subscription preview).
    adopt(status: DataStatus) {
      generation += 1;
      apply(status);
      publish();
    },
  };
  return controls;
}

export type MarketControls = ReturnType<typeof createMarketControls>;

export const marketControls = createMarketControls();
