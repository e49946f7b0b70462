import { describe, expect, test } from "vitest";
import { composerSchema, documentText, readPlain, readRich } from "../../../src/editor/document";
import { iconDrawing, publicationText, recogniseText, referenceText, skillFromLink, skillText } from "../../../src/editor/tokens";

const s = composerSchema;
const para = (...inline: Parameters<typeof s.nodes.paragraph.create>[1][]) => s.nodes.paragraph.create(null, inline.flat() as never);
const doc = (...blocks: ReturnType<typeof para>[]) => s.nodes.doc.create(null, blocks);
const ID = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const id = ID.toLowerCase();

describe("token text forms", () => {
  test.each([
    ["a reference whose name holds ]", referenceText({ path: "/data/a]b.csv", name: "a]b.csv", kind: "file" }), "[a\\]b.csv](/data/a%5Db.csv)"],
    ["a directory gets its trailing /", referenceText({ path: "C:\\数据\\回测", name: "回测", kind: "directory" }), "[回测](C:/数据/回测/)"],
    ["parentheses and the other reserved characters", referenceText({ path: "/a (1)/b#c?d%e <f>.txt", name: "b", kind: "file" }),
      "[b](/a%20%281%29/b%23c%3Fd%25e%20%3Cf%3E.txt)"],
    ["//?/UNC/ becomes //", referenceText({ path: "\\\\?\\UNC\\server\\share\\x.csv", name: "x.csv", kind: "file" }), "[x.csv](//server/share/x.csv)"],
    ["//?/ is removed", referenceText({ path: "\\\\?\\D:\\x.csv", name: "x.csv", kind: "file" }), "[x.csv](D:/x.csv)"],
    ["a publication title with ] and a line break",
      publicationText({ kind: "publication", reference: { kind: "study", id, version: 3 }, title: "动量[一]\n二" }),
      `[动量\\[一\\] 二](kestrova://artifact/study/${id}/3)`],
  ])("%s", (_name, actual, expected) => expect(actual).toBe(expected));

  test("a publication's text form reads back as the same token (kind, lower-cased id, version, title)", () => {
    const text = `看看 [动量\\[一\\] 二](kestrova://artifact/Study/${ID}/3) 吧`;
    const read = readRich(text);
    const tokens: unknown[] = [];
    read.descendants((node) => void (node.type.name === "publication" && tokens.push(node.attrs)));
    expect(tokens).toEqual([{ kind: "publication", reference: { kind: "study", id, version: 3 }, title: "动量[一] 二", summary: null }]);
    // In plain text the pattern is recognised as well, escapes undone.
    expect(recogniseText(`x[动量\\]](kestrova://artifact/run/${id}/1)`)).toEqual([
      { kind: "text", text: "x" },
      { kind: "publication", token: { kind: "publication", reference: { kind: "run", id, version: 1 }, title: "动量]" } },
    ]);
  });

  test.each([
    ["valid", "kestrova-skill://invoke?name=data-1&path=%2Fskills%2Fdata", true],
    ["a drive path", "kestrova-skill://invoke?name=a&path=C%3A%5Cskills", true],
    ["two backslashes", "kestrova-skill://invoke?name=a&path=%5C%5Chost%5Cs", true],
    ["a relative path", "kestrova-skill://invoke?name=a&path=skills%2Fa", false],
    ["a name starting with -", "kestrova-skill://invoke?name=-a&path=%2Fs", false],
    ["a name with _", "kestrova-skill://invoke?name=a_b&path=%2Fs", false],
    ["another host", "kestrova-skill://run?name=a&path=%2Fs", false],
  ])("a skill link counts only with a valid name and an absolute path: %s", (_name, href, valid) => {
    expect(skillFromLink(href, "技能") !== null).toBe(valid);
  });

  test("a skill's text form reads back as a skill", () => {
    const text = skillText({ name: "data-1", label: "数据[1]", path: "/skills/data 1", icon: null, description: "" });
    expect(text).toBe("[数据\\[1\\]](kestrova-skill://invoke?name=data-1&path=%2Fskills%2Fdata+1)");
    const read = readRich(text);
    expect(read.firstChild!.firstChild!.type.name).toBe("skill");
    expect(read.firstChild!.firstChild!.attrs).toMatchObject({ name: "data-1", label: "数据[1]", path: "/skills/data 1" });
    expect(documentText(read)).toBe(text);
  });
});

describe("the document's text form", () => {
  test("a code block holding ``` gets a four-backtick fence", () => {
    const block = s.nodes.code_block.create({ params: "md" }, s.text("a\n```\nb"));
    expect(documentText(doc(block as never))).toBe("````md\na\n```\nb\n````");
    expect(documentText(doc(s.nodes.code_block.create({ params: "" }, s.text("x")) as never))).toBe("```\nx\n```");
  });

  test(") and a double quote in a link address are escaped; typed text is not", () => {
    const link = s.marks.link.create({ href: 'https://e.x/a_(b)"c' });
    expect(documentText(doc(para(s.text("*不* [转义] "), s.text("链接", [link]))))).toBe('*不* [转义] [链接](https://e.x/a_\\(b\\)\\"c)');
  });

  test("two publications in a row get one space; references and skills do not", () => {
    const pub = (v: number) => s.nodes.publication.create({ kind: "publication", reference: { kind: "run", id, version: v }, title: `R${v}` });
    const ref = s.nodes.reference.create({ path: "/a", name: "a", kind: "file" });
    expect(documentText(doc(para(pub(1), pub(2), ref, ref)))).toBe(
      `[R1](kestrova://artifact/run/${id}/1) [R2](kestrova://artifact/run/${id}/2)[a](/a)[a](/a)`);
  });

  test("lists, hard breaks and inline code", () => {
    const item = (...blocks: never[]) => s.nodes.list_item.create(null, blocks);
    const list = s.nodes.ordered_list.create({ order: 3 }, [item(para(s.text("一")) as never), item(para(s.text("二"), s.nodes.hard_break.create(), s.text("续")) as never)]);
    const bullets = s.nodes.bullet_list.create(null, [item(para(s.text("a"), s.text("x`y", [s.marks.code.create()])) as never)]);
    expect(documentText(doc(list as never, bullets as never))).toBe("3. 一\n4. 二\n   续\n\n* a``x`y``");
  });

  test("rich reading: headings, quotes, emphasis, rules and HTML stay text; lists keep their start; soft breaks are hard", () => {
    const read = readRich("# 标题\n> 引用 *强调* <b>x</b>\n\n5. 五\n6. 六\n\n---");
    expect(read.child(0).type.name).toBe("paragraph");
    expect(read.child(0).textContent).toBe("# 标题> 引用 *强调* <b>x</b>");
    expect(read.child(0).child(1).type.name).toBe("hard_break");
    expect(read.child(1).type.name).toBe("ordered_list");
    expect(read.child(1).attrs.order).toBe(5);
    expect(documentText(read)).toBe("# 标题\n> 引用 *强调* <b>x</b>\n\n5. 五\n6. 六\n\n---");
  });

  test("references read from text stay links; tokens inside code stay code", () => {
    const read = readRich("[a.csv](/data/a.csv) `[R](kestrova://artifact/run/" + id + "/1)`");
    expect(read.firstChild!.firstChild!.marks[0].type.name).toBe("link");
    let tokens = 0;
    read.descendants((node) => void (["reference", "skill", "publication"].includes(node.type.name) && tokens++));
    expect(tokens).toBe(0);
  });

  test("plain mode interprets no Markdown but keeps skill and publication tokens", () => {
    const text = `* 不是列表\n[R](kestrova://artifact/run/${id}/1)[S](kestrova-skill://invoke?name=s&path=%2Fs)`;
    const read = readPlain(text);
    expect(read.childCount).toBe(1);
    const kinds: string[] = [];
    read.firstChild!.forEach((node) => void kinds.push(node.type.name));
    expect(kinds).toEqual(["text", "hard_break", "publication", "skill"]);
    expect(documentText(read)).toBe(text);
  });
});

describe("skill icons", () => {
  const svg = (body: string) => `data:image/svg+xml;base64,${btoa(`<svg xmlns="http://www.w3.org/2000/svg">${body}</svg>`)}`;
  test.each([
    ["no paint at all", svg('<path d="M0 0h1"/>'), "monochrome"],
    ["black-like paints", svg('<path fill="#000" stroke="currentColor"/><path fill="#0D0D0D" stroke="none"/>'), "monochrome"],
    ["a colour", svg('<path fill="#1f8a70"/>'), "image"],
    ["a style attribute", svg('<path style="fill:black"/>'), "image"],
    ["a gradient", svg("<linearGradient id=\"g\"/>"), "image"],
    ["an embedded image", svg('<image href="x.png"/>'), "image"],
    ["a PNG", "data:image/png;base64,iVBORw0KGgo=", "image"],
    ["a GIF is not kept", "data:image/gif;base64,R0lGOD", null],
    ["an address is not kept", "https://example.com/icon.svg", null],
  ])("%s", (_name, icon, drawing) => expect(iconDrawing(icon)).toBe(drawing));
});
