// The noted locations of thread screens: raised before any thread screen
// exists, taken once by the screen of their thread.

import { expect, test, vi } from "vitest";

test("a location raised before any thread screen is taken once, by its own thread only", async () => {
  vi.resetModules();
  const { takeNotificationLocation, takeSearchLocation } = await import("../../../src/reading/locations");
  dispatchEvent(new CustomEvent("kestrova-notification-location", { detail: { thread: "t2", workspace: "w1", question: null } }));
  dispatchEvent(new CustomEvent("kestrova-search-location", { detail: { thread: "t3", run: "r7" } }));
  // Events without a thread are no location.
  dispatchEvent(new CustomEvent("kestrova-notification-location", { detail: { thread: "" } }));
  dispatchEvent(new CustomEvent("kestrova-search-location", { detail: { thread: "t3" } }));

  expect([takeNotificationLocation("t1"), takeNotificationLocation("t2"), takeNotificationLocation("t2")]).toEqual([false, true, false]);
  expect([takeSearchLocation("t2"), takeSearchLocation("t3"), takeSearchLocation("t3")]).toEqual([null, "r7", null]);
});
