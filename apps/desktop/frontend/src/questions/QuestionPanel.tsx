// The question panel above the composer's form ("Agent 提问"), the state
// behind it (shared with the questions shown in the thread), and the
// questions and answers as the thread shows them.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { call, errorText, profileLocalStorage } from "../common/commands";
import {
  answerOf, answerWithoutQuote, ANSWER_LIMIT, appendToDraft, automaticRestores, dismiss, draftOf, markRestored, NOTIFICATION_LOCATION_EVENT,
  openQuestions, questionsOf, readQuestionState, selectedQuestion, takeNotedQuestion, withDraft, writeQuestionState,
  type Question, type QuestionState,
} from "./questions";
import { Icon } from "../common/icons";
import { copyText } from "../common/clipboard";
import { localDateTime } from "../common/dates";

// Per thread, page-wide: the panel and the thread's questions read the same state.
class QuestionStates {
  #states = new Map<string, QuestionState>();
  #subscribers = new Set<() => void>();
  #version = 0;
  subscribe = (listener: () => void) => {
    this.#subscribers.add(listener);
    return () => void this.#subscribers.delete(listener);
  };
  version = () => this.#version;
  get(thread: string): QuestionState {
    let state = this.#states.get(thread);
    if (state === undefined) {
      state = readQuestionState(profileLocalStorage, thread);
      this.#states.set(thread, state);
    }
    return state;
  }
  set(thread: string, change: (state: QuestionState) => QuestionState) {
    const next = change(this.get(thread));
    this.#states.set(thread, next);
    writeQuestionState(profileLocalStorage, thread, next);
    this.#version += 1;
    this.#subscribers.forEach((listener) => listener());
  }
}

export const questionStates = new QuestionStates();

export function useQuestionState(thread: string): QuestionState {
  useSyncExternalStore(questionStates.subscribe, questionStates.version);
  return questionStates.get(thread);
}

// "回答问题" in the thread selects a question.
export const selectQuestion = (thread: string, id: string) => questionStates.set(thread, (state) => ({ ...state, current: id }));

export interface QuestionPanelProps {
  thread: string;
  tools: readonly unknown[] | undefined;
  archived: boolean;
  conversationRevision: number | null;
  // The composer's draft text, read and replaced when an answer comes back into it.
  draftText: () => string;
  setDraftText: (text: string) => void;
  focusComposer: () => void;
}

export function QuestionPanel(props: QuestionPanelProps) {
  const { thread, archived } = props;
  const state = useQuestionState(thread);
  const questions = questionsOf(props.tools);
  const open = openQuestions(questions, archived);
  const selected = selectedQuestion(open, state);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState("");
  const panel = useRef<HTMLElement>(null);
  const checked = useRef(new Set<string>());
  const latest = useRef(props);
  latest.current = props;

  const restore = (id: string, text: string) => {
    if (draftOf(questionStates.get(thread), id).restored) return;
    latest.current.setDraftText(appendToDraft(latest.current.draftText(), text));
    questionStates.set(thread, (current) => markRestored(current, id));
  };

  // The automatic restore, whenever the conversation changes.
  useEffect(() => {
    if (thread === "") return;
    for (const entry of automaticRestores(questions, questionStates.get(thread))) restore(entry.id, entry.text);
    // A paused question's answer went out as a follow-up: once, delete it while paused.
    for (const question of questions) {
      if (question.status !== "paused" || !draftOf(questionStates.get(thread), question.id).restored || checked.current.has(question.id)) continue;
      checked.current.add(question.id);
      call<{ id: string; revision: number; status: string } | null>("followup_get", { requestId: question.id }).then((followup) => {
        if (followup?.status !== "paused") return;
        return call("followup_change", { id: followup.id, revision: followup.revision, action: "delete", prompt: null });
      }).catch((failure) => setError(errorText(failure)));
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [thread, props.conversationRevision]);

  // Opening from a notification: on mount and on its window event.
  useEffect(() => {
    const take = () => {
      const id = takeNotedQuestion(thread, openQuestions(questionsOf(latest.current.tools), latest.current.archived));
      if (id !== null) questionStates.set(thread, (current) => ({ ...current, current: id }));
    };
    take();
    window.addEventListener(NOTIFICATION_LOCATION_EVENT, take);
    return () => window.removeEventListener(NOTIFICATION_LOCATION_EVENT, take);
  }, [thread, props.conversationRevision]);

  const selectedId = selected?.id ?? null;
  const hadFocus = useRef(false);
  useEffect(() => {
    if (selectedId !== null) {
      panel.current?.focus();
      setError("");
    } else if (hadFocus.current) {
      latest.current.focusComposer();
    }
  }, [selectedId]);

  if (selected === null) return null;
  const draft = draftOf(state, selected.id);
  const index = open.findIndex((question) => question.id === selected.id);
  const last = index === open.length - 1;
  const answer = answerOf(draft);
  const close = () => {
    questionStates.set(thread, (current) => dismiss(current, selected.id));
    setError("");
  };
  const send = async () => {
    if (sending || answer === "") return;
    setSending(true);
    setError("");
    try {
      const outcome = await call<{ status?: string; prompt?: string }>("question_answer", { run: selected.run, question: selected.id, answer });
      if (["expired", "paused", "cancelled"].includes(outcome?.status ?? "")) restore(selected.id, outcome?.prompt ?? answer);
      else {
        const next = open[index + 1];
        questionStates.set(thread, (current) => {
          const dismissed = dismiss(current, selected.id);
          return next ? { ...dismissed, current: next.id } : dismissed;
        });
      }
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setSending(false);
    }
  };
  const goTo = (to: number) => questionStates.set(thread, (current) => ({ ...current, current: open[to].id }));
  const setText = (text: string) => questionStates.set(thread, (current) => withDraft(current, selected.id, { text, option: null }));

  return (
    <section className="question-panel" aria-label="Agent 提问" tabIndex={-1} ref={panel}
      onFocus={() => (hadFocus.current = true)} onBlur={(event) => {
        if (!panel.current?.contains(event.relatedTarget as Node | null)) hadFocus.current = false;
      }}
      onKeyDown={(event) => {
        if (event.key === "Escape" && !sending) {
          event.stopPropagation();
          close();
        }
      }}>
      <header className="question-header">
        <h3>问题</h3>
        {open.length > 1 ? (
          <span className="question-nav">
            <button type="button" className="icon-button" aria-label="上一个问题" disabled={index <= 0 || sending} onClick={() => goTo(index - 1)}>‹</button>
            <span>{index + 1} / {open.length}</span>
            <button type="button" className="icon-button" aria-label="下一个问题" disabled={last || sending} onClick={() => goTo(index + 1)}>›</button>
          </span>
        ) : null}
        <button type="button" className="icon-button" aria-label="关闭提问面板" disabled={sending} onClick={close}>×</button>
      </header>
      <p className="question-title" id={`question-title-${selected.id}`}>{selected.title}</p>
      {selected.options.length > 0 ? (
        <div role="radiogroup" aria-labelledby={`question-title-${selected.id}`} className="question-options">
          {selected.options.map((option, position) => (
            <label key={option}>
              <input type="radio" name={`question-${selected.id}`} checked={draft.option === option && draft.text.trim() === ""}
                onChange={() => questionStates.set(thread, (current) => withDraft(current, selected.id, { option, text: "" }))} />
              <span>{position + 1}. {option}</span>
            </label>
          ))}
        </div>
      ) : null}
      <textarea aria-label="自行撰写回答" placeholder="或自行撰写回复" rows={Math.min(3, Math.max(1, draft.text.split("\n").length))}
        maxLength={ANSWER_LIMIT} value={draft.text} onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
            event.preventDefault();
            void send();
          }
        }} />
      {error !== "" ? <p className="question-error" role="alert">{error}</p> : null}
      <div className="question-actions">
        {!selected.synchronous ? <button type="button" className="text-button" disabled={sending} onClick={close}>跳过</button> : null}
        <button type="button" className="button button-primary" disabled={sending || answer === ""} onClick={() => void send()}>{last ? "发送" : "下一步"}</button>
      </div>
    </section>
  );
}

// ---- the thread's side ----

// The questions of one question tool call, where it was asked.
export function ThreadQuestions({ thread, tools, run, call: callId, archived }: {
  thread: string; tools: readonly unknown[] | undefined; run: string; call: string; archived: boolean;
}) {
  const state = useQuestionState(thread);
  const questions = questionsOf(tools);
  const open = openQuestions(questions, archived);
  const selected = selectedQuestion(open, state);
  const own = questions.filter((question) => question.run === run && question.call === callId);
  if (own.length === 0) return null;
  const stillOpen = own.some((question) => question.status === "open");
  return (
    <div className="thread-questions">
      {own.map((question) => (
        <div key={question.id} className="thread-question" data-status={question.status}>
          <p className="thread-question-title">{question.title}</p>
          {question.status === "open" && !archived && selected?.id !== question.id ? (
            <button type="button" className="text-button" onClick={() => selectQuestion(thread, question.id)}>回答问题</button>
          ) : null}
          {question.status === "pending" || question.status === "sending" ? (
            <p className="thread-question-caption" role="status">
              {question.synchronous && stillOpen && question.status === "pending" ? "回答已保存，等待其余问题" : "正在发送回答…"}
            </p>
          ) : null}
          {question.status === "uncertain" ? (
            <p className="thread-question-notice" role="alert">回答接收未确认，请核对本轮回复。{question.error ?? ""}</p>
          ) : null}
        </div>
      ))}
    </div>
  );
}

// The question that a user item answers, if any.
export function answeredQuestion(tools: readonly unknown[] | undefined, itemId: string): Question | null {
  return questionsOf(tools).find((question) => question.answer_item_id === itemId) ?? null;
}

// A user item that answers a question: the title above the answer text.
export function ThreadAnswer({ question, text, renderText }: { question: Question; text: string; renderText?: (text: string) => React.ReactNode }) {
  const shown = answerWithoutQuote(question.title, text);
  const [copied, setCopied] = useState(false);
  return (
    <div className="thread-answer">
      <p className="thread-answer-question">{question.title}</p>
      <div className="thread-answer-text">{renderText ? renderText(shown) : shown}</div>
      <div className="thread-answer-actions">
        {question.answered_at !== null ? <time dateTime={new Date(question.answered_at).toISOString()}>{localDateTime(question.answered_at)}</time> : null}
        <button type="button" className="icon-button" aria-label="复制" onClick={() => {
          void copyText(shown).then(() => setCopied(true), () => {});
        }}><Icon name={copied ? "check" : "copy"} size={14} /></button>
      </div>
    </div>
  );
}
