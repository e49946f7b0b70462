// The agent's questions of a thread and the user's answers to them: the
// questions of the question tool calls, the per-thread drafts kept in
// storage, which question the panel shows, restoring answers that were not
// taken into the composer, and the notification's question note.

export const SYNC_TOOL = "request_user_input";
export const ASYNC_TOOL = "request_user_input_async";
export const QUESTIONS_KEY_PREFIX = "kestrova.questions.v1:";
export const NOTIFICATION_LOCATION_EVENT = "kestrova-notification-location";
export const ANSWER_LIMIT = 10000;

export interface Question {
  id: string;
  title: string;
  options: string[];
  status: string;
  answer: string | null;
  answered_at: number | null;
  answer_item_id: string | null;
  error: string | null;
  run: string;
  call: string;
  synchronous: boolean;
}

export interface QuestionDraft {
  text: string;
  option: string | null;
  dismissed: boolean;
  restored: boolean;
}

export interface QuestionState {
  current: string | null;
  drafts: Record<string, QuestionDraft>;
}

interface ToolCall {
  run_id?: unknown;
  call_id?: unknown;
  name?: unknown;
  result?: unknown;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");

export function questionsOf(tools: readonly unknown[] | undefined): Question[] {
  const out: Question[] = [];
  for (const entry of tools ?? []) {
    const tool = entry as ToolCall;
    if (tool?.name !== SYNC_TOOL && tool?.name !== ASYNC_TOOL) continue;
    const result = tool.result as { questions?: unknown } | null | undefined;
    if (!Array.isArray(result?.questions)) continue;
    for (const raw of result.questions as Record<string, unknown>[]) {
      if (typeof raw?.id !== "string") continue;
      out.push({
        id: raw.id, title: text(raw.title), options: Array.isArray(raw.options) ? raw.options.filter((o): o is string => typeof o === "string") : [],
        status: text(raw.status), answer: typeof raw.answer === "string" ? raw.answer : null,
        answered_at: typeof raw.answered_at === "number" ? raw.answered_at : null,
        answer_item_id: typeof raw.answer_item_id === "string" ? raw.answer_item_id : null,
        error: typeof raw.error === "string" ? raw.error : null,
        run: text(tool.run_id), call: text(tool.call_id), synchronous: tool.name === SYNC_TOOL,
      });
    }
  }
  return out;
}

export const openQuestions = (questions: Question[], archived: boolean) => (archived ? [] : questions.filter((question) => question.status === "open"));

const emptyDraft = (): QuestionDraft => ({ text: "", option: null, dismissed: false, restored: false });

export function readQuestionState(storage: { getItem(key: string): string | null }, thread: string): QuestionState {
  try {
    const value = JSON.parse(storage.getItem(QUESTIONS_KEY_PREFIX + thread) ?? "null");
    if (value === null || typeof value !== "object") return { current: null, drafts: {} };
    const drafts: Record<string, QuestionDraft> = {};
    for (const [id, raw] of Object.entries((value.drafts ?? {}) as Record<string, Record<string, unknown>>)) {
      if (raw === null || typeof raw !== "object") continue;
      drafts[id] = {
        text: typeof raw.text === "string" ? raw.text : "", option: typeof raw.option === "string" ? raw.option : null,
        dismissed: raw.dismissed === true, restored: raw.restored === true,
      };
    }
    return { current: typeof value.current === "string" ? value.current : null, drafts };
  } catch {
    return { current: null, drafts: {} };
  }
}

export function writeQuestionState(storage: { setItem(key: string, value: string): void }, thread: string, state: QuestionState) {
  try {
    storage.setItem(QUESTIONS_KEY_PREFIX + thread, JSON.stringify(state));
  } catch {
    // The drafts live until the reload.
  }
}

export const draftOf = (state: QuestionState, id: string): QuestionDraft => state.drafts[id] ?? emptyDraft();

export function withDraft(state: QuestionState, id: string, change: Partial<QuestionDraft>): QuestionState {
  return { ...state, drafts: { ...state.drafts, [id]: { ...draftOf(state, id), ...change } } };
}

// The open question whose id is `current`, else the first open one that
// was not dismissed.
export function selectedQuestion(open: Question[], state: QuestionState): Question | null {
  return open.find((question) => question.id === state.current)
    ?? open.find((question) => !draftOf(state, question.id).dismissed) ?? null;
}

export function dismiss(state: QuestionState, id: string): QuestionState {
  const next = withDraft(state, id, { dismissed: true });
  return state.current === id ? { ...next, current: null } : next;
}

// The answer sent: the trimmed text, else the chosen option.
export function answerOf(draft: QuestionDraft): string {
  return draft.text.trim() !== "" ? draft.text.trim() : draft.option ?? "";
}

// "> " + the title (each line break followed by "> "), a blank line, then
// the answer.
export const quotedAnswer = (title: string, answer: string) => `> ${title.replace(/\r\n|\r|\n/g, "\n> ")}\n\n${answer}`;

// The text of an answer item without its quoted question.
export function answerWithoutQuote(title: string, text: string): string {
  const prefix = quotedAnswer(title, "");
  return text.startsWith(prefix) ? text.slice(prefix.length) : text;
}

export const appendToDraft = (draft: string, text: string) => (draft.trim() === "" ? text : `${draft}\n\n${text}`);

export interface Restore {
  id: string;
  text: string;
}

// What the automatic restore puts back into the composer, once per question.
export function automaticRestores(questions: Question[], state: QuestionState): Restore[] {
  const out: Restore[] = [];
  for (const question of questions) {
    const draft = draftOf(state, question.id);
    if (draft.restored) continue;
    if ((question.status === "paused" || question.status === "cancelled") && question.answer) {
      out.push({ id: question.id, text: question.answer });
    } else if (question.status === "expired") {
      const typed = answerOf(draft);
      if (typed !== "") out.push({ id: question.id, text: quotedAnswer(question.title, typed) });
    }
  }
  return out;
}

export function markRestored(state: QuestionState, id: string): QuestionState {
  const next = withDraft(state, id, { dismissed: true, restored: true });
  return state.current === id ? { ...next, current: null } : next;
}

// The question that a notification asked to show.
let noted: { thread: string; question: string } | null = null;

export function noteQuestion(note: { thread: string; question: string } | null) {
  noted = note;
}

// A notification the user activated names its thread and question.
if (typeof window !== "undefined") {
  window.addEventListener(NOTIFICATION_LOCATION_EVENT, (event) => {
    const detail = (event as CustomEvent).detail as { thread?: unknown; question?: unknown } | null;
    if (typeof detail?.thread === "string" && typeof detail.question === "string") noteQuestion({ thread: detail.thread, question: detail.question });
  });
}

export function takeNotedQuestion(thread: string, open: Question[]): string | null {
  if (noted === null || noted.thread !== thread) return null;
  const id = noted.question;
  if (!open.some((question) => question.id === id)) return null;
  noted = null;
  return id;
}
