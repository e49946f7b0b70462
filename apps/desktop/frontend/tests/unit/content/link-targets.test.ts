// Link addresses to targets: web, local paths with lines, network paths,
// relative paths against the thread's folder, publications and their files.

import { describe, expect, it } from "vitest";
import { classifyAddress, recogniseLinkTarget } from "../../../src/links/targets";

const ID = "0f0e0d0c-0b0a-4908-8706-050403020100";

describe("link targets", () => {
  const cases: [address: string, folder: string | null, expected: ReturnType<typeof recogniseLinkTarget>][] = [
    ["https://example.com/a#L3", null, { kind: "web", path: "https://example.com/a#L3" }],
    ["HTTP://EXAMPLE.COM", null, { kind: "web", path: "HTTP://EXAMPLE.COM" }],
    ["file:///C:/a.csv#L7", null, { kind: "local", path: "C:/a.csv", line: 7 }],
    ["file://host/share/x", null, { kind: "local", path: "//host/share/x" }],
    ["file:///home/u/%E6%95%B0%E6%8D%AE.csv", null, { kind: "local", path: "/home/u/数据.csv" }],
    ["data.csv:42", "/w", { kind: "local", path: "/w/data.csv", line: 42 }],
    ["data.csv:42:7", "C:\\Users\\me\\w\\", { kind: "local", path: "C:/Users/me/w/data.csv", line: 42 }],
    ["sub/数据 1.csv#L2", "/w/研究", { kind: "local", path: "/w/研究/sub/数据 1.csv", line: 2 }],
    ["../up.txt", "/w/a", { kind: "local", path: "/w/up.txt" }],
    ["data.csv", null, { kind: "local", path: "data.csv" }],
    ["C:\\x\\y.py:3", "/w", { kind: "local", path: "C:\\x\\y.py", line: 3 }],
    ["/abs/file.md", "/w", { kind: "local", path: "/abs/file.md" }],
    ["", null, null],
    ["#section", null, null],
    ["mailto:a@b.c", null, null],
    ["javascript:alert(1)", null, null],
    ["%ZZ", null, null],
    ["a%00b", null, null],
  ];
  it.each(cases)("%s in %s", (address, folder, expected) => expect(recogniseLinkTarget(address, folder)).toEqual(expected));

  it("tells publications and their files apart from other addresses", () => {
    const base = `kestrova://artifact/study/${ID}/3`;
    expect(classifyAddress(base)).toEqual({ kind: "publication", reference: { kind: "study", id: ID, version: 3 } });
    expect(classifyAddress(`${base}?file=data/a.csv`)).toEqual({ kind: "publication-file", reference: { kind: "study", id: ID, version: 3 }, file: "data/a.csv" });
    for (const bad of [`${base}?file=../a`, `${base}?file=a&x=1`, `${base}?file=a//b`, `${base}?file=C:a`, `${base}?other=a`, "kestrova://elsewhere"]) {
      expect(classifyAddress(bad)).toBeNull();
    }
  });
});
