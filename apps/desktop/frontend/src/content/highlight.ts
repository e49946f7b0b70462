// Syntax highlighting of code blocks: the grammars of the language table
// (and our own for ".env"), up to 100,000 characters of code.

import { createLowlight } from "lowlight";
import bash from "highlight.js/lib/languages/bash";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import dockerfile from "highlight.js/lib/languages/dockerfile";
import go from "highlight.js/lib/languages/go";
import http from "highlight.js/lib/languages/http";
import ini from "highlight.js/lib/languages/ini";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import kotlin from "highlight.js/lib/languages/kotlin";
import makefile from "highlight.js/lib/languages/makefile";
import markdown from "highlight.js/lib/languages/markdown";
import powershell from "highlight.js/lib/languages/powershell";
import properties from "highlight.js/lib/languages/properties";
import python from "highlight.js/lib/languages/python";
import r from "highlight.js/lib/languages/r";
import rust from "highlight.js/lib/languages/rust";
import scss from "highlight.js/lib/languages/scss";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import { createElement, Fragment, type ReactNode } from "react";
import { dotenvGrammar } from "./dotenv";
import { codeLanguage } from "./languages";

export const HIGHLIGHT_LIMIT = 100_000;

const lowlight = createLowlight({
  bash, cpp, css, diff, dockerfile, go, http, ini, java, javascript, json, kotlin, makefile, markdown, powershell,
  properties, python, r, rust, scss, sql, typescript, xml, yaml, dotenv: dotenvGrammar,
});

interface HastText {
  type: "text";
  value: string;
}
interface HastElement {
  type: "element";
  tagName: string;
  properties?: { className?: string[] | string };
  children: HastNode[];
}
type HastNode = HastText | HastElement | { type: string; children?: HastNode[] };

function toReact(node: HastNode, key: number): ReactNode {
  if (node.type === "text") return (node as HastText).value;
  if (node.type === "element") {
    const element = node as HastElement;
    const className = element.properties?.className;
    return createElement("span", { key, className: Array.isArray(className) ? className.join(" ") : className },
      element.children.map(toReact));
  }
  return createElement(Fragment, { key }, ((node as { children?: HastNode[] }).children ?? []).map(toReact));
}

// The highlighted code, or null when it stays plain: no grammar, or too long.
export function highlightCode(code: string, language: string | null | undefined): ReactNode | null {
  const grammar = codeLanguage(language).grammar;
  if (grammar === null || code.length > HIGHLIGHT_LIMIT) return null;
  try {
    const tree = lowlight.highlight(grammar, code) as unknown as { children: HastNode[] };
    return tree.children.map(toReact);
  } catch {
    return null;
  }
}
