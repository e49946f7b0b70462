// The content layout's operations and the stored-layout reader.

import { describe, expect, it } from "vitest";
import {
  adopt,
  close,
  closeOthers,
  completeLayout,
  initialLayout,
  move,
  newConversation,
  open,
  place,
  readStoredLayout,
  swap,
  tabIdentity,
  toggleSplit,
  type Content,
  type ContentLayout,
  type Pane,
} from "../../src/workspace/layout";
import { isPreviewable, previewKinds } from "../../src/workspace/previewable";
import { parseNewConversationKey } from "../../src/workspace/store";

const conversation = (thread: string): Content => ({ kind: "conversation", thread, workspace: "ws", topic: null });
const file = (path: string): Content => ({ kind: "file", target: { thread: "t1", workspace: "ws", path } });

// A layout of conversations t1.. in the given panes, the first of each pane selected.
function layoutOf(panes: Pane[], split = panes.includes(1)): ContentLayout {
  const tabs = panes.map((pane, index) => ({ id: `t${index + 1}`, pane, content: conversation(`t${index + 1}`) }));
  const first = (pane: Pane) => tabs.find((tab) => tab.pane === pane)?.id ?? null;
  return { version: 1, tabs, selected: [first(0), first(1)], focus: 0, split, ratio: 50 };
}
const ids = (layout: ContentLayout, pane: Pane) => layout.tabs.filter((tab) => tab.pane === pane).map((tab) => tab.id);

describe("layout operations", () => {
  it("opening content whose tab is in the other pane moves it there", () => {
    const next = open(layoutOf([0, 0, 1]), { ...conversation("t1"), title: "新标题" } as Content, 1);
    expect(ids(next, 0)).toEqual(["t2"]);
    expect(ids(next, 1)).toEqual(["t3", "t1"]);
    expect(next.selected).toEqual(["t2", "t1"]);
    expect(next.focus).toBe(1);
    expect(next.tabs.find((tab) => tab.id === "t1")?.content).toMatchObject({ title: "新标题" });
  });

  it("opening without a pane keeps the existing tab's pane, else the focused one; the right pane splits", () => {
    const start = layoutOf([0, 1]);
    expect(open(start, conversation("t2")).tabs).toHaveLength(2);
    expect(open(start, conversation("t2")).focus).toBe(1);
    const unsplit = layoutOf([0], false);
    const added = open(unsplit, file("a.md"), 1);
    expect(added.split).toBe(true);
    expect(added.selected[1]).toBe(tabIdentity(file("a.md")));
  });

  it("closing the last right tab turns split off and focuses pane 0", () => {
    const start = { ...layoutOf([0, 0, 1]), focus: 1 as Pane };
    const next = close(start, "t3");
    expect(next.split).toBe(false);
    expect(next.focus).toBe(0);
    expect(next.selected).toEqual(["t1", null]);
  });

  it("closing the selected tab selects the pane's last remaining tab; an emptied focused pane hands the focus over", () => {
    expect(close(layoutOf([0, 0, 0]), "t1").selected[0]).toBe("t3");
    const emptied = close({ ...layoutOf([0, 1, 1]), focus: 0 as Pane }, "t1");
    expect(emptied.split).toBe(true);
    expect(emptied.focus).toBe(1);
  });

  it("closeOthers leaves the other pane alone", () => {
    const next = closeOthers(layoutOf([0, 0, 1, 0]), "t2");
    expect(ids(next, 0)).toEqual(["t2"]);
    expect(ids(next, 1)).toEqual(["t3"]);
    expect(next.selected[0]).toBe("t2");
  });

  it("place before itself or before a tab of another pane changes nothing", () => {
    const start = layoutOf([0, 0, 1]);
    expect(place(start, "t1", 0, "t1")).toBe(start);
    expect(place(start, "t1", 0, "t3")).toBe(start);
    expect(place(start, "t9", 0, null)).toBe(start);
  });

  it("place inserts before a tab of the target pane, moves between panes and splits", () => {
    const within = place(layoutOf([0, 0, 0]), "t3", 0, "t1");
    expect(ids(within, 0)).toEqual(["t3", "t1", "t2"]);
    const across = place(layoutOf([0, 0], false), "t1", 1, null);
    expect(across.split).toBe(true);
    expect(across.selected).toEqual(["t2", "t1"]);
    expect(ids(move(across, "t1"), 0)).toEqual(["t2", "t1"]);
  });

  it("swap exchanges the panes, the selection and the focus", () => {
    const next = swap(layoutOf([0, 1]));
    expect(ids(next, 0)).toEqual(["t2"]);
    expect(next.selected).toEqual(["t2", "t1"]);
    expect(next.focus).toBe(1);
  });

  it("turning the split off focuses pane 0", () => {
    expect(toggleSplit({ ...layoutOf([0, 1]), focus: 1 })).toMatchObject({ split: false, focus: 0 });
  });

  it("adopting thread T closes the draft tab when T is open", () => {
    const draft = newConversation("ws", "d1");
    const start = open(layoutOf([0]), draft);
    const next = adopt(start, tabIdentity(draft), "t1", "标题");
    expect(next.tabs.map((tab) => tab.id)).toEqual(["t1"]);
  });

  it("adopting thread T from T's own tab (a follow-up) keeps the tab", () => {
    const start = open(layoutOf([0]), { kind: "conversation", thread: "T", workspace: "ws", topic: null });
    expect(adopt(start, "T", "T", "标题")).toBe(start);
  });

  it("adopting thread T otherwise gives the draft tab T and its title, and the selection follows", () => {
    const draft = newConversation("ws", "d1");
    const start = open(layoutOf([0]), draft);
    const next = adopt(start, tabIdentity(draft), "T", "新的研究");
    expect(next.tabs.map((tab) => tab.id)).toEqual(["t1", "T"]);
    expect(next.tabs[1].content).toEqual({ kind: "conversation", thread: "T", workspace: "ws", topic: null, title: "新的研究" });
    expect(next.selected[0]).toBe("T");
  });

  it("completion gives every shown pane a selected tab or a new conversation", () => {
    const empty: ContentLayout = { version: 1, tabs: [], selected: [null, null], focus: 0, split: false, ratio: 50 };
    const next = completeLayout(empty, "workspace-default", () => "d9");
    expect(next.selected[0]).toBe("new:workspace-default:draft:d9");
    const stale = completeLayout({ ...layoutOf([0, 1]), selected: ["gone", null] }, "ws", () => "x");
    expect(stale.selected).toEqual(["t1", "t2"]);
  });
});

describe("identities", () => {
  it.each([
    [newConversation("ws", "d", "tp"), "new:ws:topic:tp:draft:d"],
    [{ kind: "terminal", session: "s", thread: "", workspace: "ws", autoStart: true } as Content, "terminal:s"],
    [file("a/b.md"), 'file:["ws","t1","a/b.md"]'],
    [{ kind: "research-artifact", target: { kind: "run", id: "r", version: "2", title: "x" } } as Content, "research:run:r@2"],
  ])("%o is %s", (content, identity) => {
    expect(tabIdentity(content)).toBe(identity);
  });

  it("reads new-conversation keys back", () => {
    expect(parseNewConversationKey("new:ws:topic:tp:draft:d")).toEqual(newConversation("ws", "d", "tp"));
    expect(parseNewConversationKey("new:ws")).toEqual({ kind: "conversation", thread: "", workspace: "ws", topic: null });
    expect(parseNewConversationKey("thread-1")).toBeNull();
  });
});

describe("stored layout", () => {
  const stored = (tabs: unknown[], extra: Record<string, unknown> = {}) => ({ version: 1, tabs, selected: [null, null], ...extra });
  const entry = (content: unknown, pane = 0) => ({ id: "ignored", pane, content });

  it("rejects what is not a layout", () => {
    for (const value of [null, [], { version: 2, tabs: [] }, { version: 1 }, "x"]) expect(readStoredLayout(value)).toBeNull();
  });

  it("keeps the first 100 of 150 tabs", () => {
    const tabs = Array.from({ length: 150 }, (_, index) => entry(conversation(`t${index}`)));
    const read = readStoredLayout(stored(tabs))!;
    expect(read.tabs).toHaveLength(100);
    expect(read.tabs[99].id).toBe("t99");
  });

  it("keeps the first of a repeated identity", () => {
    const read = readStoredLayout(stored([entry(conversation("a"), 0), entry({ ...conversation("a"), title: "second" }, 1)]))!;
    expect(read.tabs).toEqual([{ id: "a", pane: 0, content: conversation("a") }]);
  });

  it.each([
    [90, 70],
    [10, 30],
    [55.5, 55.5],
    ["x", 50],
    [undefined, 50],
  ])("ratio %s reads as %s", (ratio, expected) => {
    expect(readStoredLayout(stored([], { ratio }))!.ratio).toBe(expected);
  });

  it("a stored terminal does not start by itself", () => {
    const read = readStoredLayout(stored([entry({ kind: "terminal", session: "s", thread: "", workspace: "ws", autoStart: true })]))!;
    expect(read.tabs[0].content).toMatchObject({ autoStart: false });
  });

  it("focus 1 only when split; the selection falls back to the pane's first tab", () => {
    const tabs = [entry(conversation("a")), entry(conversation("b"), 1), entry(conversation("c"), 1)];
    expect(readStoredLayout(stored(tabs, { focus: 1 }))!.focus).toBe(0);
    const split = readStoredLayout(stored(tabs, { focus: 1, split: true, selected: ["c", "gone"] }))!;
    expect(split).toMatchObject({ focus: 1, split: true, selected: ["a", "b"] });
    expect(readStoredLayout(stored(tabs, { split: "yes" }))!.split).toBe(false);
  });

  it.each([
    ["a string of 8192 characters", conversation("x".repeat(8192))],
    ["line 0", { kind: "file", target: { thread: "t", workspace: "ws", path: "a.md", line: 0 } }],
    ["line 1.5", { kind: "file", target: { thread: "t", workspace: "ws", path: "a.md", line: 1.5 } }],
    ["an unknown kind", { kind: "spreadsheet" }],
    ["a reference title of 300 characters", { kind: "research-artifact", target: { kind: "run", id: "r", version: "1", title: "x".repeat(300) } }],
    ["an unknown reference kind", { kind: "research-artifact", target: { kind: "paper", id: "r", version: "1", title: "t" } }],
    ["not an object", "conversation"],
  ])("%s drops that entry only", (_, bad) => {
    const read = readStoredLayout(stored([entry(conversation("before")), entry(bad), entry(conversation("after"))]))!;
    expect(read.tabs.map((tab) => tab.id)).toEqual(["before", "after"]);
  });

  it("keeps a string of 8191 characters, a line 3 and a reference title of 299 characters", () => {
    const read = readStoredLayout(stored([
      entry(conversation("x".repeat(8191))),
      entry({ kind: "file", target: { thread: "t", workspace: "ws", path: "a.md", line: 3 } }),
      entry({ kind: "research-artifact", target: { kind: "run", id: "r", version: "1", title: "x".repeat(299) } }),
    ]))!;
    expect(read.tabs).toHaveLength(3);
  });

  it("the initial layout holds the one conversation", () => {
    expect(initialLayout(newConversation("ws", "d") as never)).toMatchObject({ selected: ["new:ws:draft:d", null], split: false, ratio: 50 });
  });
});

describe("previewable files", () => {
  // By the last segment, lower-cased; a name without "." is its own extension.
  it.each([
    ["txt", ["text"]],
    ["png", ["image"]],
    ["ENV", ["text"]],
    ["svg", ["text", "image"]],
    ["notes/README", ["text"]],
    ["Makefile", ["text"]],
    ["Dockerfile", ["text"]],
    ["a/B.PY", ["text"]],
    [".gitignore", ["text"]],
    [".env", ["text"]],
    ["a.b.txt", ["text"]],
    ["chart.webp", ["image"]],
    ["C:\\work\\table.CSV", ["text", "table"]],
    ["data.parquet", ["table"]],
    // The desktop pages only a table whose name has an extension: these are
    // shown as text, or go to the system.
    ["csv", ["text"]],
    [".tsv", ["text"]],
    ["parquet", []],
    ["archive", []],
    ["readme.", []],
    ["report.pdf", []],
    ["archive.tar.gz", []],
    ["folder/", []],
  ])("%s: %j", (path, kinds) => {
    expect(previewKinds(path)).toEqual(kinds);
    expect(isPreviewable(path)).toBe(kinds.length > 0);
  });
});
