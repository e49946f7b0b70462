// The interface-state store against a scripted desktop, on fake timers.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Handler = (args: Record<string, unknown>) => unknown;

interface Call {
  command: string;
  args: Record<string, unknown>;
}

// A page interface whose commands answer from `handlers` (a function may
// return a promise or throw the error value); every call is logged.
function installDesktop(handlers: Record<string, Handler>) {
  const calls: Call[] = [];
  const listeners = new Map<string, (event: { event: string; id: number; payload: unknown }) => void>();
  let next = 1;
  (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = {
    invoke: async (command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      const handler = handlers[command];
      return handler ? handler(args) : null;
    },
    listen: async (event: string, handler: (event: { event: string; id: number; payload: unknown }) => void) => {
      listeners.set(event, handler);
      return next++;
    },
    unlisten: async () => null,
    onCloseRequested: async () => 0,
    Channel: class {},
  };
  const emit = (event: string, payload: unknown) => listeners.get(event)?.({ event, id: 0, payload });
  return { calls, emit, sets: () => calls.filter((c) => c.command === "ui_state_set").map((c) => c.args.values) };
}

async function start(scope = "acct-1", handlers: Record<string, Handler> = {}) {
  const desktop = installDesktop({ profile_scope: () => scope, ui_state_get: () => ({}), ...handlers });
  const layer = await import("../../src/common/commands");
  await layer.startCommandLayer({ reload: () => {} });
  return { desktop, layer, store: layer.interfaceState };
}

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__;
});

const pendingCopy = (scope = "acct-1") => {
  const raw = localStorage.getItem(`kestrova.ui-pending.v1:${scope}`);
  return raw === null ? null : JSON.parse(raw);
};

describe("writing the interface state", () => {
  it("sends nothing for the current value and only the final value of a quick change", async () => {
    const { desktop, store } = await start("acct-1", { ui_state_get: () => ({ width: "300" }) });
    store.setItem("width", "300");
    store.setItem("missing", null);
    await vi.advanceTimersByTimeAsync(100);
    expect(desktop.sets()).toEqual([]);

    store.setItem("width", null);
    await vi.advanceTimersByTimeAsync(10);
    store.setItem("width", "320");
    await vi.advanceTimersByTimeAsync(100);
    expect(desktop.sets()).toEqual([{ width: "320" }]);
    expect(desktop.calls.at(-1)!.args.profileScope).toBe("acct-1");
    expect(pendingCopy()).toBeNull();
  });

  it("a change during a write goes in the next write and stays pending after the first succeeds", async () => {
    const held: (() => void)[] = [];
    const { desktop, store } = await start("acct-1", {
      ui_state_set: () => new Promise<null>((resolve) => held.push(() => resolve(null))),
    });
    store.setItem("tab", "a");
    await vi.advanceTimersByTimeAsync(30);
    expect(desktop.sets()).toEqual([{ tab: "a" }]);
    store.setItem("tab", "b");
    await vi.advanceTimersByTimeAsync(30);
    expect(desktop.sets()).toEqual([{ tab: "a" }]);
    held.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(desktop.sets()).toEqual([{ tab: "a" }, { tab: "b" }]);
    expect(pendingCopy()).toEqual({ tab: "b" });
    expect(store.pending).toBe(true);
    held.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(pendingCopy()).toBeNull();
    expect(store.pending).toBe(false);
  });

  it("after a failed write a newer change is what is sent, with the back-off 2, 4, 8, 16, 32, 60, 60 s", async () => {
    let failing = true;
    const failures: unknown[] = [];
    window.addEventListener("kestrova-storage-failure", (event) => failures.push((event as CustomEvent).detail));
    const { desktop, store } = await start("acct-1", {
      ui_state_set: () => {
        if (failing) throw "磁盘已满";
        return null;
      },
    });
    store.setItem("tab", "a");
    await vi.advanceTimersByTimeAsync(30);
    store.setItem("tab", "b");
    const times: number[] = [];
    let last = Date.now();
    for (const expected of [2000, 4000, 8000, 16000, 32000, 60000, 60000]) {
      const before = desktop.sets().length;
      await vi.advanceTimersByTimeAsync(expected - 1);
      expect(desktop.sets().length).toBe(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(desktop.sets().length).toBe(before + 1);
      times.push(Date.now() - last);
      last = Date.now();
    }
    expect(times).toEqual([2000, 4000, 8000, 16000, 32000, 60000, 60000]);
    expect(desktop.sets().slice(1).every((values) => JSON.stringify(values) === '{"tab":"b"}')).toBe(true);
    expect(failures.length).toBe(8);
    failing = false;
    await vi.advanceTimersByTimeAsync(60000);
    expect(desktop.sets().at(-1)).toEqual({ tab: "b" });
    expect(pendingCopy()).toBeNull();
  });

  it("a batch the desktop refuses for good is dropped, not retried", async () => {
    const failures: unknown[] = [];
    window.addEventListener("kestrova-storage-failure", (event) => failures.push((event as CustomEvent).detail));
    const { desktop, store } = await start("acct-1", {
      ui_state_set: () => {
        throw "界面保存内容无效或过大";
      },
    });
    store.setItem("huge", "x".repeat(10));
    await expect(store.flush()).rejects.toBe("界面保存内容无效或过大");
    await vi.advanceTimersByTimeAsync(120000);
    expect(desktop.sets().length).toBe(1);
    expect(pendingCopy()).toBeNull();
    expect(failures).toEqual([{ error: "界面保存内容无效或过大", dropped: true }]);
  });
});

describe("starting the interface state", () => {
  it("sends the unsent changes of the previous page before reading", async () => {
    localStorage.setItem("kestrova.ui-pending.v1:acct-1", JSON.stringify({ tab: "b", gone: null }));
    const { desktop, store } = await start("acct-1", { ui_state_get: () => ({ tab: "b" }) });
    const commands = desktop.calls.map((c) => c.command).filter((c) => c.startsWith("ui_state"));
    expect(commands).toEqual(["ui_state_set", "ui_state_get"]);
    expect(desktop.calls.find((c) => c.command === "ui_state_set")!.args).toEqual({
      values: { tab: "b", gone: null },
      profileScope: "acct-1",
    });
    expect(store.getItem("tab")).toBe("b");
    expect(localStorage.getItem("kestrova.profile.v1:acct-1:tab")).toBe("b");
    expect(pendingCopy()).toBeNull();
  });

  it("a pending copy the desktop refuses for good does not stop the next start", async () => {
    localStorage.setItem("kestrova.ui-pending.v1:acct-1", JSON.stringify({ huge: "x" }));
    const { desktop, store } = await start("acct-1", {
      ui_state_set: () => {
        throw "界面保存内容无效或过大";
      },
    });
    expect(store.ready).toBe(true);
    expect(pendingCopy()).toBeNull();
    expect(desktop.sets()).toEqual([{ huge: "x" }]);
  });

  it("a pending copy the desktop does not take now stays pending over the values read, and the start goes on", async () => {
    localStorage.setItem("kestrova.ui-pending.v1:acct-1", JSON.stringify({ tab: "b", gone: null }));
    const failures: unknown[] = [];
    const onFailure = (event: Event) => failures.push((event as CustomEvent).detail);
    window.addEventListener("kestrova-storage-failure", onFailure);
    let refuse = true;
    try {
      const { desktop, store } = await start("acct-1", {
        ui_state_get: () => ({ tab: "a", gone: "x", kept: "k" }),
        ui_state_set: () => {
          if (refuse) throw "refused";
          return null;
        },
      });
      expect(store.entries().sort()).toEqual([["kept", "k"], ["tab", "b"]]);
      expect(localStorage.getItem("kestrova.profile.v1:acct-1:tab")).toBe("b");
      expect(failures).toEqual([{ error: "refused", dropped: false }]);
      expect(pendingCopy()).toEqual({ tab: "b", gone: null });
      refuse = false;
      await vi.advanceTimersByTimeAsync(2000);
      expect(desktop.sets()).toEqual([{ tab: "b", gone: null }, { tab: "b", gone: null }]);
      expect(pendingCopy()).toBeNull();
    } finally {
      window.removeEventListener("kestrova-storage-failure", onFailure);
    }
  });

  it.each([["[1]"], ['{"a":1}'], ["not json"], ["null"]])("drops the invalid pending copy %s and starts", async (raw) => {
    localStorage.setItem("kestrova.ui-pending.v1:acct-1", raw);
    const failures: unknown[] = [];
    const onFailure = (event: Event) => failures.push((event as CustomEvent).detail);
    window.addEventListener("kestrova-storage-failure", onFailure);
    try {
      const { desktop, store } = await start("acct-1", { ui_state_get: () => ({ tab: "b" }) });
      expect(store.getItem("tab")).toBe("b");
      expect(pendingCopy()).toBeNull();
      expect(desktop.sets()).toEqual([]);
      expect(failures).toEqual([{ error: "待保存的界面状态格式无效", dropped: true }]);
    } finally {
      window.removeEventListener("kestrova-storage-failure", onFailure);
    }
  });

  it("the guest never sends and starts each page with its keys gone", async () => {
    localStorage.setItem("kestrova.profile.v1:guest:tab", "a");
    sessionStorage.setItem("kestrova.profile.v1:guest:view", "b");
    localStorage.setItem("kestrova.profile.v1:acct-1:tab", "kept");
    localStorage.setItem("kestrova.ui-pending.v1:guest", JSON.stringify({ tab: "a" }));
    const { desktop, store, layer } = await start("guest");
    expect(localStorage.getItem("kestrova.profile.v1:guest:tab")).toBeNull();
    expect(sessionStorage.getItem("kestrova.profile.v1:guest:view")).toBeNull();
    expect(localStorage.getItem("kestrova.profile.v1:acct-1:tab")).toBe("kept");
    layer.profileLocalStorage.setItem("tab", "c");
    expect(store.getItem("tab")).toBe("c");
    await vi.advanceTimersByTimeAsync(100);
    await store.flush();
    expect(desktop.calls.filter((c) => c.command.startsWith("ui_state"))).toEqual([]);
  });

  it("the scoped storage keys carry the profile, and none for \"fixture\"", async () => {
    const first = await start("acct-1");
    first.layer.profileSessionStorage.setItem("view", "1");
    expect(sessionStorage.getItem("kestrova.profile.v1:acct-1:view")).toBe("1");
    vi.resetModules();
    const second = await start("fixture");
    second.layer.profileSessionStorage.setItem("view", "2");
    second.layer.profileLocalStorage.setItem("tab", "t");
    expect(sessionStorage.getItem("view")).toBe("2");
    expect(localStorage.getItem("tab")).toBe("t");
  });
});
