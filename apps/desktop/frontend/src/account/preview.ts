// The subscription-state preview of the window: whether the development
// preview is available and which identity the interface shows. The market
// data follow every status with it; subscribers hear only of a change.

import { useSyncExternalStore } from "react";

export type PreviewMode = "actual" | "free" | "subscribed";

// What a market-data status says of the preview.
export interface PreviewSource {
  preview_available: boolean;
  subscription_preview: PreviewMode;
}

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
    follow(status: PreviewSource | null) {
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
