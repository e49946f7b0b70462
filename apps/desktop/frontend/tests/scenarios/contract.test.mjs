// The guards of the test set-up itself: the contract file, the lock file and
// the preview server that stands in for the shell's serving.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { DIST, SECURITY_POLICY, startPreview } from "../preview-server.mjs";
import { contract, desktopHandlers, open, world } from "./harness.mjs";

const here = (path) => fileURLToPath(new URL(path, import.meta.url));

test("a command or key outside contract/commands.json is refused and recorded", async () => {
  const w = await world();
  try {
    const run = await open(w, { handlers: desktopHandlers({ startup_wait: { hang: true } }) });
    await run.page.locator(".startup-shell").waitFor();
    const outcomes = await run.page.evaluate(async () => {
      const settle = (promise) => promise.then((value) => ({ ok: value }), (error) => ({ error }));
      return [
        await settle(__KESTROVA__.invoke("no_such_command")),
        await settle(__KESTROVA__.invoke("appearance_get", { extra: 1 })),
        await settle(__KESTROVA__.invoke("plugin:window|set_title", { title: "x" })),
      ];
    });
    assert.deepEqual(outcomes.map((outcome) => "error" in outcome), [true, true, true]);
    assert.deepEqual(await run.violations(), [
      "command no_such_command is not in the contract",
      "command appearance_get: key extra is not in the contract",
      "command plugin:window|set_title is not in the contract",
    ]);
    await run.context.close();
  } finally {
    await w.close();
  }
});

test("the contract names every command with a list of argument keys", () => {
  for (const table of [contract.commands, contract.shell]) {
    assert.ok(Object.keys(table).length > 0);
    for (const [name, keys] of Object.entries(table)) {
      assert.ok(Array.isArray(keys) && keys.every((key) => typeof key === "string"), name);
    }
  }
  for (const name of Object.keys(contract.commands)) assert.match(name, /^[a-z][a-z0-9_]*$/);
  for (const name of Object.keys(contract.shell)) assert.match(name, /^plugin:[a-z]+(-[a-z]+)*\|[a-z_]+$/);
});

test("package-lock.json records no registry address", () => {
  const lock = readFileSync(here("../../package-lock.json"), "utf8");
  assert.doesNotMatch(lock, /"resolved"/);
  assert.ok(JSON.parse(lock).lockfileVersion >= 3);
});

function distFiles(folder) {
  const out = [];
  for (const name of readdirSync(folder)) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) out.push(...distFiles(path));
    else out.push(path);
  }
  return out;
}

test("every dist file is served byte-equal, documents with the exact policy", async () => {
  const preview = await startPreview();
  try {
    const files = distFiles(DIST);
    assert.ok(files.some((file) => file.endsWith("index.html")));
    for (const file of files) {
      const path = "/" + relative(DIST, file).split("\\").join("/");
      const response = await fetch(preview.url + path);
      assert.equal(response.status, 200, path);
      assert.ok(Buffer.from(await response.arrayBuffer()).equals(readFileSync(file)), path);
      if (path.endsWith(".js")) assert.match(response.headers.get("content-type"), /^text\/javascript/);
      if (path.endsWith(".css")) assert.match(response.headers.get("content-type"), /^text\/css/);
      assert.equal(response.headers.get("content-security-policy"), path.endsWith(".html") ? SECURITY_POLICY : null, path);
    }
    const index = readFileSync(join(DIST, "index.html"));
    for (const path of ["/", "/settings/general", "/assets/missing-00000000.js"]) {
      const response = await fetch(preview.url + path);
      assert.ok(Buffer.from(await response.arrayBuffer()).equals(index), `${path} falls back to the document`);
    }
  } finally {
    await preview.close();
  }
});

test("the built document has no inline script or style", () => {
  const html = readFileSync(join(DIST, "index.html"), "utf8");
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
  assert.doesNotMatch(html, /<style/);
  assert.match(html, /<html lang="zh-CN">/);
  assert.equal((html.match(/rel="modulepreload"/g) ?? []).length >= 4, true);
});

test("an inline script is refused by the policy the preview sends", async () => {
  const w = await world();
  try {
    const run = await open(w, { handlers: desktopHandlers({ startup_wait: { hang: true } }) });
    await run.page.locator(".startup-shell").waitFor();
    await run.page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "globalThis.__inlineRan = true;";
      document.head.append(script);
    });
    await run.page.waitForTimeout(100);
    assert.equal(await run.page.evaluate(() => globalThis.__inlineRan === true), false);
    assert.ok(run.problems.some((problem) => problem.startsWith("policy:")), "the refusal is recorded");
    await run.context.close();
  } finally {
    await w.close();
  }
});

test("a golden record that no command test has written yet is refused by name", async () => {
  const { golden } = await import("./harness.mjs");
  assert.throws(() => golden("no_such_command"), /no_such_command.*尚未就绪/);
});
