// The desktop events the research views follow, as plain subscriptions with
// a synchronous end (the shell registers them asynchronously).

import { hasDesktop, listen } from "../common/desktop";

export function subscribe<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  if (!hasDesktop) return () => {};
  let stop: (() => void) | null = null;
  let ended = false;
  void listen<T>(event, (message) => handler(message.payload)).then((end) => (ended ? end() : (stop = end)), () => {});
  return () => {
    ended = true;
    stop?.();
  };
}

// As subscribe, resolving once the shell has registered the subscription.
export async function subscribeFirst<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  if (!hasDesktop) return () => {};
  try {
    return await listen<T>(event, (message) => handler(message.payload));
  } catch {
    return () => {};
  }
}
