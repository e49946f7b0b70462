// The desktop client's own update, as the window shows it: the status that
// `update_status` answers, one store per page polling it while a view is
// shown (with the automatic `update_check`), the action runner of a view
// (check, download, restart with the confirmation while tasks run) and the
// application's version from the window shell.

import { useEffect, useState, useSyncExternalStore } from "react";
import { call, errorText, isCancelled } from "../common/commands";
import { hasDesktop, invoke } from "../common/desktop";
import { createPolling, createSubscribers } from "./polling";

export const STATUS_INTERVAL_MS = 1000;
export const CHECK_INTERVAL_MS = 600000;
export const CONFIRMATION_REQUIRED = "confirmation_required";

export interface ClientStatus {
  phase: string;
  progress: number | null;
  error: string;
  current: string;
  available: string;
  checkedAt: boolean;
  historyUrl: string;
}

export const INITIAL_STATUS: ClientStatus = { phase: "idle", progress: null, error: "", current: "", available: "", checkedAt: false, historyUrl: "" };

const text = (value: unknown) => (typeof value === "string" ? value : "");

// An answer of `update_status`; null when it is no status record.
export function readClientStatus(value: unknown): ClientStatus | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.phase !== "string") return null;
  const progress = typeof record.progress === "number" && Number.isFinite(record.progress)
    ? Math.max(0, Math.min(100, Math.round(record.progress))) : null;
  return {
    phase: record.phase,
    progress,
    error: text(record.error),
    current: text(record.current),
    available: text(record.available),
    checkedAt: record.checked_at !== null && record.checked_at !== undefined && record.checked_at !== false && record.checked_at !== "",
    historyUrl: text(record.history_url),
  };
}

type Call = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface ClientUpdateOptions {
  call?: Call;
  inShell?: boolean;
  target?: Pick<Window, "addEventListener" | "removeEventListener">;
}

export function createClientUpdates({ call: invokeCommand = call, inShell = hasDesktop, target = window }: ClientUpdateOptions = {}) {
  let status = INITIAL_STATUS;
  const { publish, subscribe } = createSubscribers();

  const polling = createPolling({
    read: async () => {
      try {
        const next = readClientStatus(await invokeCommand("update_status"));
        if (next !== null) {
          status = next;
          publish();
        }
      } catch {
        // The last state stays; the next second reads again.
      }
    },
    start: () => (inShell ? begin() : null),
  });
  const read = polling.run;

  // A client command; the status is read again when it ends, however it ends.
  const run = async <T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> => {
    try {
      return await invokeCommand<T>(command, args);
    } finally {
      void read(true);
    }
  };

  const automaticCheck = () => void run("update_check").catch(() => {});

  const begin = () => {
    void read();
    automaticCheck();
    const poll = setInterval(() => void read(), STATUS_INTERVAL_MS);
    const check = setInterval(automaticCheck, CHECK_INTERVAL_MS);
    target.addEventListener("focus", automaticCheck);
    target.addEventListener("online", automaticCheck);
    return () => {
      clearInterval(poll);
      clearInterval(check);
      target.removeEventListener("focus", automaticCheck);
      target.removeEventListener("online", automaticCheck);
    };
  };

  return {
    get: () => status,
    subscribe,
    retain: polling.retain,
    run,
    read,
  };
}

export type ClientUpdates = ReturnType<typeof createClientUpdates>;

export const clientUpdates = createClientUpdates();

export function useClientStatus(store: ClientUpdates = clientUpdates): ClientStatus {
  useEffect(() => store.retain(), [store]);
  return useSyncExternalStore(store.subscribe, store.get);
}

// --- The action runner of one view -------------------------------------------

export type ClientAction = "check" | "download" | "restart";

export interface ClientActionState {
  busy: ClientAction | null;
  error: string;
  // The confirmation "停止任务并重启更新？" is open; its own run and error.
  confirming: boolean;
  confirmBusy: boolean;
  confirmError: string;
}

const IDLE_ACTIONS: ClientActionState = { busy: null, error: "", confirming: false, confirmBusy: false, confirmError: "" };

export function createClientActions(store: ClientUpdates) {
  let state = IDLE_ACTIONS;
  const { publish, subscribe } = createSubscribers();
  const set = (changes: Partial<ClientActionState>) => {
    state = { ...state, ...changes };
    publish();
  };

  const action = async (kind: ClientAction, work: () => Promise<void>) => {
    if (state.busy !== null) return;
    set({ busy: kind, error: "" });
    try {
      await work();
    } catch (error) {
      if (!isCancelled(error)) set({ error: errorText(error) });
    } finally {
      set({ busy: null });
    }
  };

  return {
    get: () => state,
    subscribe,
    check: () => action("check", async () => void (await store.run("update_check", { manual: true }))),
    download: () => action("download", async () => void (await store.run("update_download"))),
    // `update_install` unconfirmed; "confirmation_required" opens the confirmation.
    restart: () =>
      action("restart", async () => {
        const answer = await store.run("update_install", { confirmed: false });
        if (answer === CONFIRMATION_REQUIRED) set({ confirming: true, confirmError: "" });
      }),
    cancelConfirmation() {
      if (state.confirmBusy) return;
      set({ confirming: false, confirmError: "" });
    },
    async confirm() {
      if (state.confirmBusy) return;
      set({ confirmBusy: true, confirmError: "" });
      try {
        await store.run("update_install", { confirmed: true });
        set({ confirmBusy: false });
      } catch (error) {
        set({ confirmBusy: false, confirmError: isCancelled(error) ? "" : errorText(error) });
      }
    },
    clearError: () => set({ error: "" }),
  };
}

export type ClientActions = ReturnType<typeof createClientActions>;

export function useClientActions(store: ClientUpdates = clientUpdates): [ClientActionState, ClientActions] {
  const [actions] = useState(() => createClientActions(store));
  const state = useSyncExternalStore(actions.subscribe, actions.get);
  return [state, actions];
}

// --- The application's version ---------------------------------------------

// The window shell's version of the program, asked once; null until it answered.
let version: string | null = null;
let versionAsked = false;
const versionSubscribers = createSubscribers();

export function useAppVersion(): string | null {
  const known = useSyncExternalStore(versionSubscribers.subscribe, () => version);
  useEffect(() => {
    if (versionAsked || !hasDesktop) return;
    versionAsked = true;
    invoke<unknown>("plugin:app|version").then(
      (answer) => {
        if (typeof answer !== "string" || answer === "") return;
        version = answer;
        versionSubscribers.publish();
      },
      () => {
        versionAsked = false;
      },
    );
  }, []);
  return known;
}
