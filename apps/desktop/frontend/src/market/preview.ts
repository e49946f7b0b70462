// The subscription-state preview of the window: whether the development
// preview is available and which identity the interface shows. It follows
// every market-data status; subscribers hear only of a change.

import { useSyncExternalStore } from "react";
import type { DataStatus, PreviewMode } from "./status";

export interface PreviewState {
  available: boolean;
  mode: PreviewMode;
}

export function createPreviewState() {
  let value: PreviewState = { available: false, mode: "actual" };
  const subscribers = new Set<() => void>();
  return {
    get: () => value,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },
    follow(status: DataStatus | null) {
      const next: PreviewState = status?.preview_available === true
        ? { available: true, mode: status.subscription_preview }
        : { available: false, mode: "actual" };
      if (next.available === value.available && next.mode === value.mode) return;
      value = next;
      subscribers.forEach((subscriber) => subscriber());
    },
  };
}

export type SubscriptionPreviewState = ReturnType<typeof createPreviewState>;

export const subscriptionPreview = createPreviewState();

export function useSubscriptionPreview(): PreviewState {
  return useSyncExternalStore(subscriptionPreview.subscribe, subscriptionPreview.get);
}
