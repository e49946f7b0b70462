// The account refresh after a payment: the profile, the wallet and this
// month's spending, and the market data's catalog followed by its
// reconciliation, in parallel; then "kestrova-model-wallet-updated".

import { call } from "../common/commands";
import { MODEL_WALLET_UPDATED_EVENT, raiseWindowEvent } from "../common/conversation";
import type { AccountState } from "../account/accountState";
import { monthUsageStore, walletStore } from "../wallet";

export const REFRESH_PARTIAL = "支付已确认，部分信息暂未刷新，可稍后重试。";
export const REFRESH_AGAIN_FAILED = "支付状态已确认，账户信息暂未刷新，请重试。";

export async function accountRefresh(state: AccountState, accountId: string): Promise<void> {
  const data = async () => {
    await call("data_catalog");
    await call("data_reconcile");
    return true;
  };
  const outcomes = await Promise.all([
    state.refreshProfile(),
    walletStore(accountId).refresh(),
    monthUsageStore(accountId).refresh(),
    data().catch(() => false),
  ]);
  raiseWindowEvent(MODEL_WALLET_UPDATED_EVENT);
  if (outcomes.includes(false)) throw REFRESH_PARTIAL;
}
