// Syntax highlighting of the code view: a small lexer per language (comments,
// strings, numbers, keywords and a few language marks) that splits a text
// into classed spans, then into lines, a span that crosses a line end being
// closed there and reopened on the next line. Unknown languages and texts
// over 100000 characters stay plain.

export const HIGHLIGHT_LIMIT = 100000;

export interface Span {
  text: string;
  // "" for plain text, else the token class ("keyword", "string", ...).
  kind: string;
}

type Rule = [kind: string, pattern: RegExp];

const words = (list: string) => new RegExp(`\\b(?:${list.split(" ").join("|")})\\b`);
const NUMBER: Rule = ["number", /\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b/];
const DQ: Rule = ["string", /"(?:[^"\\\n]|\\.)*"/];
const SQ: Rule = ["string", /'(?:[^'\\\n]|\\.)*'/];
const HASH_COMMENT: Rule = ["comment", /#[^\n]*/];
const SLASH_COMMENTS: Rule[] = [["comment", /\/\/[^\n]*/], ["comment", /\/\*[\s\S]*?\*\//]];

const C_LIKE = "if else for while do switch case break continue return goto default struct union enum typedef static const " +
  "void int char long short unsigned signed float double bool true false sizeof class public private protected virtual " +
  "namespace template typename using new delete this nullptr auto include define";

const LANGUAGES: Record<string, Rule[]> = {
  json: [["key", /"(?:[^"\\\n]|\\.)*"(?=\s*:)/], DQ, NUMBER, ["keyword", words("true false null")]],
  javascript: [...SLASH_COMMENTS, DQ, SQ, ["string", /`(?:[^`\\]|\\.)*`/], NUMBER,
    ["keyword", words("const let var function return if else for while do switch case break continue new class extends " +
      "import export from default async await try catch finally throw typeof instanceof in of this null undefined true false " +
      "interface type enum implements readonly")]],
  python: [HASH_COMMENT, ["string", /"""[\s\S]*?"""|'''[\s\S]*?'''/], DQ, SQ, NUMBER,
    ["keyword", words("def class return if elif else for while break continue pass import from as with try except finally " +
      "raise lambda yield global nonlocal assert del in is not and or None True False async await")]],
  toml: [HASH_COMMENT, ["section", /^\s*\[[^\]\n]*\]+/m], ["key", /^\s*[\w.-]+(?=\s*=)/m], DQ, SQ, NUMBER, ["keyword", words("true false")]],
  yaml: [HASH_COMMENT, ["key", /^\s*-?\s*[\w.-]+(?=\s*:)/m], DQ, SQ, NUMBER, ["keyword", words("true false null yes no")]],
  ini: [["comment", /^\s*[;#][^\n]*/m], ["section", /^\s*\[[^\]\n]*\]/m], ["key", /^\s*[\w.-]+(?=\s*=)/m], DQ],
  dotenv: [HASH_COMMENT, ["key", /^\s*(?:export\s+)?[A-Za-z_][\w.]*(?==)/m], DQ, SQ],
  dockerfile: [HASH_COMMENT,
    ["keyword", /^\s*(?:FROM|RUN|CMD|LABEL|MAINTAINER|EXPOSE|ENV|ADD|COPY|ENTRYPOINT|VOLUME|USER|WORKDIR|ARG|ONBUILD|STOPSIGNAL|HEALTHCHECK|SHELL)\b/im],
    ["variable", /\$\{?\w+\}?/], DQ, SQ],
  makefile: [HASH_COMMENT, ["section", /^[\w./%-]+(?=\s*:(?!=))/m], ["variable", /\$[({][^)}\n]*[)}]|\$\w/],
    ["keyword", words("ifeq ifneq ifdef ifndef else endif include define endef export override")]],
  shell: [HASH_COMMENT, DQ, SQ, ["variable", /\$\{?\w+\}?/], NUMBER,
    ["keyword", words("if then else elif fi for while until do done case esac function return in export local set echo exit")]],
  powershell: [HASH_COMMENT, DQ, SQ, ["variable", /\$\w+/], NUMBER,
    ["keyword", /\b(?:if|else|elseif|foreach|for|while|function|return|param|switch|try|catch|finally|throw)\b/i]],
  batch: [["comment", /^\s*(?:rem\b|::)[^\n]*/im], ["variable", /%\w+%/], DQ,
    ["keyword", /\b(?:echo|set|if|else|goto|call|exit|for|in|do|not|exist|setlocal|endlocal)\b/i]],
  sql: [["comment", /--[^\n]*/], SQ, DQ, NUMBER,
    ["keyword", /\b(?:select|from|where|and|or|not|insert|into|values|update|set|delete|create|table|drop|alter|join|left|right|inner|outer|on|group|by|order|having|limit|as|distinct|union|null|is|in|like|primary|key|index)\b/i]],
  css: [["comment", /\/\*[\s\S]*?\*\//], DQ, SQ, ["key", /[\w-]+(?=\s*:)/], NUMBER, ["keyword", /@[\w-]+/]],
  markup: [["comment", /<!--[\s\S]*?-->/], ["keyword", /<\/?[\w:-]+|\/?>/], ["key", /\b[\w:-]+(?==)/], DQ, SQ],
  markdown: [["keyword", /^#{1,6}[^\n]*/m], ["string", /`[^`\n]*`/], ["key", /^\s*(?:[-*+]|\d+\.)\s/m]],
  c: [...SLASH_COMMENTS, DQ, SQ, NUMBER, ["keyword", words(C_LIKE)], ["section", /^\s*#\s*\w+/m]],
  rust: [...SLASH_COMMENTS, DQ, NUMBER,
    ["keyword", words("fn let mut pub use mod struct enum impl trait for while loop if else match return self Self crate super " +
      "as in ref move async await const static type where true false")]],
  go: [...SLASH_COMMENTS, DQ, ["string", /`[^`]*`/], NUMBER,
    ["keyword", words("package import func var const type struct interface map chan go defer return if else for range switch " +
      "case default break continue select nil true false")]],
  java: [...SLASH_COMMENTS, DQ, SQ, NUMBER,
    ["keyword", words("class interface extends implements public private protected static final void return if else for while " +
      "new try catch finally throw throws import package this super null true false int long double boolean")]],
  r: [HASH_COMMENT, DQ, SQ, NUMBER, ["keyword", words("function if else for while repeat return in next break TRUE FALSE NULL NA library")]],
  ruby: [HASH_COMMENT, DQ, SQ, NUMBER, ["keyword", words("def class module end if elsif else unless while until do return yield require nil true false self")]],
};

const ALIASES: Record<string, string> = {
  js: "javascript", jsx: "javascript", mjs: "javascript", cjs: "javascript", ts: "javascript", tsx: "javascript",
  vue: "markup", svelte: "markup", json: "json", jsonl: "json", ndjson: "json", py: "python", pyi: "python",
  toml: "toml", yaml: "yaml", yml: "yaml", ini: "ini", cfg: "ini", conf: "ini", editorconfig: "ini", gitattributes: "ini",
  gitignore: "dotenv", env: "dotenv", dotenv: "dotenv", dockerfile: "dockerfile", makefile: "makefile",
  sh: "shell", bash: "shell", ps1: "powershell", bat: "batch", cmd: "batch", sql: "sql", css: "css", scss: "css",
  html: "markup", htm: "markup", xml: "markup", svg: "markup", md: "markdown", markdown: "markdown",
  c: "c", h: "c", cpp: "c", hpp: "c", rs: "rust", go: "go", java: "java", r: "r", rb: "ruby",
};

// The highlighter's name for a file language, or null when it has none.
export function highlighterOf(language: string): string | null {
  return ALIASES[language] ?? null;
}

const compiled = new Map<string, RegExp>();

function lexer(name: string): RegExp {
  let pattern = compiled.get(name);
  if (!pattern) {
    const rules = LANGUAGES[name];
    pattern = new RegExp(rules.map(([, rule]) => `(${rule.source})`).join("|"), `g${rules.some(([, rule]) => rule.flags.includes("i")) ? "i" : ""}m`);
    compiled.set(name, pattern);
  }
  return pattern;
}

// The spans of `text`, or null when it is not highlighted.
export function highlight(text: string, language: string): Span[] | null {
  const name = highlighterOf(language);
  if (name === null || text.length > HIGHLIGHT_LIMIT) return null;
  const rules = LANGUAGES[name];
  const pattern = lexer(name);
  pattern.lastIndex = 0;
  const spans: Span[] = [];
  let at = 0;
  for (let match = pattern.exec(text); match !== null; match = pattern.exec(text)) {
    if (match[0] === "") {
      pattern.lastIndex += 1;
      continue;
    }
    if (match.index > at) spans.push({ text: text.slice(at, match.index), kind: "" });
    const group = match.slice(1).findIndex((part) => part !== undefined);
    spans.push({ text: match[0], kind: rules[group]?.[0] ?? "" });
    at = match.index + match[0].length;
  }
  if (at < text.length) spans.push({ text: text.slice(at), kind: "" });
  return spans;
}

// The spans split into lines at every line feed.
export function splitLines(spans: Span[]): Span[][] {
  const lines: Span[][] = [[]];
  for (const span of spans) {
    const parts = span.text.split("\n");
    parts.forEach((part, index) => {
      if (index > 0) lines.push([]);
      if (part !== "") lines[lines.length - 1].push({ text: part, kind: span.kind });
    });
  }
  return lines;
}
