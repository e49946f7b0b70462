// Pictograms are the named icons: no emoji or "⌘" in the interface's own
// code (strings and markup; comments aside), since a system without a
// colour-emoji face draws them as empty boxes. The editor's hand-built
// icons are the same drawings as the React ones.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { render } from "@testing-library/react";
import { expect, it } from "vitest";
import { Icon, ICON_NAMES, iconElement } from "../../src/common/icons";

const source = resolve(__dirname, "../../src");
const PICTOGRAPH = /[\p{Extended_Pictographic}\u2318]/u;

function withoutComments(text: string): string {
  return text.replace(/\/\*[\s\S]*?\*\//g, "").replace(/(^|[^:"'`\\])\/\/.*$/gm, "$1");
}

it("no emoji or command-key glyph stands in for an icon in the interface's code", () => {
  const found: string[] = [];
  const visit = (path: string) => {
    for (const entry of readdirSync(path)) {
      const child = join(path, entry);
      if (statSync(child).isDirectory()) visit(child);
      else if (/\.(ts|tsx)$/.test(entry)) {
        withoutComments(readFileSync(child, "utf8")).split("\n").forEach((line, index) => {
          if (PICTOGRAPH.test(line)) found.push(`${relative(source, child)}:${index + 1}: ${line.trim()}`);
        });
      }
    }
  };
  visit(source);
  expect(found).toEqual([]);
});

it("draws every icon the same way as a React element and as a DOM node", () => {
  for (const name of ICON_NAMES) {
    const { container, unmount } = render(<Icon name={name} size={14} />);
    const drawn = container.querySelector("svg")!;
    const built = iconElement(name, 14);
    expect(built.innerHTML, name).toBe(drawn.innerHTML);
    expect(built.getAttribute("viewBox")).toBe(drawn.getAttribute("viewBox"));
    unmount();
  }
});
