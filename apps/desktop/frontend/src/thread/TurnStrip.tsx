// The turn strip beside the thread: one marker per user message, wider near
// the pointer, marked while its turn is visible, with a preview of the turn
// on hover.

import { useEffect, useRef, useState } from "react";
import type { Conversation, Message } from "../common/conversation";

export const STRIP_LABEL = "对话轮次导航";

// A preview's text: Markdown images and links as their text, # * ` _ >
// removed, white space collapsed.
export function previewText(text: string): string {
  return text
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/[#*`_>]/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

export function markerWidth(index: number, hovered: number | null, visible: boolean): number {
  if (hovered !== null) {
    const distance = Math.abs(index - hovered);
    if (distance === 0) return 26;
    if (distance === 1) return 19;
    if (distance === 2) return 12;
  }
  return visible ? 12 : 6;
}

export function TurnStrip({ users, conversation, visible, onJump }: {
  users: Message[]; conversation: Conversation; visible: number[]; onJump: (index: number) => void;
}) {
  const [hovered, setHovered] = useState<number | null>(null);
  const strip = useRef<HTMLElement>(null);
  const lastVisible = visible.at(-1);
  useEffect(() => {
    if (hovered !== null || lastVisible === undefined || strip.current === null) return;
    const marker = strip.current.querySelectorAll<HTMLElement>("[data-turn]")[lastVisible];
    if (marker === undefined) return;
    const box = strip.current;
    const gap = Math.min(32, 0.3 * box.clientHeight);
    const top = marker.offsetTop - box.scrollTop;
    if (top < gap) box.scrollTop = marker.offsetTop - gap;
    else if (top + marker.offsetHeight > box.clientHeight - gap) box.scrollTop = marker.offsetTop + marker.offsetHeight - box.clientHeight + gap;
  }, [hovered, lastVisible]);
  const replyOf = (user: Message) =>
    conversation.messages.find((message) => message.run_id === user.run_id && message.role === "assistant")?.content ?? "";
  return (
    <nav className="thread-turns" aria-label={STRIP_LABEL} ref={strip} onPointerLeave={() => setHovered(null)}>
      {users.map((user, index) => (
        <button key={user.id} type="button" className="thread-turn" data-turn={index} aria-label={`定位到第 ${index + 1} 轮`}
          aria-current={visible.includes(index) ? "location" : undefined} style={{ width: markerWidth(index, hovered, visible.includes(index)) }}
          onPointerEnter={() => setHovered(index)} onFocus={() => setHovered(index)} onClick={() => onJump(index)} />
      ))}
      {hovered !== null && users[hovered] !== undefined ? (
        <div className="thread-turn-preview" role="tooltip">
          <p>{previewText(users[hovered].content) || "附件消息"}</p>
          <p>{previewText(replyOf(users[hovered])) || "暂无回复"}</p>
        </div>
      ) : null}
    </nav>
  );
}
