// The reading model of one thread screen: the thread's outline (one entry per
// run with the previews of its messages), a cache of run chunks loaded in
// batches around the runs the reader looks at, and the `Conversation` view
// that the thread view lists. The outline is re-read on every new snapshot
// revision and merged by the conversation's revision; stale chunks are read
// again; the cache is kept to 60 runs and 8 MiB without ever dropping a run
// on screen or pinned.

import { errorText } from "../common/commands";
import type { Conversation, Message } from "../common/conversation";
import type {
  ConversationItem, ReadingChunk, ReadingEntry, ReadingOutline, ReadingPage, ReadingRequest, ReadingState, RunDetail,
} from "./records";

export const RUN_GONE = "目标轮次已不存在，请刷新对话";
export const READ_FAILED = "暂时无法读取这段对话";
export const CACHE_RUNS = 60;
export const CACHE_BYTES = 8388608;
export const PAGE_RUNS = 20;
const BEFORE = 9;
const AFTER = 10;

export type Caller = <T>(command: string, args: Record<string, unknown>) => Promise<T>;

export interface ReadingModelOptions {
  call: Caller;
  // The run of the stored reading position, loaded first.
  initialRun?: string | null;
  limits?: { runs: number; bytes: number };
}

interface Cached {
  chunk: ReadingChunk;
  bytes: number;
}

const encoder = new TextEncoder();
export const chunkBytes = (chunk: ReadingChunk) => encoder.encode(JSON.stringify(chunk)).length;

// A chunk merged into the cached one of its run: items by id in the new
// order (ids without an item dropped), messages by id, new ones replacing old.
export function mergeChunk(cached: ReadingChunk | undefined, next: ReadingChunk): ReadingChunk {
  if (cached === undefined) return next;
  const items = new Map<string, ConversationItem>();
  for (const item of cached.items) items.set(item.id, item);
  for (const item of next.items) items.set(item.id, item);
  const ordered: ConversationItem[] = [];
  for (const id of next.item_order ?? []) {
    const item = items.get(id);
    if (item !== undefined) ordered.push(item);
  }
  const messages = new Map<string, Message>();
  for (const message of cached.messages) messages.set(message.id, message);
  for (const message of next.messages) messages.set(message.id, message);
  return { ...next, items: ordered, messages: [...messages.values()] };
}

export class ReadingModel {
  readonly threadId: string;
  private readonly call: Caller;
  private readonly limits: { runs: number; bytes: number };
  private initialRun: string | null;
  private held: { state: ReadingState; entries: ReadingEntry[] } | null = null;
  private readonly cache = new Map<string, Cached>();
  private readonly visible = new Map<string, number>();
  private readonly pins = new Map<string, number>();
  private readonly inFlight = new Map<string, Promise<void>>();
  private readonly slotErrors = new Map<string, string>();
  private readonly subscribers = new Set<() => void>();
  private view: Conversation | null = null;
  private viewSerial = -1;
  private wanted = 0;
  private refreshing = false;
  private initialised = false;
  private disposed = false;
  error = "";
  ready = false;
  serial = 0;

  constructor(threadId: string, options: ReadingModelOptions) {
    this.threadId = threadId;
    this.call = options.call;
    this.initialRun = options.initialRun ?? null;
    this.limits = options.limits ?? { runs: CACHE_RUNS, bytes: CACHE_BYTES };
  }

  subscribe = (subscriber: () => void) => {
    this.subscribers.add(subscriber);
    return () => {
      this.subscribers.delete(subscriber);
    };
  };

  getSerial = () => this.serial;

  private notify() {
    if (this.disposed) return;
    this.serial += 1;
    for (const subscriber of [...this.subscribers]) subscriber();
  }

  dispose() {
    this.disposed = true;
    this.subscribers.clear();
  }

  get outline(): ReadingEntry[] | null {
    return this.held?.entries ?? null;
  }

  get state(): ReadingState | null {
    return this.held?.state ?? null;
  }

  // ---- refresh ----------------------------------------------------------------

  // Re-reads the outline; a call while one runs makes that one go once more.
  async refresh(): Promise<void> {
    this.wanted += 1;
    if (this.refreshing) return;
    this.refreshing = true;
    try {
      let done = 0;
      while (done !== this.wanted && !this.disposed) {
        done = this.wanted;
        await this.refreshOnce();
      }
    } finally {
      this.refreshing = false;
    }
  }

  retry = () => void this.refresh();

  private async refreshOnce() {
    const known = (this.held?.entries ?? []).map((entry) => ({ id: entry.id, version: entry.version }));
    let answer: ReadingOutline;
    try {
      answer = await this.call<ReadingOutline>("reading_outline", { threadId: this.threadId, known });
    } catch (failure) {
      if (this.disposed) return;
      this.error = errorText(failure) || READ_FAILED;
      this.notify();
      return;
    }
    if (this.disposed) return;
    if (typeof answer !== "object" || answer === null || !Array.isArray(answer.entries) || typeof answer.state !== "object" || answer.state === null) {
      this.error = READ_FAILED;
      this.notify();
      return;
    }
    const byId = new Map<string, ReadingEntry>();
    for (const entry of this.held?.entries ?? []) byId.set(entry.id, entry);
    for (const entry of answer.entries ?? []) byId.set(entry.id, entry);
    const order = Array.isArray(answer.order) ? answer.order : (this.held?.entries ?? []).map((entry) => entry.id);
    const entries: ReadingEntry[] = [];
    for (const id of order) {
      const entry = byId.get(id);
      if (entry !== undefined) entries.push(entry);
    }
    if (this.held !== null && (answer.state?.revision ?? 0) < this.held.state.revision) return;
    this.held = { state: answer.state, entries };
    const present = new Set(entries.map((entry) => entry.id));
    for (const id of [...this.cache.keys()]) if (!present.has(id)) this.cache.delete(id);
    this.error = "";
    this.notify();
    await this.reloadStale();
    await this.initialise();
  }

  private entryOf(runId: string): ReadingEntry | undefined {
    return this.held?.entries.find((entry) => entry.id === runId);
  }

  private async reloadStale() {
    const stale = (this.held?.entries ?? [])
      .filter((entry) => {
        const cached = this.cache.get(entry.id);
        return cached !== undefined && cached.chunk.version !== entry.version;
      })
      .map((entry) => entry.id);
    for (let at = 0; at < stale.length && !this.disposed; at += PAGE_RUNS) {
      await this.load(stale.slice(at, at + PAGE_RUNS)).catch(() => {});
    }
  }

  private async initialise() {
    if (this.initialised || this.held === null) return;
    this.initialised = true;
    const entries = this.held.entries;
    const target = this.initialRun !== null && this.entryOf(this.initialRun) ? this.initialRun : entries.at(-1)?.id ?? null;
    if (target !== null) await this.ensure(target).catch(() => {});
    this.ready = true;
    this.notify();
  }

  // ---- loading ------------------------------------------------------------------

  // Loads the run (and its neighbourhood) unless it is cached at its version.
  async ensure(runId: string): Promise<void> {
    const entries = this.held?.entries ?? [];
    const index = entries.findIndex((entry) => entry.id === runId);
    if (index < 0) throw new Error(RUN_GONE);
    const cached = this.cache.get(runId);
    if (cached !== undefined && cached.chunk.version === entries[index].version) {
      this.cache.delete(runId);
      this.cache.set(runId, cached);
      return;
    }
    const running = this.inFlight.get(runId);
    if (running !== undefined) return running;
    const batch = [runId];
    for (let at = Math.max(0, index - BEFORE); at <= Math.min(entries.length - 1, index + AFTER) && batch.length < PAGE_RUNS; at += 1) {
      const id = entries[at].id;
      if (!batch.includes(id) && !this.inFlight.has(id)) batch.push(id);
    }
    return this.load(batch);
  }

  private load(ids: string[]): Promise<void> {
    const work = this.loadNow(ids);
    const settled = work.finally(() => {
      for (const id of ids) if (this.inFlight.get(id) === settled) this.inFlight.delete(id);
    });
    for (const id of ids) this.inFlight.set(id, settled);
    return settled;
  }

  private async loadNow(ids: string[]): Promise<void> {
    const requests: ReadingRequest[] = ids.map((id) => {
      const cached = this.cache.get(id)?.chunk;
      return cached === undefined
        ? { id, version: null, items: [] }
        : { id, version: cached.version, items: cached.items.map((item) => ({ id: item.id, revision: item.revision })) };
    });
    let page: ReadingPage;
    try {
      page = await this.call<ReadingPage>("reading_page", { threadId: this.threadId, requests });
      if (typeof page !== "object" || page === null || !Array.isArray(page.chunks)) throw READ_FAILED;
    } catch (failure) {
      if (!this.disposed) {
        const text = errorText(failure) || READ_FAILED;
        for (const id of ids) this.slotErrors.set(id, text);
        this.notify();
      }
      throw failure;
    }
    if (this.disposed) return;
    for (const chunk of page.chunks) {
      const id = chunk.run.id;
      const cached = this.cache.get(id);
      if (cached !== undefined && chunk.version < cached.chunk.version) continue;
      const merged = mergeChunk(cached?.chunk, chunk);
      this.cache.delete(id);
      this.cache.set(id, { chunk: merged, bytes: chunkBytes(merged) });
      this.slotErrors.delete(id);
    }
    this.trim(new Set(ids));
    this.notify();
    const remaining = (page.remaining ?? []).filter((id) => this.entryOf(id) !== undefined);
    if (remaining.length === 0) return;
    // A page that delivered nothing would be asked for again without end.
    if (page.chunks.length === 0) {
      for (const id of remaining) this.slotErrors.set(id, READ_FAILED);
      this.notify();
      throw new Error(READ_FAILED);
    }
    await this.loadNow(remaining);
  }

  // Drops the least recently used runs until the cache is within its limits,
  // keeping runs on screen, pinned runs and `keep`.
  private trim(keep: Set<string> = new Set()) {
    let bytes = 0;
    for (const entry of this.cache.values()) bytes += entry.bytes;
    for (const [id, entry] of [...this.cache]) {
      if (this.cache.size <= this.limits.runs && bytes <= this.limits.bytes) break;
      if (keep.has(id) || (this.visible.get(id) ?? 0) > 0 || (this.pins.get(id) ?? 0) > 0) continue;
      this.cache.delete(id);
      bytes -= entry.bytes;
    }
  }

  // ---- slots, pins and details --------------------------------------------------------

  private counted(counts: Map<string, number>, runId: string, onRelease: () => void): () => void {
    counts.set(runId, (counts.get(runId) ?? 0) + 1);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      const left = (counts.get(runId) ?? 1) - 1;
      if (left > 0) counts.set(runId, left);
      else counts.delete(runId);
      onRelease();
    };
  }

  // Counts a visible slot of the run; the release lets the cache trim it.
  observe(runId: string): () => void {
    return this.counted(this.visible, runId, () => this.trim());
  }

  pin(runId: string): () => void {
    const release = this.counted(this.pins, runId, () => this.trim());
    this.notify();
    return () => {
      release();
      this.notify();
    };
  }

  pinned(runId: string): boolean {
    return (this.pins.get(runId) ?? 0) > 0;
  }

  chunk(runId: string): ReadingChunk | undefined {
    return this.cache.get(runId)?.chunk;
  }

  // The slot state of a run: its load failure, or whether it is being read.
  slotError(runId: string): string {
    return this.slotErrors.get(runId) ?? "";
  }

  loading(runId: string): boolean {
    return this.inFlight.has(runId);
  }

  cachedRuns(): string[] {
    return [...this.cache.keys()];
  }

  cachedBytes(): number {
    let bytes = 0;
    for (const entry of this.cache.values()) bytes += entry.bytes;
    return bytes;
  }

  detail(runId: string): Promise<RunDetail> {
    return this.call<RunDetail>("reading_detail", { threadId: this.threadId, runId });
  }

  // The conversation of the outline: every entry's message previews in order.
  conversation(): Conversation | null {
    if (!this.ready || this.held === null) return null;
    if (this.view !== null && this.viewSerial === this.serial) return this.view;
    const messages: Message[] = [];
    for (const entry of this.held.entries) {
      for (const message of entry.messages) {
        messages.push({ id: message.id, run_id: message.run_id, role: message.role, content: message.preview, partial: false });
      }
    }
    this.view = { ...this.held.state, messages } as Conversation;
    this.viewSerial = this.serial;
    return this.view;
  }
}
