// The payment dialog (the QR code of a payment session, followed until the
// payer opens the cashier) and the order dialog (paying view or details,
// followed while the order is pending), with the account refresh after a
// confirmed payment.

import { useEffect, useRef, useState } from "react";
import { call } from "../common/commands";
import { accountErrorText, ignoredFailure } from "../common/accountError";
import { Dialog } from "../common/Dialog";
import { Badge, BusyLabel } from "../common/elements";
import { useAccountState } from "../account/AccountProvider";
import { QrFrame } from "../account/QrFrame";
import { CopyButton } from "../wallet/CopyButton";
import { accountRefresh, REFRESH_AGAIN_FAILED } from "./accountRefresh";
import { orderFacts, priceText, readOrder, readPayment, stateBadge, type Order, type PaymentSession } from "./records";

export const POLL_MS = 3000;
export const MOCK_NOTICE = "测试环境，不会收取费用。";

const request = (operation: string, fields: Record<string, unknown> = {}) =>
  call("commerce_request", { request: { operation, ...fields } });

// One request of a dialog: the error cleared first (unless `keepError`), a
// failure shown as the error unless it is one to ignore, and `after` however
// the request ended.
async function attempt(setError: (text: string) => void, work: () => Promise<void>,
                       { keepError = false, after }: { keepError?: boolean; after?: () => void } = {}) {
  if (!keepError) setError("");
  try {
    await work();
  } catch (failure) {
    if (!ignoredFailure(failure)) setError(accountErrorText(failure));
  } finally {
    after?.();
  }
}

// Runs `step` every `ms` while `active`: the first after `ms`, never two at once.
function usePolling(active: boolean, ms: number, step: () => Promise<void>, immediately = false) {
  const latest = useRef(step);
  latest.current = step;
  useEffect(() => {
    if (!active) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = async () => {
      try {
        await latest.current();
      } finally {
        if (!stopped) timer = setTimeout(() => void run(), ms);
      }
    };
    if (immediately) void run();
    else timer = setTimeout(() => void run(), ms);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [active, ms, immediately]);
}

function MockNotice() {
  return <p className="commerce-mock-notice" role="note">{MOCK_NOTICE}</p>;
}

export function PaymentDialog({ session, mock, onSession, onRenew, onClose }: {
  session: PaymentSession;
  mock: boolean;
  onSession: (next: PaymentSession) => void;
  onRenew: () => void;
  onClose: () => void;
}) {
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const current = useRef(session);
  current.current = session;
  usePolling(session.order === null && !session.expired, POLL_MS, () => attempt(setError, async () => {
    const next = readPayment(await request("checkout_status", { id: current.current.id }));
    if (current.current.order !== null) return;
    setError("");
    onSession(next);
  }, { keepError: true }));
  const scan = async () => {
    setBusy(true);
    await attempt(setError, async () => onSession(readPayment(await request("mock_scan", { id: session.id }))),
      { after: () => setBusy(false) });
  };
  return (
    <Dialog title="扫码支付" description="使用微信或支付宝扫描二维码" closeLabel="关闭支付" onClose={onClose} width={440} className="commerce-dialog payment-dialog">
      {session.amount_cents !== null ? <p className="payment-amount">{priceText(session.amount_cents)}</p> : null}
      <QrFrame label="支付二维码" src={session.image} state={session.expired ? "expired" : undefined} badge={false} onRefresh={onRenew} />
      {mock ? (
        <div className="commerce-mock">
          <MockNotice />
          <button type="button" className="button button-secondary" disabled={busy || session.expired} onClick={() => void scan()}>
            <BusyLabel busy={busy}>模拟扫码进入收银台</BusyLabel>
          </button>
        </div>
      ) : null}
      {error !== "" ? <p className="form-error" role="alert">{error}</p> : null}
    </Dialog>
  );
}

// The order's name, state and amount.
export function OrderSummary({ order }: { order: Order }) {
  const badge = stateBadge(order.state);
  return (
    <div className="order-summary">
      <strong>{order.name}</strong>
      <Badge tone={badge.tone}>{badge.label}</Badge>
      <span className="order-amount">{priceText(order.amount_cents)}</span>
    </div>
  );
}

export function OrderFactsList({ order }: { order: Order }) {
  const facts = orderFacts(order);
  return (
    <div className="order-details">
      {facts.note !== null ? <p className="order-note">{facts.note}</p> : null}
      {facts.benefits.length > 0 ? (
        <dl className="order-facts">
          {facts.benefits.map(([label, value]) => <div key={label}><dt>{label}</dt><dd>{value}</dd></div>)}
        </dl>
      ) : null}
      {facts.status !== null ? <p className="order-status" role="status">{facts.status}</p> : null}
      <dl className="order-facts order-meta">
        {facts.meta.map(([label, value]) => <div key={label}><dt>{label}</dt><dd>{value}</dd></div>)}
        <div><dt>订单号</dt><dd className="order-number">{order.order_number}<CopyButton text={order.order_number} label="订单号" /></dd></div>
      </dl>
    </div>
  );
}

export function OrderDialog({ accountId, order: given, session: attached, onChanged, onClose }: {
  accountId: string;
  order: Order;
  session: PaymentSession | null;
  // The order changed (no longer pending, paid, cancelled): the list replaces its row.
  onChanged: (order: Order) => void;
  onClose: () => void;
}) {
  const state = useAccountState();
  const [order, setOrder] = useState(given);
  const [session, setSession] = useState(attached);
  const [error, setError] = useState("");
  const [acting, setActing] = useState<"resume" | "pay" | "cancel" | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const refreshed = useRef(false);
  const shown = useRef(order);
  shown.current = order;
  const left = useRef(false);
  useEffect(() => () => {
    left.current = true;
  }, []);

  const refreshAccount = async (again: boolean) => {
    setRefreshing(true);
    try {
      await accountRefresh(state, accountId);
      if (!left.current) setError("");
    } catch (failure) {
      if (!left.current) setError(again ? REFRESH_AGAIN_FAILED : typeof failure === "string" ? failure : accountErrorText(failure));
    } finally {
      if (!left.current) setRefreshing(false);
    }
  };
  const settled = (next: Order) => {
    onChanged(next);
    if (next.state === "paid" && !refreshed.current) {
      refreshed.current = true;
      void refreshAccount(false);
    }
  };

  const pending = order.state === "pending";
  usePolling(pending, POLL_MS, () => attempt(setError, async () => {
    const next = readOrder(await request("order", { id: shown.current.id }));
    if (shown.current.state !== "pending") return;
    setOrder(next);
    setError("");
    if (next.state !== "pending") settled(next);
  }, { keepError: true }), true);

  const actionEnded = () => {
    if (!left.current) setActing(null);
  };
  const act = async (kind: "pay" | "cancel") => {
    setActing(kind);
    await attempt(setError, async () => {
      const next = readOrder(await request(kind === "pay" ? "mock_pay" : "cancel", { id: order.id }));
      setOrder(next);
      onChanged(next);
      if (next.state === "paid" && !refreshed.current) refreshed.current = true;
      await refreshAccount(false);
    }, { after: actionEnded });
  };
  // The order's payment session again (a new code for an expired one).
  const resumeSession = async () => setSession(readPayment(await request("checkout_resume", { id: order.id })));
  const resume = async () => {
    setActing("resume");
    await attempt(setError, resumeSession, { after: actionEnded });
  };
  const renewing = useRef(false);
  const renew = async () => {
    if (renewing.current) return;
    renewing.current = true;
    await attempt(setError, resumeSession, { after: () => {
      renewing.current = false;
    } });
  };

  const paying = session !== null && pending;
  const mock = order.payment_mode === "mock";
  const blocked = acting === "pay" || acting === "cancel";
  return (
    <Dialog title={paying ? "扫码支付" : "订单详情"} description={order.name} closeLabel="关闭订单" onClose={onClose} width={500}
      className="commerce-dialog order-dialog">
      {paying ? (
        <button type="button" className="button button-ghost order-back" onClick={() => setSession(null)}>返回订单详情</button>
      ) : null}
      <OrderSummary order={order} />
      {paying ? (
        <div className="order-paying">
          <QrFrame label="支付二维码" src={session.image} state={session.expired ? "expired" : undefined} badge={false} onRefresh={() => void renew()} />
          <p className="commerce-hint">请在手机上完成支付。</p>
          {mock ? <MockNotice /> : null}
        </div>
      ) : <OrderFactsList order={order} />}
      {pending && (session === null || mock) ? (
        <div className="dialog-actions order-actions">
          {session === null ? (
            <button type="button" className="button button-primary" disabled={acting !== null} onClick={() => void resume()}>
              <BusyLabel busy={acting === "resume"}>继续支付</BusyLabel>
            </button>
          ) : null}
          {mock ? (
            <button type="button" className="button button-secondary" disabled={blocked} onClick={() => void act("pay")}>
              <BusyLabel busy={acting === "pay"}>模拟支付成功</BusyLabel>
            </button>
          ) : null}
          {session === null ? (
            <button type="button" className="button button-secondary" disabled={blocked} onClick={() => void act("cancel")}>
              <BusyLabel busy={acting === "cancel"}>取消订单</BusyLabel>
            </button>
          ) : null}
        </div>
      ) : null}
      {error !== "" ? (
        <div className="order-error">
          <p className="form-error" role="alert">{error}</p>
          <button type="button" className="button button-secondary" disabled={refreshing} onClick={() => void refreshAccount(true)}>
            <BusyLabel busy={refreshing}>刷新状态</BusyLabel>
          </button>
        </div>
      ) : null}
    </Dialog>
  );
}
