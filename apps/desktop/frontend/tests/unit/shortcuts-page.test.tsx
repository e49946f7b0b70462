// The recording field of the page "键盘快捷键" with the keys as the web view
// on X11 reports Shift with Tab (the key "Unidentified", the code "Tab").

import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, expect, it } from "vitest";
import { ShortcutsPage } from "../../src/shortcuts/ShortcutsPage";
import { bind, bindings } from "../../src/shortcuts/shortcuts";

beforeEach(() => {
  localStorage.clear();
  window.dispatchEvent(new CustomEvent("kestrova-shortcuts-changed"));
});
afterEach(cleanup);

const shiftTab = { key: "Unidentified", code: "Tab", shiftKey: true };

it("leaves Shift+Tab to the focus and records Ctrl+Shift+Tab", () => {
  bind("previous", "Ctrl+Shift+Y");
  render(<ShortcutsPage />);
  fireEvent.click(screen.getByRole("button", { name: "修改前一个标签快捷键" }));
  const field = screen.getByRole("textbox", { name: "录入前一个标签快捷键" });
  // Not taken: the focus moves back out of the field as the toolkit moves it.
  expect(fireEvent.keyDown(field, shiftTab)).toBe(true);
  expect(bindings().previous).toBe("Ctrl+Shift+Y");
  expect(fireEvent.keyDown(field, { ...shiftTab, ctrlKey: true })).toBe(false);
  expect(bindings().previous).toBe("Ctrl+Shift+Tab");
  expect(screen.queryByRole("textbox", { name: "录入前一个标签快捷键" })).toBeNull();
  expect(document.querySelector('[data-shortcut="previous"] kbd')?.textContent).toBe("Ctrl+Shift+Tab");
});
