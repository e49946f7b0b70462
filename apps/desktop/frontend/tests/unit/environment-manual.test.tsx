// The environment notice above the composer and the user manual button.

import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installDesktop, removeDesktop } from "./settings-desktop";

beforeEach(() => vi.resetModules());
afterEach(() => {
  cleanup();
  removeDesktop();
});

describe("the environment notice", () => {
  it.each([["ready"], ["disabled"]])("is absent while the environment is %s", async (status) => {
    installDesktop({});
    const { EnvironmentNotice } = await import("../../src/filetab/EnvironmentNotice");
    const { container } = render(<EnvironmentNotice environment={{ status, message: "x" }} />);
    expect(container.textContent).toBe("");
  });

  it("is busy while checking", async () => {
    installDesktop({});
    const { EnvironmentNotice } = await import("../../src/filetab/EnvironmentNotice");
    render(<EnvironmentNotice environment={{ status: "checking", message: "" }} />);
    expect(screen.getByRole("status").textContent).toContain("正在检查执行环境…");
    expect(screen.getByRole("status").textContent).toContain("你可以先写草稿，检查通过后即可发送。");
  });

  it("alerts with the message and shows a failed re-check's text after \"重新检查\"", async () => {
    const check = deferred();
    const desktop = installDesktop({ check_environment: () => check.promise });
    const { EnvironmentNotice } = await import("../../src/filetab/EnvironmentNotice");
    render(<EnvironmentNotice environment={{ status: "missing", message: "未找到 Python" }} />);
    expect(screen.getByRole("alert").textContent).toContain("执行环境暂不可用");
    expect(screen.getByRole("alert").textContent).toContain("未找到 Python");
    fireEvent.click(screen.getByRole("button", { name: "重新检查" }));
    await screen.findByText("正在检查执行环境…");
    check.reject("检查超时");
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("检查超时"));
    expect(desktop.called("check_environment")).toHaveLength(1);
  });
});

// The window shell's clipboard, through which every copy goes.
const CLIPBOARD = "plugin:clipboard-manager|write_text";

describe("the user manual button", () => {
  it("opens the manual, and after a failure offers to copy its address", async () => {
    const desktop = installDesktop({ link_open_web: () => Promise.reject("没有浏览器"), [CLIPBOARD]: () => null });
    const { ManualButton } = await import("../../src/sidebar/ManualButton");
    const { operationNotices } = await import("../../src/common/notices");
    render(<ManualButton url="https://example.test/manual" />);
    fireEvent.click(screen.getByRole("button", { name: "用户手册" }));
    await screen.findByRole("button", { name: "复制用户手册链接" });
    expect(desktop.called("link_open_web")).toEqual([{ command: "link_open_web", args: { url: "https://example.test/manual" } }]);
    expect(operationNotices.list().map((notice) => notice.text)).toContain("无法打开浏览器，可复制手册链接后打开。");
    fireEvent.click(screen.getByRole("button", { name: "复制用户手册链接" }));
    await waitFor(() => expect(desktop.called(CLIPBOARD).map((call) => call.args.text)).toEqual(["https://example.test/manual"]));
    await waitFor(() => expect(operationNotices.list().map((notice) => notice.text)).toContain("手册链接已复制"));
  });
});

describe("the manual link on a clipboard failure", () => {
  it("names the address to open by hand", async () => {
    installDesktop({ link_open_web: () => Promise.reject("没有浏览器"), [CLIPBOARD]: () => { throw "剪贴板被占用"; } });
    const { ManualButton } = await import("../../src/sidebar/ManualButton");
    const { operationNotices } = await import("../../src/common/notices");
    render(<ManualButton url="https://example.test/manual" />);
    fireEvent.click(screen.getByRole("button", { name: "用户手册" }));
    fireEvent.click(await screen.findByRole("button", { name: "复制用户手册链接" }));
    await waitFor(() => expect(operationNotices.list().find((notice) => notice.id === "manual-link"))
      .toMatchObject({ kind: "error", text: "请在浏览器打开 https://example.test/manual" }));
  });
});
