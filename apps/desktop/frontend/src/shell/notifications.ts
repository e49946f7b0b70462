// The desktop notifications' side of the shell: which conversations are on
// screen (`notification_visibility`) and opening the conversation of a
// notification the user activated (`notification_take_activation`).

import { call, currentScope } from "../common/commands";
import { hasDesktop, listen } from "../common/desktop";
import { operationNotices } from "../common/notices";

export const VISIBILITY_EVENT = "kestrova-notification-visibility";
export const LOCATION_EVENT = "kestrova-notification-location";
export const THREAD_MARKER = "data-notification-thread";

export interface Activation {
  thread: string;
  workspace?: string;
  question?: string | null;
}

// The distinct threads of the conversation views on screen; none while the
// settings cover them.
export function visibleThreads(settingsOpen: boolean): string[] {
  if (settingsOpen) return [];
  const threads = new Set<string>();
  for (const element of document.querySelectorAll<HTMLElement>(`[${THREAD_MARKER}]`)) {
    const thread = element.getAttribute(THREAD_MARKER);
    if (thread && element.getBoundingClientRect().height > 0) threads.add(thread);
  }
  return [...threads];
}

// Reports the visible threads on the next frame after each trigger, and only
// when they changed since the last report.
export function startVisibilityReport(settingsOpen: () => boolean): { schedule: () => void; stop: () => void } {
  if (!hasDesktop) return { schedule: () => {}, stop: () => {} };
  let last: string | null = null;
  let frame = 0;
  const report = () => {
    frame = 0;
    const visible = visibleThreads(settingsOpen());
    const serialized = JSON.stringify(visible);
    if (serialized === last) return;
    last = serialized;
    call("notification_visibility", { visible }).catch((error: unknown) => {
      last = null;
      operationNotices.error("notification-visibility", error);
    });
  };
  const schedule = () => {
    if (frame === 0) frame = requestAnimationFrame(report);
  };
  window.addEventListener(VISIBILITY_EVENT, schedule);
  window.addEventListener("resize", schedule);
  return {
    schedule,
    stop: () => {
      cancelAnimationFrame(frame);
      window.removeEventListener(VISIBILITY_EVENT, schedule);
      window.removeEventListener("resize", schedule);
    },
  };
}

// Takes every pending activation, one at a time, and opens each; the guest
// takes none. `open` is the conversation opener of the research screen.
export async function startActivations(open: (activation: Activation) => void): Promise<() => void> {
  if (!hasDesktop || currentScope() === "guest") return () => {};
  let running = false;
  let again = false;
  const take = async () => {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        for (;;) {
          const activation = await call<Activation | null>("notification_take_activation");
          if (activation === null || typeof activation !== "object") break;
          window.dispatchEvent(new CustomEvent(LOCATION_EVENT, { detail: activation }));
          open(activation);
        }
      } while (again);
    } catch (error) {
      operationNotices.error("notification-open", error);
    } finally {
      running = false;
    }
  };
  let stop: () => void = () => {};
  try {
    stop = await listen("notification-activated", () => void take());
  } catch (error) {
    operationNotices.error("notification-listen", error);
  }
  void take();
  return stop;
}
