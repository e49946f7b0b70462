// The code view's lines: the text highlighted as code in conversations is
// (the same grammars and limit), then split at every line feed, a span that
// crosses a line end being closed there and reopened on the next line.

import { isValidElement, type ReactNode } from "react";
import { highlightCode } from "../content/highlight";

export interface Span {
  text: string;
  // The token classes from the outermost span inwards (empty: plain text).
  classes: string[];
}

function flatten(node: ReactNode, classes: string[], out: Span[]) {
  if (node === null || node === undefined || typeof node === "boolean") return;
  if (typeof node === "string" || typeof node === "number") {
    out.push({ text: String(node), classes });
    return;
  }
  if (Array.isArray(node)) {
    for (const child of node) flatten(child, classes, out);
    return;
  }
  if (isValidElement(node)) {
    const props = node.props as { className?: string; children?: ReactNode };
    flatten(props.children, props.className ? [...classes, props.className] : classes, out);
  }
}

// The spans of `text` in `language`, or null when it is not highlighted.
export function highlight(text: string, language: string): Span[] | null {
  const tree = highlightCode(text, language);
  if (tree === null) return null;
  const spans: Span[] = [];
  flatten(tree, [], spans);
  return spans;
}

// The spans split into lines at every line feed.
export function splitLines(spans: Span[]): Span[][] {
  const lines: Span[][] = [[]];
  for (const span of spans) {
    span.text.split("\n").forEach((part, index) => {
      if (index > 0) lines.push([]);
      if (part !== "") lines[lines.length - 1].push({ text: part, classes: span.classes });
    });
  }
  return lines;
}
