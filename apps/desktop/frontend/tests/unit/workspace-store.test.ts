// The workspace store against a scripted desktop on a fake clock: the
// draft-tab restore, the close flow, presentations, the thread-liveness rule
// and the unloading of hidden heavy tabs.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CheckpointPostponed, registerCheckpoint, registerDraftStatus } from "../../src/workspace/contentViews";
import { readDesktopState, type DesktopState } from "../../src/workspace/desktopState";
import { newConversation, open, tabIdentity, type Content, type ContentLayout } from "../../src/workspace/layout";
import {
  CHECKPOINT_FAILED,
  createWorkspaceStore,
  HELD_DRAFT_TEXT,
  UNLOAD_HIDDEN_MS,
  UNLOAD_INTERVAL_MS,
} from "../../src/workspace/store";

type Handler = (args: Record<string, unknown>) => unknown;

function setUp({ stored = {}, handlers = {}, guest = false }: { stored?: Record<string, unknown>; handlers?: Record<string, Handler>; guest?: boolean } = {}) {
  let saved: DesktopState | null = null;
  let writes = 0;
  const calls: { command: string; args: Record<string, unknown> }[] = [];
  const notices: [string, string][] = [];
  let ids = 0;
  let releases = 0;
  const store = createWorkspaceStore({
    storage: {
      read: () => saved ?? readDesktopState(JSON.stringify(stored), null),
      write: (state) => {
        saved = state;
        writes += 1;
      },
    },
    newId: () => `id${++ids}`,
    call: async <T,>(command: string, args: Record<string, unknown> = {}) => {
      calls.push({ command, args });
      const handler = handlers[command];
      return (handler ? await handler(args) : null) as T;
    },
    requireSignIn: () => !guest,
    isGuest: () => guest,
    hasDesktop: () => true,
    errorNotice: (id, error) => notices.push([id, String(error)]),
    dismissNotice: () => {},
    errorText: (error) => String(error),
    now: () => Date.now(),
    nextFrame: (run) => run(),
    releaseMemory: () => void (releases += 1),
  });
  return { store, calls, notices, saved: () => saved, writes: () => writes, releases: () => releases, layout: () => store.get().desktop.contentLayout };
}

const conversation = (thread: string): Content => ({ kind: "conversation", thread, workspace: "ws", topic: null });
const file = (path: string): Content => ({ kind: "file", target: { thread: "t1", workspace: "ws", path } });
const stored = (tabs: { pane: number; content: Content }[], extra: Partial<ContentLayout> = {}) =>
  ({ contentLayout: { version: 1, tabs: tabs.map((tab) => ({ id: "x", ...tab })), selected: [null, null], focus: 0, split: false, ratio: 50, ...extra } });
const flush = async () => {
  for (let round = 0; round < 10; round += 1) await Promise.resolve();
};

let cleanups: (() => void)[] = [];
beforeEach(() => {
  vi.useFakeTimers();
  cleanups = [];
});
afterEach(() => {
  cleanups.forEach((cleanup) => cleanup());
  vi.useRealTimers();
});

describe("draft-tab restore", () => {
  it("restores new-conversation tabs once, closes the listed ones, and a reload adds none", async () => {
    const draftKey = "new:ws:draft:d2";
    const handlers = { input_drafts: () => [["new:ws:topic:tp:draft:d3", "thread-x"], ["t-closed"]] };
    const world = setUp({
      stored: { ...stored([{ pane: 0, content: conversation("t-closed") }, { pane: 0, content: conversation("t1") }]), drafts: { [draftKey]: "草稿", blank: "  " } },
      handlers,
    });
    await world.store.start();
    const ids = world.layout().tabs.map((tab) => tab.id);
    expect(ids).toEqual(["t1", "new:ws:topic:tp:draft:d3", draftKey]);
    expect(world.saved()?.draftTabsVersion).toBe(1);
    // The same desktop state read again: the restore adds nothing.
    world.store.apply((layout) => open(layout, conversation("t1")));
    await world.store.start();
    expect(world.layout().tabs.map((tab) => tab.id)).toEqual(["t1", "new:ws:topic:tp:draft:d3", draftKey]);
  });

  it("a start that finds nothing to restore writes nothing", async () => {
    const world = setUp({ stored: stored([{ pane: 0, content: conversation("t1") }]), handlers: { input_drafts: () => [[], []] } });
    await world.store.start();
    expect(world.store.get().restore.status).toBe("done");
    expect(world.writes()).toBe(0);
  });

  it("a failed restore says so and runs again", async () => {
    let fail = true;
    const world = setUp({ handlers: { input_drafts: () => (fail ? Promise.reject("本地数据操作被中断") : [[], []]) } });
    await world.store.start();
    expect(world.store.get().restore).toEqual({ status: "failed", error: "草稿未能恢复：本地数据操作被中断" });
    fail = false;
    await world.store.restoreDrafts();
    expect(world.store.get().restore.status).toBe("done");
  });
});

describe("closing tabs", () => {
  const draft = newConversation("ws", "d1");
  const draftId = tabIdentity(draft);
  const twoTabs = () => stored([{ pane: 0, content: conversation("t1") }, { pane: 0, content: draft }]);

  it("a draft with text asks first; discarding sends input_discard_drafts with its identity and forgets the text", async () => {
    const world = setUp({ stored: { ...twoTabs(), drafts: { [draftId]: "未发送" }, goalDrafts: { [draftId]: true } }, handlers: { input_drafts: () => [[], []] } });
    await world.store.start();
    world.store.requestClose([draftId]);
    expect(world.store.get().confirmClose).toEqual([draftId]);
    expect(world.layout().tabs).toHaveLength(2);
    await world.store.confirmDiscard();
    expect(world.calls.find((call) => call.command === "input_discard_drafts")?.args).toEqual({ drafts: [draftId] });
    expect(world.layout().tabs.map((tab) => tab.id)).toEqual(["t1"]);
    expect(world.saved()?.drafts).toEqual({});
    expect(world.saved()?.goalDrafts).toEqual({});
    expect(world.store.get().confirmClose).toBeNull();
  });

  it("a draft with a send in flight refuses to close", async () => {
    const world = setUp({ stored: twoTabs(), handlers: { input_drafts: () => [[], []] } });
    cleanups.push(registerDraftStatus({ status: (key) => ({ held: key === draftId }) }));
    await world.store.start();
    world.store.requestClose([draftId, "t1"]);
    expect(world.notices).toEqual([["workspace", HELD_DRAFT_TEXT]]);
    expect(world.layout().tabs).toHaveLength(2);
    expect(world.store.get().confirmClose).toBeNull();
  });

  it("a failed discard keeps the tabs", async () => {
    const world = setUp({
      stored: { ...twoTabs(), drafts: { [draftId]: "x" } },
      handlers: { input_drafts: () => [[], []], input_discard_drafts: () => Promise.reject("存储失败") },
    });
    await world.store.start();
    world.store.requestClose([draftId]);
    await world.store.confirmDiscard();
    expect(world.notices).toEqual([["workspace", "未能关闭草稿：存储失败"]]);
    expect(world.layout().tabs).toHaveLength(2);
  });

  it("an empty draft and a thread's tab close at once; the guest sends no discard", async () => {
    const world = setUp({ stored: twoTabs(), handlers: { input_drafts: () => [[], []] }, guest: true });
    await world.store.start();
    world.store.requestClose([draftId]);
    await flush();
    expect(world.calls.some((call) => call.command === "input_discard_drafts")).toBe(false);
    expect(world.layout().tabs.map((tab) => tab.id)).toEqual(["t1"]);
  });
});

describe("threads and presentations", () => {
  const snapshot = (threads: { id: string; archived?: boolean; workspace?: string }[], archivedWorkspaces: string[] = []) => ({
    revision: 1,
    workspaces: [{ id: "ws", is_default: true, archived: false }, ...archivedWorkspaces.map((id) => ({ id, archived: true }))],
    threads: threads.map((thread) => ({ id: thread.id, workspace_id: thread.workspace ?? "ws", title: thread.id, archived: thread.archived ?? false })),
    topics: [],
  });

  it("a thread archived elsewhere, or in an archived workspace, closes its tab", async () => {
    const world = setUp({ stored: stored([{ pane: 0, content: conversation("t1") }, { pane: 0, content: conversation("t2") }, { pane: 0, content: conversation("t3") }]), handlers: { input_drafts: () => [[], []] } });
    await world.store.start();
    world.store.setSnapshot(snapshot([{ id: "t1" }, { id: "t2" }, { id: "t3", workspace: "old" }], ["old"]));
    expect(world.layout().tabs.map((tab) => tab.id)).toEqual(["t1", "t2"]);
    world.store.setSnapshot(snapshot([{ id: "t1" }, { id: "t2", archived: true }]));
    expect(world.layout().tabs.map((tab) => tab.id)).toEqual(["t1"]);
  });

  it("a file presentation waits until its thread is on screen, opens on the right and is acknowledged once shown", async () => {
    const world = setUp({ stored: stored([{ pane: 0, content: conversation("t1") }, { pane: 0, content: conversation("t2") }], { selected: ["t2", null] }), handlers: { input_drafts: () => [[], []] } });
    await world.store.start();
    const presentation = { id: "p1", thread: "t1", workspace: "ws", target: { kind: "file", path: "out/report.md" } };
    world.store.setPresentations([presentation]);
    expect(world.layout().tabs).toHaveLength(2);
    expect(world.calls.some((call) => call.command === "link_acknowledge_presentation")).toBe(false);
    world.store.apply((layout) => open(layout, conversation("t1")));
    const fileId = tabIdentity({ kind: "file", target: { thread: "t1", workspace: "ws", path: "out/report.md" } });
    expect(world.layout()).toMatchObject({ split: true, focus: 0, selected: ["t1", fileId] });
    expect(world.calls.filter((call) => call.command === "link_acknowledge_presentation").map((call) => call.args)).toEqual([{ id: "p1" }]);
    // The same presentation answered again before the desktop dropped it: handled once.
    world.store.setPresentations([presentation]);
    expect(world.calls.filter((call) => call.command === "link_acknowledge_presentation")).toHaveLength(1);
  });

  it("a non-previewable file is acknowledged at once and not opened; a failed acknowledgement is handled again", async () => {
    let fail = true;
    const world = setUp({
      stored: stored([{ pane: 0, content: conversation("t1") }]),
      handlers: { input_drafts: () => [[], []], link_acknowledge_presentation: () => (fail ? Promise.reject("x") : null) },
    });
    await world.store.start();
    const list = [{ id: "p2", thread: "t1", workspace: "ws", target: { kind: "file", path: "report.pdf" } }];
    world.store.setPresentations(list);
    await flush();
    expect(world.layout().tabs).toHaveLength(1);
    fail = false;
    world.store.setPresentations(list);
    await flush();
    expect(world.calls.filter((call) => call.command === "link_acknowledge_presentation")).toHaveLength(2);
  });

  it("a research result presentation opens its research tab on the right and is acknowledged once shown", async () => {
    const world = setUp({ stored: stored([{ pane: 0, content: conversation("t1") }]), handlers: { input_drafts: () => [[], []], link_acknowledge_presentation: () => null } });
    await world.store.start();
    world.store.setPresentations([{ id: "p3", thread: "t1", workspace: "ws", target: { kind: "publication", reference: { kind: "run", id: "r", version: "1" }, title: "回测" } }]);
    await flush();
    const tab = world.layout().tabs.find((entry) => entry.content.kind === "research-artifact");
    expect(tab?.id).toBe("research:run:r@1");
    expect(tab?.pane).toBe(1);
    expect(tab?.content).toEqual({ kind: "research-artifact", target: { kind: "run", id: "r", version: "1", title: "回测" } });
    expect(world.calls.filter((call) => call.command === "link_acknowledge_presentation").map((call) => call.args)).toEqual([{ id: "p3" }]);
  });
});

describe("unloading hidden heavy tabs", () => {
  // Opens `count` file tabs one second apart on the right, then shows a
  // conversation there; each layout change runs the sweep.
  async function withFiles(count: number, checkpoint?: (id: string) => Promise<void>) {
    const world = setUp({ stored: stored([{ pane: 0, content: conversation("t1") }]), handlers: { input_drafts: () => [[], []] } });
    await world.store.start();
    const ids = Array.from({ length: count }, (_, index) => tabIdentity(file(`f${index}.md`)));
    if (checkpoint) for (const id of ids) cleanups.push(registerCheckpoint(id, () => checkpoint(id)));
    for (let index = 0; index < count; index += 1) {
      const content = file(`f${index}.md`);
      vi.advanceTimersByTime(1000);
      world.store.apply((layout) => open(layout, content, 1));
    }
    vi.advanceTimersByTime(1000);
    world.store.apply((layout) => open(layout, conversation("t1"), 1));
    await flush();
    return { world, ids };
  }

  it("five heavy hidden tabs unload the oldest after its checkpoint", async () => {
    const saved: string[] = [];
    const { world, ids } = await withFiles(5, async (id) => void saved.push(id));
    await world.store.sweep();
    expect(saved).toEqual([ids[0]]);
    expect([...world.store.get().loaded].sort()).toEqual(ids.slice(1).sort());
  });

  it("the page lets memory go when a tab closes or a hidden heavy tab unloads, not when tabs open or change", async () => {
    const { world, ids } = await withFiles(5);
    // Six tabs opened and shown in turn; the oldest file unloaded once.
    expect(world.releases()).toBe(1);
    world.store.apply((layout) => open(layout, file("f1.md"), 1));
    await world.store.sweep();
    expect(world.releases()).toBe(1);
    world.store.requestClose([ids[2], ids[3]]);
    await flush();
    expect(world.layout().tabs.map((tab) => tab.id)).not.toContain(ids[2]);
    expect(world.releases()).toBe(2);
  });

  it("a failing checkpoint keeps the tab loaded with the notice", async () => {
    const { world, ids } = await withFiles(5, (id) => (id.includes("f0") ? Promise.reject("磁盘已满") : Promise.resolve()));
    expect(world.notices).toContainEqual(["tab-checkpoint", `${CHECKPOINT_FAILED}磁盘已满`]);
    expect(world.store.get().loaded.has(ids[0])).toBe(true);
  });

  it("a checkpoint postponed by a busy view shows nothing and is asked again at the next sweep", async () => {
    let busy = true;
    const asked: string[] = [];
    const { world, ids } = await withFiles(5, async (id) => {
      asked.push(id);
      if (busy) throw new CheckpointPostponed("研究页面正在处理请求，已保留页面。");
    });
    // Each of the five was asked, from the oldest, and each stays loaded.
    expect(asked.slice(0, 5)).toEqual(ids);
    expect(world.store.get().loaded.size).toBe(5);
    busy = false;
    asked.length = 0;
    await vi.advanceTimersByTimeAsync(UNLOAD_INTERVAL_MS);
    await flush();
    expect(asked).toEqual([ids[0]]);
    expect([...world.store.get().loaded].sort()).toEqual(ids.slice(1).sort());
    expect(world.notices).toEqual([]);
  });

  it("four hidden tabs unload after 300000 ms", async () => {
    const { world, ids } = await withFiles(4);
    await world.store.sweep();
    expect(world.store.get().loaded.size).toBe(4);
    vi.advanceTimersByTime(UNLOAD_HIDDEN_MS - 6000);
    await world.store.sweep();
    expect(world.store.get().loaded.size).toBe(4);
    // The store's own timer runs the sweep every 5 s.
    await vi.advanceTimersByTimeAsync(UNLOAD_INTERVAL_MS + 1000);
    expect(world.store.get().loaded.size).toBe(0);
    expect(ids.every((id) => world.layout().tabs.some((tab) => tab.id === id))).toBe(true);
    world.store.stop();
  });
});

describe("saved desktop state", () => {
  it("reads defaults for invalid values and takes the window-wide sidebar fields over the profile's", () => {
    const state = readDesktopState(
      JSON.stringify({ contentLayout: { version: 3 }, thread: 5, drafts: { a: "x", b: 1 }, goalDrafts: { a: true, b: "yes" },
                       sidebarOpen: true, sidebarWidth: 300, expandedGroups: ["g", 2] }),
      JSON.stringify({ sidebarOpen: false, sidebarWidth: 900 }),
    );
    expect(state).toMatchObject({ thread: "", workspace: "workspace-default", draftTopic: null, drafts: { a: "x" }, goalDrafts: { a: true },
                                  expandedGroups: ["g"], sidebarOpen: false, sidebarWidth: 420 });
    expect(state.contentLayout.tabs.map((tab) => tab.id)).toEqual(["new:workspace-default"]);
    expect(readDesktopState("not json", null)).toMatchObject({ sidebarOpen: true, sidebarWidth: 342 });
  });

  it("the focused pane's conversation is saved in the conversation fields", async () => {
    const world = setUp({ stored: stored([{ pane: 0, content: conversation("t1") }]), handlers: { input_drafts: () => [[], []] } });
    await world.store.start();
    world.store.apply((layout) => open(layout, newConversation("ws", "d5", "tp"), 1));
    expect(world.saved()).toMatchObject({ thread: "", workspace: "ws", draftTopic: "tp", draftId: "d5" });
    world.store.apply((layout) => open(layout, conversation("t1")));
    expect(world.saved()).toMatchObject({ thread: "t1", workspace: "ws", draftTopic: null });
    expect(world.saved()?.draftId).toBeUndefined();
  });

  it("a new conversation reuses an empty idle draft tab of the pane and records its origin", async () => {
    const world = setUp({ stored: stored([{ pane: 0, content: conversation("t1") }, { pane: 0, content: newConversation("workspace-default", "d1") }]),
                          handlers: { input_drafts: () => [[], []] } });
    await world.store.start();
    // The snapshot names the default workspace after the first tab was made under the name standing for it.
    world.store.setSnapshot({ revision: 1, workspaces: [{ id: "ws", is_default: true, archived: false }],
                              threads: [{ id: "t1", workspace_id: "ws", title: "t1", archived: false }], topics: [] });
    world.store.apply((layout) => open(layout, conversation("t1")));
    world.store.openNewConversation(0);
    expect(world.layout().tabs).toHaveLength(2);
    expect(world.layout().tabs[1].content).toMatchObject({ draftId: "d1", origin: { thread: "t1", workspace: "ws" } });
    world.store.setDraft("new:workspace-default:draft:d1", "有内容");
    world.store.openNewConversation(0);
    expect(world.layout().tabs).toHaveLength(3);
    expect(world.layout().tabs[2].content).toMatchObject({ workspace: "ws" });
    world.store.openNewConversation(0);
    expect(world.layout().tabs).toHaveLength(3);
  });
});

describe("openers", () => {
  it("file(pane) opens each picked entry with the pane's thread; a file link presents a previewable file and hands others to link_open", async () => {
    const world = setUp({
      stored: stored([{ pane: 0, content: conversation("t1") }]),
      handlers: { input_drafts: () => [[], []], path_pick: () => [{ path: "/w/a.md" }, { path: "/w/b.png" }], link_open: () => Promise.reject("无法打开") },
    });
    await world.store.start();
    await world.store.openFile(0);
    expect(world.calls.find((call) => call.command === "path_pick")?.args).toEqual({ directory: false, previewOnly: true });
    expect(world.layout().tabs.map((tab) => tab.content)).toEqual([conversation("t1"), file("/w/a.md"), file("/w/b.png")]);
    await world.store.openFileLink({ thread: "t1", workspace: "ws", path: "notes.txt" });
    expect(world.layout().selected[1]).toBe(tabIdentity(file("notes.txt")));
    await world.store.openFileLink({ thread: "t1", workspace: "ws", path: "paper.pdf" });
    expect(world.calls.find((call) => call.command === "link_open")?.args).toEqual({ thread: "t1", workspace: "ws", path: "paper.pdf", action: "default" });
    expect(world.notices).toEqual([["file-open", "无法打开"]]);
  });

  it("a ninth terminal is refused; a guest gets the sign-in window instead of a new tab", async () => {
    const terminals = Array.from({ length: 8 }, (_, index) => ({ pane: 0, content: { kind: "terminal", session: `s${index}`, thread: "", workspace: "ws", autoStart: false } as Content }));
    const world = setUp({ stored: stored(terminals), handlers: { input_drafts: () => [[], []] } });
    await world.store.start();
    world.store.openTerminal(0);
    expect(world.layout().tabs).toHaveLength(8);
    expect(world.notices).toEqual([["workspace", "最多打开 8 个终端，请先关闭不用的终端"]]);

    const guest = setUp({ stored: stored([{ pane: 0, content: conversation("t1") }]), handlers: { input_drafts: () => [[], []] }, guest: true });
    await guest.store.start();
    guest.store.openTerminal(0);
    guest.store.openNewConversation(0);
    expect(guest.layout().tabs).toHaveLength(1);
  });
});
