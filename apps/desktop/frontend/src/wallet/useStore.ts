// A screen's view of a shared read store: subscribed while mounted, for the
// account it is given (none: no store, nothing read).

import { useEffect, useState } from "react";
import type { ReadStore, StoreSnapshot } from "./store";

const EMPTY: StoreSnapshot<never> = { value: null, error: "" };

export interface StoreView<T> extends StoreSnapshot<T> {
  refresh: () => Promise<boolean>;
}

export function useReadStore<T>(key: string | null, make: (key: string) => ReadStore<T>): StoreView<T> {
  const [held, setHeld] = useState<{ key: string | null; store: ReadStore<T> | null; snapshot: StoreSnapshot<T> }>({ key: null, store: null, snapshot: EMPTY });
  useEffect(() => {
    if (key === null) {
      setHeld({ key: null, store: null, snapshot: EMPTY });
      return;
    }
    // Taken when subscribing, so that a store forgotten meanwhile is not used.
    const store = make(key);
    const update = () => setHeld({ key, store, snapshot: store.get() });
    const stop = store.subscribe(update);
    update();
    return stop;
    // `make` names the kind of store; it does not change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const current = held.key === key ? held : { key, store: null, snapshot: EMPTY };
  return { ...current.snapshot, refresh: () => current.store?.refresh() ?? Promise.resolve(false) };
}
