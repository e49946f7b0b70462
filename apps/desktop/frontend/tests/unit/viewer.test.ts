import { describe, expect, it } from "vitest";
import { foldedCount, pathPieces } from "../../src/filetab/pathParts";
import { highlight, splitLines } from "../../src/viewer/highlight";
import { formatJson, JSON_INVALID, JSON_TOO_COMPLEX, JSON_TOO_LARGE } from "../../src/viewer/jsonFormat";
import { languageOf } from "../../src/viewer/language";
import { readTablePosition } from "../../src/viewer/tablePosition";

describe("JSON formatter", () => {
  it("indents by two spaces, keeps empty brackets together and puts one space after a colon", () => {
    expect(formatJson('{"a":[1,{"b":"x,y\\"}"}],"c":{},"d":[]}').text).toBe(
      '{\n  "a": [\n    1,\n    {\n      "b": "x,y\\"}"\n    }\n  ],\n  "c": {},\n  "d": []\n}',
    );
  });

  it.each([
    ["100 001 characters", `"${"x".repeat(99999)}"`, JSON_TOO_LARGE],
    ["invalid JSON", "{a:1}", JSON_INVALID],
    ["depth 101", `${"[".repeat(101)}${"]".repeat(101)}`, JSON_TOO_COMPLEX],
    ["an output over 500 000 characters", `${"[".repeat(50)}${Array(20000).fill(1).join(",")}${"]".repeat(50)}`, JSON_TOO_COMPLEX],
  ])("keeps %s raw with its notice", (_, text, notice) => {
    const kept = formatJson(text);
    expect([kept.text === text, kept.formatted, kept.notice]).toEqual([true, false, notice]);
  });

  it("formats depth 100", () => {
    expect(formatJson(`${"[".repeat(100)}${"]".repeat(100)}`).formatted).toBe(true);
  });
});

describe("languages and highlighting", () => {
  it.each([
    ["Dockerfile", "dockerfile"], ["dockerfile.dev", "dockerfile"], ["GNUmakefile", "makefile"], ["uv.lock", "toml"],
    [".env.local", "dotenv"], ["C:\\x\\main.PY", "py"], ["LICENSE", ""],
  ])("%s is %j", (name, language) => {
    expect(languageOf(name)).toBe(language);
  });

  it("marks Dockerfile instructions and splits spans at line ends", () => {
    const lines = splitLines(highlight('FROM python:3.12\n# base\nRUN echo "a\nb"', "dockerfile")!);
    expect(lines[0][0]).toEqual({ text: "FROM", classes: ["hljs-keyword"] });
    expect(lines[1]).toEqual([{ text: "# base", classes: ["hljs-comment"] }]);
    expect(lines.map((line) => line.map((span) => span.text).join(""))).toEqual(["FROM python:3.12", "# base", 'RUN echo "a', 'b"']);
    expect(highlight("x", "unknown")).toBeNull();
  });
});

describe("table positions", () => {
  const cursor = { offset: 10, row: 2, revision: "r" };
  it.each([
    ["a valid position", { cursors: [null, cursor], page: 1 }, true],
    ["a page equal to the number of cursors", { cursors: [null, cursor], page: 2 }, false],
    ["a first cursor that is not null", { cursors: [cursor], page: 0 }, false],
    ["a negative offset", { cursors: [null, { ...cursor, offset: -1 }], page: 0 }, false],
    ["an unsafe row", { cursors: [null, { ...cursor, row: 2 ** 60 }], page: 0 }, false],
  ])("%s", (_, value, kept) => {
    expect(readTablePosition(JSON.stringify(value)) !== null).toBe(kept);
  });
});

describe("path bar", () => {
  it.each([
    ["C:\\Users\\a\\data.csv", ["C:", "Users", "a", "data.csv"], "C:/Users/a"],
    ["\\\\?\\UNC\\server\\share\\x.txt", ["//server/share", "x.txt"], "//server/share/x.txt"],
    ["\\\\?\\D:\\r.md", ["D:", "r.md"], "D:/r.md"],
    ["/home/u/f.py", ["/", "home", "u", "f.py"], "/home/u"],
  ])("%s", (path, names, probe) => {
    const pieces = pathPieces(path);
    expect(pieces.map((piece) => piece.name)).toEqual(names);
    expect(pieces.some((piece) => piece.path === probe)).toBe(true);
  });

  it("folds leading pieces until the rest and the ellipsis fit, keeping the last", () => {
    expect(foldedCount([10, 10, 10], 5, 30)).toBe(0);
    expect(foldedCount([10, 10, 10], 5, 25)).toBe(1);
    expect(foldedCount([10, 10, 40], 5, 20)).toBe(2);
  });
});
