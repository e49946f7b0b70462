import { describe, expect, it } from "vitest";
import { applyAppearance, pageAppearance } from "../../src/shell/appearance";
import { failureText, OPEN_FAILED } from "../../src/shell/boot";

describe("pageAppearance", () => {
  it.each([
    { record: { theme: "system", motion: "full", font_size: 16 }, dark: true, want: { theme: "dark", motion: "full", fontSize: "16px" } },
    { record: { theme: "system" }, dark: false, want: { theme: "light", motion: "system", fontSize: "15px" } },
    { record: null, dark: false, want: { theme: "light", motion: "system", fontSize: "15px" } },
    { record: null, dark: true, want: { theme: "dark", motion: "system", fontSize: "15px" } },
    { record: { theme: "dark", motion: "reduce", font_size: 12 }, dark: false, want: { theme: "dark", motion: "reduce", fontSize: "12px" } },
    { record: { theme: "light", font_size: "18" }, dark: true, want: { theme: "light", motion: "system", fontSize: "15px" } },
    { record: { theme: "", motion: "" }, dark: true, want: { theme: "dark", motion: "system", fontSize: "15px" } },
  ])("$record on a dark system: $dark", ({ record, dark, want }) => {
    expect(pageAppearance(record, dark)).toEqual(want);
  });

  it("sets the attributes and the size property on the element", () => {
    const element = document.createElement("html");
    applyAppearance(element, { theme: "dark", motion: "reduce", fontSize: "17px" });
    expect(element.getAttribute("data-theme")).toBe("dark");
    expect(element.getAttribute("data-motion")).toBe("reduce");
    expect(element.style.getPropertyValue("--ui-font-size")).toBe("17px");
  });
});

describe("failureText", () => {
  it.each([
    ["启动已中止。", "启动已中止。"],
    ["", OPEN_FAILED],
    [new TypeError("Failed to fetch dynamically imported module"), OPEN_FAILED],
    [{ message: "x" }, OPEN_FAILED],
    [undefined, OPEN_FAILED],
  ])("%o reads %s", (failure, text) => {
    expect(failureText(failure)).toBe(text);
  });
});
