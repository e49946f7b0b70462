// A credential or model test as the desktop runs it: started, then polled
// while "testing". An attempt that is no longer current cancels its test and
// ends with null; its late answers change nothing.

import { call } from "../common/commands";

export interface ModelTest {
  id: string;
  status: "testing" | "passed" | "failed" | "cancelled";
  result?: { passed?: boolean; message?: string } | null;
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function cancelTest(id: string) {
  call("cancel_model_test", { id }).catch(() => {});
}

export async function runTest(start: () => Promise<ModelTest>, intervalMs: number, current: () => boolean,
  onStarted?: (id: string) => void): Promise<ModelTest | null> {
  let test = await start();
  if (!current()) {
    cancelTest(test.id);
    return null;
  }
  onStarted?.(test.id);
  while (test.status === "testing") {
    await pause(intervalMs);
    if (!current()) return null;
    const next = await call<ModelTest>("model_test_status", { id: test.id });
    if (!current()) return null;
    test = next;
  }
  return test;
}

export const testPassed = (test: ModelTest) => test.status === "passed" && test.result?.passed !== false;
