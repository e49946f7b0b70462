// Whether the suite's preparation of the fixture research package is still
// that of a checkout's source, as scripts/demo asks before reusing it (and
// the releases packed from it): a checkout whose package source matches the
// prepared one, and copies of it with one change each. What git ignores there
// (a node_modules left in the source) is no change; the back end's uv.lock,
// ignored but what the environment is synced from, is one.

import { spawnSync } from "node:child_process";
import { appendFileSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import test from "node:test";

const checkout = fileURLToPath(new URL("../..", import.meta.url));
const prepare = join(checkout, "tests", "support", "research-package", "prepare");
const build = process.env.KESTROVA_BUILD_DIR;
const packageSource = "tests/support/research-package/source";

function run(command, args, cwd) {
  const result = spawnSync(command, args, { cwd, encoding: "utf8" });
  if (result.status !== 0) throw new Error(`${command} ${args.join(" ")}: ${result.stderr}`);
  return result.stdout;
}

// A checkout holding the package source as git has it here (with its uv.lock),
// committed, and the checkout's ignore rules.
function copyCheckout() {
  const root = mkdtempSync(join(tmpdir(), "kestrova-preparation."));
  const files = run("git", ["ls-files", "-z", "--cached", "--others", "--exclude-standard"], join(checkout, packageSource))
    .split("\0")
    .filter(Boolean);
  for (const file of [...files, "backend/uv.lock"]) {
    const to = join(root, packageSource, file);
    mkdirSync(dirname(to), { recursive: true });
    copyFileSync(join(checkout, packageSource, file), to);
  }
  copyFileSync(join(checkout, ".gitignore"), join(root, ".gitignore"));
  run("git", ["init", "-q"], root);
  run("git", ["add", "-A"], root);
  return root;
}

const current = (root) => spawnSync(prepare, ["--check", root, join(build, "tests", "research-package")]).status === 0;

test("a preparation counts as current only while the package source is the one it was made from",
  { skip: !build && "KESTROVA_BUILD_DIR is not set" }, () => {
    assert.equal(current(checkout), true, "the suite's own preparation of this checkout");
    const cases = [
      ["unchanged", () => {}, true],
      ["a node_modules left in the front end", (source) => {
        mkdirSync(join(source, "frontend/node_modules/left"), { recursive: true });
        writeFileSync(join(source, "frontend/node_modules/left/index.js"), "export {};\n");
      }, true],
      ["a changed module of the service", (source) => appendFileSync(join(source, "backend/kestrova_research/service.py"), "\n# changed\n"), false],
      ["a new page file", (source) => writeFileSync(join(source, "frontend/src/New.tsx"), "export {};\n"), false],
      ["a removed page file", (source) => rmSync(join(source, "frontend/src/Chart.tsx")), false],
      ["another uv.lock", (source) => appendFileSync(join(source, "backend/uv.lock"), "\n"), false],
    ];
    for (const [name, change, expected] of cases) {
      const root = copyCheckout();
      try {
        change(join(root, packageSource));
        assert.equal(current(root), expected, name);
      } finally {
        rmSync(root, { recursive: true, force: true });
      }
    }
  });
