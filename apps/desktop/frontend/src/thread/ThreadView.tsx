// The thread view: the conversation of a reading model as a column of message
// slots (each run's user message and reply), loaded near the visible part and
// kept at their last height elsewhere, with the scroll keeper, the reading
// position, jumps to runs and turns, "回到底部" and the turn strip.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { errorText } from "../common/commands";
import { operationNotices } from "../common/notices";
import type { Conversation, Message, Run } from "../common/conversation";
import { listenForLocations, NOTIFICATION_LOCATION_EVENT, SEARCH_LOCATION_EVENT, takeNotificationLocation, takeSearchLocation } from "../reading/locations";
import { isFullPosition, readPosition, storePosition } from "../reading/position";
import type { ReadingModel } from "../reading/readingModel";
import { ScrollKeeper } from "../reading/scrollKeeper";
import { replyHidden } from "./answer";
import { useMinuteClock } from "./MessageTime";
import { Reply } from "./Reply";
import { TurnStrip } from "./TurnStrip";
import { UserMessage } from "./UserMessage";
import "./thread.css";

export const NO_MESSAGES = "暂无消息";
export const SLOT_LOADING = "正在读取消息";
export const SLOT_RETRY = "重试";
export const TO_LATEST = "回到底部";
export const RESTORE_GONE = "原阅读位置已不存在，已回到最新消息";
export const USER_PLACEHOLDER = 90;
export const ASSISTANT_PLACEHOLDER = 350;

export interface ThreadViewProps {
  model: ReadingModel;
  conversation: Conversation;
  threadId: string;
  workspaceId: string;
  // The message list is disabled: a send pending, a run active, the thread or its workspace archived, no usable environment.
  disabled: boolean;
  // The newest run as the snapshot has it (active runs), taking precedence over the cached record.
  activeRun: Run | null;
  // Selects the source thread of a copied thread.
  onOpenThread?: (threadId: string) => void;
}

// The handle the screen keeps for jumps.
export interface ThreadViewHandle {
  jumpToRun(runId: string): Promise<void>;
  jumpToLatest(): void;
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

// Messages of the view plus a reply slot for a run that has none yet.
function slotMessages(conversation: Conversation): Message[] {
  const out: Message[] = [];
  const messages = conversation.messages;
  messages.forEach((message, index) => {
    out.push(message);
    const next = messages[index + 1];
    if (message.role === "user" && (next === undefined || next.run_id !== message.run_id)) {
      out.push({ id: `reply:${message.run_id}`, run_id: message.run_id, role: "assistant", content: "", partial: true });
    }
  });
  return out;
}

export function ThreadView({ model, conversation, threadId, workspaceId, disabled, activeRun, onOpenThread }: ThreadViewProps) {
  const area = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const [keeper, setKeeper] = useState<ScrollKeeper | null>(null);
  const [, setKeeperSerial] = useState(0);
  const [areaHeight, setAreaHeight] = useState(0);
  const jumpSerial = useRef(0);
  const now = useMinuteClock();
  const messages = useMemo(() => slotMessages(conversation), [conversation]);
  const lastRunId = conversation.messages.at(-1)?.run_id ?? null;
  const newestRun = conversation.runs.at(-1) ?? null;
  const users = messages.filter((message) => message.role === "user");
  const goalLocked = (runId: string) =>
    conversation.goal_sources.includes(runId) || conversation.goals.some((goal) => goal.source_run_id === runId);
  const copied = conversation.origin?.message_count ?? 0;

  useLayoutEffect(() => {
    if (area.current === null || content.current === null) return;
    const created = new ScrollKeeper(area.current, content.current, {
      onPosition: (position) => storePosition(threadId, position),
      onChange: () => setKeeperSerial((serial) => serial + 1),
    });
    const detach = created.attach();
    setKeeper(created);
    return () => {
      detach();
      setKeeper(null);
    };
  }, [threadId]);
  useEffect(() => {
    const element = area.current;
    if (element === null || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setAreaHeight(element.clientHeight));
    observer.observe(element);
    setAreaHeight(element.clientHeight);
    return () => observer.disconnect();
  }, []);

  // ---- jumps --------------------------------------------------------------------------
  const jumpToRun = useCallback(async (runId: string | null) => {
    const own = ++jumpSerial.current;
    if (keeper === null) return;
    // Typing (in the editor of the last message, say) is no intervention; the navigation keys are.
    const intentsBefore = keeper.intents;
    // The latest is the last run of the outline, loaded before the jump like any other.
    const target = runId ?? model.outline?.at(-1)?.id ?? null;
    if (target === null) {
      keeper.jumpToLatest();
      return;
    }
    const release = model.pin(target);
    try {
      await model.ensure(target);
      await nextFrame();
      await nextFrame();
      if (own !== jumpSerial.current || keeper.intents !== intentsBefore) return;
      if (runId === null) {
        keeper.jumpToLatest();
      } else {
        const first = model.conversation()?.messages.find((message) => message.run_id === runId);
        if (first !== undefined) keeper.jumpToMessage(first.id);
      }
      operationNotices.dismiss("history-jump");
    } catch (failure) {
      if (own === jumpSerial.current) operationNotices.error("history-jump", errorText(failure));
    } finally {
      release();
    }
  }, [keeper, model]);

  // The reading position, once the first conversation is shown.
  const restored = useRef(false);
  useEffect(() => {
    if (keeper === null || restored.current || messages.length === 0) return;
    restored.current = true;
    const position = readPosition(threadId);
    if (isFullPosition(position)) {
      if (!keeper.restore(position)) operationNotices.error("reading-restore", RESTORE_GONE);
    } else if (position !== null) {
      keeper.restoreOld(position.top, position.follow);
    } else {
      keeper.jumpToLatest();
    }
  }, [keeper, messages.length, threadId]);

  // Noted locations of this thread, when the screen has a size.
  useEffect(() => {
    if (keeper === null) return;
    listenForLocations();
    const check = () => {
      if ((area.current?.clientHeight ?? 0) === 0) return;
      const run = takeSearchLocation(threadId);
      if (run !== null) void jumpToRun(run);
      else if (takeNotificationLocation(threadId)) void jumpToRun(null);
    };
    const frame = requestAnimationFrame(check);
    window.addEventListener(SEARCH_LOCATION_EVENT, check);
    window.addEventListener(NOTIFICATION_LOCATION_EVENT, check);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener(SEARCH_LOCATION_EVENT, check);
      window.removeEventListener(NOTIFICATION_LOCATION_EVENT, check);
    };
  }, [keeper, threadId, jumpToRun, areaHeight]);

  const margin = Math.max(800, 2 * areaHeight);
  let slots: ReactNode;
  if (conversation.messages.length === 0) {
    slots = <p className="thread-empty">{NO_MESSAGES}</p>;
  } else {
    const list: ReactNode[] = [];
    const sourceButton = conversation.origin !== null ? (
      <button key="origin" type="button" className="button button-ghost thread-origin"
        onClick={() => onOpenThread?.(conversation.origin!.thread_id)}>基于 {conversation.origin.title} 对话创建</button>
    ) : null;
    if (sourceButton !== null && copied === 0) list.push(sourceButton);
    messages.forEach((message, index) => {
      list.push(
        <MessageSlot key={message.id} message={message} model={model} margin={margin} area={area} threadId={threadId}
          workspaceId={workspaceId} conversation={conversation} latest={message.run_id === lastRunId}
          newestRun={message.run_id === newestRun?.id ? (activeRun?.id === message.run_id ? { ...newestRun, ...activeRun, recovery: newestRun.recovery } : newestRun) : null}
          disabled={disabled} fromSource={conversation.origin !== null && index < copied}
          editable={!disabled && message.role === "user" && message.run_id === lastRunId && !goalLocked(message.run_id)}
          goalSource={conversation.goals.some((goal) => goal.source_run_id === message.run_id && goal.status !== "cleared")}
          now={now} />,
      );
      if (sourceButton !== null && copied > 0 && index === copied - 1) list.push(sourceButton);
    });
    slots = list;
  }

  const visibleTurns = keeper?.visibleTurns() ?? [];
  return (
    <div className="thread-view" data-disabled={disabled ? "true" : undefined}>
      <div className="thread-scroll" ref={area} tabIndex={-1}>
        <div className="thread-content" ref={content} role="feed" aria-label="对话消息">{slots}</div>
      </div>
      {keeper?.away ? (
        <button type="button" className="button button-secondary thread-to-latest" onClick={() => keeper.jumpToLatest()}>{TO_LATEST}</button>
      ) : null}
      {users.length > 3 ? (
        <TurnStrip users={users} conversation={conversation} visible={visibleTurns}
          onJump={(index) => {
            const user = users[index];
            if (index === users.length - 1) void jumpToRun(null);
            else void jumpToRun(user.run_id);
          }} />
      ) : null}
    </div>
  );
}

interface SlotProps {
  message: Message;
  model: ReadingModel;
  margin: number;
  area: React.RefObject<HTMLDivElement | null>;
  threadId: string;
  workspaceId: string;
  conversation: Conversation;
  latest: boolean;
  newestRun: Run | null;
  disabled: boolean;
  fromSource: boolean;
  editable: boolean;
  goalSource: boolean;
  now: number;
}

function MessageSlot(props: SlotProps) {
  const { message, model, margin, area, threadId, workspaceId, conversation, latest, newestRun, disabled, fromSource, editable, goalSource, now } = props;
  const element = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(typeof IntersectionObserver === "undefined");
  const [focused, setFocused] = useState(false);
  const [selected, setSelected] = useState(false);
  const height = useRef(message.role === "user" ? USER_PLACEHOLDER : ASSISTANT_PLACEHOLDER);
  const pinned = model.pinned(message.run_id);
  const active = near || focused || selected || pinned;

  // A text selection inside the slot keeps it shown.
  useEffect(() => {
    const check = () => {
      const selection = document.getSelection();
      const anchor = selection !== null && !selection.isCollapsed ? selection.anchorNode : null;
      setSelected(anchor !== null && element.current?.contains(anchor) === true);
    };
    document.addEventListener("selectionchange", check);
    return () => document.removeEventListener("selectionchange", check);
  }, []);

  useEffect(() => {
    const target = element.current;
    const root = area.current;
    if (target === null || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => {
      // A hidden view (the settings over it, say) has every slot far away:
      // the slots stay as they are, so that it shows again as it was, with
      // no slot loaded anew and the content no taller than it was.
      if (root !== null && root.getClientRects().length === 0) return;
      for (const entry of entries) setNear(entry.isIntersecting);
    }, { root, rootMargin: `${margin}px 0px ${margin}px 0px` });
    observer.observe(target);
    return () => observer.disconnect();
  }, [area, margin]);
  useEffect(() => {
    if (!active) return;
    const release = model.observe(message.run_id);
    model.ensure(message.run_id).catch(() => {});
    return release;
  }, [active, model, message.run_id]);

  const chunk = model.chunk(message.run_id);
  const full = message.id.startsWith("reply:") ? (chunk ? { ...message } : undefined) : chunk?.messages.find((entry) => entry.id === message.id);
  const run = chunk ? (newestRun ?? chunk.run) : newestRun;
  const loaded = active && chunk !== undefined && full !== undefined && run !== null;

  useLayoutEffect(() => {
    const target = element.current;
    if (!loaded || target === null || typeof ResizeObserver === "undefined") return;
    // The height to the fraction of a pixel: a slot put back as a placeholder keeps the content's height.
    const observer = new ResizeObserver(() => {
      const shown = target.getBoundingClientRect().height;
      if (shown > 0) height.current = shown;
    });
    observer.observe(target);
    return () => observer.disconnect();
  }, [loaded]);

  let inside: ReactNode;
  if (loaded) {
    if (message.role === "user") {
      inside = <UserMessage message={full!} run={run} threadId={threadId} workspaceId={workspaceId} editable={editable} goalSource={goalSource} now={now} />;
    } else if (replyHidden(run!, full, chunk!.items, chunk!.tools)) {
      inside = null;
    } else {
      inside = (
        <Reply conversation={conversation} message={full!} run={run!} chunk={chunk!} latest={latest} disabled={disabled} fromSource={fromSource}
          threadId={threadId} workspaceId={workspaceId} model={model} now={now} />
      );
    }
  } else {
    const failure = model.slotError(message.run_id);
    inside = (
      <div className="thread-placeholder" style={{ height: height.current }}>
        {failure !== "" ? (
          <p className="thread-slot-error" role="alert">
            <span>{failure}</span>
            <button type="button" className="text-button" onClick={() => void model.ensure(message.run_id).catch(() => {})}>{SLOT_RETRY}</button>
          </p>
        ) : active ? <span className="thread-slot-loading">{SLOT_LOADING}</span> : null}
      </div>
    );
  }
  return (
    <article ref={element} className={`thread-message conversation-message thread-message-${message.role}`} aria-label={message.role === "user" ? "用户消息" : "回复"}
      data-slot="" data-message={message.id}
      data-run={message.run_id} data-role={message.role} data-loaded={loaded ? "true" : "false"}
      onFocus={() => setFocused(true)} onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setFocused(false);
      }}>
      {inside}
    </article>
  );
}
