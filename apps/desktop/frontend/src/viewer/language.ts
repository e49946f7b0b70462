// The language of a file for the code view, by its name: a few names of
// their own, else the extension, else plain text ("").

import { lastSegment } from "../workspace/previewable";

const TOML_LOCKS = new Set(["uv.lock", "poetry.lock", "cargo.lock"]);

export function languageOf(path: string): string {
  const name = lastSegment(path).toLowerCase();
  if (TOML_LOCKS.has(name)) return "toml";
  if (name === ".env" || name.startsWith(".env.")) return "dotenv";
  if (name === "dockerfile" || name.startsWith("dockerfile.")) return "dockerfile";
  if (name === "makefile" || name === "gnumakefile") return "makefile";
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.slice(dot + 1) : "";
}
