// The page "外观": family and face choices, size drafts, applying an
// uninstalled font, and restoring the defaults.

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installDesktop, removeDesktop } from "./settings-desktop";

beforeEach(() => vi.resetModules());
afterEach(() => {
  cleanup();
  removeDesktop();
});

const face = (id: string, label: string, monospaced = false, weight = 400) =>
  ({ id, label, weight, css_family: id.split("-")[0], stretch: 5, style: "normal", monospaced });
const FONTS = [
  { family: "Zeta", display_name: "字体乙", faces: [face("Zeta-Regular", "Regular")] },
  { family: "Alpha", display_name: "字体甲", faces: [face("Alpha-Regular", "Regular"), face("Alpha-Bold", "Bold", false, 700)] },
  { family: "Mono", display_name: "Mono", faces: [face("Mono-Regular", "Regular", true), face("Mono-Bold", "Bold", true, 700)] },
  { family: "Mixed", display_name: "Mixed", faces: [face("Mixed-Regular", "Regular", true), face("Mixed-Italic", "Italic", false)] },
];
const STORED = {
  theme: "light", motion: "system", font_size: 15, content_font_size: 15, code_font_size: 15,
  ui_font: "Gone Sans", ui_font_face: null, content_font: "Alpha", content_font_face: "Alpha-Bold", code_font: "Mono", code_font_face: null,
};

describe("font choices", () => {
  it("families sorted by Chinese collation; the code row lists only all-monospaced families", async () => {
    const { familyOptions } = await import("../../src/settings/appearanceState");
    expect(familyOptions("ui", "system", FONTS).map((option) => option.label)).toEqual(["系统默认", "字体甲", "字体乙", "Mixed", "Mono"]);
    expect(familyOptions("content", "ui", FONTS).slice(0, 2).map((option) => option.value)).toEqual(["ui", "system"]);
    expect(familyOptions("code", "Mono", FONTS).map((option) => option.value)).toEqual(["system", "Mono"]);
  });
  it("a stored family not installed is listed first among the families, disabled, with \"（不可用）\"", async () => {
    const { familyOptions } = await import("../../src/settings/appearanceState");
    expect(familyOptions("ui", "Gone Sans", FONTS)[1]).toEqual({ value: "Gone Sans", label: "Gone Sans（不可用）", disabled: true });
    expect(familyOptions("code", "Alpha", FONTS)[1]).toEqual({ value: "Alpha", label: "字体甲（不可用）", disabled: true });
  });
  it("faces: an unknown stored face first as \"原样式不可用\"; no faces give \"常规\"; the code row needs monospaced faces", async () => {
    const { faceChoices } = await import("../../src/settings/appearanceState");
    expect(faceChoices("ui", "Alpha", "Alpha-Thin", FONTS)).toMatchObject({
      options: [{ value: "Alpha-Thin", label: "原样式不可用", disabled: true }, { value: "Alpha-Regular" }, { value: "Alpha-Bold" }],
      value: "Alpha-Thin", disabled: false,
    });
    expect(faceChoices("ui", "Gone", null, FONTS)).toEqual({ options: [{ value: "default", label: "常规" }], value: "default", disabled: true });
    expect(faceChoices("ui", "Zeta", null, FONTS).disabled).toBe(true);
    expect(faceChoices("code", "Mixed", null, FONTS).disabled).toBe(true);
    expect(faceChoices("code", "Mono", null, FONTS)).toMatchObject({ value: "Mono-Regular", disabled: false });
  });
  it.each([
    ["weights", [face("A-Regular", "Regular"), face("A-Light", "Light", false, 300), face("A-Bold", "Bold", false, 700),
      face("A-Black", "Black", false, 900)], ["常规", "细体", "粗体", "黑体"]],
    ["slant and width", [{ ...face("A-Italic", "Italic"), style: "italic" }, { ...face("A-Cond", "Condensed Bold", false, 700), stretch: 3 }],
      ["常规 斜体", "窄粗体"]],
    ["two faces that read alike keep their own names", [face("A-Book", "Book"), face("A-Regular", "Regular"), face("A-Bold", "Bold", false, 700)],
      ["常规（Book）", "常规（Regular）", "粗体"]],
  ])("face names in Chinese: %s", async (_, faces, labels) => {
    const { faceChoices } = await import("../../src/settings/appearanceState");
    const fonts = [{ family: "A", display_name: "A", faces }];
    expect(faceChoices("ui", "A", null, fonts).options.map((option) => option.label)).toEqual(labels);
  });
  it("a name with a quote and a backslash is escaped; an uninstalled font is applied by its name with the fallback", async () => {
    const { resolveFont, TEXT_FALLBACK } = await import("../../src/common/fonts");
    expect(resolveFont('My "Font" \\ X', null, TEXT_FALLBACK, FONTS).family).toBe(`"My \\"Font\\" \\\\ X", ${TEXT_FALLBACK}`);
  });
});

describe("size drafts", () => {
  it.each([
    ["19", [12, 18], { error: "请输入 12–18 的整数" }], ["19", [12, 20], { value: 19 }], ["", [12, 20], { error: "请输入 12–20 的整数" }],
    ["14.5", [12, 18], { error: "请输入 12–18 的整数" }], ["11", [12, 20], { error: "请输入 12–20 的整数" }], ["12", [12, 18], { value: 12 }],
  ] as const)("%j in %j gives %j", async (draft, bounds, result) => {
    const { sizeDraft } = await import("../../src/settings/appearanceState");
    expect(sizeDraft(draft, bounds)).toEqual(result);
  });
});

async function renderPage(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const desktop = installDesktop({
    appearance_get: () => STORED, appearance_system_fonts: () => FONTS, appearance_set: () => null, ...extra,
  });
  const { AppearancePage } = await import("../../src/settings/AppearancePage");
  const { createAppearanceState } = await import("../../src/common/appearanceStore");
  const store = createAppearanceState(document.documentElement);
  render(<AppearancePage store={store} />);
  await waitFor(() => expect(store.get().fontsState).toBe("ready"));
  return { desktop, store };
}

const typeSize = (label: string, text: string) => {
  const field = screen.getByLabelText(label);
  fireEvent.change(field, { target: { value: text } });
  fireEvent.blur(field);
};

describe("the appearance page", () => {
  it("19 in \"界面字号\" is refused and stores nothing, 19 in \"正文字号\" is stored", async () => {
    const { desktop } = await renderPage();
    typeSize("界面字号", "19");
    await screen.findByText("请输入 12–18 的整数");
    expect(desktop.called("appearance_set")).toHaveLength(0);
    typeSize("正文字号", "19");
    await waitFor(() => expect(desktop.called("appearance_set")).toHaveLength(1));
    expect(desktop.called("appearance_set")[0].args.value).toMatchObject({ content_font_size: 19, font_size: 15 });
    expect(document.documentElement.style.getPropertyValue("--content-font-size")).toBe("19px");
  });

  it("the uninstalled interface font is applied by its quoted name and listed as unavailable", async () => {
    await renderPage();
    const { TEXT_FALLBACK } = await import("../../src/common/fonts");
    expect(document.documentElement.style.getPropertyValue("--font-ui")).toBe(`"Gone Sans", ${TEXT_FALLBACK}`);
    const select = screen.getByLabelText("UI 字体") as HTMLSelectElement;
    expect(select.value).toBe("Gone Sans");
    expect(select.selectedOptions[0].text).toBe("Gone Sans（不可用）");
  });

  it("choosing a content family stores it with its face cleared", async () => {
    const { desktop } = await renderPage();
    fireEvent.change(screen.getByLabelText("内容字体"), { target: { value: "Zeta" } });
    await waitFor(() => expect(desktop.called("appearance_set")).toHaveLength(1));
    expect(desktop.called("appearance_set")[0].args.value).toMatchObject({ content_font: "Zeta", content_font_face: null });
  });

  it("\"恢复默认外观\" stores the defaults and clears an invalid draft", async () => {
    const { desktop } = await renderPage();
    typeSize("界面字号", "30");
    await screen.findByText("请输入 12–18 的整数");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "恢复默认外观" })));
    await waitFor(() => expect(screen.queryByText("请输入 12–18 的整数")).toBeNull());
    const { DEFAULT_APPEARANCE } = await import("../../src/common/appearance");
    expect(desktop.called("appearance_set")[0].args.value).toEqual(DEFAULT_APPEARANCE);
    expect((screen.getByLabelText("界面字号") as HTMLInputElement).value).toBe("15");
  });

  it("a failed save keeps the stored record and shows notice \"appearance-save\"", async () => {
    await renderPage({ appearance_set: () => { throw "外观保存失败"; } });
    const { operationNotices } = await import("../../src/common/notices");
    fireEvent.click(screen.getByRole("button", { name: /深色/ }));
    await waitFor(() => expect(operationNotices.list()).toEqual([expect.objectContaining({ id: "appearance-save", text: "外观保存失败" })]));
    expect(screen.getByRole("button", { name: /浅色/ }).getAttribute("aria-pressed")).toBe("true");
  });

  it("a failed font list offers \"重试\", which loads again", async () => {
    let fail = true;
    const { desktop } = await (async () => {
      const desktop = installDesktop({
        appearance_get: () => STORED, appearance_set: () => null,
        appearance_system_fonts: () => { if (fail) throw "x"; return FONTS; },
      });
      const { AppearancePage } = await import("../../src/settings/AppearancePage");
      const { createAppearanceState } = await import("../../src/common/appearanceStore");
      render(<AppearancePage store={createAppearanceState(document.documentElement)} />);
      return { desktop };
    })();
    await screen.findByText("系统字体未能加载。");
    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await waitFor(() => expect(screen.queryByText("系统字体未能加载。")).toBeNull());
    expect(desktop.called("appearance_system_fonts")).toHaveLength(2);
    expect([...(screen.getByLabelText("UI 字体") as HTMLSelectElement).options].map((option) => option.value)).toContain("Alpha");
  });

  it("with the theme \"system\", the window's \"desktop-theme-changed\" re-themes it, and a saved change keeps that theme", async () => {
    const { desktop } = await renderPage({ appearance_get: () => ({ ...STORED, theme: "system" }) });
    const root = document.documentElement;
    act(() => desktop.emit("desktop-theme-changed", "DARK"));
    expect(root.getAttribute("data-theme")).toBe("dark");
    typeSize("代码字号", "17");
    await waitFor(() => expect(root.style.getPropertyValue("--code-font-size")).toBe("17px"));
    expect(root.getAttribute("data-theme")).toBe("dark");
    act(() => desktop.emit("desktop-theme-changed", "light"));
    expect(root.getAttribute("data-theme")).toBe("light");
  });
});
