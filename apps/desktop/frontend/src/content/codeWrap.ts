// The wrap preference that every code block shares ("kestrova.code-wrap.v1").

import { useSyncExternalStore } from "react";
import { profileLocalStorage } from "../common/commands";

export const CODE_WRAP_KEY = "kestrova.code-wrap.v1";

const subscribers = new Set<() => void>();

function read(): boolean {
  return profileLocalStorage.getItem(CODE_WRAP_KEY) === "true";
}

export function setCodeWrap(wrap: boolean) {
  profileLocalStorage.setItem(CODE_WRAP_KEY, wrap ? "true" : "false");
  subscribers.forEach((subscriber) => subscriber());
}

function subscribe(subscriber: () => void) {
  subscribers.add(subscriber);
  const onStorage = (event: StorageEvent) => {
    if (event.key === null || event.key.endsWith(CODE_WRAP_KEY)) subscriber();
  };
  window.addEventListener("storage", onStorage);
  return () => {
    subscribers.delete(subscriber);
    window.removeEventListener("storage", onStorage);
  };
}

export function useCodeWrap(): boolean {
  return useSyncExternalStore(subscribe, read, () => false);
}
