// The conversation workspace: the submission state shared by every
// conversation screen, the reads that the screens share (general settings,
// model list), and the host through which the workspace's tab layout takes
// accepted sends and keeps the drafts.

import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { call, currentScope, errorText, profileLocalStorage, requireSignIn } from "../common/commands";
import { hasDesktop, listen } from "../common/desktop";
import { operationNotices } from "../common/notices";
import type { BootstrapState, ConversationContent } from "./model";
import { MODEL_STORE_EVENT, normaliseResearch } from "./model";
import { readSelectionStore, storeDraftSelection, type ModelEntry } from "./modelSelection";
import { SubmissionStore, type AcceptedSend } from "./submission";
import type { SendShortcut } from "./composerRules";

export interface GeneralSettings {
  plain_text: boolean;
  predicted_messages: boolean;
  show_context: boolean;
  send_shortcut: SendShortcut;
  followup_mode: "queue" | "steer";
}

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
  // The content chooser above the composer of a tab without a thread.
  contentChooser?: () => ReactNode;
}

export interface ResearchSource {
  get(): { data: unknown };
  subscribe(listener: () => void): () => void;
}

interface WorkspaceValue {
  host: ConversationHost;
  submissions: SubmissionStore;
  research: ResearchSource;
}

const WorkspaceContext = createContext<WorkspaceValue | null>(null);

export function useWorkspace(): WorkspaceValue {
  const value = useContext(WorkspaceContext);
  if (value === null) throw new Error("conversation screens need their workspace");
  return value;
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
  const submissions = useMemo(() => new SubmissionStore({
    call: (command, args) => call(command, args),
    storage: profileLocalStorage,
    errorText,
    requireSignIn,
    applyAccepted: (accepted) => hostRef.current.adoptThread(accepted),
    storeThreadSelection: (threadId, selection) => {
      if (selection !== null) storeDraftSelection(profileLocalStorage, threadId, selection);
    },
    notifyError: (id, text) => operationNotices.error(id, text),
  }), []);
  useEffect(() => {
    void submissions.recover();
  }, [submissions]);
  const value = useMemo(() => ({ host, submissions, research }), [host, submissions, research]);
  return <WorkspaceContext.Provider value={value}>{children}</WorkspaceContext.Provider>;
}

// ---- shared reads -----------------------------------------------------------------

const DEFAULT_SETTINGS: GeneralSettings = {
  plain_text: false, predicted_messages: true, show_context: true, send_shortcut: "enter", followup_mode: "queue",
};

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

// The general settings, or null until they are loaded.
export function useGeneralSettings(): GeneralSettings | null {
  const [settings, setSettings] = useState<GeneralSettings | null>(null);
  useEffect(() => {
    let live = true;
    call<Partial<GeneralSettings> | null>("general_get").then(
      (answer) => live && setSettings({ ...DEFAULT_SETTINGS, ...(answer ?? {}) }),
      () => live && setSettings(null),
    );
    return () => {
      live = false;
    };
  }, []);
  return settings;
}

export const REFRESH_MODELS_MS = 30000;

// The model list: read on mount and after every "research-changed" and
// managed-model refresh (every 30 s while visible, on focus; not for the
// guest). Only the newest answer is applied.
export function useModels(): { models: ModelEntry[]; error: string } {
  const [state, setState] = useState<{ models: ModelEntry[]; error: string }>({ models: [], error: "" });
  const latest = useRef(0);
  const read = useRef(() => {});
  read.current = () => {
    const own = ++latest.current;
    call<ModelEntry[]>("list_models").then(
      (models) => own === latest.current && setState({ models: Array.isArray(models) ? models : [], error: "" }),
      (error) => own === latest.current && setState((previous) => ({ ...previous, error: errorText(error) })),
    );
  };
  useResearchChanged(() => read.current());
  useEffect(() => {
    read.current();
    if (currentScope() === "guest") return;
    let running = false;
    const refresh = () => {
      if (running || document.visibilityState !== "visible") return;
      running = true;
      call("refresh_managed_models").catch(() => {}).finally(() => {
        running = false;
        read.current();
      });
    };
    refresh();
    const timer = setInterval(refresh, REFRESH_MODELS_MS);
    window.addEventListener("focus", refresh);
    return () => {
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

// ---- the drafts of the saved desktop state -----------------------------------------

export const DESKTOP_STATE_KEY = "kestrova.desktop.v1";

function readDesktopState(): Record<string, unknown> {
  try {
    const stored = JSON.parse(profileLocalStorage.getItem(DESKTOP_STATE_KEY) ?? "{}");
    return typeof stored === "object" && stored !== null && !Array.isArray(stored) ? stored : {};
  } catch {
    return {};
  }
}

function writeDesktopState(change: (state: Record<string, unknown>) => void) {
  const state = readDesktopState();
  change(state);
  profileLocalStorage.setItem(DESKTOP_STATE_KEY, JSON.stringify(state));
}

const recordOf = (value: unknown): Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};

// The drafts under "drafts" and "goalDrafts" of the saved desktop state.
export function desktopStateDrafts(): DraftStore {
  const listeners = new Set<() => void>();
  const changed = () => listeners.forEach((listener) => listener());
  return {
    text: (key) => {
      const text = recordOf(readDesktopState().drafts)[key];
      return typeof text === "string" ? text : "";
    },
    goal: (key) => recordOf(readDesktopState().goalDrafts)[key] === true,
    setText: (key, text) => {
      writeDesktopState((state) => {
        const drafts = { ...recordOf(state.drafts) };
        if (text === "") delete drafts[key];
        else drafts[key] = text;
        state.drafts = drafts;
      });
      changed();
    },
    setGoal: (key, goal) => {
      writeDesktopState((state) => {
        const goals = { ...recordOf(state.goalDrafts) };
        if (goal) goals[key] = true;
        else delete goals[key];
        state.goalDrafts = goals;
      });
      changed();
    },
    subscribe: (listener) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

export function useDraft(drafts: DraftStore, key: string): { text: string; goal: boolean } {
  const read = () => `${drafts.goal(key) ? 1 : 0}${drafts.text(key)}`;
  const value = useSyncExternalStore(drafts.subscribe, read);
  return { text: value.slice(1), goal: value[0] === "1" };
}

// The one conversation the frame shows until the tab layout takes over: the
// saved selection ("thread", "workspace", "draftTopic") of the saved desktop
// state, or a new conversation in the default workspace.
export interface SingleSelection {
  content: ConversationContent;
  title: string;
}

export function readSingleSelection(): { thread: string; workspace: string; topic: string | null } {
  const state = readDesktopState();
  return {
    thread: typeof state.thread === "string" ? state.thread : "",
    workspace: typeof state.workspace === "string" ? state.workspace : "",
    topic: typeof state.draftTopic === "string" ? state.draftTopic : null,
  };
}

export function writeSingleSelection(selection: { thread: string; workspace: string; topic: string | null }) {
  writeDesktopState((state) => {
    state.thread = selection.thread === "" ? null : selection.thread;
    state.workspace = selection.workspace;
    state.draftTopic = selection.topic;
  });
}
