// Which files the front end shows itself (as a file tab) rather than handing
// to the program the system chooses: by the last path segment, without
// regard to case. The file tab shares these rules.

export type PreviewKind = "text" | "image" | "table";

const TEXT_EXTENSIONS = new Set(
  ("txt text log md markdown json jsonl ndjson xml svg csv tsv py pyi toml yaml yml ini cfg conf env lock js jsx " +
    "mjs cjs ts tsx css scss html htm sql rs sh bash ps1 bat cmd r c h cpp hpp java go rb vue svelte gitignore " +
    "gitattributes editorconfig").split(" "),
);
const TEXT_NAMES = new Set(["dockerfile", "makefile", "license", "readme"]);
const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "webp", "gif", "svg"]);
const TABLE_EXTENSIONS = new Set(["csv", "tsv", "parquet"]);

export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

// The ways a file can be shown: a name may be text and table (csv) or text
// and image (svg) at once. Empty when it is not previewable. The extension is
// the text after the last "."; a name without one is its own extension, so
// ".gitignore" is "gitignore" and a file named "png" is an image.
export function previewKinds(path: string): PreviewKind[] {
  const name = lastSegment(path).toLowerCase();
  if (name === "") return [];
  const dot = name.lastIndexOf(".");
  const extension = dot >= 0 ? name.slice(dot + 1) : name;
  const kinds: PreviewKind[] = [];
  if (TEXT_EXTENSIONS.has(extension) || TEXT_NAMES.has(name)) kinds.push("text");
  if (IMAGE_EXTENSIONS.has(extension)) kinds.push("image");
  // The desktop pages a table by the extension of a name that has one before
  // its last "." (it refuses "csv" and ".csv"): such a file is shown as the
  // text it is, or handed to the system when it is not text (a "parquet").
  if (TABLE_EXTENSIONS.has(extension) && dot > 0) kinds.push("table");
  return kinds;
}

export const isPreviewable = (path: string) => previewKinds(path).length > 0;
