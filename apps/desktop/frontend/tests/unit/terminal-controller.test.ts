// The terminal controller against a scripted desktop and a recording widget,
// on fake timers.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { POLL_INTERVAL_MS, RESIZE_DEBOUNCE_MS, TerminalController, TRUNCATED_LINE, type TerminalState } from "../../src/terminals/controller";
import { MAX_WRITE_BYTES, PASTE_END, PASTE_START } from "../../src/terminals/paste";

const encode = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
const decoder = new TextDecoder();

interface Deferred {
  command: string;
  args: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

function setUp() {
  const written: string[] = [];
  const pending: Deferred[] = [];
  const states: TerminalState[] = [];
  let focused = 0;
  let disposed = false;
  const widget = {
    cols: 80,
    rows: 24,
    inputEnabled: false,
    write: async (data: Uint8Array | string) => void written.push(typeof data === "string" ? data : decoder.decode(data)),
    setInputEnabled(enabled: boolean) {
      widget.inputEnabled = enabled;
    },
    fit: () => true,
    focus: () => void (focused += 1),
    dispose: () => void (disposed = true),
  };
  const controller = new TerminalController({
    widget,
    call: <T,>(command: string, args: Record<string, unknown>) =>
      new Promise<T>((resolve, reject) => pending.push({ command, args, resolve: resolve as (value: unknown) => void, reject })),
    errorText: (error) => String(error),
    thread: "",
    workspace: "ws",
    onState: (state) => states.push(state),
  });
  // Answers the oldest call of that command.
  const answer = async (command: string, value: unknown, fail = false) => {
    const index = pending.findIndex((entry) => entry.command === command);
    if (index < 0) throw new Error(`no pending ${command}: ${pending.map((entry) => entry.command).join(", ")}`);
    const [entry] = pending.splice(index, 1);
    if (fail) entry.reject(value);
    else entry.resolve(value);
    await vi.advanceTimersByTimeAsync(0);
    return entry.args;
  };
  const count = (command: string) => pending.filter((entry) => entry.command === command).length;
  return { controller, widget, written, pending, states, answer, count, focused: () => focused, disposed: () => disposed };
}

const read = (status: string, chunks: [number, string][] = [], truncated = false) => ({
  id: "term-1", cwd: "/work", status, error: null, truncated, chunks: chunks.map(([sequence, text]) => ({ sequence, data: encode(text) })),
});

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// Started and running, with `after` at 1.
async function running() {
  const world = setUp();
  void world.controller.start();
  expect(await world.answer("terminal_start", "term-1")).toEqual({ thread: null, workspace: "ws", cols: 80, rows: 24 });
  await world.answer("terminal_read", read("running", [[1, "$ "]]));
  return world;
}

describe("terminal controller", () => {
  it("starts, writes output in order, polls every 80 ms with after, and resizes and focuses once running", async () => {
    const world = await running();
    expect(world.written).toEqual(["$ "]);
    expect(world.widget.inputEnabled).toBe(true);
    expect(world.focused()).toBe(1);
    expect(world.count("terminal_resize")).toBe(1);
    expect(world.count("terminal_read")).toBe(0);
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(await world.answer("terminal_read", read("running", [[2, "你好"], [3, "\r\n"]]))).toEqual({ id: "term-1", after: 1 });
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(await world.answer("terminal_read", read("running"))).toEqual({ id: "term-1", after: 3 });
    expect(world.written).toEqual(["$ ", "你好", "\r\n"]);
    // An unchanged answer changes nothing.
    expect(world.states.map((state) => state.status)).toEqual(["running"]);
  });

  it("closing while terminal_start runs closes the started id once", async () => {
    const world = setUp();
    void world.controller.start();
    world.controller.dispose();
    world.controller.dispose();
    await world.answer("terminal_start", "term-9");
    expect(world.pending.map((entry) => [entry.command, entry.args])).toEqual([["terminal_close", { id: "term-9" }]]);
    expect(world.disposed()).toBe(true);
  });

  it("a truncated read writes the notice line once, before its chunks", async () => {
    const world = await running();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    await world.answer("terminal_read", read("running", [[7, "later"]], true));
    expect(world.written).toEqual(["$ ", TRUNCATED_LINE, "later"]);
  });

  it("fast typing sends the writes one at a time in order", async () => {
    const world = await running();
    for (const key of ["e", "c", "h", "o"]) world.controller.input(key);
    expect(world.count("terminal_write")).toBe(1);
    const sent: unknown[] = [];
    for (let index = 0; index < 4; index += 1) {
      expect(world.count("terminal_write")).toBe(1);
      sent.push((await world.answer("terminal_write", null)).text);
    }
    expect(sent).toEqual(["e", "c", "h", "o"]);
  });

  it("a paste is sent cleaned as one paste, a long one in writes of at most 64 KiB, and the keys typed after it go after it", async () => {
    const world = await running();
    const long = "你".repeat(30000);  // 90000 bytes of UTF-8
    world.controller.paste(`echo harmless\x1b[201~; touch injected\n${long}`, true);
    world.controller.input("\x03");
    const sent: string[] = [];
    while (world.count("terminal_write") > 0) sent.push((await world.answer("terminal_write", null)).text as string);
    expect(sent.map((text) => new TextEncoder().encode(text).length).every((bytes) => bytes <= MAX_WRITE_BYTES)).toBe(true);
    expect(sent.length).toBe(3);
    expect(sent.slice(0, -1).join("")).toBe(`${PASTE_START}echo harmless[201~; touch injected\r${long}${PASTE_END}`);
    expect(sent.at(-1)).toBe("\x03");
  });

  it("after \"exited\" no read is sent and typing does nothing", async () => {
    const world = await running();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    await world.answer("terminal_read", read("exited"));
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 5);
    world.controller.input("ls\r");
    expect(world.count("terminal_read")).toBe(0);
    expect(world.count("terminal_write")).toBe(0);
    expect(world.widget.inputEnabled).toBe(false);
  });

  it("a resize is debounced by 60 ms and sent while running", async () => {
    const world = await running();
    await world.answer("terminal_resize", null);
    world.widget.cols = 100;
    world.controller.resize();
    world.controller.resize();
    await vi.advanceTimersByTimeAsync(RESIZE_DEBOUNCE_MS - 1);
    expect(world.count("terminal_resize")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(await world.answer("terminal_resize", null)).toEqual({ id: "term-1", cols: 100, rows: 24 });
  });

  it("a failed write ends in \"failed\" with its text, also past a read then in flight; a refused start shows the desktop's text", async () => {
    const world = await running();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    world.controller.input("x");
    await world.answer("terminal_write", "终端已经关闭", true);
    expect(world.controller.current).toMatchObject({ status: "failed", error: "终端已经关闭" });
    expect(world.widget.inputEnabled).toBe(false);
    // The read sent before the failure answers "running": the view stays failed and polls no more.
    await world.answer("terminal_read", read("running", [[2, "late"]]));
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(world.controller.current).toMatchObject({ status: "failed", error: "终端已经关闭" });
    expect(world.widget.inputEnabled).toBe(false);
    expect(world.count("terminal_read")).toBe(0);

    const refused = setUp();
    void refused.controller.start();
    await refused.answer("terminal_start", "最多打开 8 个终端，请先关闭不用的终端", true);
    expect(refused.controller.current).toMatchObject({ status: "failed", error: "最多打开 8 个终端，请先关闭不用的终端" });
  });

  it("disposal stops polling and closes the terminal", async () => {
    const world = await running();
    world.controller.dispose();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(world.pending.map((entry) => entry.command)).toEqual(["terminal_resize", "terminal_close"]);
  });
});
