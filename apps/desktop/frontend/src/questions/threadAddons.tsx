// What the composer side puts into every reply of the thread view: the
// questions asked in the run, and the floating "引用选中文字" button that
// quotes a selected passage of the reply into a composer.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../common/commands";
import { quoteSelection, replySelection } from "../attachments";
import { workspace } from "../workspace";
import { MessageContent } from "../content";
import { registerReplyAddon, registerTimelineRenderers, type ReplyAddonProps } from "../thread/addons";
import { answeredQuestion, ThreadAnswer, ThreadQuestions } from "./QuestionPanel";
import { ASYNC_TOOL, SYNC_TOOL } from "./questions";

export const QUOTE_LABEL = "引用选中文字";
export const QUOTE_DELAY_MS = 300;

// The newest run's question states come with the conversation; older runs' with their chunk.
function questionTools({ conversation, run, chunk }: ReplyAddonProps): readonly unknown[] {
  return conversation.tools.some((tool) => (tool as { run_id?: string }).run_id === run.id) ? conversation.tools : chunk.tools;
}

// The questions are drawn in the timeline where their tool was called; a call
// whose item the reply does not hold (its process not read yet) has them
// after the reply's body instead.
function RunQuestions(props: ReplyAddonProps) {
  const { conversation, run, chunk } = props;
  const calls = chunk.tools.filter((tool) => (tool.name === SYNC_TOOL || tool.name === ASYNC_TOOL)
    && !chunk.items.some((item) => item.tool_call_id === tool.call_id));
  if (calls.length === 0) return null;
  const tools = questionTools(props);
  return (
    <>
      {calls.map((tool) => (
        <ThreadQuestions key={tool.call_id} thread={conversation.thread.id} tools={tools} run={run.id} call={tool.call_id}
          archived={conversation.thread.archived} />
      ))}
    </>
  );
}

// Where the floating button goes: at the selection's left edge (at least
// 8 px from the left and 180 px from the right window edge), 40 px above it
// when there is room, else 8 px below; at least 8 px from the top and 48 px
// from the bottom.
export function quoteButtonPlace(rect: { left: number; top: number; bottom: number }, width: number, height: number) {
  const left = Math.max(8, Math.min(rect.left, width - 180));
  const wanted = rect.top > 48 ? rect.top - 40 : rect.bottom + 8;
  const top = Math.max(8, Math.min(wanted, height - 48));
  return { left, top };
}

function QuoteButton({ conversation, run, chunk }: ReplyAddonProps) {
  const anchor = useRef<HTMLSpanElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const [error, setError] = useState("");
  const selected = useRef("");
  useEffect(() => {
    const body = anchor.current?.closest(".thread-reply")?.querySelector<HTMLElement>("[data-message-body]") ?? null;
    if (body === null) return;
    body.tabIndex = body.tabIndex < 0 ? 0 : body.tabIndex;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let dragging = false;
    const hide = () => {
      clearTimeout(timer);
      setPlace(null);
    };
    const settle = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const selection = document.getSelection();
        if (dragging || selection === null || selection.rangeCount === 0 || selection.isCollapsed) return hide();
        const range = selection.getRangeAt(0);
        if (!body.contains(range.commonAncestorContainer) || !body.contains(document.activeElement)) return hide();
        const text = selection.toString();
        if (text.trim() === "") return hide();
        selected.current = text;
        setPlace(quoteButtonPlace(range.getBoundingClientRect(), window.innerWidth, window.innerHeight));
      }, QUOTE_DELAY_MS);
    };
    const down = (event: PointerEvent) => {
      if ((event.target as HTMLElement | null)?.closest?.("[data-quote-button]")) return;
      dragging = body.contains(event.target as Node);
      hide();
    };
    const up = () => {
      if (!dragging) return;
      dragging = false;
      settle();
    };
    const key = (event: KeyboardEvent) => (event.key === "Escape" ? hide() : settle());
    document.addEventListener("selectionchange", settle);
    document.addEventListener("pointerdown", down, true);
    document.addEventListener("pointerup", up, true);
    body.addEventListener("keyup", key);
    window.addEventListener("resize", hide);
    window.addEventListener("scroll", hide, true);
    return () => {
      clearTimeout(timer);
      document.removeEventListener("selectionchange", settle);
      document.removeEventListener("pointerdown", down, true);
      document.removeEventListener("pointerup", up, true);
      body.removeEventListener("keyup", key);
      window.removeEventListener("resize", hide);
      window.removeEventListener("scroll", hide, true);
    };
  }, []);

  const quote = () => {
    const text = selected.current;
    setPlace(null);
    setError("");
    // The item the passage was taken from: a message item of the run holding it, else the last one.
    const messages = chunk.items.filter((item) => item.kind === "message");
    const item = messages.find((entry) => entry.content.includes(text.trim())) ?? messages.at(-1);
    const selection = replySelection({
      threadId: conversation.thread.id, threadTitle: conversation.thread.title, runId: run.id, itemId: item?.id ?? run.id, quote: text,
    });
    quoteSelection(selection, workspace.get().desktop.contentLayout.focus).catch((failure) => setError(errorText(failure)));
  };

  return (
    <span ref={anchor} className="thread-quote">
      {place !== null ? (
        <button type="button" className="thread-quote-button" data-quote-button="" style={{ left: place.left, top: place.top }}
          onMouseDown={(event) => event.preventDefault()} onClick={quote}>{QUOTE_LABEL}</button>
      ) : null}
      {error !== "" ? <span className="thread-quote-error" role="alert">{error}</span> : null}
    </span>
  );
}

registerReplyAddon("questions", RunQuestions);
registerTimelineRenderers({
  questions: (props, call) => (
    <ThreadQuestions thread={props.conversation.thread.id} tools={questionTools(props)} run={props.run.id} call={call.call_id}
      archived={props.conversation.thread.archived} />
  ),
  answer: (props, item) => {
    const question = answeredQuestion(questionTools(props), item.id);
    if (question === null) return null;
    const context = { thread: props.run.thread_id || props.conversation.thread.id, workspace: props.conversation.thread.workspace_id };
    return <ThreadAnswer question={question} text={item.content} renderText={(text) => <MessageContent role="user" text={text} context={context} />} />;
  },
});
registerReplyAddon("quote", QuoteButton);
