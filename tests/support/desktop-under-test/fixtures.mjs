// Small helpers the real-desktop checks share: typed keys for WebDriver's
// actions, a reload waited for, a message typed into the composer and sent,
// the stores of a run's data root, SQL on a store through python's sqlite3, a
// conversation written into a store, the fixture model provider as a
// program, and a scripted model of the check's own.

import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { until } from "./desktop.mjs";
import { invokeIn, signIn } from "./sign-in.mjs";

// A WebDriver key action source typing `text`, one key press per character.
export const keys = (text) => ({
  type: "key", id: "keyboard",
  actions: [...text].flatMap((value) => [{ type: "keyDown", value }, { type: "keyUp", value }]),
});

// Reloads the page and waits until the new page has loaded: the old one
// answers every check of a loaded page until the reload takes it away, so
// it is marked first and the mark must be gone. The reload starts after the
// script has answered: one that starts within it may unload the page before
// the driver reads the answer ("Could not parse script result").
export async function reload(driver) {
  await driver.execute("globalThis.__beforeReload = true; setTimeout(() => location.reload(), 0);");
  await until("the page did not reload", async () => await driver.execute(
    "return globalThis.__beforeReload === undefined && globalThis.__KESTROVA__ !== undefined && document.readyState === 'complete';"), 60000);
}

const EDITOR = JSON.stringify('[role="textbox"][aria-label="研究问题"]');
// The composer's text box of the tab shown (other tabs keep theirs, hidden).
const SHOWN_EDITOR = `[...document.querySelectorAll(${EDITOR})].find((editor) => editor.offsetParent !== null)`;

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

// Types `text` into the composer of the tab shown and sends it with Enter.
// The composer is read-only while its own send is answered, which can come
// after the run has started: the keys wait until it takes them.
export async function send(run, text) {
  await until("the composer did not take the focus", async () => await run.driver.execute(`
    const editor = ${SHOWN_EDITOR};
    if (editor?.getAttribute("contenteditable") !== "true") return false;
    editor.focus();
    return document.activeElement === editor;`), 60000);
  await run.driver.perform([keys(text)]);
  await until(`"${text}" did not arrive in the composer`, async () => await run.driver.execute(`return ${SHOWN_EDITOR}?.textContent;`) === text);
  await run.driver.perform([keys("\uE007")]);
}

// Every file called `name` below `root`.
// The desktop runs on while a test looks: a temporary file or folder may go
// between the listing and the look at it, and is then passed over.
export function findFiles(root, name, found = []) {
  let entries;
  try {
    entries = readdirSync(root, { withFileTypes: true });
  } catch (error) {
    if (error.code === "ENOENT" || error.code === "ENOTDIR") return found;
    throw error;
  }
  for (const entry of entries) {
    const path = join(root, entry.name);
    let folder = entry.isDirectory();
    if (entry.isSymbolicLink()) {
      try { folder = statSync(path).isDirectory(); } catch { continue; }
    }
    if (folder) findFiles(path, name, found);
    else if (entry.name === name) found.push(path);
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

// The store of the signed-in account (the guest's lies in a folder of its own, new at every start).
export const accountStore = (run) => findFiles(join(run.root, "data"), "client.sqlite").find((path) => !path.includes("guests")) ?? null;
// After a restart of a signed-in desktop: its page runs as the account again.
export const signedIn = (run) => until("the account's page did not come back", async () => {
  if (!await run.driver.execute("return document.querySelector('[data-app=main]') !== null;")) return false;
  const scope = await invokeIn(run, "profile_scope");
  return scope.ok && scope.value !== "guest";
}, 60000);

// Writes a conversation into a signed-in account's store while the desktop
// is stopped: the thread {id, title} in the default workspace, its runs
// [{id, status, prompt, answer, error, tool?: {call_id, name, arguments,
// result}}] a minute apart from `t0` with their messages and items, and the
// window's state opening that thread. Answers the workspace id.
export const writeConversation = (database, conversation, t0, profile) =>
  sqlite(database, WRITE_CONVERSATION, { ...conversation, t0, profile });
const WRITE_CONVERSATION = `
workspace = db.execute("SELECT id FROM workspaces WHERE is_default=1").fetchone()[0]
thread = value["thread"]
t0 = value["t0"]
db.execute("INSERT INTO threads(id,workspace_id,title,archived,created_at,updated_at,title_state) VALUES(?,?,?,0,?,?,'manual')",
           (thread["id"], workspace, thread["title"], t0, t0 + 300000))
sequence = 0
for index, run in enumerate(value["runs"]):
    at = t0 + index * 60000
    db.execute("INSERT INTO runs(id,thread_id,client_request_id,status,profile,prompt,error,retry_of,created_at,finished_at,content_schema) VALUES(?,?,?,?,?,?,?,NULL,?,?,1)",
               (run["id"], thread["id"], "stored-" + run["id"], run["status"], value["profile"], run["prompt"], run["error"], at, at + 30000))
    sequence += 1
    db.execute("INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) VALUES(?,?,?,?,'user',?,0)",
               (run["id"] + "-user", thread["id"], run["id"], sequence, run["prompt"]))
    item = 0
    if run.get("tool"):
        tool = run["tool"]
        db.execute("INSERT INTO tool_calls(run_id,call_id,name,arguments,result,error,status) VALUES(?,?,?,?,?,'null','completed')",
                   (run["id"], tool["call_id"], tool["name"], json.dumps(tool["arguments"]), json.dumps(tool["result"])))
        item += 1
        db.execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,tool_call_id,revision) VALUES(?,?,?,?,'tool',NULL,'',NULL,?,1)",
                   (run["id"] + "-tool", run["id"], tool["call_id"], item, tool["call_id"]))
    if run["answer"] is not None:
        sequence += 1
        db.execute("INSERT INTO messages(id,thread_id,run_id,sequence,role,content,partial) VALUES(?,?,?,?,'assistant',?,0)",
                   (run["id"] + "-reply", thread["id"], run["id"], sequence, run["answer"]))
        item += 1
        db.execute("INSERT INTO conversation_items(id,run_id,source_id,sequence,kind,phase,content,status,tool_call_id,revision) VALUES(?,?,?,?,'message','final_answer',?,'completed',NULL,1)",
                   (run["id"] + "-answer", run["id"], "answer", item, run["answer"]))
db.execute("INSERT OR REPLACE INTO ui_state(key,value) VALUES('kestrova.desktop.v1',?)", (json.dumps({"thread": thread["id"], "workspace": workspace}),))
print(json.dumps(workspace))
`;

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

// A scripted model on 127.0.0.1 for the account service to relay the hosted
// model to: `respond(request)` answers every "POST .../responses" with the
// server-sent events it returns, a number among them being a pause of that
// many ms; request = {serial, body (the parsed request), input, tools (their
// names), latest (the text of the last user message)}. Answers its base
// address, the requests it got and close().
export const sseEvent = (data) => `event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`;
export const MODEL_USAGE = { input_tokens: 10, output_tokens: 2, total_tokens: 12 };
export function startScriptedModel(respond) {
  const requests = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      if (request.method !== "POST" || !request.url.endsWith("/responses")) {
        response.writeHead(404).end();
        return;
      }
      const raw = Buffer.concat(chunks);
      // A body the engine compressed is read through the zstd program.
      const zstd = raw.length >= 4 && raw.readUInt32LE(0) === 0xfd2fb528;
      const text = zstd ? spawnSync("zstd", ["-d", "-c"], { input: raw, maxBuffer: 64 << 20 }).stdout.toString("utf8") : raw.toString("utf8");
      let body = {};
      try {
        body = JSON.parse(text);
      } catch {
        // Answered as a request without input.
      }
      const input = Array.isArray(body.input) ? body.input : [];
      const tools = (Array.isArray(body.tools) ? body.tools : []).map((tool) => tool?.name ?? tool?.type);
      const latest = input.filter((item) => item?.role === "user").map((item) => (Array.isArray(item.content) ? item.content : [])
        .map((part) => part?.text ?? "").join("")).at(-1) ?? "";
      const asked = { serial: requests.length + 1, body, input, tools, latest };
      requests.push(asked);
      response.writeHead(200, { "content-type": "text/event-stream" });
      for (const step of respond(asked)) {
        if (typeof step === "number") await new Promise((resolve) => setTimeout(resolve, step));
        else response.write(step);
      }
      response.end();
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}/v1`, requests,
    close: () => new Promise((done) => {
      server.closeAllConnections();
      server.close(done);
    }),
  })));
}

// The events of an answer made of `pieces` of text, `pauseMs` between them
// (a list: the pauses in turn, over and over).
export function textAnswer(serial, pieces, pauseMs = 0) {
  const pauses = [pauseMs].flat();
  const item = `msg_${serial}`;
  const text = pieces.join("");
  return [
    sseEvent({ type: "response.created", response: { id: `resp_${serial}` } }),
    sseEvent({ type: "response.output_item.added", output_index: 0, item: { type: "message", id: item, role: "assistant", content: [] } }),
    ...pieces.flatMap((delta, index) => [...(index > 0 && pauses[(index - 1) % pauses.length] > 0 ? [pauses[(index - 1) % pauses.length]] : []),
      sseEvent({ type: "response.output_text.delta", item_id: item, output_index: 0, content_index: 0, delta })]),
    sseEvent({ type: "response.output_item.done", output_index: 0, item: { type: "message", id: item, role: "assistant", content: [{ type: "output_text", text }] } }),
    sseEvent({ type: "response.completed", response: { id: `resp_${serial}`, usage: MODEL_USAGE } }),
  ];
}
