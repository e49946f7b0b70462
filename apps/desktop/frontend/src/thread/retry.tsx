// The automatic-retry line of a queued or running run with a recovery: the
// recovery's message with its countdown (every 250 ms) and "立即重试".

import { useEffect, useState } from "react";
import { call } from "../common/commands";
import { Tooltip } from "../common/elements";
import type { Run } from "../common/conversation";

export const RETRY_NOW = "立即重试";
export const RETRYING = "正在重试…";
export const RETRY_FAILED = "未能立即重试，自动重试仍在等待中。";
export const COUNTDOWN_MS = 250;

export const retrySeconds = (retryAt: number, now: number) => Math.max(0, Math.ceil((retryAt - now) / 1000));

export function retryLine(message: string, seconds: number, requested: boolean): string {
  return `${message}，${seconds === 0 || requested ? RETRYING : `将于 ${seconds} 秒后重试`}`;
}

export function RetryNotice({ run, fromSource }: { run: Run; fromSource: boolean }) {
  const recovery = run.recovery ?? null;
  const [now, setNow] = useState(() => Date.now());
  const [requested, setRequested] = useState(false);
  const [failed, setFailed] = useState(false);
  const shown = recovery !== null && (run.status === "queued" || run.status === "running");
  useEffect(() => {
    if (!shown) return;
    const timer = setInterval(() => setNow(Date.now()), COUNTDOWN_MS);
    return () => clearInterval(timer);
  }, [shown]);
  useEffect(() => {
    setRequested(false);
    setFailed(false);
  }, [recovery?.id]);
  if (!shown || recovery === null) return null;
  const seconds = retrySeconds(recovery.retry_at, now);
  const retry = () => {
    setRequested(true);
    setFailed(false);
    call("retry_now", { runId: run.id, recoveryId: recovery.id }).catch(() => {
      setRequested(false);
      setFailed(true);
    });
  };
  return (
    <div className="thread-retry">
      <span className="thread-retry-text">{retryLine(recovery.message, seconds, requested)}</span>
      <Tooltip content={RETRY_NOW}>
        <button type="button" className="button button-secondary" aria-label={RETRY_NOW} disabled={requested || seconds === 0 || fromSource}
          onClick={retry}>{RETRY_NOW}</button>
      </Tooltip>
      {failed ? <p className="thread-retry-error" role="alert">{RETRY_FAILED}</p> : null}
    </div>
  );
}
