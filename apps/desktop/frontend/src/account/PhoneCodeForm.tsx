// The phone code form of the three hosts (phone sign-in, the WeChat scan's
// phone binding, the account page's phone binding): a number, "获取验证码"
// with its countdown, the six-digit code and the submit. The host passes the
// two steps; the form reports whether one of them runs.

import { useEffect, useRef, useState, type FormEvent } from "react";
import { BusyLabel } from "../common/elements";
import { accountFailure, ignoredFailure, isValidCode, isValidPhone, type AccountSession, type SmsChallenge } from "./records";

export const SEND_CODE = "获取验证码";
export const MOCK_NOTICE = "测试环境：请输入配置的模拟验证码。";
export const SENT_NOTICE = "验证码已发送，5 分钟内有效。";
export const resendLabel = (seconds: number) => `${seconds} 秒后重发`;

interface PhoneCodeFormProps {
  sendCode: (phone: string) => Promise<SmsChallenge>;
  login: (challengeId: string, code: string) => Promise<AccountSession>;
  onSession: (session: AccountSession) => void;
  onBusy?: (busy: boolean) => void;
  submitLabel?: string;
}

export function PhoneCodeForm({ sendCode, login, onSession, onBusy, submitLabel = "登录" }: PhoneCodeFormProps) {
  const [phone, setPhone] = useState("");
  const [code, setCode] = useState("");
  const [challenge, setChallenge] = useState<SmsChallenge | null>(null);
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [until, setUntil] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const phoneField = useRef<HTMLInputElement>(null);
  // Bumped when the number changes: answers of an older number are dropped.
  const round = useRef(0);
  const mounted = useRef(true);
  useEffect(() => () => void (mounted.current = false), []);
  useEffect(() => phoneField.current?.focus({ preventScroll: true }), []);

  const busy = sending || confirming;
  useEffect(() => onBusy?.(busy), [busy, onBusy]);

  const left = until > now ? Math.ceil((until - now) / 1000) : 0;
  useEffect(() => {
    if (until <= Date.now()) return;
    const timer = setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at >= until) clearInterval(timer);
    }, 1000);
    return () => clearInterval(timer);
  }, [until]);
  const countFrom = (seconds: number) => {
    if (seconds <= 0) return;
    const at = Date.now();
    setNow(at);
    setUntil(at + seconds * 1000);
  };
  const fail = (failure: unknown) => {
    if (ignoredFailure(failure) || !mounted.current) return;
    const { message, retryAfterSeconds } = accountFailure(failure);
    setError(message);
    countFrom(retryAfterSeconds);
  };

  const send = async () => {
    if (busy || left > 0 || !isValidPhone(phone)) return;
    const own = round.current;
    setSending(true);
    setError("");
    try {
      const answer = await sendCode(phone);
      if (own !== round.current || !mounted.current) return;
      setChallenge(answer);
      setCode("");
      countFrom(answer.retry_after_seconds);
    } catch (failure) {
      if (own === round.current) fail(failure);
    } finally {
      if (mounted.current) setSending(false);
    }
  };

  const canSubmit = !busy && challenge !== null && isValidCode(code);
  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (!canSubmit || challenge === null) return;
    setConfirming(true);
    setError("");
    try {
      const session = await login(challenge.challenge_id, code);
      if (mounted.current) onSession(session);
    } catch (failure) {
      fail(failure);
    } finally {
      if (mounted.current) setConfirming(false);
    }
  };

  return (
    <form className="phone-form" onSubmit={submit} noValidate>
      <label className="field">
        <span className="field-label">手机号</span>
        <span className="phone-field">
          <span className="phone-prefix" aria-hidden="true">+86</span>
          <input ref={phoneField} type="tel" inputMode="tel" autoComplete="tel-national" placeholder="请输入手机号"
            maxLength={11} value={phone} name="phone"
            onChange={(event) => {
              round.current += 1;
              setPhone(event.target.value);
              setChallenge(null);
              setCode("");
              setError("");
              setUntil(0);
            }} />
        </span>
      </label>
      <label className="field">
        <span className="field-label">验证码</span>
        <span className="code-field">
          <input type="text" inputMode="numeric" autoComplete="one-time-code" placeholder="6 位验证码" maxLength={6}
            value={code} name="code" onChange={(event) => setCode(event.target.value)} />
          <button type="button" className="button button-secondary send-code" disabled={busy || left > 0 || !isValidPhone(phone)}
            onClick={() => void send()}>
            <BusyLabel busy={sending}>{left > 0 ? resendLabel(left) : SEND_CODE}</BusyLabel>
          </button>
        </span>
      </label>
      {challenge !== null ? (
        challenge.delivery_mode === "mock" ? (
          <p className="form-status" role="status">{MOCK_NOTICE}</p>
        ) : (
          <p className="visually-hidden" role="status">{SENT_NOTICE}</p>
        )
      ) : null}
      {error !== "" ? <p className="form-error" role="alert">{error}</p> : null}
      <button type="submit" className="button button-primary form-submit" disabled={!canSubmit}>
        <BusyLabel busy={confirming}>{submitLabel}</BusyLabel>
      </button>
    </form>
  );
}
