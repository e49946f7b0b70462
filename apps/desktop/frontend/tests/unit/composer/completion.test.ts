import { describe, expect, test, vi } from "vitest";
import { EditorView } from "prosemirror-view";
import { TextSelection } from "prosemirror-state";
import { composerSchema, documentText } from "../../../src/editor/document";
import { editorState, type EditorHooks } from "../../../src/editor/editor";
import { CompletionController, type CompletionDeps } from "../../../src/completion/controller";
import { SkillCache, SKILL_CACHE_LIMIT } from "../../../src/completion/sources";
import {
  detectInText, filterRows, fuzzyPathSource, mergeSources, pathRow, readRecentPaths, rememberPaths, RECENT_PATHS_KEY,
} from "../../../src/completion/detect";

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
    skills: new SkillCache(),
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

  test.each([
    // The query "rp" matches only the folder "reports": the row stays.
    ["a fuzzy row matching in its folder part only", fuzzyPathSource({ path: "reports/a.csv", root: "/w", indices: [0, 2] }), "rp", true],
    ["a fuzzy row matching in its name", fuzzyPathSource({ path: "data/prices.csv", root: "/w", indices: [5, 6] }), "pr", true],
    ["a fuzzy row without matches", fuzzyPathSource({ path: "x/y.csv", root: "/w", indices: [] }), "zz", true],
    ["a listed path whose name holds the query", { path: "/w/notes.md", name: "notes.md", kind: "file" as const }, "note", true],
    ["a listed path that does not", { path: "/w/notes.md", name: "notes.md", kind: "file" as const }, "zz", false],
  ])("filtering by the query: %s is kept: %s", (_, source, query, kept) => {
    expect(filterRows([pathRow(source, false)], query).length === 1).toBe(kept);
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

  test("reads overtaken by the next key: the spinner stops once all have answered, in any order, and a close resets it", async () => {
    const releases: ((value: unknown) => void)[] = [];
    const { controller, type } = setup({ path_candidates: () => new Promise((resolve) => releases.push(resolve)) });
    type("@/zq");
    expect(releases.length).toBeGreaterThan(1);
    expect(controller.getState().loading).toBe(true);
    releases.at(-1)!([]);
    await settle();
    // The current query has its answer; the rows are its own.
    expect(controller.getState().stale).toBe(false);
    for (const release of releases.slice(0, -1).reverse()) release([{ path: "/zq-old", name: "zq-old", kind: "file" }]);
    await settle();
    expect(controller.getState()).toMatchObject({ loading: false, stale: false, rows: [] });
    // A read of a popup closed since answers into the next one without ending its load.
    type("x");
    const old = releases.length - 1;
    controller.close(false);
    type("y");
    expect(releases.length).toBeGreaterThan(old + 1);
    releases[old]([]);
    await settle();
    expect(controller.getState().loading).toBe(true);
    for (const release of releases.slice(old + 1)) release([]);
    await settle();
    expect(controller.getState().loading).toBe(false);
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

describe("browsing and resolving", () => {
  const folder = { path: "/data/market", name: "market", kind: "directory", detail: null };
  const pages: Record<string, { entries: unknown[]; next: string | null }> = {
    "/data/market:": { entries: [{ path: "/data/market/daily", name: "daily", kind: "directory" }], next: "c2" },
    "/data/market:c2": { entries: [{ path: "/data/market/a.csv", name: "a.csv", kind: "file", size: 1025 }], next: null },
    "/data/market/daily:": { entries: [], next: null },
  };

  test("Right arrow browses a folder page by page; a query there searches below it; \"上一级\" walks back to the normal rows", async () => {
    const { controller, type, key, calls, view, channels } = setup({
      path_candidates: () => Promise.resolve([folder]),
      path_browse: (args) => Promise.resolve(pages[`${String(args.path)}:${String(args.cursor ?? "")}`]),
      path_search_start: (args) => Promise.resolve(args.root === null ? "s-top" : "s-browse"),
    });
    const browses = () => calls.filter((call) => call.command === "path_browse").map((call) => call.args);
    type("看 @mar");
    await settle();
    await settle();
    controller.setActive(controller.getState().rows.findIndex((row) => row.label === "market"));
    expect(key("ArrowRight")).toBe(true);
    await settle();
    expect(documentText(view.state.doc)).toBe("看 @");
    expect(controller.getState().browse).toEqual({ root: "/data/market", rootName: "market", path: "/data/market" });
    expect(browses()).toEqual([{ path: "/data/market", query: "", cursor: null }]);
    expect(controller.getState().rows.map((row) => [row.label, row.detail])).toEqual([["daily", "文件夹"]]);
    expect(controller.getState().next).toBe("c2");
    controller.loadMore();
    await settle();
    expect(browses().at(-1)).toEqual({ path: "/data/market", query: "", cursor: "c2" });
    expect(controller.getState().rows.map((row) => [row.label, row.detail])).toEqual([["daily", "文件夹"], ["a.csv", "2 KB"]]);
    expect(controller.getState().next).toBeNull();

    // A name typed while browsing: a fuzzy session below the folder, without paging.
    type("a");
    await settle();
    await settle();
    expect(calls.filter((call) => call.command === "path_search_start").map((call) => call.args.root)).toEqual([null, "/data/market"]);
    expect(browses()).toHaveLength(2);
    expect(controller.getState().stale).toBe(true);
    channels.at(-1)!(JSON.stringify({ query: "a", files: [{ path: "a.csv", root: "/data/market", file_name: "a.csv", indices: [0] }], searching: false, error: null }));
    expect(controller.getState().stale).toBe(false);
    expect(controller.getState().rows.map((row) => row.label)).toEqual(["a.csv"]);
    view.dispatch(view.state.tr.delete(view.state.selection.from - 1, view.state.selection.from));
    await settle();
    await settle();
    expect(calls.filter((call) => call.command === "path_search_stop").map((call) => call.args.session)).toEqual(["s-top", "s-browse"]);

    controller.setActive(0);
    key("ArrowRight");
    await settle();
    expect(controller.getState().browse?.path).toBe("/data/market/daily");
    controller.back();
    await settle();
    expect(browses().at(-1)).toEqual({ path: "/data/market", query: "", cursor: null });
    controller.back();
    await settle();
    expect(controller.getState().browse).toBeNull();
    expect(calls.at(-1)?.command).toBe("path_candidates");
  });

  test("a fuzzy result is resolved first; it is inserted only while the same popup is open, and a failure goes to the attachments' line", async () => {
    let resolve: (value: unknown) => void = () => {};
    let fail = false;
    const { controller, type, key, view, channels, deps } = setup({
      path_search_start: () => Promise.resolve("s"),
      path_resolve: () => (fail ? Promise.reject("路径已不存在") : new Promise((done) => (resolve = done))),
    });
    const offer = async () => {
      type("@pr");
      await settle();
      await settle();
      channels.at(-1)!(JSON.stringify({ query: "pr", files: [{ path: "prices.csv", root: "/work", file_name: "prices.csv", indices: [0, 1] }], searching: false, error: null }));
      controller.setActive(controller.getState().rows.findIndex((row) => row.label === "prices.csv"));
      key("Enter");
    };
    await offer();
    // Closed before the answer: nothing is inserted.
    key("Escape");
    resolve({ path: "/work/prices.csv", name: "prices.csv", kind: "file" });
    await settle();
    expect(documentText(view.state.doc)).toBe("@pr");
    view.dispatch(view.state.tr.delete(1, view.state.doc.content.size - 1));
    await offer();
    resolve({ path: "/work/prices.csv", name: "prices.csv", kind: "file" });
    await settle();
    expect(documentText(view.state.doc)).toBe("[prices.csv](/work/prices.csv) ");
    fail = true;
    await offer();
    await settle();
    expect(deps.attachmentsError).toHaveBeenCalledWith("路径已不存在");
    expect(documentText(view.state.doc)).toBe("[prices.csv](/work/prices.csv) @pr");
  });

  test("the add button: a \"+\" completion whose query follows the text typed after it on that line", async () => {
    const { controller, type, view, calls } = setup({ path_pick: () => Promise.resolve([{ path: "/d/x.csv", name: "x.csv", kind: "file" }]) });
    type("先看");
    controller.togglePlus();
    expect(controller.getState().completion).toMatchObject({ trigger: "+", query: "" });
    type("文件");
    expect(controller.getState().completion?.query).toBe("文件");
    await settle();
    const pick = controller.getState().rows.findIndex((row) => row.label === "文件");
    controller.setActive(pick);
    controller.choose(controller.getState().rows[pick]);
    await settle();
    // The typed query goes; the pick comes in its place.
    expect(documentText(view.state.doc)).toBe("先看[x.csv](/d/x.csv) ");
    expect(calls.find((call) => call.command === "path_pick")?.args).toEqual({ directory: false });
    controller.togglePlus();
    view.dispatch(view.state.tr.split(view.state.selection.from));
    expect(controller.getState().completion).toBeNull();
  });
});

describe("publications and skills", () => {
  const STUDY = { reference: { kind: "study", id: "7D3E1C2A-0B4F-4E5D-8A9B-1C2D3E4F5A6B", version: "2" }, title: "动量研究", summary: "五日动量" };
  const SKILL = { name: "factor-report", path: "/skills/factor-report/SKILL.md", label: "因子报告", description: "写因子报告", icon: null };
  const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

  test("publications come first, then skills, then the pickers; the catalog is asked 120 ms after the query rests, trimmed or null", async () => {
    const { controller, type, calls } = setup({
      studio_publications: () => Promise.resolve([STUDY]),
      composer_skills: () => Promise.resolve({ skills: [SKILL], errors: [] }),
    });
    type("@");
    await wait(150);
    expect(controller.getState().rows.slice(0, 3).map((row) => [row.label, row.detail])).toEqual([
      ["动量研究", "研究"], ["因子报告", "写因子报告"], ["文件", "选择本地文件"],
    ]);
    type(" 动量 ");
    type("x");
    await wait(150);
    const asked = calls.filter((call) => call.command === "studio_publications").map((call) => call.args);
    // Typing within 120 ms asks once, for the query it rested on.
    expect(asked).toEqual([{ query: null }, { query: "动量 x" }]);
    // A skill is found by its name too.
    controller.close(false);
    type(" @factor");
    await wait(150);
    expect(controller.getState().rows.map((row) => row.label)).toContain("因子报告");
    expect(calls.filter((call) => call.command === "composer_skills")).toHaveLength(1);
  });

  test("skill errors are joined by \"；\"; a failed request is \"技能暂不可用：\" and is asked again the next time", async () => {
    let fail = true;
    const { controller, type, calls, key } = setup({
      composer_skills: () => (fail ? Promise.reject("引擎未启动") : Promise.resolve({ skills: [SKILL], errors: [{ path: "/a", message: "甲坏了" }, { path: "/b", message: "乙坏了" }] })),
    });
    type("@");
    await settle();
    expect(controller.getState().skills).toEqual({ loading: false, error: "技能暂不可用：引擎未启动" });
    key("Escape");
    fail = false;
    type(" @");
    await settle();
    expect(controller.getState().skills.error).toBe("甲坏了；乙坏了");
    expect(controller.getState().rows.map((row) => row.label)).toContain("因子报告");
    expect(calls.filter((call) => call.command === "composer_skills")).toHaveLength(2);
  });

  test("a failed catalog is the research room's text and leaves the other rows", async () => {
    const { controller, type } = setup({
      studio_publications: () => Promise.reject("研究服务未运行"),
      path_candidates: () => Promise.resolve([{ path: "/d/a.csv", name: "a.csv", kind: "file" }]),
    });
    type("@");
    await wait(150);
    expect(controller.getState().publications).toEqual({ loading: false, error: "研究室暂时不可用，可重试或继续引用其他内容。" });
    expect(controller.getState().rows.map((row) => row.label)).toEqual(expect.arrayContaining(["文件", "a.csv"]));
  });

  test("choosing a publication puts its token and a space in place of the typed text", async () => {
    const { controller, type, view } = setup({ studio_publications: () => Promise.resolve({ items: [STUDY, { reference: { kind: "note", id: "x", version: "1" }, title: "坏" }] }) });
    type("看 @动量");
    await wait(150);
    const rows = controller.getState().rows.filter((row) => row.action.kind === "publication");
    expect(rows).toHaveLength(1);
    controller.choose(rows[0]);
    expect(documentText(view.state.doc)).toBe("看 [动量研究](kestrova://artifact/study/7d3e1c2a-0b4f-4e5d-8a9b-1c2d3e4f5a6b/2) ");
  });

  test("the cache keeps 32 drafts: the 33rd pushes the oldest out", () => {
    const cache = new SkillCache();
    for (let index = 0; index <= SKILL_CACHE_LIMIT; index += 1) cache.put(`draft-${index}`, { skills: [], error: "" });
    expect(cache.has("draft-0")).toBe(false);
    expect(cache.has("draft-1")).toBe(true);
    expect(cache.has(`draft-${SKILL_CACHE_LIMIT}`)).toBe(true);
  });
});
