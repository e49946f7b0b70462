// Resolving the appearance's fonts against the font list.

import { describe, expect, it } from "vitest";
import { BUILT_IN_FONTS, CODE_FALLBACK, resolveFont, TEXT_FALLBACK, type FontFamily } from "../../src/common/fonts";

const list: FontFamily[] = [
  ...BUILT_IN_FONTS,
  {
    family: 'Odd "Name"\\Sans',
    display_name: "Odd",
    faces: [
      { id: "odd-light", label: "Light", weight: 300, css_family: 'Odd "Name"\\Sans', stretch: 3, style: "italic", monospaced: false },
    ],
  },
];

describe("resolving a font", () => {
  it.each([
    ["system", null, TEXT_FALLBACK, { family: TEXT_FALLBACK, weight: "400", style: "normal", stretch: "normal" }],
    ["Alibaba Sans", "AlibabaSans-Bold", TEXT_FALLBACK,
      { family: `"Kestrova Alibaba Sans", ${TEXT_FALLBACK}`, weight: "700", style: "normal", stretch: "normal" }],
    ["Alibaba Sans", "no-such-face", TEXT_FALLBACK,
      { family: `"Kestrova Alibaba Sans", ${TEXT_FALLBACK}`, weight: "400", style: "normal", stretch: "normal" }],
    ["Consolas", null, CODE_FALLBACK, { family: `"Consolas", ${CODE_FALLBACK}`, weight: "400", style: "normal", stretch: "normal" }],
    ['Odd "Name"\\Sans', null, TEXT_FALLBACK,
      { family: `"Odd \\"Name\\"\\\\Sans", ${TEXT_FALLBACK}`, weight: "300", style: "italic", stretch: "condensed" }],
  ])("%s / %s", (family, face, fallback, expected) => {
    expect(resolveFont(family, face, fallback, list)).toEqual(expected);
  });
});
