// The shell's research data: `bootstrap`, loaded once subscribed to
// "research-changed", again on every such event and whenever the window gains
// focus. Answers may arrive out of order: the snapshot and the environment
// each keep the copy of the higher revision.

import { call, errorText } from "../common/commands";
import { hasDesktop, listen } from "../common/desktop";
import { operationNotices } from "../common/notices";

export const WORKSPACE_SYNC_NOTICE = "workspace-sync";
export const WORKSPACE_OPERATION_NOTICE = "workspace-operation";

export type ResearchData = Record<string, unknown> & {
  snapshot?: { revision?: unknown } | null;
  environment?: { revision?: unknown } | null;
};

export interface ResearchState {
  data: ResearchData | null;
  loaded: boolean;
  error: string;
}

const revisionOf = (part: unknown): number => {
  const revision = (part as { revision?: unknown } | null | undefined)?.revision;
  return typeof revision === "number" && Number.isFinite(revision) ? revision : -Infinity;
};

export function mergeResearchData(previous: ResearchData | null, next: ResearchData): ResearchData {
  if (previous === null) return next;
  const merged: ResearchData = { ...next };
  if (revisionOf(previous.snapshot) > revisionOf(next.snapshot)) merged.snapshot = previous.snapshot;
  if (revisionOf(previous.environment) > revisionOf(next.environment)) merged.environment = previous.environment;
  return merged;
}

export function createResearchData() {
  let state: ResearchState = { data: null, loaded: false, error: "" };
  let settle: () => void = () => {};
  const firstSettled = new Promise<void>((resolve) => (settle = resolve));
  const subscribers = new Set<() => void>();
  const set = (next: ResearchState) => {
    state = next;
    settle();
    subscribers.forEach((subscriber) => subscriber());
  };
  const load = async () => {
    try {
      const answer = await call<unknown>("bootstrap");
      const data = typeof answer === "object" && answer !== null ? (answer as ResearchData) : {};
      operationNotices.dismiss(WORKSPACE_SYNC_NOTICE);
      set({ data: mergeResearchData(state.data, data), loaded: true, error: "" });
    } catch (error) {
      const text = errorText(error) || "无法读取研究数据。";
      set({ ...state, error: text });
      if (state.loaded) operationNotices.error(WORKSPACE_SYNC_NOTICE, error);
    }
  };
  return {
    get: () => state,
    // Resolves once the first load has succeeded or failed.
    firstSettled: () => firstSettled,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    // Subscribes, then loads; resolves with the function that stops it all.
    async start(): Promise<() => void> {
      // An ordinary browser has no research data: the frame shows at once.
      if (!hasDesktop) {
        set({ data: null, loaded: true, error: "" });
        return () => {};
      }
      const stop = await listen("research-changed", () => void load()).catch(() => () => {});
      const onFocus = () => void load();
      window.addEventListener("focus", onFocus);
      void load();
      return () => {
        stop();
        window.removeEventListener("focus", onFocus);
      };
    },
    load,
    setOperationError: (text: string) =>
      text === "" ? operationNotices.dismiss(WORKSPACE_OPERATION_NOTICE) : operationNotices.error(WORKSPACE_OPERATION_NOTICE, text),
  };
}
