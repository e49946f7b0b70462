// The research page protocol, host side, against a scripted page: the
// handshake, the checks of what the page sends, the answers of the host
// services, the busy count and the view checkpoint, on fake timers.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ResearchBridge, type BridgeOptions } from "../../src/research/bridge";
import { CheckpointPostponed } from "../../src/workspace/contentViews";
import {
  CHECKPOINT_REFUSED, CHECKPOINT_TIMEOUT, LOAD_FAILED, NOT_LISTED, PAINT_FAILED, PROTOCOL, READ_RUNNING, relatedEntries, type Publication, type SummaryItem,
} from "../../src/research/protocol";

const STUDY = { kind: "study", id: "6f1d9c2e-4b7a-4e35-9a61-0c8d2f4b7e10", version: "1" } as const;
const OTHER = { kind: "study", id: "0c8d2f4b-4b7a-4e35-9a61-6f1d9c2e7e10", version: "2" } as const;
const SERIES = { kind: "series", id: "9a610c8d-4b7a-4e35-9a61-6f1d9c2e7e10", version: "1" } as const;
const CHANNEL = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

const catalog: SummaryItem[] = [
  { reference: OTHER, title: "另一篇", cover: "cover.png", references: [] },
  { reference: SERIES, title: "因子系列", references: [STUDY] },
];
const record: Publication = {
  item: { reference: STUDY, title: "动量研究", references: [OTHER] },
  body: "# 动量研究\n",
  files: [{ path: "notes.md", media_type: "text/markdown", bytes: 10 }, { path: "chart.png", media_type: "image/png", bytes: 99 }],
  references: [OTHER],
  related: [],
};

interface World {
  bridge: ResearchBridge;
  sent: { type: string; payload: unknown }[];
  calls: { command: string; args?: Record<string, unknown> }[];
  page(type: string, payload?: unknown, from?: Partial<{ origin: string; channel: string; protocol: string; source: unknown }>): void;
  errors: string[];
  stored: Map<string, string>;
  fallback: ReturnType<typeof vi.fn<() => void>>;
  painted: ReturnType<typeof vi.fn<() => void>>;
  quoted: unknown[];
  actions: BridgeOptions["actions"];
  researchChanged(): void;
  handlers: Record<string, (args?: Record<string, unknown>) => unknown>;
  sentOf(type: string): { type: string; payload: unknown }[];
}

function setUp({ target = null as typeof STUDY | null, handlers = {} as World["handlers"], options = {} as Partial<BridgeOptions> } = {}): World {
  const sent: World["sent"] = [];
  const calls: World["calls"] = [];
  const frameWindow = { postMessage: (message: { type: string; payload: unknown }, origin: string) => {
    expect(origin).toBe("*");
    sent.push({ type: message.type, payload: message.payload });
  } };
  let listener: ((event: unknown) => void) | null = null;
  const errors: string[] = [];
  const stored = new Map<string, string>();
  let researchHandler = () => {};
  const quoted: unknown[] = [];
  const all: World["handlers"] = {
    studio_publications: () => ({ items: catalog }),
    studio_publication: () => record,
    ...handlers,
  };
  const world = {
    sent, calls, errors, stored, quoted, handlers: all,
    fallback: vi.fn<() => void>(), painted: vi.fn<() => void>(),
    page(type: string, payload: unknown = null, from: Partial<{ origin: string; channel: string; protocol: string; source: unknown }> = {}) {
      listener?.({
        source: "source" in from ? from.source : frameWindow, origin: from.origin ?? "null",
        data: { protocol: from.protocol ?? PROTOCOL, channel: from.channel ?? CHANNEL, type, payload },
      });
    },
    researchChanged: () => researchHandler(),
    sentOf: (type: string) => sent.filter((entry) => entry.type === type),
  } as unknown as World;
  world.actions = {
    open: vi.fn(), quote: async (quote) => void quoted.push(quote), previewFile: vi.fn(async () => {}), download: vi.fn(async () => {}),
    archive: vi.fn(async () => {}), shortcut: vi.fn(), pointerActivity: vi.fn(), focused: vi.fn(), activity: vi.fn(), deleted: vi.fn(),
  };
  world.bridge = new ResearchBridge({
    channel: CHANNEL,
    frameWindow: () => frameWindow as unknown as Window,
    frameFocused: () => true,
    windowFocused: () => false,
    target,
    call: async <T,>(command: string, args?: Record<string, unknown>) => {
      calls.push({ command, args });
      const handler = all[command];
      if (!handler) throw new Error(`未脚本化的命令 ${command}`);
      return (await handler(args)) as T;
    },
    onResearchChanged: (handler) => {
      researchHandler = handler;
      return () => (researchHandler = () => {});
    },
    storage: { getItem: (key) => stored.get(key) ?? null, setItem: (key, value) => void stored.set(key, value) },
    appearance: () => ({ theme: "light", reducedMotion: false, variables: {} }),
    observeAppearance: () => () => {},
    shortcuts: () => ({ new: "Ctrl+N" }),
    observeShortcuts: () => () => {},
    lifecycle: () => (target ? { archived: false, busy: false } : undefined),
    lifecycleBusy: () => false,
    setError: (text) => errors.push(text),
    painted: world.painted,
    fallback: world.fallback,
    busyChanged: () => {},
    actions: world.actions,
    errorText: (error) => (error instanceof Error ? error.message : String(error)),
    messages: {
      addEventListener: (_type: string, handler: unknown) => void (listener = handler as (event: unknown) => void),
      removeEventListener: () => void (listener = null),
    } as never,
    ...options,
  });
  return world;
}

const settle = async () => {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
  await vi.advanceTimersByTimeAsync(0);
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

async function initialised(target: typeof STUDY | null = null, handlers: World["handlers"] = {}) {
  const world = setUp({ target, handlers });
  world.page("ready", { capabilities: ["publication-reader-v1", "view-checkpoint-v1"] });
  await settle();
  expect(world.sentOf("init")).toHaveLength(1);
  return world;
}

describe("the handshake", () => {
  it("a page that answers hello and one that was first both get one init, however many ready come", async () => {
    for (const order of ["page first", "host first"]) {
      const world = setUp();
      if (order === "page first") world.page("ready", { capabilities: [] });
      expect(world.sent[0].type).toBe("hello");
      await settle();
      world.page("ready", { capabilities: [] });
      world.page("ready", { capabilities: [] });
      world.page("ready", { capabilities: [] });
      await settle();
      expect(world.sentOf("init")).toHaveLength(1);
      expect(world.sentOf("init")[0].payload).toMatchObject({ publications: catalog, shortcuts: { new: "Ctrl+N" }, storage: {} });
      world.bridge.dispose();
    }
  });

  it("a target with only view-checkpoint-v1 gets the basic reader and no init; without a target the page gets init", async () => {
    const withTarget = setUp({ target: STUDY });
    withTarget.page("ready", { capabilities: ["view-checkpoint-v1"] });
    await settle();
    expect(withTarget.fallback).toHaveBeenCalledTimes(1);
    expect(withTarget.sentOf("init")).toHaveLength(0);

    const room = setUp();
    room.page("ready", { capabilities: ["view-checkpoint-v1"] });
    await settle();
    expect(room.fallback).not.toHaveBeenCalled();
    expect(room.sentOf("init")).toHaveLength(1);
  });

  it("the init of a target carries the publication with its related entries, its lifecycle and its own stored keys", async () => {
    const world = setUp({ target: STUDY });
    world.stored.set("mirvresearch.related.v1.study." + STUDY.id, "true");
    world.stored.set("mirvresearch.related.v1.study.other", "false");
    world.stored.set("kestrova.research.studio.v2", "{}");
    world.page("ready", { capabilities: ["publication-reader-v1"] });
    await settle();
    const init = world.sentOf("init")[0].payload as Record<string, unknown>;
    expect(init.target).toEqual(STUDY);
    expect(init.lifecycle).toEqual({ archived: false, busy: false });
    expect(init.storage).toEqual({ "kestrova.research.studio.v2": "{}", ["mirvresearch.related.v1.study." + STUDY.id]: "true" });
    expect((init.publication as Publication).related).toEqual([
      { reference: OTHER, title: "另一篇", unavailable: false },
      { reference: SERIES, title: "因子系列", unavailable: false },
    ]);
  });

  it("messages of another source, origin, channel or protocol are dropped, and page requests before init too", async () => {
    const world = setUp();
    for (const from of [{ origin: "http://127.0.0.1" }, { channel: "other" }, { protocol: "kestrova.research.v0" }, { source: {} }]) {
      world.page("ready", { capabilities: [] }, from);
    }
    world.page("storage", { key: "kestrova.research.studio.v2", value: "x" });
    await settle();
    expect(world.sentOf("init")).toHaveLength(0);
    expect(world.stored.size).toBe(0);
  });

  it("no ready within 15 s and no painted within 15 s of init are the frame's errors; painted reveals it", async () => {
    const silent = setUp();
    await vi.advanceTimersByTimeAsync(14999);
    expect(silent.errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(silent.errors).toEqual([LOAD_FAILED]);

    const slow = await initialised();
    await vi.advanceTimersByTimeAsync(15000);
    expect(slow.errors).toEqual([PAINT_FAILED]);

    const fine = await initialised();
    fine.page("painted");
    fine.page("painted");
    await vi.advanceTimersByTimeAsync(15000);
    expect(fine.painted).toHaveBeenCalledTimes(1);
    expect(fine.errors).toEqual([]);
  });

  it("after dispose nothing more is posted", async () => {
    const world = await initialised();
    const before = world.sent.length;
    world.bridge.dispose();
    world.researchChanged();
    world.page("read-file", { requestId: "r1", path: "notes.md" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(world.sent.length).toBe(before);
  });
});

describe("the page's storage", () => {
  it.each([
    ["kestrova.research.studio.v2", "x".repeat(4095), true],
    ["kestrova.research.studio.v2", "x".repeat(4096), false],
    ["kestrova.research.studio.v3", "x", false],
    ["mirvresearch.backtest.a-1.12", "{}", true],
    ["mirvresearch.backtest.a-1.1x", "{}", false],
    ["mirvresearch.related.v1.series.a-1", "true", true],
    ["mirvresearch.related.v1.note.a-1", "true", false],
    ["kestrova.research.studio.v2", 3, false],
  ])("%s with a value of %#: kept %s", async (key, value, kept) => {
    const world = await initialised();
    world.page("storage", { key, value });
    expect(world.stored.has(key)).toBe(kept);
  });
});

describe("reading files", () => {
  it("a requestId of 65 characters gets no answer; 64 does", async () => {
    const world = await initialised(STUDY, { studio_publication_text: () => "笔记" });
    world.page("read-file", { requestId: "a".repeat(65), path: "notes.md" });
    world.page("read-file", { requestId: "a".repeat(64), path: "notes.md" });
    await settle();
    expect(world.sentOf("file").map((entry) => entry.payload)).toEqual([{ requestId: "a".repeat(64), text: "笔记" }]);
  });

  it("a second read while one runs is answered at once with the busy text", async () => {
    let release!: (text: string) => void;
    const world = await initialised(STUDY, { studio_publication_text: () => new Promise<string>((resolve) => (release = resolve)) });
    world.page("read-file", { requestId: "r1", path: "notes.md" });
    world.page("read-file", { requestId: "r2", path: "notes.md" });
    await settle();
    expect(world.sentOf("file").map((entry) => entry.payload)).toEqual([{ requestId: "r2", error: READ_RUNNING }]);
    release("好");
    await settle();
    expect(world.sentOf("file").at(-1)!.payload).toEqual({ requestId: "r1", text: "好" });
  });

  it("reads outside the manifests are refused; an image read and a cover read go to the image command", async () => {
    const listedFiles = [
      { path: "big.json", media_type: "application/json", bytes: 2097153 },
      { path: "table.csv", media_type: "text/csv", bytes: 10 },
      { path: "ok.json", media_type: "application/json", bytes: 2097152 },
    ];
    const world = await initialised(STUDY, {
      studio_publication_text: () => "{}",
      studio_publication_image: () => "data:image/png;base64,AA==",
      research_request: () => ({ status: "done", result: { reference: OTHER } }),
      studio_publication: (args) => (args?.reference as { id: string }).id === OTHER.id
        ? { ...record, item: { reference: OTHER, title: "另一篇" }, files: listedFiles } : record,
    });
    // The files of another publication are known once a job answer named it.
    world.page("research-request", { requestId: "q1", operation: "job", args: { id: "j" } });
    await settle();
    const cases: [Record<string, unknown>, Record<string, unknown>][] = [
      [{ path: "absent.md" }, { error: NOT_LISTED }],
      [{ path: "notes.md" }, { text: "{}" }],
      [{ path: "chart.png", image: true }, { text: "data:image/png;base64,AA==" }],
      [{ path: "cover.png", cover: OTHER }, { error: NOT_LISTED }],
      [{ path: "cover.png", cover: OTHER, image: true }, { text: "data:image/png;base64,AA==" }],
      [{ path: "big.json", listed: OTHER }, { error: NOT_LISTED }],
      [{ path: "table.csv", listed: OTHER }, { error: NOT_LISTED }],
      [{ path: "ok.json", listed: OTHER, image: true }, { error: NOT_LISTED }],
      [{ path: "ok.json", listed: OTHER }, { text: "{}" }],
    ];
    for (const [index, [request, answer]] of cases.entries()) {
      world.page("read-file", { requestId: `f${index}`, ...request });
      await settle();
      expect(world.sentOf("file").at(-1)!.payload, JSON.stringify(request)).toEqual({ requestId: `f${index}`, ...answer });
    }
    const images = world.calls.filter((entry) => entry.command === "studio_publication_image").map((entry) => entry.args);
    expect(images).toEqual([{ reference: STUDY, path: "chart.png" }, { reference: OTHER, path: "cover.png" }]);
  });
});

describe("the view checkpoint", () => {
  const state = (size: number) => {
    const base = { schema: 1, values: { text: "" }, scroll: 0, storage: {} };
    const empty = JSON.stringify(base).length;
    return { ...base, values: { text: "x".repeat(size - empty) } };
  };

  it("a state of 65536 JSON characters is kept, one more is refused", async () => {
    for (const [size, kept] of [[65536, true], [65537, false]] as const) {
      const world = await initialised();
      const saved = world.bridge.checkpoint();
      const request = world.sentOf("checkpoint-view")[0].payload as { requestId: string };
      world.page("view-checkpoint", { requestId: request.requestId, safe: true, state: state(size) });
      if (kept) expect((await saved).length).toBe(65536);
      else await expect(saved).rejects.toThrow("状态无效或过大");
    }
  });

  it("an answer after 2 s is ignored; the checkpoint has failed; an unsafe page fails it too", async () => {
    const world = await initialised();
    const saved = world.bridge.checkpoint();
    const failed = expect(saved).rejects.toThrow(CHECKPOINT_TIMEOUT);
    await vi.advanceTimersByTimeAsync(2000);
    await failed;
    const request = world.sentOf("checkpoint-view")[0].payload as { requestId: string };
    world.page("view-checkpoint", { requestId: request.requestId, safe: true, state: state(100) });

    // An unsafe page is busy: postponed, not failed.
    const unsafe = world.bridge.checkpoint();
    const second = world.sentOf("checkpoint-view")[1].payload as { requestId: string };
    world.page("view-checkpoint", { requestId: second.requestId, safe: false, state: state(100) });
    await expect(unsafe).rejects.toBeInstanceOf(CheckpointPostponed);
  });

  it("is postponed while a page request runs and refused without the capability", async () => {
    let release!: (value: unknown) => void;
    const world = await initialised(null, { studio_publication_page: () => new Promise((resolve) => (release = resolve)) });
    world.page("query-publications", { requestId: "p1", request: { kind: "study", page: 1 } });
    await settle();
    await expect(world.bridge.checkpoint()).rejects.toBeInstanceOf(CheckpointPostponed);
    release({ items: [], total: 0, page: 1 });
    await settle();
    expect(world.sentOf("publication-page").at(-1)!.payload).toEqual({ requestId: "p1", result: { items: [], total: 0, page: 1 } });
    const saved = world.bridge.checkpoint();
    const request = world.sentOf("checkpoint-view")[0].payload as { requestId: string };
    world.page("view-checkpoint", { requestId: request.requestId, safe: true, state: state(100) });
    await expect(saved).resolves.toContain('"schema":1');

    const old = setUp();
    old.page("ready", { capabilities: ["publication-reader-v1"] });
    await settle();
    const refused = old.bridge.checkpoint();
    await expect(refused).rejects.toThrow(CHECKPOINT_REFUSED);
    await expect(refused).rejects.not.toBeInstanceOf(CheckpointPostponed);
    expect(old.sentOf("checkpoint-view")).toHaveLength(0);
  });
});

describe("live updates and actions", () => {
  it("five research-changed within 150 ms make one catalog read and one message", async () => {
    const world = await initialised();
    const reads = () => world.calls.filter((entry) => entry.command === "studio_publications").length;
    expect(reads()).toBe(1);
    for (let i = 0; i < 5; i += 1) {
      world.researchChanged();
      await vi.advanceTimersByTimeAsync(30);
    }
    await vi.advanceTimersByTimeAsync(150);
    await settle();
    expect(reads()).toBe(2);
    expect(world.sentOf("publications")).toHaveLength(1);
  });

  it("a quote of the target goes on with the catalog's title; one of another source is dropped", async () => {
    const world = await initialised(STUDY);
    const quote = (source: object) => ({ schemaVersion: 1, kind: "text", source, locator: "p", quote: "一段", createdAt: "2025-01-01T00:00:00Z" });
    world.page("reference", quote({ ...OTHER, title: "另一篇" }));
    await settle();
    world.page("reference", quote({ ...STUDY, title: "页面自称的标题" }));
    await settle();
    expect(world.quoted).toHaveLength(1);
    expect((world.quoted[0] as { source: unknown }).source).toEqual({ ...STUDY, title: "动量研究" });
  });

  it("a saved result listed by \"results\" can be opened afterwards", async () => {
    const run = { kind: "run", id: "3e5f7a9b-4b7a-4e35-9a61-6f1d9c2e7e10", version: "1" } as const;
    const world = await initialised(STUDY, {
      research_request: () => [{ reference: run, title: "回测结果 fast=5", summary: "" }],
      studio_publication_status: () => ({ deleted_at: null }),
      studio_publication: (args) => (args?.reference as { id: string }).id === run.id ? { ...record, item: { reference: run, title: "回测结果 fast=5" } } : record,
    });
    world.page("open", { ...run, title: "回测结果 fast=5" });
    await settle();
    const open = world.actions.open as ReturnType<typeof vi.fn>;
    expect(open).not.toHaveBeenCalled();
    world.page("research-request", { requestId: "q1", operation: "results", args: { reference: STUDY } });
    await settle();
    world.page("open", { ...run, title: "回测结果 fast=5" });
    await settle();
    expect(open.mock.calls).toEqual([[run, "回测结果 fast=5"]]);
  });

  it("a listing is ignored with a target or a requestId over 100 characters", async () => {
    const world = await initialised(null, { studio_publication_page: () => ({ items: [], total: 0, page: 1 }) });
    world.page("query-publications", { requestId: "x".repeat(101), request: {} });
    world.page("query-publications", { requestId: 7, request: {} });
    await settle();
    expect(world.sentOf("publication-page")).toHaveLength(0);
    const shown = await initialised(STUDY, { studio_publication_page: () => ({ items: [], total: 0, page: 1 }) });
    shown.page("query-publications", { requestId: "p", request: {} });
    await settle();
    expect(shown.sentOf("publication-page")).toHaveLength(0);
  });
});

describe("the keyboard focus", () => {
  // The window does not always make the frame its active element when a
  // click goes from one frame into another: the page's own word counts
  // while the window's document does not hold the focus.
  it.each([
    { name: "the frame is the window's active element", active: true, own: true, said: [], acts: true, claims: 0 },
    { name: "the page took the focus, the window's document has none", active: false, own: false, said: [true], acts: true, claims: 1 },
    { name: "the page says so while the window's document holds the focus", active: false, own: true, said: [true], acts: false, claims: 0 },
    { name: "the page lost the focus again", active: false, own: false, said: [true, false], acts: false, claims: 1 },
    { name: "the page sends no boolean", active: false, own: false, said: ["yes"], acts: false, claims: 0 },
    { name: "nothing says the frame holds it", active: false, own: false, said: [], acts: false, claims: 0 },
  ])("a forwarded key and the pane's focus: $name", async ({ active, own, said, acts, claims }) => {
    const world = setUp({ options: { frameFocused: () => active, windowFocused: () => own } });
    world.page("ready", { capabilities: ["view-checkpoint-v1"] });
    await settle();
    for (const value of said) world.page("focus", value);
    world.page("shortcut", "close");
    expect((world.actions.shortcut as ReturnType<typeof vi.fn>).mock.calls).toEqual(acts ? [["close"]] : []);
    expect(world.actions.focused).toHaveBeenCalledTimes(claims);
  });
});

describe("related entries", () => {
  it("keep the references first, then the entries naming the publication, without its own key, once each", () => {
    const publication: Publication = {
      ...record,
      references: [OTHER, { kind: "run", id: "gone", version: "1" }, STUDY],
      related: [{ reference: { kind: "run", id: "gone", version: "3" }, title: "旧运行", unavailable: false }],
    };
    const list: SummaryItem[] = [...catalog, { reference: { ...OTHER, version: "9" }, title: "另一篇新版", references: [STUDY] }];
    expect(relatedEntries(publication, list)).toEqual([
      { reference: { ...OTHER, version: "9" }, title: "另一篇新版", unavailable: false },
      { reference: { kind: "run", id: "gone", version: "3" }, title: "旧运行", unavailable: false },
      { reference: SERIES, title: "因子系列", unavailable: false },
    ]);
  });
});
