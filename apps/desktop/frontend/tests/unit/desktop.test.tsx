// The adapter finds the page interface once; the window buttons reach the
// desktop only through it.

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

function fakeInterface(invoke: Invoke) {
  let next = 1;
  return {
    invoke: vi.fn(invoke),
    listen: vi.fn(async (event: string) => {
      await invoke("plugin:event|listen", { event, handler: next });
      return next++;
    }),
    unlisten: vi.fn(async () => null),
    onCloseRequested: vi.fn(),
    Channel: class {},
  };
}

beforeEach(() => {
  vi.resetModules();
});
afterEach(() => {
  cleanup();
  delete (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__;
});

describe("the adapter", () => {
  it("without the interface invokes nothing and refuses with a text", async () => {
    const desktop = await import("../../src/common/desktop");
    expect(desktop.hasDesktop).toBe(false);
    await expect(desktop.invoke("startup_wait")).rejects.toBe(desktop.NO_DESKTOP_TEXT);
    await expect(desktop.listen("kestrova://resize", () => {})).rejects.toBe(desktop.NO_DESKTOP_TEXT);
  });

  it("looks for the interface once, when it is first loaded", async () => {
    const desktop = await import("../../src/common/desktop");
    const late = fakeInterface(async () => null);
    (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = late;
    expect(desktop.hasDesktop).toBe(false);
    await expect(desktop.invoke("appearance_get")).rejects.toBe(desktop.NO_DESKTOP_TEXT);
    expect(late.invoke).not.toHaveBeenCalled();
  });

  it("ignores a global that is not the page interface", async () => {
    (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = { invoke: "nope" };
    const desktop = await import("../../src/common/desktop");
    expect(desktop.hasDesktop).toBe(false);
  });

  it("passes commands through and ends a subscription once", async () => {
    const page = fakeInterface(async (command) => (command === "appearance_get" ? { theme: "dark" } : null));
    (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = page;
    const desktop = await import("../../src/common/desktop");
    await expect(desktop.invoke("appearance_get")).resolves.toEqual({ theme: "dark" });
    expect(page.invoke).toHaveBeenCalledWith("appearance_get", {});
    const stop = await desktop.listen("kestrova://resize", () => {});
    stop();
    stop();
    expect(page.unlisten).toHaveBeenCalledTimes(1);
  });
});

describe("WindowControls", () => {
  it("outside the shell the buttons do nothing", async () => {
    const { WindowControls } = await import("../../src/common/WindowControls");
    render(<WindowControls />);
    fireEvent.click(screen.getByRole("button", { name: "最小化窗口" }));
    fireEvent.click(screen.getByRole("button", { name: "关闭窗口" }));
    await act(async () => {});
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("a subscription that completes after unmount is ended at once", async () => {
    let finishListen: () => void = () => {};
    const page = fakeInterface((command) => {
      if (command === "plugin:event|listen") return new Promise<null>((resolve) => (finishListen = () => resolve(null)));
      return Promise.resolve(false);
    });
    (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = page;
    const { WindowControls } = await import("../../src/common/WindowControls");
    const view = render(<WindowControls />);
    view.unmount();
    await act(async () => finishListen());
    expect(page.unlisten).toHaveBeenCalledWith("kestrova://resize", 1);
  });

  it("shows the failure of a window operation until one succeeds", async () => {
    const outcomes = [Promise.reject("denied"), Promise.resolve(null)];
    outcomes[0].catch(() => {});
    const page = fakeInterface(async (command) => (command === "plugin:window|toggle_maximize" ? outcomes.shift() : false));
    (globalThis as { __KESTROVA__?: unknown }).__KESTROVA__ = page;
    const { WindowControls, WINDOW_OPERATION_FAILED } = await import("../../src/common/WindowControls");
    render(<WindowControls />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "最大化窗口" })));
    expect(screen.getByRole("alert").textContent).toBe(WINDOW_OPERATION_FAILED);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "最大化窗口" })));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
