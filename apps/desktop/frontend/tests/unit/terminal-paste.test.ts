// What a paste into the terminal may carry, and how it is cut into writes.

import { describe, expect, it } from "vitest";
import { cleanPaste, PASTE_END, PASTE_START, pasteWrites } from "../../src/terminals/paste";

describe("terminal paste", () => {
  it.each([
    ["the end marker inside the text", "echo harmless\x1b[201~; touch x\n", "echo harmless[201~; touch x\r"],
    ["C0 controls between letters", "ls\x03\x04 -l", "ls -l"],
    ["every C0 control but tab, line feed and carriage return",
      Array.from({ length: 32 }, (_, code) => String.fromCharCode(code)).join(""), "\t\r\r"],
    ["DEL and the C1 controls, CSI among them", "a\x7fb\x80c\x9b31md\x9fe", "abc31mde"],
    ["line ends as Enter sends them", "one\r\ntwo\nthree\rfour", "one\rtwo\rthree\rfour"],
    ["text past the controls, wide and astral characters kept", "回测\u00a0😀\u200b", "回测\u00a0😀\u200b"],
  ])("drops from a paste %s", (_, text, clean) => {
    expect(cleanPaste(text)).toBe(clean);
  });

  it("brackets a paste only when the shell asked, sends nothing for a paste of controls alone, and never cuts a marker or a character", () => {
    expect(pasteWrites("ls -l\n", true)).toEqual([`${PASTE_START}ls -l\r${PASTE_END}`]);
    expect(pasteWrites("ls -l\n", false)).toEqual(["ls -l\r"]);
    expect(pasteWrites("\x1b\x03\x04", true)).toEqual([]);
    const bytes = (text: string) => new TextEncoder().encode(text).length;
    for (const limit of [7, 8, 9, 10, 12]) {
      const writes = pasteWrites("ab😀回测c", true, limit);
      expect(writes.join("")).toBe(`${PASTE_START}ab😀回测c${PASTE_END}`);
      expect(writes[0].startsWith(PASTE_START)).toBe(true);
      expect(writes.at(-1)!.endsWith(PASTE_END)).toBe(true);
      for (const write of writes) {
        expect(bytes(write)).toBeLessThanOrEqual(limit);
        expect(write).not.toMatch(/[\ud800-\udbff]$|^[\udc00-\udfff]/);
      }
    }
  });
});
