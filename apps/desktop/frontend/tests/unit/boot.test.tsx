// The boot sequence on happy-dom with a scripted page interface.

import { act, cleanup, screen } from "@testing-library/react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

type Answer = { result?: unknown; error?: unknown };

function installInterface(answers: Record<string, Answer>) {
  const calls: { command: string; at: number }[] = [];
  (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = {
    invoke: async (command: string) => {
      calls.push({ command, at: Date.now() });
      const answer = answers[command] ?? { result: null };
      if ("error" in answer) throw answer.error;
      return answer.result;
    },
    listen: async () => 1,
    unlisten: async () => null,
    onCloseRequested: async () => 1,
    Channel: class {},
  };
  return calls;
}

async function bootWith(startApplication: () => Promise<void>) {
  const { boot } = await import("../../src/shell/boot");
  const element = document.createElement("div");
  document.body.append(element);
  const root = createRoot(element);
  await act(async () => {
    await boot(root, { loadMain: async () => ({ startApplication }), reload: () => {} });
  });
}

beforeEach(() => {
  vi.resetModules();
});
afterEach(() => {
  vi.unstubAllGlobals();
  cleanup();
  document.body.innerHTML = "";
  delete (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__;
});

it("shows the window even when the hidden page runs no animation frame", async () => {
  vi.stubGlobal("requestAnimationFrame", () => 0);
  vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
  const calls = installInterface({});
  const { FRAME_WAIT_MS } = await import("../../src/shell/boot");
  const started = Date.now();
  await bootWith(async () => {});
  const ready = calls.find((call) => call.command === "appearance_ready");
  expect(ready).toBeDefined();
  expect(ready!.at - started).toBeGreaterThanOrEqual(2 * FRAME_WAIT_MS - 20);
  expect(calls.map((call) => call.command).filter((command) => !command.startsWith("plugin:"))).toEqual(
    ["appearance_get", "appearance_ready", "startup_wait"]);
});

it.each([
  { name: "a text from startApplication is shown as it is", failure: "账户尚未就绪", text: "账户尚未就绪" },
  { name: "anything else reads as the generic failure", failure: new Error("boom"), text: "无法打开应用，请重试。" },
])("$name", async ({ failure, text }) => {
  installInterface({});
  await bootWith(async () => {
    throw failure;
  });
  expect(screen.getByRole("alert").textContent).toBe(text);
  expect(screen.getByRole("button", { name: "重试" })).toBeDefined();
});
