// The command layer: the profile scope on every call, cancellation after a
// profile switch (also of a call the desktop refused for it), the retry
// during a project update or a switch under way, the flush before calls
// that switch the profile, and the guest's sign-in refusal.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Handler = (args: Record<string, unknown>) => unknown;
type Listener = (event: { event: string; id: number; payload: unknown }) => void;

function installDesktop(handlers: Record<string, Handler>) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Listener>();
  (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = {
    invoke: async (command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      const handler = handlers[command];
      return handler ? handler(args) : null;
    },
    listen: async (event: string, handler: Listener) => {
      listeners.set(event, handler);
      return listeners.size;
    },
    unlisten: async () => null,
    onCloseRequested: async () => 0,
    Channel: class {},
  };
  return { calls, emit: (event: string, payload: unknown) => listeners.get(event)?.({ event, id: 0, payload }) };
}

async function start(scope: string, handlers: Record<string, Handler> = {}) {
  const reload = vi.fn();
  const desktop = installDesktop({ profile_scope: () => scope, ui_state_get: () => ({}), ...handlers });
  const layer = await import("../../src/common/commands");
  await layer.startCommandLayer({ reload });
  return { desktop, layer, reload };
}

beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  localStorage.clear();
  document.body.innerHTML = '<div id="root"></div>';
});
afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__;
});

describe("command calls", () => {
  it("carry the scope, and a call answered after a profile switch is cancelled and the page reloads", async () => {
    let answer: (value: unknown) => void = () => {};
    const { desktop, layer, reload } = await start("acct-1", {
      list_threads: () => new Promise((resolve) => (answer = resolve)),
    });
    const result = layer.call("list_threads", { limit: 5 });
    await vi.advanceTimersByTimeAsync(0);
    expect(desktop.calls.at(-1)).toEqual({ command: "list_threads", args: { limit: 5, profileScope: "acct-1" } });
    desktop.emit("profile-changed", "acct-1");
    expect(reload).not.toHaveBeenCalled();
    desktop.emit("profile-changed", "guest");
    expect(reload).toHaveBeenCalledTimes(1);
    expect(document.getElementById("root")!.style.visibility).toBe("hidden");
    answer(["t1"]);
    const failure = await result.catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).name).toBe("AbortError");
    expect((failure as Error).message).toBe("请求已取消");
  });

  it("retries the update refusal every 200 ms and passes it on after 30 s", async () => {
    const { desktop, layer } = await start("acct-1", {
      save_project: () => {
        throw "研究工程正在更新，请稍后重试。";
      },
    });
    const result = layer.call("save_project").catch((error: unknown) => ({ error, at: Date.now() }));
    const started = Date.now();
    await vi.advanceTimersByTimeAsync(1000);
    expect(desktop.calls.filter((c) => c.command === "save_project").length).toBe(6);
    await vi.advanceTimersByTimeAsync(30000);
    const outcome = (await result) as { error: unknown; at: number };
    expect(outcome.error).toBe("研究工程正在更新，请稍后重试。");
    expect(outcome.at - started).toBeGreaterThanOrEqual(30000);
    expect(outcome.at - started).toBeLessThan(30400);
    expect(desktop.calls.filter((c) => c.command === "save_project").length).toBe(151);
  });

  it("a refusal that clears in time is never seen", async () => {
    let refusals = 3;
    const { layer } = await start("acct-1", {
      save_project: () => {
        if (refusals-- > 0) throw "研究工程正在更新，请稍后重试。";
        return "saved";
      },
    });
    const result = layer.call("save_project");
    await vi.advanceTimersByTimeAsync(600);
    await expect(result).resolves.toBe("saved");
  });

  it("a call the desktop refuses for a switch ahead of its profile-changed is cancelled; one refused while a switch runs waits it out", async () => {
    // The switch: under way for three refusals, then in the account's scope
    // (or, when it fails, still in the guest's).
    const refusals = (after: "switched" | "failed") => {
      let left = 3;
      return () => {
        if (left-- > 0) throw "账户正在切换，请稍后重试。";
        if (after === "switched") throw "账户已切换，请重新操作。";
        return { initial_ready: false };
      };
    };
    for (const [after, outcome] of [["switched", "请求已取消"], ["failed", "answered"]] as const) {
      vi.resetModules();
      const { desktop, layer } = await start("guest", { data_status: refusals(after) });
      const result = layer.call("data_status").then(() => "answered", (error: unknown) => layer.isCancelled(error) ? (error as Error).message : error);
      await vi.advanceTimersByTimeAsync(1000);
      expect(await result).toBe(outcome);
      expect(desktop.calls.filter((c) => c.command === "data_status").length).toBe(4);
    }
    // An account command's refusal carries the text in its record.
    vi.resetModules();
    const { layer } = await start("guest", { account_current: () => { throw { code: "local_error", message: "账户已切换，请重新操作。" }; } });
    await expect(layer.call("account_current")).rejects.toBeInstanceOf(layer.CancelledError);
  });

  it("writes the interface state out before signing out", async () => {
    const { desktop, layer } = await start("acct-1");
    layer.interfaceState.setItem("tab", "b");
    await layer.call("account_logout", { allSessions: false });
    expect(desktop.calls.map((c) => c.command).slice(-2)).toEqual(["ui_state_set", "account_logout"]);
  });

  it("a guest's sign-in refusal opens the sign-in window and reaches the caller unchanged", async () => {
    const raised = vi.fn();
    window.addEventListener("kestrova-login-required", raised);
    const { layer } = await start("guest", {
      thread_create: () => {
        throw "请先登录 Kestrova 后再使用此功能。";
      },
    });
    const failure = await layer.call("thread_create").catch((error: unknown) => error);
    expect(failure).toBe("请先登录 Kestrova 后再使用此功能。");
    expect(raised).toHaveBeenCalledTimes(1);
    expect(layer.isGuestSignInError(failure)).toBe(true);
    expect(layer.requireSignIn()).toBe(false);
    expect(raised).toHaveBeenCalledTimes(2);
    window.removeEventListener("kestrova-login-required", raised);
  });

  it("outside the window shell passes calls through without a scope", async () => {
    const layer = await import("../../src/common/commands");
    await layer.startCommandLayer();
    expect(layer.currentScope()).toBe("");
    await expect(layer.call("list_threads")).rejects.toBe("未在 Kestrova 桌面程序中运行。");
    expect(layer.requireSignIn()).toBe(true);
  });
});
