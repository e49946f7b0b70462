// The pieces of the path bar: the path normalised (forward slashes, the
// long-path prefixes dropped) and split into its root and parts, each piece
// with the folder (or file) it stands for; and how many leading pieces fold
// into "…" for a given width.

export interface PathPiece {
  // The label: the piece's name, the root without its trailing "/".
  name: string;
  // The full path up to and including this piece.
  path: string;
}

export function normalisePath(path: string): string {
  let normal = path.replace(/\\/g, "/");
  if (normal.startsWith("//?/UNC/")) normal = `//${normal.slice("//?/UNC/".length)}`;
  else if (normal.startsWith("//?/")) normal = normal.slice("//?/".length);
  return normal;
}

export function splitPath(path: string): { root: string; parts: string[] } {
  const normal = normalisePath(path);
  let root = "";
  const drive = /^[A-Za-z]:\//.exec(normal);
  const share = /^\/\/[^/]+\/[^/]+(?:\/|$)/.exec(normal);
  if (drive) root = drive[0];
  else if (share) root = share[0].endsWith("/") ? share[0] : `${share[0]}/`;
  else if (normal.startsWith("/")) root = "/";
  const parts = normal.slice(Math.min(root.length, normal.length)).split("/").filter((part) => part !== "");
  return { root, parts };
}

export function pathPieces(path: string): PathPiece[] {
  const { root, parts } = splitPath(path);
  const pieces: PathPiece[] = [];
  let current = root;
  if (root !== "") pieces.push({ name: root === "/" ? "/" : root.replace(/\/$/, ""), path: root });
  for (const part of parts) {
    current = current === "" || current.endsWith("/") ? `${current}${part}` : `${current}/${part}`;
    pieces.push({ name: part, path: current });
  }
  return pieces;
}

// The folder that holds `path`.
export function parentOf(path: string): string {
  const pieces = pathPieces(path);
  return pieces.length >= 2 ? pieces[pieces.length - 2].path : pieces[0]?.path ?? path;
}

// How many leading pieces fold so that the rest and the "…" button fit into
// `available`; the last piece always stays.
export function foldedCount(widths: number[], ellipsis: number, available: number): number {
  const total = widths.reduce((sum, width) => sum + width, 0);
  if (total <= available) return 0;
  let rest = total;
  for (let folded = 1; folded < widths.length; folded += 1) {
    rest -= widths[folded - 1];
    if (rest + ellipsis <= available) return folded;
  }
  return Math.max(0, widths.length - 1);
}
