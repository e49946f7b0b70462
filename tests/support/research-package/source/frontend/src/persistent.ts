// Values bound to one storage key of the page: they start at their default,
// read the key once the screen is first shown (a value that does not parse
// or pass its test keeps the default), and from then on write every change
// back as JSON through the storage facade. Nothing is written before the
// first read.

import { useCallback, useEffect, useRef, useState } from "react";
import type { PageRuntime } from "./runtime";

export function readPersistent<T>(runtime: PageRuntime, key: string, fallback: T, valid: (value: unknown) => value is T): T {
  const text = runtime.readStorage(key);
  if (text === null) return fallback;
  try {
    const value: unknown = JSON.parse(text);
    return valid(value) ? value : fallback;
  } catch {
    return fallback;
  }
}

export function usePersistentValue<T>(runtime: PageRuntime, key: string, fallback: T, valid: (value: unknown) => value is T):
  [T, (change: T | ((current: T) => T)) => void, boolean] {
  const [state, setState] = useState<{ value: T; read: boolean }>({ value: fallback, read: false });
  const current = useRef(state);
  current.current = state;
  useEffect(() => {
    setState({ value: readPersistent(runtime, key, fallback, valid), read: true });
  }, [runtime, key]);
  const change = useCallback((next: T | ((value: T) => T)) => {
    const before = current.current;
    if (!before.read) return;
    const value = typeof next === "function" ? (next as (value: T) => T)(before.value) : next;
    if (Object.is(value, before.value)) return;
    current.current = { value, read: true };
    setState(current.current);
    runtime.writeStorage(key, JSON.stringify(value));
  }, [runtime, key]);
  return [state.value, change, state.read];
}
