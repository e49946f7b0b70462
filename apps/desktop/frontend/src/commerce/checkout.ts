// The purchase in progress: the checkout key (offer, revision, amount) and
// its request id. Buying the same key again reuses the id, so a repeated
// click or a retry after a failure cannot make a second order; another key,
// or forgetting the purchase (its payment closed), draws a new one.

import { newUuid } from "../common/uuid";

export interface CheckoutKey {
  offer: string;
  revision: string;
  amount: number | null;
}

export function createCheckoutKeeper(draw: () => string = newUuid) {
  let held: { key: CheckoutKey; requestId: string } | null = null;
  const same = (a: CheckoutKey, b: CheckoutKey) => a.offer === b.offer && a.revision === b.revision && a.amount === b.amount;
  return {
    requestId(key: CheckoutKey): string {
      if (held === null || !same(held.key, key)) held = { key, requestId: draw() };
      return held.requestId;
    },
    forget() {
      held = null;
    },
  };
}

export type CheckoutKeeper = ReturnType<typeof createCheckoutKeeper>;
