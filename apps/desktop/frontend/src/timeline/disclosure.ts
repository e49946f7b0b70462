// Open and closed states of the timeline's disclosures, kept per key in the
// profile's local storage ("kestrova.conversation.disclosure.v1:" + prefix +
// key; closed by default). The prefix is the thread id + ":" in a copied
// thread.

import { useCallback, useSyncExternalStore } from "react";
import { profileLocalStorage } from "../common/commands";

export const DISCLOSURE_PREFIX = "kestrova.conversation.disclosure.v1:";

const subscribers = new Set<() => void>();
const subscribe = (subscriber: () => void) => {
  subscribers.add(subscriber);
  return () => subscribers.delete(subscriber);
};

export const disclosureKey = (prefix: string, key: string) => `${DISCLOSURE_PREFIX}${prefix}${key}`;

export function disclosureOpen(prefix: string, key: string): boolean {
  return profileLocalStorage.getItem(disclosureKey(prefix, key)) === "open";
}

export function setDisclosure(prefix: string, key: string, open: boolean) {
  profileLocalStorage.setItem(disclosureKey(prefix, key), open ? "open" : "closed");
  subscribers.forEach((subscriber) => subscriber());
}

export function useDisclosure(prefix: string, key: string): [boolean, (open: boolean) => void] {
  const open = useSyncExternalStore(subscribe, () => disclosureOpen(prefix, key), () => false);
  const set = useCallback((value: boolean) => setDisclosure(prefix, key, value), [prefix, key]);
  return [open, set];
}
