// The languages of code blocks: the label shown in the toolbar and the
// grammar that highlights them (none for plain text, tables and logs).

export interface CodeLanguage {
  label: string;
  grammar: string | null;
}

const TABLE: [names: string[], label: string, grammar: string | null][] = [
  [["python", "py"], "Python", "python"],
  [["sql"], "SQL", "sql"],
  [["r"], "R", "r"],
  [["json"], "JSON", "json"],
  [["yaml", "yml"], "YAML", "yaml"],
  [["bash", "sh", "shell"], "Shell", "bash"],
  [["powershell", "ps1", "pwsh"], "PowerShell", "powershell"],
  [["javascript", "js", "jsx"], "JavaScript", "javascript"],
  [["typescript", "ts", "tsx"], "TypeScript", "typescript"],
  [["rust", "rs"], "Rust", "rust"],
  [["cpp", "c++"], "C++", "cpp"],
  [["java"], "Java", "java"],
  [["kotlin", "kt", "kts"], "Kotlin", "kotlin"],
  [["go", "golang"], "Go", "go"],
  [["xml"], "XML", "xml"],
  [["ini"], "INI", "ini"],
  [["properties"], "Properties", "properties"],
  [["dotenv", "env", ".env"], ".env", "dotenv"],
  [["markdown", "md", "mdown", "mkdown"], "Markdown", "markdown"],
  [["diff", "patch"], "Diff", "diff"],
  [["css"], "CSS", "css"],
  [["scss"], "SCSS", "scss"],
  [["dockerfile", "docker"], "Dockerfile", "dockerfile"],
  [["makefile", "make", "mk"], "Makefile", "makefile"],
  [["http", "https"], "HTTP", "http"],
  [["c"], "C", "cpp"],
  [["jsonc"], "JSONC", "json"],
  [["toml"], "TOML", "ini"],
  [["html"], "HTML", "xml"],
  [["svg"], "SVG", "xml"],
  [["csv"], "CSV", null],
  [["tsv"], "TSV", null],
  [["text", "txt", "plaintext"], "文本", null],
  [["log"], "日志", null],
];

const BY_NAME = new Map<string, CodeLanguage>();
for (const [names, label, grammar] of TABLE) for (const name of names) BY_NAME.set(name, { label, grammar });

export const PLAIN_TEXT: CodeLanguage = { label: "文本", grammar: null };

// The language of an info string's first word; no language reads as text,
// an unknown one keeps its own name and is not highlighted.
export function codeLanguage(name: string | null | undefined): CodeLanguage {
  const trimmed = (name ?? "").trim();
  if (trimmed === "") return PLAIN_TEXT;
  return BY_NAME.get(trimmed.toLowerCase()) ?? { label: trimmed, grammar: null };
}

// The grammars a highlighter must know.
export const GRAMMARS = [...new Set(TABLE.map(([, , grammar]) => grammar).filter((grammar): grammar is string => grammar !== null))];
