// A module fetched on first use: the heavy parts (math, code highlighting)
// stay out of the first screen's bundle. `useLazyModule` answers null until
// the module is there and renders again once it is; after that it answers
// at once.

import { useEffect, useState } from "react";

export interface LazyModule<T> {
  // The module once loaded, else null.
  current(): T | null;
  load(): Promise<T>;
}

export function lazyModule<T>(fetch: () => Promise<T>): LazyModule<T> {
  let value: T | null = null;
  let pending: Promise<T> | null = null;
  return {
    current: () => value,
    load() {
      pending ??= fetch().then((loaded) => (value = loaded), (error) => {
        // A failed fetch may be tried again by the next user.
        pending = null;
        throw error;
      });
      return pending;
    },
  };
}

// The module while `wanted`, fetched on the first such render.
export function useLazyModule<T>(module: LazyModule<T>, wanted = true): T | null {
  const [, setLoaded] = useState(0);
  const value = module.current();
  useEffect(() => {
    if (!wanted || value !== null) return;
    let live = true;
    module.load().then(() => live && setLoaded((count) => count + 1), () => {});
    return () => {
      live = false;
    };
  }, [module, wanted, value]);
  return wanted ? value : null;
}
