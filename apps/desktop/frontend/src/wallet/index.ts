// The model wallet: the shared stores, the money text and the screens that
// show the balance and the usage.

import { monthUsageStore, walletStore, type MonthUsage, type Wallet } from "./store";
import { useReadStore, type StoreView } from "./useStore";

export { moneyText, yuanText, exactYuanText } from "./money";
export { walletStore, monthUsageStore, type Wallet, type Tariff, type MonthUsage } from "./store";
export type { StoreView } from "./useStore";

// The wallet of the signed-in account (none for `null`).
export const useWallet = (accountId: string | null): StoreView<Wallet> => useReadStore(accountId, (id) => walletStore(id));
export const useMonthUsage = (accountId: string | null): StoreView<MonthUsage> => useReadStore(accountId, (id) => monthUsageStore(id));
