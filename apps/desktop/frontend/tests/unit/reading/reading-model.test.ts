import { describe, expect, test } from "vitest";
import { CACHE_BYTES, CACHE_RUNS, READ_FAILED, ReadingModel, RUN_GONE, type Caller } from "../../../src/reading/readingModel";
import type { ReadingRequest } from "../../../src/reading/records";
import { readingDesktop, run } from "./fixture";

const modelOf = (desktop: ReturnType<typeof readingDesktop>, initialRun: string | null = null) =>
  new ReadingModel("t1", { call: desktop.call as Caller, initialRun });

const pageRequests = (desktop: ReturnType<typeof readingDesktop>) =>
  desktop.calls.filter((entry) => entry.command === "reading_page").map((entry) => entry.args.requests as ReadingRequest[]);

describe("the reading model", () => {
  test("opening loads the stored run with nine runs before and ten after in one page", async () => {
    const desktop = readingDesktop(Array.from({ length: 40 }, (_, index) => run(index)));
    const model = modelOf(desktop, "r20");
    await model.refresh();
    expect(model.ready).toBe(true);
    const [first] = pageRequests(desktop);
    expect(first.map((request) => request.id)).toEqual(["r20", ...Array.from({ length: 20 }, (_, at) => `r${at + 11}`).filter((id) => id !== "r20")]);
    expect(first).toHaveLength(20);
    expect(model.conversation()?.messages.map((message) => message.id).slice(0, 2)).toEqual(["r0-u", "r0-a"]);
    // A stored run that is gone: the last run is loaded instead.
    const other = readingDesktop(Array.from({ length: 5 }, (_, index) => run(index)));
    await modelOf(other, "gone").refresh();
    expect(pageRequests(other)[0][0].id).toBe("r4");
  });

  test("scrolling through 100 runs keeps at most 60 runs and 8 MiB, never a visible or pinned run", async () => {
    // About 180 KB a run in the first half: there the byte limit holds fewer runs than the run limit.
    const desktop = readingDesktop(Array.from({ length: 100 }, (_, index) => run(index, index < 50 ? 60000 : 100)));
    const model = modelOf(desktop, "r0");
    await model.refresh();
    const pinned = model.pin("r0");
    let releases: (() => void)[] = [];
    for (let top = 0; top < 100; top += 3) {
      const visible = [top, top + 1, top + 2].filter((at) => at < 100).map((at) => `r${at}`);
      const next = visible.map((id) => model.observe(id));
      releases.forEach((release) => release());
      releases = next;
      for (const id of visible) await model.ensure(id);
      const cached = model.cachedRuns();
      for (const id of [...visible, "r0"]) expect(cached).toContain(id);
      expect(cached.length).toBeLessThanOrEqual(CACHE_RUNS);
      expect(model.cachedBytes()).toBeLessThanOrEqual(CACHE_BYTES);
    }
    pinned();
    expect(model.cachedRuns().length).toBeGreaterThan(0);
  });

  test("an outline of a lower revision and a chunk of a lower version are ignored", async () => {
    const desktop = readingDesktop([run(0), run(1)], { revision: 5 });
    const model = modelOf(desktop);
    await model.refresh();
    expect(model.state?.revision).toBe(5);
    desktop.world.runs.push(run(2));
    desktop.world.revision = 4;
    await model.refresh();
    expect(model.outline?.map((entry) => entry.id)).toEqual(["r0", "r1"]);

    desktop.world.revision = 6;
    desktop.world.runs[1] = { ...desktop.world.runs[1], version: 3, reply: "第三版" };
    await model.refresh();
    expect(model.chunk("r1")?.messages[1].content).toBe("第三版");
    // An older chunk arriving late changes nothing.
    desktop.world.runs[1] = { ...desktop.world.runs[1], version: 4 };
    desktop.rewrite.page = (answer) => ({ ...answer, chunks: answer.chunks.map((chunk) => ({ ...chunk, version: 2,
      messages: chunk.messages.map((message) => ({ ...message, content: "旧版" })) })) });
    desktop.world.revision = 7;
    await model.refresh();
    expect(model.chunk("r1")?.messages[1].content).toBe("第三版");
    expect(model.chunk("r1")?.version).toBe(3);
  });

  test("page requests carry the cached version and item revisions; unchanged items are kept from the cache", async () => {
    const desktop = readingDesktop([{ ...run(0), items: [{ id: "i1", revision: 1, content: "一" }, { id: "i2", revision: 2, content: "二" }] }]);
    const model = modelOf(desktop);
    await model.refresh();
    desktop.world.runs[0] = { ...desktop.world.runs[0], version: 2, items: [{ id: "i1", revision: 1, content: "一" }, { id: "i2", revision: 3, content: "二改" }] };
    // The desktop leaves out the item the request holds at its revision.
    desktop.rewrite.page = (answer) => ({ ...answer, chunks: answer.chunks.map((chunk) => ({ ...chunk, items: chunk.items.filter((item) => item.id !== "i1") })) });
    desktop.world.revision = 2;
    await model.refresh();
    expect(pageRequests(desktop)[1]).toEqual([{ id: "r0", version: 1, items: [{ id: "i1", revision: 1 }, { id: "i2", revision: 2 }] }]);
    expect(model.chunk("r0")?.items.map((item) => [item.id, item.content])).toEqual([["i1", "一"], ["i2", "二改"]]);
  });

  test("stale cached runs are read again 20 per page, one page after the other", async () => {
    const desktop = readingDesktop(Array.from({ length: 50 }, (_, index) => run(index)));
    const model = modelOf(desktop, "r9");
    await model.refresh();
    await model.ensure("r30");
    expect(model.cachedRuns()).toHaveLength(40);
    const before = pageRequests(desktop).length;
    desktop.world.runs = desktop.world.runs.map((entry) => ({ ...entry, version: 2 }));
    desktop.world.revision = 2;
    await model.refresh();
    const pages = pageRequests(desktop).slice(before);
    expect(pages.map((requests) => requests.length)).toEqual([20, 20]);
    expect(pages.flat().every((request) => request.version === 1)).toBe(true);
    expect(new Set(pages.flat().map((request) => request.id))).toEqual(new Set(model.cachedRuns()));
    expect(model.cachedRuns().every((id) => model.chunk(id)?.version === 2)).toBe(true);
  });

  test("runs a page leaves as remaining are asked for again at once", async () => {
    const desktop = readingDesktop(Array.from({ length: 12 }, (_, index) => run(index)), { pageRuns: 5 });
    const model = modelOf(desktop);
    await model.refresh();
    const pages = pageRequests(desktop);
    // The last run and nine before it; five come, the other five are asked for at once.
    expect(pages.map((requests) => requests.length)).toEqual([10, 5]);
    expect(pages[1].map((request) => request.id)).toEqual(["r6", "r7", "r8", "r9", "r10"]);
    expect(model.cachedRuns()).toHaveLength(10);

    // A page that delivers nothing and leaves everything remaining is not asked for again without end.
    const stuck = readingDesktop([run(0), run(1)]);
    stuck.rewrite.page = (answer) => ({ ...answer, chunks: [], remaining: [...answer.chunks.map((chunk) => chunk.run.id), ...answer.remaining] });
    const model2 = modelOf(stuck);
    await model2.refresh();
    expect(stuck.count("reading_page")).toBe(1);
    expect(model2.slotError("r1")).toBe(READ_FAILED);
  });

  test("a refresh asked for during a refresh runs once more at the end, not once per ask", async () => {
    const desktop = readingDesktop([run(0)]);
    const model = modelOf(desktop);
    const release = desktop.holdNext();
    const first = model.refresh();
    void model.refresh();
    void model.refresh();
    release();
    await first;
    expect(desktop.count("reading_outline")).toBe(2);

    // A model disposed while its outline is asked for takes no answer and tells no one.
    const held = desktop.holdNext();
    const told: number[] = [];
    const late = new ReadingModel("t1", { call: desktop.call as Caller });
    late.subscribe(() => told.push(late.serial));
    const reading = late.refresh();
    late.dispose();
    held();
    await reading;
    expect([late.outline, late.ready, told]).toEqual([null, false, []]);
  });

  test("ensure of a run removed by an edit fails with the gone text; a page failure stays with its runs", async () => {
    const desktop = readingDesktop([run(0), run(1)]);
    const model = modelOf(desktop);
    await model.refresh();
    desktop.world.runs.splice(1, 1);
    desktop.world.revision = 2;
    await model.refresh();
    await expect(model.ensure("r1")).rejects.toThrow(RUN_GONE);
    expect(model.chunk("r1")).toBeUndefined();

    const failing = modelOf({ ...desktop, call: (async (command: string, args: Record<string, unknown>) => {
      if (command === "reading_page") throw "读取失败";
      return desktop.call(command, args);
    }) as Caller } as never);
    await failing.refresh();
    expect(failing.ready).toBe(true);
    expect(failing.slotError("r0")).toBe("读取失败");
    expect(failing.error).toBe("");
  });

  test("an outline failure keeps the held outline and shows its text until a refresh succeeds", async () => {
    const desktop = readingDesktop([run(0)]);
    let fail = false;
    const model = new ReadingModel("t1", { call: (async (command: string, args: Record<string, unknown>) => {
      if (fail && command === "reading_outline") throw "会话不存在";
      return desktop.call(command, args);
    }) as Caller });
    await model.refresh();
    fail = true;
    await model.refresh();
    expect(model.error).toBe("会话不存在");
    expect(model.conversation()?.messages).toHaveLength(2);
    fail = false;
    await model.refresh();
    expect(model.error).toBe("");

    // An answer that is no outline is a failure, not an empty thread.
    const empty = new ReadingModel("t1", { call: (async () => null) as Caller });
    await empty.refresh();
    expect(empty.error).toBe(READ_FAILED);
    expect(empty.conversation()).toBeNull();
  });
});
