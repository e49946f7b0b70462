// The activity heartbeat of a signed-in account: one at once, then one every
// minute, saying whether the user did something (a trusted pointer press,
// key press or wheel turn on the window) or runs were active since the last
// one. Until a heartbeat with activity has gone out, noticed activity sends
// one at once; after that the next minute's heartbeat carries it. One
// heartbeat is in flight at a time; failures are ignored.

import { call } from "../common/commands";

export const HEARTBEAT_INTERVAL_MS = 60000;
const ACTIVITY_EVENTS = ["pointerdown", "keydown", "wheel"] as const;

type Call = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

export interface HeartbeatOptions {
  activeRuns?: () => boolean;
  invoke?: Call;
}

// The running heartbeat's activity report, for the research page's reports
// (pointer activity, a started backtest or job); nothing while none runs.
let current: { notice: () => void } | null = null;
export function reportActivity(): void {
  current?.notice();
}

// Starts the heartbeat; answers the function that stops it and a way for
// other screens (the research page) to report activity.
export function startHeartbeat({ activeRuns = () => false, invoke = call }: HeartbeatOptions = {}) {
  let stopped = false;
  let inFlight = false;
  let noticed = false;
  let sentActive = false;

  const send = () => {
    if (stopped || inFlight) return;
    const active = noticed || activeRuns();
    noticed = false;
    inFlight = true;
    if (active) sentActive = true;
    void invoke("commerce_request", { request: { operation: "heartbeat", active } })
      .catch(() => {})
      .finally(() => {
        inFlight = false;
        // Activity that came while this one was out, before any active one.
        if (noticed && !sentActive) send();
      });
  };

  const notice = () => {
    if (stopped) return;
    noticed = true;
    if (!sentActive) send();
  };
  const onEvent = (event: Event) => {
    if (event.isTrusted) notice();
  };
  for (const name of ACTIVITY_EVENTS) window.addEventListener(name, onEvent, { capture: true, passive: true });
  send();
  const timer = setInterval(send, HEARTBEAT_INTERVAL_MS);
  const handle = {
    notice,
    stop() {
      if (current === handle) current = null;
      stopped = true;
      clearInterval(timer);
      for (const name of ACTIVITY_EVENTS) window.removeEventListener(name, onEvent, { capture: true });
    },
  };
  current = handle;
  return handle;
}
