// One channel of the research page protocol, host side: the listener and
// its acceptance rules, "hello", the load and paint waits, the catalog read
// and "init", the pushes that follow (appearance, shortcuts, publications,
// related, lifecycle), the answers and actions for the page's requests, the
// busy count and the view checkpoint. Everything it needs of the window
// comes in through `BridgeOptions`, so a test can drive it with a scripted
// page.

import {
  accepted, catalogList, channelStorageKeys, checkedQuote, CHECKPOINT_CAPABILITY, CHECKPOINT_INVALID, CHECKPOINT_REFUSED,
  CHECKPOINT_TIMEOUT, CHECKPOINT_WAIT_MS, envelope, isObject, isPublicationTarget, LOAD_FAILED, LOAD_WAIT_MS, PAINT_FAILED,
  PAINT_WAIT_MS, plainReference, publicationRecord, READ_RUNNING, READER_CAPABILITY, REFRESH_DELAY_MS, relatedEntries,
  resolveOpen, resolveRead, storageKeyAccepted, storageValueAccepted, viewStateText, type Lifecycle, type Publication,
  type QuoteReference, type Reference, type SummaryItem,
} from "./protocol";
import { CheckpointPostponed } from "../workspace/contentViews";

export interface BridgeActions {
  // Opens a publication as a research tab (its status was checked).
  open(reference: Reference, title: string): void;
  quote(quote: QuoteReference): Promise<void>;
  previewFile(publication: Publication, path: string): Promise<void>;
  download(publication: Publication, path: string): Promise<void>;
  archive(): Promise<void>;
  shortcut(action: string): void;
  pointerActivity(): void;
  // The page took the keyboard focus (a click or a focus move into it).
  focused(): void;
  // The user started something long (a backtest or a running job).
  activity(): void;
  // A deleted publication was met before an open, a preview or a download.
  deleted(status: unknown, file: string | null): void;
}

export interface BridgeOptions {
  channel: string;
  // The frame element's window, or null once it has none.
  frameWindow(): Window | null;
  // The window's active element is the frame element.
  frameFocused(): boolean;
  // The window's own document holds the keyboard focus (none of its frames).
  windowFocused(): boolean;
  target: Reference | null;
  // The saved view state to pass in "init", if any.
  viewState?: unknown;
  call<T>(command: string, args?: Record<string, unknown>): Promise<T>;
  // Subscribes to "research-changed"; answers the unsubscribe.
  onResearchChanged(handler: () => void): () => void;
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  appearance(): unknown;
  observeAppearance(push: () => void): () => void;
  shortcuts(): Record<string, string>;
  observeShortcuts(push: () => void): () => void;
  lifecycle(): Lifecycle | undefined;
  // Busy from outside the page's messages (the lifecycle's archive change).
  lifecycleBusy(): boolean;
  setError(text: string): void;
  painted(): void;
  fallback(): void;
  busyChanged(count: number): void;
  actions: BridgeActions;
  errorText(error: unknown): string;
  // The window whose "message" events carry the page's messages.
  messages?: Pick<Window, "addEventListener" | "removeEventListener">;
}

type Timer = ReturnType<typeof setTimeout>;

export class ResearchBridge {
  private disposed = false;
  private ready = false;
  private capabilities: string[] = [];
  private initSent = false;
  private fallbackChosen = false;
  private paintedOnce = false;
  // The page's last word on the keyboard focus ("focus").
  private pageFocused = false;
  private loadTimer: Timer | undefined;
  private paintTimer: Timer | undefined;
  private refreshTimer: Timer | undefined;
  private refreshSerial = 0;
  private catalog: SummaryItem[] | null = null;
  private listed: SummaryItem[] = [];
  private publication: Publication | null = null;
  private busy = 0;
  private reading = false;
  private oneAtATime = new Set<string>();
  private checkpointWait: { requestId: string; resolve(text: string): void; reject(error: Error): void; timer: Timer } | null = null;
  private cleanups: (() => void)[] = [];
  private readonly listener = (event: MessageEvent) => this.receive(event);

  constructor(private readonly options: BridgeOptions) {
    const messages = options.messages ?? window;
    messages.addEventListener("message", this.listener as EventListener);
    this.cleanups.push(() => messages.removeEventListener("message", this.listener as EventListener));
    this.post("hello");
    this.loadTimer = setTimeout(() => {
      if (!this.ready) this.fail(LOAD_FAILED);
    }, LOAD_WAIT_MS);
    this.cleanups.push(options.onResearchChanged(() => this.scheduleRefresh()));
    void this.readCatalog();
  }

  // Ends the channel: nothing more is sent and late answers are dropped.
  dispose() {
    if (this.disposed) return;
    this.disposed = true;
    clearTimeout(this.loadTimer);
    clearTimeout(this.paintTimer);
    clearTimeout(this.refreshTimer);
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    if (this.checkpointWait) {
      clearTimeout(this.checkpointWait.timer);
      this.checkpointWait.reject(new Error(CHECKPOINT_TIMEOUT));
      this.checkpointWait = null;
    }
  }

  // The frame loaded another document: the channel ends with the load error.
  navigated() {
    if (this.disposed) return;
    this.options.setError(LOAD_FAILED);
    this.dispose();
  }

  get isDisposed() {
    return this.disposed;
  }

  // A page whose view a checkpoint can keep: it answered "ready" with the
  // checkpoint capability and was not replaced by the basic reader.
  get keepsView() {
    return this.ready && !this.fallbackChosen && this.capabilities.includes(CHECKPOINT_CAPABILITY);
  }

  // Sends the current lifecycle (also before "init").
  sendLifecycle() {
    if (this.options.target === null) return;
    this.post("lifecycle", { lifecycle: this.options.lifecycle() });
  }

  // Asks the page for its view; resolves with the state's JSON text.
  checkpoint(): Promise<string> {
    if (this.disposed) return Promise.reject(new Error(CHECKPOINT_TIMEOUT));
    // Busy (the page not ready yet, a request of the page or a lifecycle
    // change running, another checkpoint outstanding): postponed, not failed.
    if (!this.ready || this.options.lifecycleBusy() || this.busy > 0 || this.checkpointWait !== null) {
      return Promise.reject(new CheckpointPostponed(CHECKPOINT_REFUSED));
    }
    if (!this.capabilities.includes(CHECKPOINT_CAPABILITY)) return Promise.reject(new Error(CHECKPOINT_REFUSED));
    const requestId = crypto.randomUUID();
    return new Promise<string>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.checkpointWait = null;
        reject(new Error(CHECKPOINT_TIMEOUT));
      }, CHECKPOINT_WAIT_MS);
      this.checkpointWait = { requestId, resolve, reject, timer };
      this.post("checkpoint-view", { requestId });
    });
  }

  // ---- sending --------------------------------------------------------------

  private post(type: string, payload: unknown = null) {
    if (this.disposed) return;
    const target = this.options.frameWindow();
    // The sandboxed page has no origin to name.
    target?.postMessage(envelope(this.options.channel, type, payload), "*");
  }

  private fail(text: string) {
    if (this.disposed) return;
    this.options.setError(text);
  }

  private count(delta: 1 | -1) {
    this.busy += delta;
    this.options.busyChanged(this.busy);
  }

  // Runs an action for a page message inside the busy count.
  private async busyWhile<T>(work: () => Promise<T>): Promise<T> {
    this.count(1);
    try {
      return await work();
    } finally {
      this.count(-1);
    }
  }

  // ---- the catalog ----------------------------------------------------------

  private catalogWithPublication(list: SummaryItem[], publication: Publication | null) {
    return publication ? [...list, publication.item] : list;
  }

  private async readBoth(): Promise<{ list: SummaryItem[]; publication: Publication | null }> {
    const target = isPublicationTarget(this.options.target) ? this.options.target : null;
    const [listAnswer, record] = await Promise.all([
      this.options.call<unknown>("studio_publications"),
      target ? this.options.call<unknown>("studio_publication", { reference: plainReference(target) }) : Promise.resolve(null),
    ]);
    const list = catalogList(listAnswer);
    let publication = target ? publicationRecord(record) : null;
    if (publication) publication = { ...publication, related: relatedEntries(publication, list) };
    return { list, publication };
  }

  private async readCatalog() {
    try {
      const { list, publication } = await this.readBoth();
      if (this.disposed) return;
      this.listed = list;
      this.publication = publication;
      this.catalog = this.catalogWithPublication(list, publication);
      this.tryInit();
    } catch (error) {
      this.fail(this.options.errorText(error));
    }
  }

  private scheduleRefresh() {
    if (this.disposed) return;
    clearTimeout(this.refreshTimer);
    const serial = ++this.refreshSerial;
    this.refreshTimer = setTimeout(() => void this.refresh(serial), REFRESH_DELAY_MS);
  }

  private async refresh(serial: number) {
    try {
      const { list, publication } = await this.readBoth();
      if (this.disposed || serial !== this.refreshSerial) return;
      this.listed = list;
      if (this.options.target !== null && this.publication !== null) {
        if (publication) this.publication = publication;
        this.catalog = this.catalogWithPublication(list, this.publication);
        if (this.initSent) this.post("related", { related: this.publication.related });
      } else {
        this.catalog = this.catalogWithPublication(list, this.publication);
        if (this.initSent) this.post("publications", { publications: list });
      }
    } catch (error) {
      if (serial === this.refreshSerial) this.fail(this.options.errorText(error));
    }
  }

  // ---- the handshake ----------------------------------------------------------

  private tryInit() {
    if (!this.ready || this.catalog === null || this.initSent || this.fallbackChosen || this.disposed) return;
    if (this.publication !== null && !this.capabilities.includes(READER_CAPABILITY)) {
      this.fallbackChosen = true;
      this.options.fallback();
      return;
    }
    this.initSent = true;
    const target = this.options.target;
    const storage: Record<string, string> = {};
    for (const key of channelStorageKeys(target)) {
      const value = this.options.storage.getItem(key);
      if (value !== null) storage[key] = value;
    }
    const payload: Record<string, unknown> = {
      publications: this.listed,
      appearance: this.options.appearance(),
      shortcuts: this.options.shortcuts(),
      storage,
    };
    if (target !== null) {
      payload.target = target;
      if (this.publication) payload.publication = this.publication;
      payload.lifecycle = this.options.lifecycle();
    }
    if (this.options.viewState !== undefined) payload.viewState = this.options.viewState;
    this.paintTimer = setTimeout(() => {
      if (!this.paintedOnce) this.fail(PAINT_FAILED);
    }, PAINT_WAIT_MS);
    this.post("init", payload);
    this.cleanups.push(this.options.observeAppearance(() => this.post("appearance", { appearance: this.options.appearance() })));
    this.cleanups.push(this.options.observeShortcuts(() => this.post("shortcuts", { shortcuts: this.options.shortcuts() })));
  }

  // ---- receiving --------------------------------------------------------------

  private receive(event: MessageEvent) {
    if (this.disposed) return;
    const message = accepted(event, this.options.frameWindow(), this.options.channel);
    if (message === null) return;
    const payload = message.payload;
    switch (message.type) {
      case "ready": {
        clearTimeout(this.loadTimer);
        this.ready = true;
        const capabilities = isObject(payload) && Array.isArray(payload.capabilities) ? payload.capabilities : [];
        this.capabilities = capabilities.filter((entry): entry is string => typeof entry === "string");
        this.tryInit();
        return;
      }
      case "painted":
        if (!this.initSent || this.paintedOnce) return;
        this.paintedOnce = true;
        clearTimeout(this.paintTimer);
        this.options.painted();
        return;
    }
    if (!this.initSent) return;
    switch (message.type) {
      case "view-checkpoint":
        this.takeCheckpoint(payload);
        return;
      case "read-file":
        this.readFile(payload);
        return;
      case "query-publications":
        this.queryPublications(payload);
        return;
      case "research-request":
        this.researchRequest(payload);
        return;
      case "open":
        this.act(() => this.open(payload));
        return;
      case "reference":
        this.single("reference", () => this.quote(payload));
        return;
      case "preview-file":
        this.act(() => this.withFile(payload, (publication, path) => this.options.actions.previewFile(publication, path)));
        return;
      case "download":
        this.single("download", () => this.withFile(payload, (publication, path) => this.options.actions.download(publication, path)));
        return;
      case "archive":
        if (this.publication) this.act(() => this.options.actions.archive());
        return;
      case "storage":
        if (isObject(payload) && storageKeyAccepted(payload.key) && storageValueAccepted(payload.value)) {
          this.options.storage.setItem(payload.key, payload.value);
        }
        return;
      case "shortcut":
        if (this.holdsFocus() && typeof payload === "string") this.options.actions.shortcut(payload);
        return;
      case "focus":
        if (typeof payload !== "boolean") return;
        this.pageFocused = payload;
        if (this.holdsFocus()) this.options.actions.focused();
        return;
      case "pointer-activity":
        this.options.actions.pointerActivity();
        return;
    }
  }

  private takeCheckpoint(payload: unknown) {
    const wait = this.checkpointWait;
    if (wait === null || !isObject(payload) || payload.requestId !== wait.requestId) return;
    clearTimeout(wait.timer);
    this.checkpointWait = null;
    const text = payload.safe === true ? viewStateText(payload.state) : null;
    if (text === null) wait.reject(payload.safe === true ? new Error(CHECKPOINT_INVALID) : new CheckpointPostponed(CHECKPOINT_REFUSED));
    else wait.resolve(text);
  }

  // The frame holds the keyboard focus: the window's active element says so,
  // or, since the window does not always make the frame its active element
  // on a click into it, the page says so while the window's own document
  // does not hold the focus.
  private holdsFocus() {
    return this.options.frameFocused() || (this.pageFocused && !this.options.windowFocused());
  }

  // An action whose failure becomes the frame's error.
  private act(work: () => Promise<void>) {
    void this.busyWhile(work).catch((error) => this.fail(this.options.errorText(error)));
  }

  // As act, one at a time per kind: one arriving meanwhile is dropped.
  private single(kind: string, work: () => Promise<void>) {
    if (this.oneAtATime.has(kind)) return;
    this.oneAtATime.add(kind);
    this.act(() => work().finally(() => this.oneAtATime.delete(kind)));
  }

  private answer(type: string, requestId: string, body: Record<string, unknown>) {
    this.post(type, { requestId, ...body });
  }

  private readFile(payload: unknown) {
    const catalog = this.catalog ?? [];
    const resolved = resolveRead(payload, catalog, this.publication, (reference) =>
      this.publication && plainReference(this.publication.item.reference).id === reference.id &&
        this.publication.item.reference.version === reference.version && this.publication.item.reference.kind === reference.kind
        ? this.publication.files : this.listedFiles.get(`${reference.kind}:${reference.id}@${reference.version}`));
    if (resolved === null) return;
    const { requestId } = resolved;
    if (resolved.error !== undefined) {
      this.answer("file", requestId, { error: resolved.error });
      return;
    }
    if (this.reading) {
      this.answer("file", requestId, { error: READ_RUNNING });
      return;
    }
    this.reading = true;
    void this.busyWhile(async () => {
      try {
        const command = resolved.image ? "studio_publication_image" : "studio_publication_text";
        const text = await this.options.call<string>(command, { reference: resolved.reference, path: resolved.path });
        this.answer("file", requestId, { text });
      } catch (error) {
        this.answer("file", requestId, { error: this.options.errorText(error) });
      } finally {
        this.reading = false;
      }
    });
  }

  // The files of catalog entries read for "results" and "job" answers.
  private listedFiles = new Map<string, Publication["files"]>();

  private queryPublications(payload: unknown) {
    if (this.options.target !== null || !isObject(payload)) return;
    const requestId = payload.requestId;
    if (typeof requestId !== "string" || requestId.length > 100) return;
    void this.busyWhile(async () => {
      try {
        const result = await this.options.call<unknown>("studio_publication_page", { request: payload.request });
        this.answer("publication-page", requestId, { result });
      } catch (error) {
        this.answer("publication-page", requestId, { error: this.options.errorText(error) });
      }
    });
  }

  private addToCatalog(item: SummaryItem) {
    if (this.catalog === null || this.catalog.some((entry) => entry.reference.id === item.reference.id)) return;
    this.catalog = [...this.catalog, item];
  }

  private researchRequest(payload: unknown) {
    if (!isObject(payload) || typeof payload.requestId !== "string" || typeof payload.operation !== "string") return;
    const { requestId, operation } = payload as { requestId: string; operation: string };
    void this.busyWhile(async () => {
      try {
        const result = await this.options.call<unknown>("research_request", { operation, args: payload.args ?? null });
        const status = isObject(result) ? result.status : undefined;
        if (operation === "backtest" || (operation === "job" && (status === "queued" || status === "running"))) {
          this.options.actions.activity();
        }
        // The service answers "results" with a list of summary items.
        if (operation === "results") {
          for (const item of catalogList(result)) this.addToCatalog(item);
        }
        if ((operation === "job" || operation === "backtest") && isObject(result)) {
          const reference = readResultReference(result);
          if (reference) {
            const record = publicationRecord(await this.options.call<unknown>("studio_publication", { reference }));
            if (record) {
              this.addToCatalog(record.item);
              this.listedFiles.set(`${reference.kind}:${reference.id}@${reference.version}`, record.files);
            }
          }
        }
        this.answer("research-response", requestId, { result });
      } catch (error) {
        this.answer("research-response", requestId, { error: this.options.errorText(error) });
      }
    });
  }

  // The status of a publication, or null (and the deleted dialog) when deleted.
  private async notDeleted(reference: Reference, file: string | null): Promise<boolean> {
    if (!isPublicationTarget(reference)) return true;
    const status = await this.options.call<unknown>("studio_publication_status", { reference: plainReference(reference) });
    if (isObject(status) && status.deleted_at !== null && status.deleted_at !== undefined) {
      this.options.actions.deleted({ ...status, reference: plainReference(reference) }, file);
      return false;
    }
    return true;
  }

  private async open(payload: unknown) {
    const resolved = resolveOpen(payload, this.catalog ?? [], this.publication);
    if (resolved === null) return;
    let title = resolved.title;
    if (isPublicationTarget(resolved.reference)) {
      if (!(await this.notDeleted(resolved.reference, null))) return;
      const record = publicationRecord(await this.options.call<unknown>("studio_publication", { reference: plainReference(resolved.reference) }));
      if (record) title = record.item.title;
    }
    if (!this.disposed) this.options.actions.open(resolved.reference, title);
  }

  private async quote(payload: unknown) {
    const quote = checkedQuote(payload, this.catalog ?? [], this.options.target);
    if (quote === null) return;
    await this.options.actions.quote(quote);
  }

  private async withFile(payload: unknown, work: (publication: Publication, path: string) => Promise<void>) {
    const publication = this.publication;
    if (publication === null || typeof payload !== "string" || !publication.files.some((file) => file.path === payload)) return;
    if (!(await this.notDeleted(publication.item.reference, payload))) return;
    await work(publication, payload);
  }
}

function readResultReference(result: Record<string, unknown>): Reference | null {
  const candidate = result.result;
  if (!isObject(candidate)) return null;
  const reference = isObject(candidate.reference) ? candidate.reference : candidate;
  if (typeof reference.kind !== "string" || typeof reference.id !== "string") return null;
  const version = typeof reference.version === "number" ? String(reference.version) : reference.version;
  return typeof version === "string" ? { kind: reference.kind as Reference["kind"], id: reference.id, version } : null;
}
