import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { StartupShell } from "../../src/shell/StartupShell";

afterEach(cleanup);

it("loading: the mark with the start-up label, no alert", () => {
  const { container } = render(<StartupShell />);
  expect(screen.getByRole("status").getAttribute("aria-label")).toBe("正在打开 Kestrova");
  expect(screen.queryByRole("alert")).toBeNull();
  expect(container.querySelector(".desktop-frame.startup-shell .desktop-titlebar .titlebar-drag")).not.toBeNull();
});

it("failed: the text as an alert and 重试 only with a retry action", () => {
  const retry = vi.fn();
  const { rerender } = render(<StartupShell error="启动已中止。" />);
  expect(screen.getByRole("alert").textContent).toBe("启动已中止。");
  expect(screen.queryByRole("button", { name: "重试" })).toBeNull();
  rerender(<StartupShell error="启动已中止。" retry={retry} />);
  fireEvent.click(screen.getByRole("button", { name: "重试" }));
  expect(retry).toHaveBeenCalledTimes(1);
  expect(screen.queryByRole("status")).toBeNull();
});
