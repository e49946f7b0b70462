// A page interface for the settings tests: scripted handlers per command (a
// function of the arguments, answering or throwing), a call log, and events
// the test can raise.

import { vi } from "vitest";

export type Handler = (args: Record<string, unknown>) => unknown;

export function installDesktop(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(event: { event: string; id: number; payload: unknown }) => void>>();
  let next = 1;
  const page = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      const own = { ...args };
      delete own.profileScope;
      calls.push({ command, args: own });
      const handler = handlers[command];
      if (!handler) throw `未脚本化的命令 ${command}`;
      return handler(own);
    }),
    listen: vi.fn(async (event: string, handler: (event: { event: string; id: number; payload: unknown }) => void) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return next++;
    }),
    unlisten: vi.fn(async () => null),
    onCloseRequested: vi.fn(),
    Channel: class {},
  };
  (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = page;
  return {
    calls,
    called: (command: string) => calls.filter((entry) => entry.command === command),
    emit: (event: string, payload: unknown = null) => listeners.get(event)?.forEach((handler) => handler({ event, id: 0, payload })),
  };
}

export function removeDesktop() {
  delete (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__;
}

// A promise the test settles by hand.
export function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
