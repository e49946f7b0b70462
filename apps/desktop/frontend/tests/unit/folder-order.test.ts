// The feature folders of src/ read in one direction: a module imports only
// from its own folder and from folders below it in the order the front end's
// README writes down (its line "Folder order, lowest first:"). A folder that
// the order does not name fails too, so that a new one takes its place there.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve, sep } from "node:path";
import { expect, it } from "vitest";

const frontend = resolve(__dirname, "../..");
const source = join(frontend, "src");

export function folderOrder(readme: string): string[] {
  const line = readme.split("\n").find((text) => text.startsWith("Folder order, lowest first:"));
  if (line === undefined) throw new Error("the README has no folder order");
  return [...line.matchAll(/`([a-z]+)\/`/g)].map((match) => match[1]);
}

// Every module specifier of a source file: static imports and re-exports
// (type-only ones as well), side-effect imports and dynamic imports.
export function specifiers(text: string): string[] {
  const found: string[] = [];
  const patterns = [/\b(?:import|export)\s[^'"`;]*?\sfrom\s*["']([^"']+)["']/g, /\bimport\s*["']([^"']+)["']/g, /\bimport\(\s*["']([^"']+)["']\s*\)/g];
  for (const pattern of patterns) for (const match of text.matchAll(pattern)) found.push(match[1]);
  return found;
}

// The upward imports of the source tree at `root`: "file -> folder/…".
export function upwardImports(root: string, order: string[]): string[] {
  const rank = new Map(order.map((folder, index) => [folder, index]));
  const problems: string[] = [];
  const folderOf = (path: string) => relative(root, path).split(sep)[0];
  const visit = (path: string) => {
    for (const entry of readdirSync(path)) {
      const child = join(path, entry);
      if (statSync(child).isDirectory()) {
        visit(child);
        continue;
      }
      if (!/\.(ts|tsx|css)$/.test(entry)) continue;
      const own = folderOf(child);
      if (!rank.has(own)) {
        if (child !== join(root, own)) problems.push(`${relative(root, child)}: the folder "${own}" is not in the order`);
        continue;
      }
      for (const specifier of specifiers(readFileSync(child, "utf8"))) {
        if (!specifier.startsWith(".")) continue;
        const target = resolve(path, specifier);
        if (!target.startsWith(root + sep)) continue;
        const folder = folderOf(target);
        if (folder === own) continue;
        if (!rank.has(folder) || rank.get(folder)! > rank.get(own)!) problems.push(`${relative(root, child)} -> ${relative(root, target)}`);
      }
    }
  };
  visit(root);
  return problems;
}

it("finds the imports that go against the order, whatever their form", () => {
  expect(specifiers(`import a from "../x/a";\nimport type { B } from '../y/b';\nexport { c } from "./c";\nimport "../z/z.css";\nconst D = lazy(() => import("../w/d"));\nimport {\n  e,\n  f,\n} from "../v/e";`))
    .toEqual(["../x/a", "../y/b", "./c", "../v/e", "../z/z.css", "../w/d"]);
  expect(folderOrder("intro\nFolder order, lowest first: `common/`, `workspace/`, then `shell/`.\n")).toEqual(["common", "workspace", "shell"]);
});

it("lets every feature folder import only from itself and the folders below it", () => {
  const order = folderOrder(readFileSync(join(frontend, "README.md"), "utf8"));
  expect(order.length).toBeGreaterThan(5);
  expect(upwardImports(source, order)).toEqual([]);
});
