// Small helpers the real-desktop checks share: typed keys for WebDriver's
// actions, a reload waited for, a message typed into the composer and sent, the stores of a run's
// data root, SQL on a store through python's sqlite3, and the fixture model
// provider as a program.

import { spawn, spawnSync } from "node:child_process";
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { until } from "./desktop.mjs";
import { signIn } from "./sign-in.mjs";

// A WebDriver key action source typing `text`, one key press per character.
export const keys = (text) => ({
  type: "key", id: "keyboard",
  actions: [...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]),
});

// Reloads the page and waits until the new page has loaded: the old one
// answers every check of a loaded page until the reload takes it away, so
// it is marked first and the mark must be gone.
export async function reload(driver) {
  await driver.execute("globalThis.__beforeReload = true; location.reload();");
  await until("the page did not reload", async () => await driver.execute(
    "return globalThis.__beforeReload === undefined && globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
}

const EDITOR = JSON.stringify('[role="textbox"][aria-label="研究问题"]');

// Once the page has loaded: signs in, then waits until the composer takes
// text and a model is chosen, so that a message can be sent.
export async function signedInComposer(run) {
  await until("the page did not load", async () => await run.driver.execute("return globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
  await signIn(run);
  await until("the composer was not shown", async () =>
    await run.driver.execute(`return document.querySelector(${EDITOR})?.getAttribute("contenteditable") === "true";`), 60000);
  await until("no model was chosen", async () => await run.driver.execute(
    "return [...document.querySelectorAll('button[aria-label=\"选择模型和思考强度\"]')].some((button) => button.textContent.trim() !== '' && button.textContent.trim() !== '选择模型');"), 60000);
}

// Types `text` into the composer and sends it with Enter. The composer is
// read-only while its own send is answered, which can come after the run has
// started: the keys wait until it takes them.
export async function send(run, text) {
  await until("the composer did not take the focus", async () => await run.driver.execute(`
    const editor = document.querySelector(${EDITOR});
    if (editor?.getAttribute("contenteditable") !== "true") return false;
    editor.focus();
    return document.activeElement === editor;`), 60000);
  await run.driver.perform([keys(text)]);
  await until(`"${text}" did not arrive in the composer`, async () => await run.driver.execute(`return document.querySelector(${EDITOR}).textContent;`) === text);
  await run.driver.perform([keys("\uE007")]);
}

// Every file called `name` below `root`.
export function findFiles(root, name, found = []) {
  for (const entry of readdirSync(root)) {
    const path = join(root, entry);
    if (statSync(path).isDirectory()) findFiles(path, name, found);
    else if (entry === name) found.push(path);
  }
  return found;
}

// Runs SQL on the store with python's sqlite3: `script` reads the database
// (`db`) and a JSON value (`value`) from its arguments and prints a JSON answer.
export function sqlite(database, script, value = null) {
  const result = spawnSync("python3", ["-c", `import json, sqlite3, sys\ndb = sqlite3.connect(sys.argv[1])\nvalue = json.loads(sys.argv[2])\n${script}\ndb.commit()`,
    database, JSON.stringify(value)], { encoding: "utf8", timeout: 60000 });
  if (result.status !== 0) throw new Error(`sqlite: ${result.error?.message ?? ""} ${result.stderr}`);
  return JSON.parse(result.stdout.trim() || "null");
}

// The fixture model provider program streaming `pieces` with `pauseMs`
// between them: its base address once it listens.
export function startModelProvider(program, pieces, pauseMs) {
  const child = spawn(program, ["--pause-ms", String(pauseMs), ...pieces], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let text = "";
    child.stdout.on("data", (chunk) => {
      text += chunk.toString();
      const found = text.match(/^address (\S+)$/m);
      if (found) resolve({ child, url: found[1] });
    });
    child.on("exit", () => reject(new Error("the model provider ended")));
    setTimeout(() => reject(new Error("the model provider did not start")), 60000).unref();
  });
}
