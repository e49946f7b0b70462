// The market-data state provider of the window: the controls poll from the
// first mount; every status also sets the subscription-state preview.

import { createContext, useContext, useEffect, useSyncExternalStore, type ReactNode } from "react";
import { hasDesktop } from "../common/desktop";
import { marketControls, type ControlsValue, type MarketControls } from "./controls";
import { subscriptionPreview, type SubscriptionPreviewState } from "../account/preview";
import { deriveStatus, type Derived } from "./status";

const MarketContext = createContext<MarketControls>(marketControls);

export function useMarketControls(): MarketControls {
  return useContext(MarketContext);
}

export function useMarket(): ControlsValue {
  const controls = useMarketControls();
  return useSyncExternalStore(controls.subscribe, controls.get);
}

// Whether the first market data are ready: null until the first status is
// read (or its reading failed). Its users re-render only when it changes.
export function useInitialReady(): boolean | null {
  const controls = useMarketControls();
  return useSyncExternalStore(controls.subscribe, () => {
    const { state, error } = controls.get();
    return state === null ? (error === "" ? null : false) : state.initial_ready;
  });
}

export function useDerivedStatus(): Derived & { value: ControlsValue } {
  const value = useMarket();
  return { ...deriveStatus(value.state, value.pending, value.error), value };
}

export function MarketProvider({ children, controls = marketControls, preview = subscriptionPreview, poll = hasDesktop }: {
  children: ReactNode;
  controls?: MarketControls;
  preview?: SubscriptionPreviewState;
  poll?: boolean;
}) {
  useEffect(() => {
    const follow = () => preview.follow(controls.get().state);
    const stopFollowing = controls.subscribe(follow);
    follow();
    const stopPolling = poll ? controls.start() : () => {};
    return () => {
      stopFollowing();
      stopPolling();
    };
  }, [controls, preview, poll]);
  return <MarketContext.Provider value={controls}>{children}</MarketContext.Provider>;
}
