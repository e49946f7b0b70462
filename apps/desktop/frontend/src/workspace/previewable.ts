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
// and image (svg) at once. Empty when it is not previewable.
export function previewKinds(path: string): PreviewKind[] {
  const name = lastSegment(path).toLowerCase();
  if (name === "") return [];
  const dot = name.lastIndexOf(".");
  // ".gitignore" has the extension "gitignore"; "Makefile" has none.
  const extension = dot >= 0 ? name.slice(dot + 1) : null;
  const kinds: PreviewKind[] = [];
  if ((extension !== null && TEXT_EXTENSIONS.has(extension)) || TEXT_NAMES.has(name)) kinds.push("text");
  if (extension !== null && IMAGE_EXTENSIONS.has(extension)) kinds.push("image");
  if (extension !== null && TABLE_EXTENSIONS.has(extension)) kinds.push("table");
  return kinds;
}

export const isPreviewable = (path: string) => previewKinds(path).length > 0;
