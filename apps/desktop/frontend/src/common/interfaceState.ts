// The remembered interface state of one profile: a key/value store mirrored
// into the desktop (`ui_state_get`, `ui_state_set`). Changes are batched for
// 30 ms and written one batch at a time; a change not yet confirmed by the
// desktop is also kept in the window's local storage (the pending copy) and
// sent first at the next start, so that a close, a crash or a reload loses
// nothing.

export const PENDING_PREFIX = "kestrova.ui-pending.v1:";
export const PENDING_INVALID = "待保存的界面状态格式无效";
// The desktop's refusal of a batch it will never take: retrying cannot help.
export const UI_STATE_REFUSED = "界面保存内容无效或过大";
export const STORAGE_FAILURE_EVENT = "kestrova-storage-failure";
export const STORAGE_SAVED_EVENT = "kestrova-storage-saved";
export const WRITE_DELAY_MS = 30;

export type Changes = Record<string, string | null>;

export interface StorageFailureDetail {
  error: unknown;
  // True when the desktop refused the batch for good and it was dropped.
  dropped: boolean;
}

export interface InterfaceStateDeps {
  // Sends a batch (`ui_state_set`); rejects with the desktop's error.
  send(values: Changes): Promise<unknown>;
  // Reads the stored values (`ui_state_get`).
  read(): Promise<unknown>;
  storage(): Storage | null;
  raise(event: string, detail?: StorageFailureDetail): void;
}

// The retry delay after the n-th failed write in a row: 2, 4, 8, 16, 32 and
// then 60 seconds.
export function retryDelayMs(failures: number): number {
  return Math.min(60000, 1000 * 2 ** Math.min(failures, 6));
}

function isChanges(value: unknown): value is Changes {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  return Object.values(value).every((entry) => typeof entry === "string" || entry === null);
}

// The changes a pending copy holds, or null when it holds anything else.
function readChanges(raw: string): Changes | null {
  try {
    const parsed: unknown = JSON.parse(raw);
    return isChanges(parsed) ? parsed : null;
  } catch {
    return null;
  }
}

export class InterfaceStateStore {
  private values: Map<string, string> | null = null;
  private unsent = new Map<string, string | null>();
  private pendingCopy = new Map<string, string | null>();
  private inFlight: Promise<void> | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private failures = 0;
  private scope = "";
  private loaded = false;

  constructor(private readonly deps: InterfaceStateDeps) {}

  get ready(): boolean {
    return this.values !== null;
  }

  get pending(): boolean {
    return this.inFlight !== null || this.unsent.size > 0;
  }

  entries(): [string, string][] {
    return this.values ? [...this.values] : [];
  }

  // Loads the values of a scope, after sending what the previous page left
  // unconfirmed. A pending copy that is not a map of texts and nulls, or that
  // the desktop refuses for good, is dropped with the storage notice: kept, it
  // would stop every later start the same way. One the desktop does not take
  // now stays pending over the values read, with the notice, and is retried
  // like any write. Rejects when the values cannot be read (or the call was
  // cancelled by a profile switch).
  async load(scope: string): Promise<void> {
    if (this.loaded) await this.flush().catch(() => {});
    const guest = scope === "guest";
    const key = PENDING_PREFIX + scope;
    let undelivered: { changes: Changes; error: unknown } | null = null;
    if (!guest) {
      let raw: string | null = null;
      try {
        raw = this.deps.storage()?.getItem(key) ?? null;
      } catch {
        // A storage that cannot be read has no copy to send.
      }
      const parsed = raw === null ? {} : readChanges(raw);
      if (parsed === null) {
        this.deps.raise(STORAGE_FAILURE_EVENT, { error: PENDING_INVALID, dropped: true });
      } else if (Object.keys(parsed).length > 0) {
        try {
          await this.deps.send(parsed);
        } catch (error) {
          if (error instanceof Error && error.name === "AbortError") throw error;
          if (error === UI_STATE_REFUSED) this.deps.raise(STORAGE_FAILURE_EVENT, { error, dropped: true });
          else undelivered = { changes: parsed, error };
        }
      }
    }
    const values = new Map<string, string>();
    if (!guest) {
      const stored = await this.deps.read();
      if (typeof stored === "object" && stored !== null) {
        for (const [name, value] of Object.entries(stored)) if (typeof value === "string") values.set(name, value);
      }
    }
    this.scope = scope;
    this.values = values;
    this.unsent.clear();
    this.pendingCopy.clear();
    this.failures = 0;
    this.loaded = true;
    if (undelivered !== null) {
      for (const [name, value] of Object.entries(undelivered.changes)) {
        if (value === null) values.delete(name);
        else values.set(name, value);
        this.unsent.set(name, value);
        this.pendingCopy.set(name, value);
      }
      this.failures = 1;
      this.deps.raise(STORAGE_FAILURE_EVENT, { error: undelivered.error, dropped: false });
      this.schedule(retryDelayMs(this.failures));
      return;
    }
    if (!guest) {
      try {
        this.deps.storage()?.removeItem(key);
      } catch {
        // The copy was sent or dropped; a stale one is only read again.
      }
    }
  }

  getItem(key: string): string | null {
    return this.values?.get(key) ?? null;
  }

  setItem(key: string, value: string | null) {
    if (this.values === null) return;
    if ((this.values.get(key) ?? null) === value) return;
    if (value === null) this.values.delete(key);
    else this.values.set(key, value);
    this.unsent.set(key, value);
    this.pendingCopy.set(key, value);
    this.savePendingCopy();
    this.schedule(WRITE_DELAY_MS);
  }

  // Sends every unsent change and resolves once the desktop has confirmed
  // them all. A failure other than the desktop's definite refusal keeps the
  // changes and retries them later with a growing delay.
  async flush(): Promise<void> {
    this.cancelTimer();
    try {
      await this.flushOnce();
    } catch (error) {
      const dropped = error === UI_STATE_REFUSED;
      this.deps.raise(STORAGE_FAILURE_EVENT, { error, dropped });
      if (!dropped) {
        this.failures += 1;
        this.schedule(retryDelayMs(this.failures));
      }
      throw error;
    }
  }

  private async flushOnce(): Promise<void> {
    // A write this flush waited for that the desktop refused for good is
    // this flush's failure too: what it was to confirm is lost.
    let refused = false;
    for (;;) {
      if (this.inFlight !== null) {
        await this.inFlight.catch((error: unknown) => {
          if (error === UI_STATE_REFUSED) refused = true;
        });
        continue;
      }
      if (this.unsent.size === 0) {
        if (refused) throw UI_STATE_REFUSED;
        return;
      }
      const batch = new Map(this.unsent);
      this.unsent.clear();
      const write = this.write(batch);
      this.inFlight = write;
      try {
        await write;
        refused = false;
      } finally {
        if (this.inFlight === write) this.inFlight = null;
      }
    }
  }

  private async write(batch: Map<string, string | null>): Promise<void> {
    try {
      await this.deps.send(Object.fromEntries(batch));
    } catch (error) {
      if (error === UI_STATE_REFUSED) {
        this.confirm(batch);
      } else {
        for (const [name, value] of batch) if (!this.unsent.has(name)) this.unsent.set(name, value);
      }
      throw error;
    }
    this.confirm(batch);
    this.failures = 0;
    this.deps.raise(STORAGE_SAVED_EVENT);
  }

  // Forgets the pending copy of each sent key that has not changed since.
  private confirm(batch: Map<string, string | null>) {
    for (const [name, value] of batch) {
      if (this.pendingCopy.has(name) && this.pendingCopy.get(name) === value) this.pendingCopy.delete(name);
    }
    this.savePendingCopy();
  }

  private savePendingCopy() {
    if (this.scope === "guest") return;
    const key = PENDING_PREFIX + this.scope;
    try {
      const storage = this.deps.storage();
      if (!storage) return;
      if (this.pendingCopy.size === 0) storage.removeItem(key);
      else storage.setItem(key, JSON.stringify(Object.fromEntries(this.pendingCopy)));
    } catch (error) {
      this.deps.raise(STORAGE_FAILURE_EVENT, { error, dropped: false });
    }
  }

  private schedule(delay: number) {
    if (this.timer !== undefined) return;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.flush().catch(() => {});
    }, delay);
  }

  private cancelTimer() {
    clearTimeout(this.timer);
    this.timer = undefined;
  }
}
