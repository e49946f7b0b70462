import { describe, expect, test, vi } from "vitest";
import { EditorView } from "prosemirror-view";
import { TextSelection } from "prosemirror-state";
import { composerSchema, documentText } from "../../../src/conversation/document";
import { editorState, type EditorHooks } from "../../../src/conversation/editor";
import { CompletionController, type CompletionDeps } from "../../../src/completion/controller";
import { detectInText, fuzzyPathSource, mergeSources, readRecentPaths, rememberPaths, RECENT_PATHS_KEY } from "../../../src/completion/detect";

const s = composerSchema;

function memoryStorage() {
  const values = new Map<string, string>();
  return { getItem: (key: string) => values.get(key) ?? null, setItem: (key: string, value: string) => void values.set(key, value) };
}

// An editor with the controller over it; `calls` records every command.
function setup(answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>> = {}) {
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const channels: ((message: unknown) => void)[] = [];
  const deps: CompletionDeps = {
    call: <T,>(command: string, args: Record<string, unknown>) => {
      calls.push({ command, args });
      return (answers[command]?.(args) ?? Promise.resolve(command === "path_candidates" ? [] : null)) as Promise<T>;
    },
    errorText: (error) => String(error),
    channel: (onmessage) => {
      channels.push(onmessage);
      return { close: () => {} };
    },
    storage: memoryStorage(),
    draft: () => "thread-1",
    commands: () => ({ goalDraft: true, goalLocked: false, goalUnavailable: "", activeRun: false, hasThread: true, commandsOffered: true }),
    runCommand: vi.fn(),
    attachmentsError: vi.fn(),
    frame: (run) => run(),
  };
  const controller = new CompletionController(deps);
  const hooks: EditorHooks = {
    shortcut: () => "enter", plain: () => false, canSend: () => true, send: vi.fn(), readOnly: () => false,
    prediction: () => null, acceptPrediction: () => {}, popupKey: (event) => controller.key(event),
  };
  const host = document.createElement("div");
  document.body.append(host);
  const view: EditorView = new EditorView(host, {
    state: editorState(s.nodes.doc.create(null, s.nodes.paragraph.create()), hooks, false),
    dispatchTransaction(tr) {
      view.updateState(view.state.apply(tr));
      controller.update(view, false);
    },
  });
  controller.attach(view);
  const type = (text: string) => {
    for (const char of text) view.dispatch(view.state.tr.insertText(char));
  };
  const key = (key: string, init: KeyboardEventInit = {}) => view.someProp("handleKeyDown", (f) => f(view, new KeyboardEvent("keydown", { key, ...init })));
  return { controller, view, calls, channels, deps, type, key, hooks };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("detection", () => {
  test.each([
    ["@", "@", ""],
    ["看看 @数据", "@", "数据"],
    ["a@b", null, null],
    ["`x` @a", "@", "a"],
    ["`x @a", null, null],
    ["```\n@a", null, null],
    ["/", "/", ""],
    ["说 /mo", "/", "mo"],
    ["a/b", null, null],
    ["/mo del", null, null],
    ["@a b c", "@", "a b c"],
    ["@a\nb", null, null],
  ])("%j", (text, trigger, query) => {
    const found = detectInText(text);
    expect(found?.trigger ?? null).toBe(trigger);
    expect(found?.query ?? null).toBe(query);
  });

  test("an \"@\" inside inline code opens nothing, with the cursor inside or at the end of the span", () => {
    const { view, controller } = setup();
    const code = s.text("x @ab", [s.marks.code.create()]);
    view.dispatch(view.state.tr.replaceWith(1, 1, code));
    for (const at of [5, 6]) {
      view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at)));
      expect(controller.getState().completion).toBeNull();
    }
    view.dispatch(view.state.tr.insertText(" @c", 6));
    expect(controller.getState().completion?.query).toBe("c");
  });

  test("the dismissed marker holds while typing there and goes once the completion is gone", () => {
    const { controller, type, key, view } = setup();
    type("问 @da");
    expect(controller.getState().completion?.query).toBe("da");
    key("Escape");
    expect(controller.getState().completion).toBeNull();
    type("ta");
    expect(controller.getState().completion).toBeNull();
    // Deleting the "@" ends the completion; typing it again reopens.
    view.dispatch(view.state.tr.delete(view.state.selection.from - 5, view.state.selection.from));
    expect(controller.getState().completion).toBeNull();
    type("@");
    expect(controller.getState().completion?.trigger).toBe("@");
  });
});

describe("path sources", () => {
  test("a path query lists path_candidates; a name query starts one fuzzy session and updates it in order", async () => {
    const { controller, type, calls, view } = setup({ path_search_start: () => Promise.resolve("session-1") });
    type("@/data/pri");
    await settle();
    expect(calls.map((call) => call.command)).not.toContain("path_search_start");
    expect(calls.at(-1)).toEqual({ command: "path_candidates", args: { draft: "thread-1", query: "/data/pri", recent: [] } });
    view.dispatch(view.state.tr.delete(2, view.state.selection.from));
    type("pri");
    await settle();
    await settle();
    const commands = calls.map((call) => call.command);
    expect(commands.filter((command) => command === "path_search_start")).toHaveLength(1);
    expect(calls.filter((call) => call.command === "path_search_update").map((call) => call.args.query)).toEqual(["p", "pr", "pri"]);
    controller.close(false);
    await settle();
    expect(calls.at(-1)).toEqual({ command: "path_search_stop", args: { session: "session-1" } });
  });

  test("a status of an older query is not applied; one of the current query is, with the matches on the file name", async () => {
    const { controller, type, channels } = setup({ path_search_start: () => Promise.resolve("s") });
    type("@pri");
    await settle();
    const file = (query: string) => JSON.stringify({ query, files: [{ path: "data/prices.csv", root: "//?/C:/work", file_name: "prices.csv", indices: [5, 6, 7] }], searching: false, error: null });
    channels[0](file("pr"));
    expect(controller.getState().rows.some((row) => row.label === "prices.csv")).toBe(false);
    channels[0](file("pri"));
    const row = controller.getState().rows.find((entry) => entry.label === "prices.csv")!;
    expect(row.detail).toBe("C:/work / data");
    expect(row.matches).toEqual([0, 1, 2]);
  });

  test("fuzzy results come first and a path is listed once (separators, \\\\?\\ and case ignored)", () => {
    const fuzzy = fuzzyPathSource({ path: "a.csv", root: "\\\\?\\C:\\Work", indices: [] });
    expect(fuzzy.path).toBe("C:/Work/a.csv");
    const merged = mergeSources([fuzzy], [{ path: "c:\\work\\A.csv", name: "A.csv", kind: "file" }, { path: "C:/b", name: "b", kind: "directory" }]);
    expect(merged.map((source) => source.name)).toEqual(["a.csv", "b"]);
  });

  test("Enter while the rows belong to the previous query neither chooses nor sends", async () => {
    let release: (value: unknown) => void = () => {};
    const { controller, type, key, hooks, calls } = setup({ path_candidates: () => new Promise((resolve) => (release = resolve)) });
    type("@");
    expect(controller.getState().stale).toBe(true);
    expect(key("Enter")).toBe(true);
    expect(hooks.send).not.toHaveBeenCalled();
    expect(calls.map((call) => call.command)).not.toContain("path_pick");
    release([]);
    await settle();
    expect(controller.getState().stale).toBe(false);
    // The first row is "文件".
    expect(key("Enter")).toBe(true);
    expect(calls.at(-1)?.command).toBe("path_pick");
  });

  test("recent paths: newest first, no duplicates, at most 20", () => {
    const storage = memoryStorage();
    rememberPaths(storage, Array.from({ length: 19 }, (_, index) => `/p${index}`));
    rememberPaths(storage, ["/p3", "/new1", "/new2"]);
    const list = readRecentPaths(storage);
    expect(list).toHaveLength(20);
    expect(list.slice(0, 4)).toEqual(["/p3", "/new1", "/new2", "/p0"]);
    expect(new Set(list).size).toBe(20);
    storage.setItem(RECENT_PATHS_KEY, "{bad");
    expect(readRecentPaths(storage)).toEqual([]);
  });
});

describe("choosing", () => {
  test("a command removes the typed text first; a path row inserts a reference token and a space", async () => {
    const { controller, type, key, view, deps } = setup({
      path_candidates: () => Promise.resolve([{ path: "/data/a b.csv", name: "a b.csv", kind: "file", detail: null }]),
    });
    type("看 /mod");
    key("Enter");
    expect(deps.runCommand).toHaveBeenCalledWith("model");
    expect(documentText(view.state.doc)).toBe("看 ");
    type("@a b");
    await settle();
    const index = controller.getState().rows.findIndex((row) => row.label === "a b.csv");
    controller.setActive(index);
    key("Enter");
    expect(documentText(view.state.doc)).toBe("看 [a b.csv](/data/a%20b.csv) ");
  });
});
