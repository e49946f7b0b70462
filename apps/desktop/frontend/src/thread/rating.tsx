// The rating of a reply (per thread and assistant message) and the feedback
// dialog that sends a rating with its reason and details.

import { useEffect, useRef, useState } from "react";
import { useDismiss } from "../common/layers";
import { call, errorText } from "../common/commands";
import { BusyLabel, Tooltip } from "../common/elements";
import { operationNotices } from "../common/notices";
import { Dialog } from "../common/Dialog";

export type Rating = "positive" | "negative";
export const RATING_CHANGED_EVENT = "reply-rating-changed";
export const RATING_READ_FAILED = "读取评价状态失败，请重新打开会话。";
export const CLEAR_FAILED = "取消评价显示失败，请重试。";
export const PREPARE_FAILED = "暂时无法评价，请重试。";
export const SUBMIT_FAILED = "提交失败，请重试。";
export const DETAILS_LIMIT = 4000;

export const FEEDBACK_REASONS: Record<Rating, { id: string; label: string }[]> = {
  positive: [
    { id: "solved", label: "解决了我的问题" },
    { id: "followed_instructions", label: "遵循了我的指示" },
    { id: "clear", label: "分析清晰易懂" },
    { id: "grounded", label: "结论有依据" },
    { id: "understood_context", label: "理解了上下文" },
    { id: "other", label: "其他" },
  ],
  negative: [
    { id: "incorrect", label: "不正确或不完整" },
    { id: "ignored_instructions", label: "没有遵循我的指示" },
    { id: "unclear", label: "分析不清楚" },
    { id: "ungrounded", label: "结论缺乏依据" },
    { id: "lost_context", label: "丢失上下文" },
    { id: "off_topic", label: "偏题或超出范围" },
    { id: "other", label: "其他" },
  ],
};

const raiseChanged = (thread: string, reply: string) =>
  window.dispatchEvent(new CustomEvent(RATING_CHANGED_EVENT, { detail: { thread, reply } }));

export function RatingControl({ thread, reply }: { thread: string; reply: string }) {
  const [rating, setRating] = useState<Rating | null>(null);
  const [busy, setBusy] = useState(true);
  const [menu, setMenu] = useState(false);
  const [dialog, setDialog] = useState<{ rating: Rating; submission: unknown } | null>(null);
  const latest = useRef(0);
  const holder = useRef<HTMLSpanElement>(null);
  // The menu closes on a press outside it and on Escape.
  useDismiss(menu, [holder], () => setMenu(false));

  useEffect(() => {
    const load = () => {
      const own = ++latest.current;
      setBusy(true);
      call<Rating | null>("feedback_rating", { thread, reply }).then((value) => {
        if (own !== latest.current) return;
        setRating(value === "positive" || value === "negative" ? value : null);
        setBusy(false);
      }, () => {
        if (own !== latest.current) return;
        setBusy(false);
        operationNotices.error("reply-rating", RATING_READ_FAILED);
      });
    };
    load();
    const onChanged = (event: Event) => {
      const detail = (event as CustomEvent).detail as { thread?: string; reply?: string } | null;
      if (detail?.thread === thread && detail?.reply === reply) load();
    };
    window.addEventListener(RATING_CHANGED_EVENT, onChanged);
    return () => window.removeEventListener(RATING_CHANGED_EVENT, onChanged);
  }, [thread, reply]);

  const choose = (chosen: Rating) => {
    setMenu(false);
    call("feedback_prepare", { thread, reply }).then(
      (submission) => setDialog({ rating: chosen, submission }),
      (failure) => operationNotices.error("reply-feedback", errorText(failure) || PREPARE_FAILED),
    );
  };
  const clear = () => {
    latest.current += 1;
    call("feedback_clear", { thread, reply }).then(() => {
      setRating(null);
      raiseChanged(thread, reply);
    }, () => operationNotices.error("reply-feedback", CLEAR_FAILED));
  };

  if (rating !== null) {
    const label = rating === "positive" ? "已赞，点击取消" : "已踩，点击取消";
    return (
      <Tooltip content={label}>
        <button type="button" className="icon-button" aria-label={label} aria-pressed="true" disabled={busy} onClick={clear} data-rating={rating}>
          <ThumbIcon down={rating === "negative"} />
        </button>
      </Tooltip>
    );
  }
  return (
    <span className="thread-rating" ref={holder}>
      <Tooltip content="评价回复">
        <button type="button" className="icon-button" aria-label="评价回复" aria-haspopup="menu" aria-expanded={menu} disabled={busy}
          aria-busy={busy || undefined} onClick={() => setMenu((open) => !open)}>
          <ThumbIcon down={false} />
        </button>
      </Tooltip>
      {menu ? (
        <span className="thread-rating-menu" role="menu">
          <button type="button" role="menuitem" onClick={() => choose("positive")}>回复优秀</button>
          <button type="button" role="menuitem" onClick={() => choose("negative")}>回复不佳</button>
        </span>
      ) : null}
      {dialog !== null ? (
        <FeedbackDialog rating={dialog.rating} submission={dialog.submission} onClose={() => setDialog(null)} onDone={(value) => {
          setDialog(null);
          setRating(value);
          raiseChanged(thread, reply);
        }} />
      ) : null}
    </span>
  );
}

export function FeedbackDialog({ rating, submission, onClose, onDone }: {
  rating: Rating; submission: unknown; onClose: () => void; onDone: (rating: Rating) => void;
}) {
  const [reason, setReason] = useState<string | null>(null);
  const [details, setDetails] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [attempted, setAttempted] = useState(false);
  const [error, setError] = useState("");
  const submit = async () => {
    setSubmitting(true);
    setAttempted(true);
    setError("");
    try {
      await call("feedback_submit", { submission, rating, reason, details: details.trim() });
      onDone(rating);
    } catch (failure) {
      setError(errorText(failure) || SUBMIT_FAILED);
    } finally {
      setSubmitting(false);
    }
  };
  const disabled = submitting || (reason === null && details.trim() === "");
  return (
    <Dialog title="提交反馈" closeLabel="关闭反馈" onClose={onClose} blocked={submitting} className="thread-feedback">
      <div role="radiogroup" aria-label={rating === "positive" ? "回复优秀的原因" : "回复不佳的原因"} className="thread-feedback-reasons">
        {FEEDBACK_REASONS[rating].map((entry) => (
          <label key={entry.id}>
            <input type="radio" name="feedback-reason" value={entry.id} checked={reason === entry.id} disabled={attempted}
              onChange={() => setReason(entry.id)} />
            {entry.label}
          </label>
        ))}
      </div>
      <textarea aria-label="填写详情（选填）" placeholder="填写详情（选填）" rows={3} maxLength={DETAILS_LIMIT} value={details}
        readOnly={attempted} onChange={(event) => setDetails(event.target.value)} />
      <p className="thread-feedback-note">你的反馈对于Kestrova非常重要。</p>
      {error !== "" ? <p className="thread-feedback-error" role="alert">{error}</p> : null}
      <button type="button" className="button button-primary" disabled={disabled} onClick={() => void submit()}>
        <BusyLabel busy={submitting}>{attempted && !submitting ? "重试提交" : "提交"}</BusyLabel>
      </button>
    </Dialog>
  );
}

function ThumbIcon({ down }: { down: boolean }) {
  return (
    <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false" fill="none" stroke="currentColor"
      strokeWidth="1.5" style={down ? { transform: "rotate(180deg)" } : undefined}>
      <path d="M7 11v9H4v-9h3zM7 11l4-7a2 2 0 0 1 2 2v4h5a2 2 0 0 1 2 2.3l-1.2 6A2 2 0 0 1 16.8 20H7" />
    </svg>
  );
}
