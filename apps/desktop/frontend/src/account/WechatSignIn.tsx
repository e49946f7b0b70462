// The WeChat sign-in: a scan started (or the cached one shown at once while
// the desktop checks it), polled every two seconds while it waits, completed
// when it is ready, and the phone binding when the service asks for a number.
// An answer for a scan the user has left (closed, switched, refreshed) is
// dropped. The scan is never cancelled from here: an abandoned one simply
// stops being polled.

import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../common/commands";
import { BusyLabel, LoadingIndicator } from "../common/elements";
import { PhoneCodeForm } from "./PhoneCodeForm";
import { QrFrame } from "./QrFrame";
import { accountErrorText, ignoredFailure, readSession, type AccountSession, type SmsChallenge, type WechatScan } from "./records";
import { scanCache } from "./scanCache";

export const POLL_INTERVAL_MS = 2000;

function readScan(value: unknown, before: WechatScan | null): WechatScan {
  const answer = (typeof value === "object" && value !== null ? value : {}) as Partial<WechatScan>;
  return {
    id: typeof answer.id === "string" ? answer.id : before?.id ?? "",
    state: typeof answer.state === "string" ? answer.state : before?.state ?? "",
    expires_at: typeof answer.expires_at === "string" ? answer.expires_at : before?.expires_at ?? "",
    image: typeof answer.image === "string" && answer.image !== "" ? answer.image : before?.image,
  };
}

const sessionOf = (value: unknown): AccountSession => {
  const session = readSession(value);
  if (session === null) throw "账户服务响应无效";
  return session;
};

export function WechatSignIn({ onSession, onBusy }: { onSession: (session: AccountSession) => void; onBusy: (busy: boolean) => void }) {
  const [scan, setScan] = useState<WechatScan | null>(() => scanCache.usable());
  const [error, setError] = useState("");
  const [refreshing, setRefreshing] = useState(false);
  const [completing, setCompleting] = useState(false);
  const [skipping, setSkipping] = useState(false);
  const [formBusy, setFormBusy] = useState(false);
  const [skipError, setSkipError] = useState("");
  // Every start, refresh and leave moves the run on: older answers are dropped.
  const run = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const completingRef = useRef(false);
  const refreshingRef = useRef(false);

  useEffect(() => onBusy(completing || skipping || formBusy), [completing, skipping, formBusy, onBusy]);

  const stopPolling = () => {
    run.current += 1;
    clearTimeout(timer.current);
  };

  const fail = (own: number, failure: unknown) => {
    if (own !== run.current || ignoredFailure(failure)) return;
    setError(accountErrorText(failure));
  };

  const finish = (session: AccountSession) => {
    scanCache.clear();
    onSession(session);
  };

  const complete = async (own: number, id: string) => {
    completingRef.current = true;
    setCompleting(true);
    try {
      const session = sessionOf(await call("wechat_complete", { id, action: "continue" }));
      if (own === run.current) finish(session);
    } catch (failure) {
      fail(own, failure);
    } finally {
      completingRef.current = false;
      setCompleting(false);
    }
  };

  const follow = (own: number, next: WechatScan) => {
    if (next.state === "ready") void complete(own, next.id);
    else if (next.state === "waiting") timer.current = setTimeout(() => void poll(own, next), POLL_INTERVAL_MS);
  };

  const poll = async (own: number, before: WechatScan) => {
    try {
      const next = readScan(await call("wechat_poll", { id: before.id }), before);
      if (own !== run.current) return;
      scanCache.merge(next);
      setScan(next);
      follow(own, next);
    } catch (failure) {
      fail(own, failure);
    }
  };

  const start = useCallback(async (fresh: boolean) => {
    stopPolling();
    const own = run.current;
    const generation = scanCache.generation();
    try {
      const next = readScan(await call("wechat_start", { fresh }), null);
      if (own !== run.current) return;
      scanCache.store(next, generation);
      setScan(next);
      setRefreshing(false);
      refreshingRef.current = false;
      follow(own, next);
    } catch (failure) {
      if (own !== run.current) return;
      setRefreshing(false);
      refreshingRef.current = false;
      fail(own, failure);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    void start(false);
    return () => stopPolling();
  }, [start]);

  const refresh = () => {
    if (completingRef.current || refreshingRef.current) return;
    stopPolling();
    scanCache.clear();
    refreshingRef.current = true;
    setScan(null);
    setError("");
    setSkipError("");
    setRefreshing(true);
    void start(true);
  };

  const skip = async () => {
    if (scan === null) return;
    const own = run.current;
    setSkipping(true);
    setSkipError("");
    try {
      const session = sessionOf(await call("wechat_complete", { id: scan.id, action: "skip" }));
      if (own === run.current) finish(session);
    } catch (failure) {
      if (own === run.current && !ignoredFailure(failure)) setSkipError(accountErrorText(failure));
    } finally {
      setSkipping(false);
    }
  };

  if (scan !== null && scan.state === "needs_phone" && error === "") {
    const id = scan.id;
    const binding = formBusy || skipping;
    return (
      <div className="wechat-binding">
        <h3 className="panel-heading">绑定手机号</h3>
        {skipping ? null : (
          <PhoneCodeForm submitLabel="绑定并登录" onBusy={setFormBusy} onSession={finish}
            sendCode={(phone) => call<SmsChallenge>("wechat_send_code", { id, phone })}
            login={async (challengeId, code) => sessionOf(await call("wechat_complete", { id, action: "bind", challengeId, code }))} />
        )}
        {skipError !== "" ? <p className="form-error" role="alert">{skipError}</p> : null}
        <div className="panel-actions">
          <button type="button" className="button button-secondary" disabled={binding} onClick={() => void skip()}>
            <BusyLabel busy={skipping}>暂不绑定</BusyLabel>
          </button>
          <button type="button" className="button button-ghost" disabled={binding} onClick={refresh}>重新扫码</button>
        </div>
      </div>
    );
  }

  return (
    <div className="wechat-sign-in">
      {error !== "" ? (
        <div className="wechat-error">
          <p className="form-error" role="alert">{error}</p>
          <button type="button" className="button button-secondary" disabled={completing} onClick={refresh}>重试</button>
        </div>
      ) : (
        <QrFrame label="微信登录二维码" src={scan?.image} state={scan?.state} refreshing={refreshing} busy={completing} onRefresh={refresh} />
      )}
      {completing ? <LoadingIndicator label="正在登录…" /> : null}
    </div>
  );
}
