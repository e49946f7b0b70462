// The shared stores of the signed-in account's model wallet and of this
// month's spending: one of each per account id, alive while some screen
// subscribes. The first subscriber starts it (a read at once, then every
// 60 s, on window focus and on "kestrova-model-wallet-updated"); the last
// one leaving drops late answers and forgets the store, so that the next
// subscriber starts from nothing.
//
// A refresh asked for while a read runs joins that read: one request at a
// time, whoever asks. (After a payment the account refresh waits for its
// read and then raises "kestrova-model-wallet-updated", which reads again
// once that read is over.)

import { call as desktopCall } from "../common/commands";
import { accountErrorText, ignoredFailure } from "../common/accountError";
import { MODEL_WALLET_UPDATED_EVENT } from "../common/conversation";

export const WALLET_INTERVAL_MS = 60000;

export interface Tariff {
  id: string;
  name: string;
  input_per_million: number;
  cached_per_million: number;
  output_per_million: number;
}

export interface Wallet {
  available_micro_cny: number;
  expiring: { amount_micro_cny: number; expires_at: string } | null;
  tariffs: Tariff[];
}

export interface MonthUsage {
  charged_micro_cny: number;
}

const num = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const str = (value: unknown): string => (typeof value === "string" ? value : "");

export function readWallet(value: unknown): Wallet {
  const record = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  if (typeof record.available_micro_cny !== "number") throw "模型余额响应无效";
  const expiring = record.expiring as Record<string, unknown> | null | undefined;
  return {
    available_micro_cny: record.available_micro_cny,
    expiring: typeof expiring === "object" && expiring !== null
      ? { amount_micro_cny: num(expiring.amount_micro_cny), expires_at: str(expiring.expires_at) }
      : null,
    tariffs: (Array.isArray(record.tariffs) ? record.tariffs : [])
      .filter((entry): entry is Record<string, unknown> => typeof entry === "object" && entry !== null)
      .map((entry) => ({
        id: str(entry.id), name: str(entry.name), input_per_million: num(entry.input_per_million),
        cached_per_million: num(entry.cached_per_million), output_per_million: num(entry.output_per_million),
      })),
  };
}

export function readMonthUsage(value: unknown): MonthUsage {
  const record = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  if (typeof record.charged_micro_cny !== "number") throw "用量响应无效";
  return { charged_micro_cny: record.charged_micro_cny };
}

export interface StoreSnapshot<T> {
  value: T | null;
  error: string;
}

export interface ReadStore<T> {
  get(): StoreSnapshot<T>;
  subscribe(listener: () => void): () => void;
  // Resolves true when the read it waited for answered; false when it
  // failed (the error is then the store's), or nothing was read.
  refresh(): Promise<boolean>;
}

type Call = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

interface StoreOptions<T> {
  read: (call: Call) => Promise<T>;
  call?: Call;
  target?: Pick<Window, "addEventListener" | "removeEventListener">;
  intervalMs?: number;
  onForget: () => void;
}

function createReadStore<T>({ read, call = desktopCall, target = window, intervalMs = WALLET_INTERVAL_MS, onForget }: StoreOptions<T>): ReadStore<T> {
  let snapshot: StoreSnapshot<T> = { value: null, error: "" };
  const listeners = new Set<() => void>();
  let sequence = 0;
  let running: Promise<boolean> | null = null;
  let timer: ReturnType<typeof setInterval> | undefined;
  const set = (next: StoreSnapshot<T>) => {
    snapshot = next;
    listeners.forEach((listener) => listener());
  };

  const readOnce = async (): Promise<boolean> => {
    const own = ++sequence;
    try {
      const value = await read(call);
      if (own !== sequence) return false;
      set({ value, error: "" });
      return true;
    } catch (error) {
      if (own !== sequence || ignoredFailure(error)) return false;
      set({ value: snapshot.value, error: accountErrorText(error) });
      return false;
    }
  };

  const start = (): Promise<boolean> => {
    const done = readOnce().finally(() => {
      if (running === done) running = null;
    });
    running = done;
    return done;
  };

  const store: ReadStore<T> = {
    get: () => snapshot,
    refresh() {
      if (running !== null) return running;
      if (listeners.size === 0) return Promise.resolve(true);
      return start();
    },
    subscribe(listener) {
      listeners.add(listener);
      if (listeners.size === 1) {
        timer = setInterval(onTick, intervalMs);
        target.addEventListener("focus", onTick);
        target.addEventListener(MODEL_WALLET_UPDATED_EVENT, onTick);
        void store.refresh();
      }
      return () => {
        if (!listeners.delete(listener) || listeners.size > 0) return;
        sequence += 1;
        running = null;
        clearInterval(timer);
        target.removeEventListener("focus", onTick);
        target.removeEventListener(MODEL_WALLET_UPDATED_EVENT, onTick);
        snapshot = { value: null, error: "" };
        onForget();
      };
    },
  };
  const onTick = () => void store.refresh();
  return store;
}

type Kind = "wallet" | "month";
const stores = new Map<string, ReadStore<unknown>>();

function storeOf<T>(kind: Kind, accountId: string, read: (call: Call) => Promise<T>, call?: Call): ReadStore<T> {
  const key = `${kind}:${accountId}`;
  let store = stores.get(key) as ReadStore<T> | undefined;
  if (store === undefined) {
    const made: ReadStore<T> = createReadStore({ read, call, onForget: () => {
      if (stores.get(key) === made) stores.delete(key);
    } });
    store = made;
    stores.set(key, made as ReadStore<unknown>);
  }
  return store;
}

// The wallet store of an account.
export const walletStore = (accountId: string, call?: Call): ReadStore<Wallet> =>
  storeOf("wallet", accountId, async (invoke) => readWallet(await invoke("commerce_request", { request: { operation: "model_wallet" } })), call);

// This month's spending of an account.
export const monthUsageStore = (accountId: string, call?: Call): ReadStore<MonthUsage> =>
  storeOf("month", accountId, async (invoke) =>
    readMonthUsage(await invoke("commerce_request", { request: { operation: "model_usage", month: null, before: null } })), call);

export { createReadStore };
