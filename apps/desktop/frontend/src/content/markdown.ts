// The text rules of agent replies on top of the Markdown parser: TeX
// delimiters written with backslashes become dollar math, dollar amounts
// stay text, an unfinished formula block shows as code, and only link
// addresses the reply may carry survive.

import type { Root as MdastRoot, Parent as MdastParent, RootContent as MdastContent } from "mdast";
import { classifyAddress } from "../links/targets";

// ---- "\(…\)" and "\[…\]" -------------------------------------------------------

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;

// Rewrites one line outside fenced code: inline code spans and raw HTML tags
// are copied unchanged.
function rewriteLine(line: string): string {
  let out = "";
  let at = 0;
  while (at < line.length) {
    const c = line[at];
    if (c === "`") {
      let run = 1;
      while (line[at + run] === "`") run += 1;
      const fence = "`".repeat(run);
      const close = line.indexOf(fence, at + run);
      if (close >= 0) {
        out += line.slice(at, close + run);
        at = close + run;
        continue;
      }
      out += fence;
      at += run;
      continue;
    }
    if (c === "<" && /[A-Za-z/!?]/.test(line[at + 1] ?? "")) {
      const close = line.indexOf(">", at + 1);
      if (close >= 0) {
        out += line.slice(at, close + 1);
        at = close + 1;
        continue;
      }
    }
    if (c === "\\") {
      const next = line[at + 1];
      if (next === "(" || next === ")") {
        out += "$$";
        at += 2;
        continue;
      }
      if (next === "[" || next === "]") {
        out += "\n$$\n";
        at += 2;
        continue;
      }
      // Any other escape, an escaped backslash too, is copied whole: neither
      // character starts a delimiter.
      out += line.slice(at, at + 2);
      at += 2;
      continue;
    }
    out += c;
    at += 1;
  }
  return out;
}

export function rewriteTexDelimiters(text: string): string {
  if (!/\\[()[\]]/.test(text)) return text;
  const lines = text.split("\n");
  let fence: string | null = null;
  return lines
    .map((line) => {
      if (fence !== null) {
        const trimmed = line.trim();
        if (trimmed.startsWith(fence) && /^(`+|~+)$/.test(trimmed) && trimmed[0] === fence[0]) fence = null;
        return line;
      }
      const open = FENCE_OPEN.exec(line);
      if (open !== null) {
        fence = open[1];
        return line;
      }
      return rewriteLine(line);
    })
    .join("\n");
}

// ---- dollar amounts and unfinished formulas ---------------------------------------

interface Positioned {
  position?: { start: { offset?: number }; end: { offset?: number } };
}

const CLOSING_MATH = /^\s*\$\$+\s*$/;

function mathRewrite(node: MdastContent, source: string): MdastContent | null {
  const { start, end } = (node as Positioned).position ?? { start: {}, end: {} };
  if (start.offset === undefined || end.offset === undefined) return null;
  if (node.type === "inlineMath") {
    const opensWithAmount = source[start.offset] === "$" && /[0-9]/.test(source[start.offset + 1] ?? "");
    if (!opensWithAmount) return null;
    let close = end.offset;
    while (close > start.offset && source[close - 1] === "$") close -= 1;
    const spaceBefore = /\s/.test(source[close - 1] ?? "");
    const digitAfter = /[0-9]/.test(source[end.offset] ?? "");
    if (!spaceBefore && !digitAfter) return null;
    return { type: "text", value: source.slice(start.offset, end.offset) };
  }
  if (node.type === "math") {
    const lines = source.slice(start.offset, end.offset).split("\n");
    if (lines.length >= 2 && CLOSING_MATH.test(lines[lines.length - 1])) return null;
    return { type: "code", lang: "text", meta: null, value: node.value };
  }
  return null;
}

function walk(parent: MdastParent, source: string) {
  parent.children = parent.children.map((child) => {
    const replaced = mathRewrite(child, source);
    if (replaced !== null) return replaced;
    if ("children" in child) walk(child as MdastParent, source);
    return child;
  }) as MdastParent["children"];
}

// A remark plugin: amounts such as "$5" back to text, unclosed "$$" blocks to
// code of language "text".
export function remarkReplyMath() {
  return (tree: MdastRoot, file: { value: unknown }) => {
    walk(tree, String(file.value ?? ""));
  };
}

// ---- link addresses -----------------------------------------------------------------

// Addresses other than web, local, publication and publication-file links
// are removed; the link then shows as text.
export function replyUrlTransform(url: string): string {
  return classifyAddress(url) === null ? "" : url;
}

// The fence of a code block whose closing line has arrived.
export function fenceClosed(source: string): boolean {
  const lines = source.replace(/\n+$/, "").split("\n");
  if (lines.length < 2) return false;
  const open = FENCE_OPEN.exec(lines[0]);
  if (open === null) return true;
  const last = lines[lines.length - 1].trim();
  return last.length >= open[1].length && last[0] === open[1][0] && /^(`+|~+)$/.test(last);
}
