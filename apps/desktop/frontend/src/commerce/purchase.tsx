// What the two purchase pages share: loading the catalog with the pending
// orders, buying one offer at a time under the checkout key, and the
// payment and order dialogs of the purchase.

import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../common/commands";
import { accountErrorText, ignoredFailure } from "../common/accountError";
import { createCheckoutKeeper } from "./checkout";
import { OrderDialog, PaymentDialog } from "./Payment";
import { readCatalog, readOrders, readPayment, type Catalog, type Offer, type Order, type PaymentSession } from "./records";

export const TERMS_CHANGED = "价格或权益已更新，请确认后重新扫码支付。";

export function usePurchasePage(accountId: string) {
  const [catalog, setCatalog] = useState<Catalog | null>(null);
  const [pending, setPending] = useState<Order[]>([]);
  const [loadError, setLoadError] = useState("");
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [running, setRunning] = useState(false);
  const [payment, setPayment] = useState<PaymentSession | null>(null);
  const [dialog, setDialog] = useState<{ order: Order; session: PaymentSession | null } | null>(null);
  const sequence = useRef(0);
  const runningRef = useRef(false);
  const keeper = useRef(createCheckoutKeeper()).current;
  const bought = useRef<{ offer: string; revision: string; amount: number | null } | null>(null);

  const load = useCallback(async (): Promise<Catalog | null> => {
    const own = ++sequence.current;
    setLoading(true);
    try {
      const [catalogAnswer, ordersAnswer] = await Promise.all([
        call("commerce_request", { request: { operation: "catalog" } }),
        call("commerce_request", { request: { operation: "orders", before: null } }),
      ]);
      const next = readCatalog(catalogAnswer);
      const orders = readOrders(ordersAnswer);
      if (own !== sequence.current) return null;
      setCatalog(next);
      setPending(orders.filter((order) => order.state === "pending"));
      setLoadError("");
      return next;
    } catch (failure) {
      if (own === sequence.current && !ignoredFailure(failure)) setLoadError(accountErrorText(failure));
      return null;
    } finally {
      if (own === sequence.current) setLoading(false);
    }
  }, []);
  useEffect(() => {
    void load();
    return () => {
      sequence.current += 1;
    };
  }, [load, accountId]);

  const showSession = (session: PaymentSession) => {
    if (session.order !== null) {
      setPayment(null);
      setDialog({ order: session.order, session });
    } else {
      setPayment(session);
    }
  };

  // One purchase at a time: a click while one runs is ignored.
  const buy = async (offer: Offer, amount: number | null) => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setError("");
    const requestId = keeper.requestId({ offer: offer.id, revision: offer.revision, amount });
    bought.current = { offer: offer.id, revision: offer.revision, amount };
    try {
      showSession(readPayment(await call("commerce_request", {
        request: { operation: "checkout", sku_id: offer.id, revision: offer.revision, request_id: requestId, amount_cents: amount },
      })));
    } catch (failure) {
      if (ignoredFailure(failure)) return;
      setError(accountErrorText(failure));
      void load();
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  const closePayment = () => {
    setPayment(null);
    keeper.forget();
    void load();
  };

  // An expired QR: the payment closes; the offer is bought again (a new
  // attempt) only when its terms are unchanged.
  const renew = async () => {
    const before = payment;
    const what = bought.current;
    setPayment(null);
    keeper.forget();
    const next = await load();
    if (next === null || what === null || before === null) return;
    const offer = next.offers.find((entry) => entry.id === what.offer);
    if (offer === undefined || !offer.enabled || offer.revision !== what.revision) {
      setError(TERMS_CHANGED);
      return;
    }
    await buy(offer, what.amount);
  };

  const dialogs = (
    <>
      {payment !== null ? (
        <PaymentDialog session={payment} mock={catalog?.payment_mode === "mock"} onSession={showSession} onRenew={() => void renew()} onClose={closePayment} />
      ) : null}
      {dialog !== null ? (
        <OrderDialog key={dialog.order.id} accountId={accountId} order={dialog.order} session={dialog.session}
          onChanged={(order) => setPending((list) => order.state === "pending" ? list : list.filter((entry) => entry.id !== order.id))}
          onClose={() => {
            setDialog(null);
            keeper.forget();
            void load();
          }} />
      ) : null}
    </>
  );

  return {
    catalog, pending, loadError, loading, error, running, load, buy, dialogs,
    openOrder: (order: Order) => setDialog({ order, session: null }),
  };
}
