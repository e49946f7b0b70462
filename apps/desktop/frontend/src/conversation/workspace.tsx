// The conversation workspace: the submission state shared by every
// conversation screen, the reads that the screens share (general settings,
// model list), and the host through which the workspace's tab layout takes
// accepted sends and keeps the drafts.

import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { call, currentScope, errorText, isCancelled, profileLocalStorage, requireSignIn } from "../common/commands";
import { hasDesktop, listen } from "../common/desktop";
import { operationNotices } from "../common/notices";
import type { BootstrapState } from "../common/conversation";
import { MODEL_STORE_EVENT, MODELS_CHANGED_EVENT, normaliseResearch } from "../common/conversation";
import { readSelectionStore, storeDraftSelection, type ModelEntry } from "./modelSelection";
import { SubmissionStore, type AcceptedSend } from "./submission";
import { marketControls } from "../market/controls";

// The drafts of the saved desktop state: text and goal mode per draft key.
export interface DraftStore {
  text(key: string): string;
  goal(key: string): boolean;
  setText(key: string, text: string): void;
  setGoal(key: string, goal: boolean): void;
  subscribe(listener: () => void): () => void;
}

// What the tab layout gives the conversation screens.
export interface ConversationHost {
  drafts: DraftStore;
  // An accepted send: the draft tab becomes the thread's tab (titled until the
  // snapshot has the title), it is selected when it was the focused tab, and
  // the draft is cleared when it still holds the sent text.
  adoptThread(accepted: AcceptedSend): void;
  // "新对话" in the given workspace.
  startNewConversation(workspaceId: string): void;
  // The settings on a page ("models" for "管理模型配置").
  openSettings(page: string): void;
}

export interface ResearchSource {
  get(): { data: unknown };
  subscribe(listener: () => void): () => void;
}

export interface WorkspaceValue {
  host: ConversationHost;
  submissions: SubmissionStore;
  research: ResearchSource;
}

const WorkspaceContext = createContext<WorkspaceValue | null>(null);

// The window's conversation workspace when no provider is around the screens
// (the tab layout mounts each screen by itself).
let windowWorkspace: WorkspaceValue | null = null;

export function useWorkspace(): WorkspaceValue {
  const value = useContext(WorkspaceContext) ?? windowWorkspace;
  if (value === null) throw new Error("conversation screens need their workspace");
  return value;
}

export function createSubmissions(host: () => ConversationHost): SubmissionStore {
  return new SubmissionStore({
    call: (command, args) => call(command, args),
    storage: profileLocalStorage,
    errorText,
    requireSignIn,
    applyAccepted: (accepted) => host().adoptThread(accepted),
    storeThreadSelection: (threadId, selection) => {
      if (selection !== null) storeDraftSelection(profileLocalStorage, threadId, selection);
    },
    notifyError: (id, text) => operationNotices.error(id, text),
  });
}

// Sets up the window's workspace; the start-up recovery runs when the first
// screen mounts.
export function setWindowWorkspace(value: WorkspaceValue | null) {
  windowWorkspace = value;
}

export function useRecovery(submissions: SubmissionStore) {
  useEffect(() => {
    void submissions.recover();
  }, [submissions]);
}

export function useResearch(): BootstrapState | null {
  const { research } = useWorkspace();
  const state = useSyncExternalStore(research.subscribe, research.get);
  return useMemo(() => normaliseResearch(state.data), [state.data]);
}

// The workspace; the start-up recovery runs once it is mounted.
export function ConversationWorkspace({ host, research, children }: { host: ConversationHost; research: ResearchSource; children: ReactNode }) {
  const hostRef = useRef(host);
  hostRef.current = host;
  const submissions = useMemo(() => createSubmissions(() => hostRef.current), []);
  useRecovery(submissions);
  const value = useMemo(() => ({ host, submissions, research }), [host, submissions, research]);
  return <WorkspaceContext.Provider value={value}>{children}</WorkspaceContext.Provider>;
}

// ---- shared reads -----------------------------------------------------------------


// Subscribes to "research-changed" for as long as the caller is mounted.
export function useResearchChanged(onChange: () => void) {
  const ref = useRef(onChange);
  ref.current = onChange;
  useEffect(() => {
    if (!hasDesktop) return;
    let stop: (() => void) | null = null;
    let ended = false;
    void listen("research-changed", () => ref.current()).then((end) => (ended ? end() : (stop = end)), () => {});
    return () => {
      ended = true;
      stop?.();
    };
  }, []);
}

export const REFRESH_MODELS_MS = 30000;

// The model list: read on mount, after every "research-changed", after a
// model configuration changed in the settings, and after every
// managed-model refresh (every 30 s while visible, on focus; not for the
// guest, nor while the first market data are prepared and the preparation
// screen covers the window). Only the newest answer is applied. `loaded`
// once an answer or a failure came: until then an empty list is still
// loading (the first read is what seeds a new profile's hosted model), and
// a read that a profile switch cancelled loads nothing (the page reloads).
export interface ModelList {
  models: ModelEntry[];
  error: string;
  loaded: boolean;
}

export function useModels(): ModelList {
  const [state, setState] = useState<ModelList>({ models: [], error: "", loaded: !hasDesktop });
  const latest = useRef(0);
  const read = useRef(() => {});
  read.current = () => {
    // An ordinary browser has no models to list.
    if (!hasDesktop) return;
    const own = ++latest.current;
    call<ModelEntry[]>("list_models").then(
      (models) => own === latest.current && setState({ models: Array.isArray(models) ? models : [], error: "", loaded: true }),
      (error) => own === latest.current && !isCancelled(error)
        && setState((previous) => ({ ...previous, error: errorText(error), loaded: true })),
    );
  };
  useResearchChanged(() => read.current());
  useEffect(() => {
    const again = () => read.current();
    window.addEventListener(MODELS_CHANGED_EVENT, again);
    return () => window.removeEventListener(MODELS_CHANGED_EVENT, again);
  }, []);
  useEffect(() => {
    read.current();
    if (!hasDesktop || currentScope() === "guest") return;
    let running = false;
    const refresh = () => {
      if (running || document.visibilityState !== "visible" || !marketControls.initialReady()) return;
      running = true;
      call("refresh_managed_models").catch(() => {}).finally(() => {
        running = false;
        read.current();
      });
    };
    refresh();
    // The first refresh waits for the market data when they are not ready yet.
    let ready = marketControls.initialReady();
    const stopMarket = marketControls.subscribe(() => {
      if (ready || !marketControls.initialReady()) return;
      ready = true;
      refresh();
    });
    const timer = setInterval(refresh, REFRESH_MODELS_MS);
    window.addEventListener("focus", refresh);
    return () => {
      stopMarket();
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
    };
  }, []);
  return state;
}

// The selection store, re-read on its window event.
export function useSelectionStore() {
  const [store, setStore] = useState(() => readSelectionStore(profileLocalStorage));
  useEffect(() => {
    const reread = () => setStore(readSelectionStore(profileLocalStorage));
    window.addEventListener(MODEL_STORE_EVENT, reread);
    return () => window.removeEventListener(MODEL_STORE_EVENT, reread);
  }, []);
  return store;
}

// ---- drafts ---------------------------------------------------------------------------

export function useDraft(drafts: DraftStore, key: string): { text: string; goal: boolean } {
  const read = () => `${drafts.goal(key) ? 1 : 0}${drafts.text(key)}`;
  const value = useSyncExternalStore(drafts.subscribe, read);
  return { text: value.slice(1), goal: value[0] === "1" };
}

// Step 4 of an accepted send: the draft is cleared only when it still holds
// what was sent; what the user typed on meanwhile goes along to the thread's
// composer when the draft tab became the thread.
export function settleDraft(drafts: DraftStore, accepted: AcceptedSend) {
  const text = drafts.text(accepted.draftKey);
  const goal = drafts.goal(accepted.draftKey);
  const unchanged = text === accepted.request.prompt && goal === (accepted.request.goal === true);
  if (accepted.draftKey === accepted.threadId) {
    if (unchanged) {
      drafts.setText(accepted.draftKey, "");
      drafts.setGoal(accepted.draftKey, false);
    }
    return;
  }
  drafts.setText(accepted.draftKey, "");
  drafts.setGoal(accepted.draftKey, false);
  if (!unchanged && drafts.text(accepted.threadId) === "") {
    drafts.setText(accepted.threadId, text);
    drafts.setGoal(accepted.threadId, goal);
  }
}
