// The settings frame's page memory and the general page with its provider.

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installDesktop, removeDesktop } from "./settings-desktop";

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  removeDesktop();
});

const STORED = {
  open_with: "vscode", terminal_shell: "powershell", plain_text: false, predicted_messages: true, show_context: false,
  preview_updates: false, send_shortcut: "enter", followup_mode: "queue", turn_notifications: "away",
  question_notifications: true, notification_sound: "breakout",
};

describe("the page memory", () => {
  it.each([
    [null, "general"], ["appearance", "appearance"], ["archives", "archives"], ["development", "general"],
    ["data", "data"], ["updates", "updates"], ["nonsense", "general"],
  ])("stored %j opens %s", async (stored, page) => {
    if (stored !== null) localStorage.setItem("kestrova.settings-page.v1", stored);
    const { storedPage } = await import("../../src/settings/SettingsFrame");
    expect(storedPage()).toBe(page);
  });

  it("a stored \"development\" opens it while the development preview is available", async () => {
    localStorage.setItem("kestrova.settings-page.v1", "development");
    const { subscriptionPreview } = await import("../../src/account/preview");
    const { storedPage } = await import("../../src/settings/SettingsFrame");
    subscriptionPreview.follow({ preview_available: true, subscription_preview: "actual" });
    expect(storedPage()).toBe("development");
    subscriptionPreview.follow(null);
    expect(storedPage()).toBe("general");
  });
});

describe("the navigation column", () => {
  it("choosing a page stores it and closes a floating sidebar; its handle resizes the sidebar width", async () => {
    const { SettingsFrame } = await import("../../src/settings/SettingsFrame");
    const { GeneralSettingsProvider } = await import("../../src/common/generalSettings");
    const { workspace } = await import("../../src/workspace/workspace");
    const { CLOSE_DRAWER_EVENT } = await import("../../src/workspace/SidebarFrame");
    const onSelect = vi.fn();
    const drawerClosed = vi.fn();
    window.addEventListener(CLOSE_DRAWER_EVENT, drawerClosed);
    workspace.setSidebar({ sidebarWidth: 300 });
    render(<GeneralSettingsProvider><SettingsFrame page="general" onSelect={onSelect} onClose={() => {}} /></GeneralSettingsProvider>);
    const nav = screen.getByRole("complementary", { name: "设置导航" });
    expect(nav.style.width).toBe("300px");
    fireEvent.click(screen.getByRole("button", { name: "归档记录" }));
    expect(onSelect).toHaveBeenCalledWith("archives");
    expect(localStorage.getItem("kestrova.settings-page.v1")).toBe("archives");
    expect(drawerClosed).toHaveBeenCalledTimes(1);
    const handle = screen.getByRole("separator", { name: "调整设置侧栏宽度" });
    fireEvent.keyDown(handle, { key: "ArrowRight" });
    fireEvent.keyDown(handle, { key: "ArrowLeft", shiftKey: true });
    expect(workspace.get().desktop.sidebarWidth).toBe(260);
    fireEvent.keyDown(handle, { key: "End" });
    expect(nav.style.width).toBe("420px");
    window.removeEventListener(CLOSE_DRAWER_EVENT, drawerClosed);
  });
});

async function renderGeneral(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const desktop = installDesktop({
    general_get: () => STORED,
    desktop_programs: ({ shells }) => (shells ? [{ value: "powershell", label: "PowerShell" }, { value: "cmd", label: "命令提示符" }]
      : [{ value: "default", label: "系统默认应用" }, { value: "notepad", label: "记事本" }]),
    notification_status: () => ({ error: null }),
    ...handlers,
  });
  const { GeneralSettingsProvider, createGeneralSettings } = await import("../../src/common/generalSettings");
  const { GeneralPage } = await import("../../src/settings/GeneralPage");
  const store = createGeneralSettings(true);
  render(<GeneralSettingsProvider store={store}><GeneralPage /></GeneralSettingsProvider>);
  await waitFor(() => expect(store.get().ready).toBe(true));
  await waitFor(() => expect(desktop.called("desktop_programs")).toHaveLength(2));
  return { desktop, store };
}

describe("the general page", () => {
  it("a stored program no longer offered stays selected as \"已不可用，请重新选择\"", async () => {
    await renderGeneral({});
    const select = screen.getByLabelText("默认打开方式") as HTMLSelectElement;
    await waitFor(() => expect([...select.options].map((option) => option.text)).toContain("记事本"));
    expect(select.value).toBe("vscode");
    const gone = [...select.options].find((option) => option.value === "vscode")!;
    expect(gone.text).toBe("已不可用，请重新选择");
    expect(gone.disabled).toBe(true);
  });

  it("a second change while the first saves is refused and the control keeps its old value", async () => {
    const saving = deferred();
    const { desktop, store } = await renderGeneral({ general_set: () => saving.promise });
    let first!: Promise<boolean>;
    act(() => {
      first = store.update({ plain_text: true });
    });
    expect(await store.update({ show_context: true })).toBe(false);
    const toggle = screen.getByRole("switch", { name: "显示上下文窗口使用情况" });
    expect(toggle.getAttribute("aria-checked")).toBe("false");
    expect((toggle as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      saving.resolve(null);
      expect(await first).toBe(true);
    });
    expect(desktop.called("general_set")).toEqual([{ command: "general_set", args: { value: { ...STORED, plain_text: true } } }]);
    fireEvent.click(screen.getByRole("switch", { name: "显示上下文窗口使用情况" }));
    await waitFor(() => expect(desktop.called("general_set")).toHaveLength(2));
    expect(desktop.called("general_set")[1].args.value).toMatchObject({ plain_text: true, show_context: true });
  });

  it("a failed save keeps the shown value and shows notice \"general-save\"", async () => {
    await renderGeneral({ general_set: () => { throw "无法保存设置"; } });
    const { operationNotices } = await import("../../src/common/notices");
    fireEvent.click(screen.getByRole("switch", { name: "纯文本编辑器" }));
    await waitFor(() => expect(operationNotices.list()).toEqual([expect.objectContaining({ id: "general-save", text: "无法保存设置" })]));
    expect(screen.getByRole("switch", { name: "纯文本编辑器" }).getAttribute("aria-checked")).toBe("false");
  });

  it("a new sound is saved and played, \"无\" is saved without a preview", async () => {
    const { desktop } = await renderGeneral({ general_set: () => null, notification_preview: () => null });
    fireEvent.change(screen.getByLabelText("通知提示音"), { target: { value: "range" } });
    await waitFor(() => expect(desktop.called("notification_preview")).toEqual([{ command: "notification_preview", args: { sound: "range" } }]));
    fireEvent.change(screen.getByLabelText("通知提示音"), { target: { value: "none" } });
    await waitFor(() => expect(desktop.called("general_set")).toHaveLength(2));
    expect(desktop.called("general_set")[1].args.value).toMatchObject({ notification_sound: "none" });
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(desktop.called("notification_preview")).toHaveLength(1);
  });

  it("a record that cannot be read shows its text and keeps the controls disabled", async () => {
    installDesktop({ general_get: () => { throw "设置读取失败"; }, desktop_programs: () => [], notification_status: () => ({ error: "通知不可用" }) });
    const { GeneralSettingsProvider } = await import("../../src/common/generalSettings");
    const { GeneralPage } = await import("../../src/settings/GeneralPage");
    render(<GeneralSettingsProvider><GeneralPage /></GeneralSettingsProvider>);
    await screen.findByText("设置读取失败");
    await screen.findByText("通知不可用");
    expect((screen.getByLabelText("发送快捷键") as HTMLSelectElement).disabled).toBe(true);
  });
});

describe("the record's read", () => {
  afterEach(() => vi.useRealTimers());

  it("a failed read is tried again after 1, 2, 4, 8 s and then every 10 s, at once on focus or when asked, and not without followers", async () => {
    vi.useFakeTimers();
    const { createGeneralSettings } = await import("../../src/common/generalSettings");
    const times: number[] = [];
    let answer: () => unknown = () => { throw "设置读取失败"; };
    const read = vi.fn(async () => {
      times.push(Date.now());
      return answer();
    });
    const store = createGeneralSettings(true, read);
    const start = Date.now();
    const leave = store.subscribe(() => {});
    await store.load();
    expect(store.get()).toMatchObject({ ready: false, error: "设置读取失败" });
    // Mounting more readers does not read again before its time.
    await store.load();
    await vi.advanceTimersByTimeAsync(35000);
    expect(times.map((time) => time - start)).toEqual([0, 1000, 3000, 7000, 15000, 25000, 35000]);
    expect(store.get().error).toBe("设置读取失败");

    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(8);

    leave();
    await vi.advanceTimersByTimeAsync(60000);
    window.dispatchEvent(new Event("focus"));
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(8);

    const leaveAgain = store.subscribe(() => {});
    answer = () => ({ ...STORED, send_shortcut: "control_enter" });
    await store.retry();
    expect(read).toHaveBeenCalledTimes(9);
    expect(store.get()).toMatchObject({ ready: true, error: "", value: { send_shortcut: "control_enter" } });
    await vi.advanceTimersByTimeAsync(60000);
    window.dispatchEvent(new Event("focus"));
    await store.retry();
    expect(read).toHaveBeenCalledTimes(9);
    leaveAgain();
  });
});
