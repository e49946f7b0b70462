import { describe, expect, it } from "vitest";
import { applyAppearance, readAppearance } from "../../src/common/appearance";
import { BUILT_IN_FONTS } from "../../src/common/fonts";
import { failureText, OPEN_FAILED } from "../../src/shell/boot";

describe("the stored appearance as the page applies it", () => {
  // matchMedia answers light in the unit tests' page.
  it.each([
    { stored: { theme: "system", motion: "full", font_size: 16 }, theme: "light", motion: "full", sizes: ["16px", "15px", "15px"] },
    { stored: null, theme: "light", motion: "system", sizes: ["15px", "15px", "15px"] },
    { stored: { theme: "dark", motion: "reduce", font_size: 12, content_font_size: 20, code_font_size: 13 }, theme: "dark", motion: "reduce", sizes: ["12px", "20px", "13px"] },
    { stored: { theme: "light", font_size: "18", content_font_size: 21, code_font_size: 12.5 }, theme: "light", motion: "system", sizes: ["15px", "15px", "15px"] },
    { stored: { theme: "", motion: "" }, theme: "light", motion: "system", sizes: ["15px", "15px", "15px"] },
  ])("$stored", ({ stored, theme, motion, sizes }) => {
    const element = document.createElement("html");
    applyAppearance(element, readAppearance(stored), BUILT_IN_FONTS);
    expect(element.getAttribute("data-theme")).toBe(theme);
    expect(element.getAttribute("data-motion")).toBe(motion);
    expect(["--ui-font-size", "--content-font-size", "--code-font-size"].map((name) => element.style.getPropertyValue(name))).toEqual(sizes);
    expect(element.style.getPropertyValue("--font-ui")).toMatch(/^"Kestrova Alibaba Sans", /);
    expect(element.style.getPropertyValue("--font-content")).toBe(element.style.getPropertyValue("--font-ui"));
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
