// The records, statuses, labels and identities that every conversation view
// shares: what `bootstrap` and `conversation` answer, the draft key of a
// composer, and the window events between the conversation screens.

export type RunStatus = "queued" | "running" | "cancelling" | "succeeded" | "failed" | "cancelled" | "interrupted";

export const RUN_STATUS_LABELS: Record<RunStatus, string> = {
  queued: "准备中",
  running: "研究中",
  cancelling: "正在停止",
  succeeded: "已完成",
  failed: "执行失败",
  cancelled: "已停止",
  interrupted: "执行中断",
};

const ACTIVE_STATUSES = new Set<string>(["queued", "running", "cancelling"]);

export function isActiveStatus(status: unknown): boolean {
  return typeof status === "string" && ACTIVE_STATUSES.has(status);
}

export function runStatusLabel(status: string): string {
  return (RUN_STATUS_LABELS as Record<string, string>)[status] ?? status;
}

export interface Workspace {
  id: string;
  name: string;
  is_default: boolean;
  archived: boolean;
}

export interface Thread {
  id: string;
  workspace_id: string;
  title: string;
  archived: boolean;
  updated_at: number;
  topic_id: string | null;
}

export interface ModelProfile {
  model: string;
  provider: string;
  base_url: string;
  reasoning_effort: string | null;
  version: string;
}

export interface RunRecovery {
  id: string;
  retry_at: number;
  message: string;
}

export interface Run {
  id: string;
  thread_id: string;
  client_request_id: string | null;
  status: RunStatus;
  profile: ModelProfile | null;
  prompt: string;
  created_at: number | null;
  finished_at: number | null;
  content_schema?: number;
  error: string | null;
  reconnecting?: string | null;
  retry_of?: string | null;
  recovery?: RunRecovery | null;
}

export interface ThreadAttention {
  thread_id: string;
  run_id: string;
  needs_input: boolean;
  unread: boolean;
}

export interface ThreadOverview {
  revision: number;
  workspaces: Workspace[];
  threads: Thread[];
  topics: { id: string; name: string }[];
  active_runs: Run[];
  thread_attention: ThreadAttention[];
}

export interface EnvironmentStatus {
  revision: number;
  status: string;
  message: string;
}

export interface BootstrapState {
  snapshot: ThreadOverview | null;
  environment: EnvironmentStatus | null;
  execution_enabled: boolean;
  configuration_error: string | null;
  presentations?: unknown[];
}

export interface Message {
  id: string;
  run_id: string;
  role: "user" | "assistant";
  content: string;
  partial?: boolean;
}

export interface Followup {
  id: string;
  revision: number;
  thread_id: string;
  mode: "queue" | "steer";
  request: { prompt: string; attachments: string[] };
  status: string;
  error: string | null;
}

export interface Goal {
  id: string;
  revision: number;
  objective: string;
  status: "active" | "paused" | "blocked" | "complete" | "cleared";
  elapsed_ms: number;
  running_since: number | null;
  reason: string | null;
  source_run_id: string | null;
  completed_run_id: string | null;
}

export interface Conversation {
  revision: number;
  thread: Thread;
  messages: Message[];
  runs: Run[];
  items: unknown[];
  tools: unknown[];
  followups: Followup[];
  goals: Goal[];
  goal_sources: string[];
  origin: { thread_id: string; title: string; message_count: number } | null;
}

// Environment statuses under which the composer may send and edit.
export function environmentUsable(environment: EnvironmentStatus | null | undefined): boolean {
  return environment?.status === "ready" || environment?.status === "disabled";
}

// ---- the draft key ------------------------------------------------------------

// The conversation content of a tab.
export interface ConversationContent {
  kind: "conversation";
  thread: string;
  workspace: string;
  topic: string | null;
  draftId: string;
}

export function draftKeyOfContent(content: ConversationContent): string {
  if (content.thread !== "") return content.thread;
  let key = `new:${content.workspace}`;
  if (content.topic) key += `:topic:${content.topic}`;
  if (content.draftId) key += `:draft:${content.draftId}`;
  return key;
}

// The key the desktop derives from a request; the same bytes as the tab's.
export function draftKeyOfRequest(request: { thread_id?: string | null; workspace_id: string; topic_id?: string | null; draft_id?: string | null }): string {
  if (typeof request.thread_id === "string") return request.thread_id;
  let key = `new:${request.workspace_id}`;
  if (typeof request.topic_id === "string") key += `:topic:${request.topic_id}`;
  if (typeof request.draft_id === "string") key += `:draft:${request.draft_id}`;
  return key;
}

export function draftIdOfKey(key: string): string | null {
  if (!key.startsWith("new:")) return null;
  const at = key.indexOf(":draft:");
  return at < 0 ? null : key.slice(at + ":draft:".length);
}

// ---- the thread of a screen ---------------------------------------------------

export function threadBlocked(snapshot: ThreadOverview | null | undefined, thread: Thread | null): boolean {
  if (thread === null) return false;
  if (thread.archived) return true;
  return snapshot?.workspaces.find((workspace) => workspace.id === thread.workspace_id)?.archived === true;
}

export function activeRunOf(snapshot: ThreadOverview | null | undefined, threadId: string): Run | null {
  if (threadId === "") return null;
  return snapshot?.active_runs.find((run) => run.thread_id === threadId) ?? null;
}

// The workspace of a conversation: the thread's, or for a new conversation the
// tab's unless it is archived, else the first.
export function workspaceOf(snapshot: ThreadOverview | null | undefined, thread: Thread | null, content: ConversationContent): string {
  if (thread) return thread.workspace_id;
  const workspaces = snapshot?.workspaces ?? [];
  const own = workspaces.find((workspace) => workspace.id === content.workspace);
  if (own && !own.archived) return own.id;
  return workspaces[0]?.id ?? content.workspace;
}

// ---- window events --------------------------------------------------------------

export const NOTIFICATION_VISIBILITY_EVENT = "kestrova-notification-visibility";
export const MODEL_STORE_EVENT = "kestrova.composer.models.v1";
export const OPEN_ACCOUNT_EVENT = "kestrova-open-account";
export const MODEL_WALLET_UPDATED_EVENT = "kestrova-model-wallet-updated";
export const OPEN_MODEL_SETTINGS_EVENT = "kestrova-open-model-settings";
// The settings, at the page of its detail or the one last open.
export const OPEN_SETTINGS_EVENT = "kestrova-open-settings";
// A model configuration was saved, connected, disconnected or deleted: the
// composer's model list is read again.
export const MODELS_CHANGED_EVENT = "kestrova-models-changed";

export const raiseWindowEvent = (event: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(event, { detail }));

// The research data as the screens read them: lists that the desktop left
// out are empty.
const listOf = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

export function normaliseResearch(data: unknown): BootstrapState | null {
  if (typeof data !== "object" || data === null) return null;
  const raw = data as Record<string, unknown>;
  const snapshot = raw.snapshot as Record<string, unknown> | null | undefined;
  const environment = raw.environment as EnvironmentStatus | null | undefined;
  return {
    snapshot: typeof snapshot === "object" && snapshot !== null ? {
      revision: typeof snapshot.revision === "number" ? snapshot.revision : 0,
      workspaces: listOf(snapshot.workspaces),
      threads: listOf(snapshot.threads),
      topics: listOf(snapshot.topics),
      active_runs: listOf(snapshot.active_runs),
      thread_attention: listOf(snapshot.thread_attention),
    } : null,
    environment: typeof environment === "object" && environment !== null ? environment : null,
    execution_enabled: raw.execution_enabled === true,
    configuration_error: typeof raw.configuration_error === "string" ? raw.configuration_error : null,
    presentations: listOf(raw.presentations),
  };
}

// The failures of a run that the hosted model service refused for want of credit.
export const QUOTA_ERRORS = ["账户模型额度不足，请补充额度或切换其他模型。", "Kestrova 模型额度不足，请在账户页补充额度。"].map((text) => `${text}（HTTP 402）`);
