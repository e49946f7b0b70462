// The research project's update as the window shows it: one store per page
// reading the online status, the pending sources and the page repair status
// together while a view is shown (never for the guest), the actions on them,
// and the studio status with the page repair status for the research tabs'
// marks.

import { useEffect, useState, useSyncExternalStore } from "react";
import { call, currentScope, errorText, isCancelled, PROJECT_UPDATING } from "../common/commands";
import { hasDesktop, listen } from "../common/desktop";
import { newUuid } from "../common/uuid";
import { createPolling, createSerialRead, createSubscribers } from "./polling";

export const POLL_INTERVAL_MS = 1000;
export const OPEN_UPDATE_THREAD_EVENT = "kestrova-open-update-thread";
export const VERSION_READ_FAILED = "版本信息读取失败，请重试。";
export const SOURCES_READ_FAILED = "待处理改动读取失败，请重试。";
export const REPAIR_READ_FAILED = "页面状态读取失败，请重试。";
// Any refusal naming this means the project is being updated: the poll is dropped.
const UPDATING_MARK = PROJECT_UPDATING.slice(0, "研究工程正在更新".length);

export interface OnlineStatus {
  current: string;
  available: string;
  phase: string;
  progress: number | null;
  requested: boolean;
  checked: boolean;
  error: string;
  disabled: boolean;
}

export interface RepairState {
  pending: boolean;
  thread_id: string;
  workspace_id: string;
}

export interface PageRepair extends RepairState {
  failure_id: string;
}

export interface PendingSource {
  id: string;
  kind: string;
  can_retry: boolean;
  can_repair: boolean;
  repair: RepairState;
}

export interface ResearchState {
  version: OnlineStatus | null;
  sources: PendingSource[];
  pageRepair: PageRepair | null;
  error: string;
}

export const EMPTY_RESEARCH: ResearchState = { version: null, sources: [], pageRepair: null, error: "" };

const text = (value: unknown) => (typeof value === "string" ? value : "");
const record = (value: unknown): Record<string, unknown> | null =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;

export function readOnlineStatus(value: unknown): OnlineStatus | null {
  const fields = record(value);
  if (fields === null) return null;
  return {
    current: text(fields.current),
    available: text(fields.available),
    phase: text(fields.phase),
    progress: typeof fields.progress === "number" && Number.isFinite(fields.progress) ? Math.max(0, Math.min(100, Math.round(fields.progress))) : null,
    requested: fields.requested === true,
    checked: fields.checked === true,
    error: text(fields.error),
    disabled: fields.disabled === true,
  };
}

function readRepairState(value: unknown): RepairState {
  const fields = record(value) ?? {};
  return { pending: fields.pending === true, thread_id: text(fields.thread_id), workspace_id: text(fields.workspace_id) };
}

export function readPageRepair(value: unknown): PageRepair | null {
  const fields = record(value);
  if (fields === null) return null;
  return { ...readRepairState(fields), failure_id: text(fields.failure_id) };
}

export function readSources(value: unknown): PendingSource[] | null {
  if (!Array.isArray(value)) return null;
  return value.flatMap((entry) => {
    const fields = record(entry);
    if (fields === null || typeof fields.id !== "string" || fields.id === "") return [];
    return [{ id: fields.id, kind: text(fields.kind), can_retry: fields.can_retry === true, can_repair: fields.can_repair === true,
              repair: readRepairState(fields.repair) }];
  });
}

// The items shown: the page item first while the research page has a build failure.
export function shownSources(state: ResearchState): PendingSource[] {
  const page = state.pageRepair;
  if (page === null || page.failure_id === "") return state.sources;
  const item: PendingSource = { id: page.failure_id, kind: "page", can_retry: false, can_repair: true,
                                repair: { pending: page.pending, thread_id: page.thread_id, workspace_id: page.workspace_id } };
  return [item, ...state.sources.filter((source) => source.id !== page.failure_id)];
}

export const hasConversation = (repair: RepairState) => repair.thread_id !== "" && repair.workspace_id !== "";

type Call = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface ResearchOptions {
  call?: Call;
  inShell?: boolean;
  scope?: () => string;
}

export function createResearchProject({ call: invokeCommand = call, inShell = hasDesktop, scope = currentScope }: ResearchOptions = {}) {
  let state = EMPTY_RESEARCH;
  // One request id per item, reused for every retry of its repair while the page lives.
  const requestIds = new Map<string, string>();
  const { publish, subscribe } = createSubscribers();

  const polling = createPolling({
    read: async (current) => {
      const [version, sources, repair] = await Promise.allSettled([
        invokeCommand("studio_online_status"),
        invokeCommand("studio_pending_sources"),
        invokeCommand("studio_repair_status"),
      ]);
      const failures = [version, sources, repair].map((outcome) => (outcome.status === "rejected" ? outcome.reason : null));
      const dropped = !current()
        || failures.some((failure) => failure !== null && (isCancelled(failure) || errorText(failure).includes(UPDATING_MARK)));
      if (dropped) return;
      const nextVersion = version.status === "fulfilled" ? readOnlineStatus(version.value) : null;
      const nextSources = sources.status === "fulfilled" ? readSources(sources.value) : null;
      const nextRepair = repair.status === "fulfilled" ? readPageRepair(repair.value) : null;
      const messages = [
        nextVersion === null ? VERSION_READ_FAILED : "",
        nextSources === null ? SOURCES_READ_FAILED : "",
        nextRepair === null ? REPAIR_READ_FAILED : "",
      ];
      state = {
        version: nextVersion ?? state.version,
        sources: nextSources ?? state.sources,
        pageRepair: nextRepair ?? state.pageRepair,
        error: messages.find((message) => message !== "") ?? "",
      };
      publish();
    },
    // Never for the guest, nor without a view.
    allowed: () => polling.views() > 0 && scope() !== "guest",
    start: () => {
      if (!inShell || scope() === "guest") return null;
      void polling.run();
      const timer = setInterval(() => void polling.run(), POLL_INTERVAL_MS);
      return () => clearInterval(timer);
    },
    reset: () => {
      state = EMPTY_RESEARCH;
      publish();
    },
  });

  const store = {
    get: () => state,
    subscribe,
    retain: polling.retain,
    // An extra poll at once (after an action): queued behind a running one.
    poll: () => polling.run(true),
    requestIdOf(item: string): string {
      let id = requestIds.get(item);
      if (id === undefined) {
        id = newUuid();
        requestIds.set(item, id);
      }
      return id;
    },
    call: invokeCommand,
  };
  return store;
}

export type ResearchProject = ReturnType<typeof createResearchProject>;

export const researchProject = createResearchProject();

export function useResearchProject(store: ResearchProject = researchProject): ResearchState {
  useEffect(() => store.retain(), [store]);
  return useSyncExternalStore(store.subscribe, store.get);
}

// --- Actions ---------------------------------------------------------------

export type ResearchAction = "retry" | "check" | "install" | "repair";

export interface ResearchActionState {
  busy: ResearchAction | null;
  error: string;
}

export function openUpdateThread(thread: string, workspace: string) {
  window.dispatchEvent(new CustomEvent(OPEN_UPDATE_THREAD_EVENT, { detail: { thread, workspace } }));
}

// `selection` gives the model selection that the composer shows for
// "new:page-repair", read when a repair starts.
export function createResearchActions(store: ResearchProject, selection: () => unknown = () => null,
                                      open: (thread: string, workspace: string) => void = openUpdateThread) {
  let state: ResearchActionState = { busy: null, error: "" };
  const { publish, subscribe } = createSubscribers();
  const set = (next: ResearchActionState) => {
    state = next;
    publish();
  };
  const action = async (kind: ResearchAction, work: () => Promise<void>) => {
    if (state.busy !== null) return;
    set({ busy: kind, error: "" });
    let error = "";
    try {
      await work();
    } catch (failure) {
      if (!isCancelled(failure)) error = errorText(failure);
    }
    set({ busy: null, error });
    await store.poll();
  };
  return {
    get: () => state,
    subscribe,
    retry: (item: PendingSource) => action("retry", async () => void (await store.call("studio_retry_update", { id: item.id }))),
    check: () => action("check", async () => void (await store.call("studio_check_update"))),
    // "重试" after a failed read: reads again at once.
    reload: () => store.poll(),
    install: (version: string) => action("install", async () => void (await store.call("studio_install_update", { version }))),
    repair: (item: PendingSource) => {
      if (hasConversation(item.repair)) {
        open(item.repair.thread_id, item.repair.workspace_id);
        return Promise.resolve();
      }
      return action("repair", async () => {
        // A selection that has to be looked up (the model list) is waited for.
        const chosen = selection();
        const picked = chosen instanceof Promise ? await chosen : chosen;
        const answer = readRepairState(await store.call("studio_repair", {
          failureId: item.id, requestId: store.requestIdOf(item.id), selection: picked ?? null,
        }));
        if (hasConversation(answer)) open(answer.thread_id, answer.workspace_id);
      });
    },
  };
}

export type ResearchActions = ReturnType<typeof createResearchActions>;

export function useResearchActions(selection: () => unknown, store: ResearchProject = researchProject): [ResearchActionState, ResearchActions] {
  const [actions] = useState(() => createResearchActions(store, selection));
  return [useSyncExternalStore(actions.subscribe, actions.get), actions];
}

// --- Studio status and the tab marks -----------------------------------------

export interface StudioState {
  phase: string;
  mode: string;
  error: string;
  // The page repair status as the tab marks last read it.
  repair: PageRepair | null;
}

export function createStudioMarks({ call: invokeCommand = call, inShell = hasDesktop,
                                    subscribeEvent = listen }: { call?: Call; inShell?: boolean; subscribeEvent?: typeof listen } = {}) {
  let state: StudioState = { phase: "", mode: "", error: "", repair: null };
  let started = false;
  let eventArrived = false;
  const subscribers = createSubscribers();
  const set = (changes: Partial<StudioState>) => {
    state = { ...state, ...changes };
    subscribers.publish();
  };

  // Every trigger during a read gives one more read after it.
  const repairRead = createSerialRead(async () => {
    try {
      const repair = readPageRepair(await invokeCommand("studio_repair_status"));
      if (repair !== null) set({ repair });
    } catch {
      // The last state stays until the next trigger.
    }
  });
  const readRepair = () => repairRead.run(true);

  const adopt = (payload: unknown) => {
    const fields = record(payload);
    if (fields === null) return;
    set({ phase: text(fields.phase), mode: text(fields.mode), error: text(fields.error) });
  };

  const start = async () => {
    await subscribeEvent<unknown>("studio-changed", ({ payload }) => {
      eventArrived = true;
      adopt(payload);
      void readRepair();
    }).catch(() => {});
    await subscribeEvent("research-changed", () => void readRepair()).catch(() => {});
    void readRepair();
    if (eventArrived) return;
    try {
      const status = await invokeCommand("studio_status");
      if (!eventArrived) {
        adopt(status);
        void readRepair();
      }
    } catch (error) {
      if (!eventArrived && !isCancelled(error)) set({ error: errorText(error) });
    }
  };

  return {
    get: () => state,
    subscribe(subscriber: () => void) {
      const end = subscribers.subscribe(subscriber);
      if (!started && inShell) {
        started = true;
        void start();
      }
      return end;
    },
    readRepair,
  };
}

export type StudioMarks = ReturnType<typeof createStudioMarks>;

export const studioMarks = createStudioMarks();

export function useStudioMarks(store: StudioMarks = studioMarks): StudioState {
  return useSyncExternalStore(store.subscribe, store.get);
}
