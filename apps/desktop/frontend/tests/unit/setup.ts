// Every unit test file runs beside the whole suite on a busy machine, where a
// module loaded on first use (the math, the diagrams) can take seconds: the
// waits of Testing Library give it room. A wait that holds ends at once.
import { cleanup, configure } from "@testing-library/react";
import { afterAll, vi } from "vitest";

configure({ asyncUtilTimeout: 15000 });

// The files of a worker share one environment (vite.config.ts): each starts
// on fresh modules of ours and leaves an empty page, empty storage, real
// timers and the globals as it found them.
vi.resetModules();
afterAll(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  localStorage.clear();
  sessionStorage.clear();
  document.body.innerHTML = "";
  document.head.innerHTML = "";
});
