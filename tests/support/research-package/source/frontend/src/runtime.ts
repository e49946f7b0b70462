// The research page's runtime: its end of the research page protocol (the
// channel and parent origin from the page's script elements, "ready" and
// "init", the requests to the host with their answers and time limits, one
// file read at a time), the page state, the storage facade and its
// persistent values, the view state store with the checkpoint answers, the
// pending count, the workspace shortcuts, the appearance and the actions the
// reader asks of the host (open, quote, preview, archive).

export const PROTOCOL = "kestrova.research.v1";
export const CAPABILITIES = ["publication-reader-v1", "view-checkpoint-v1"];
export const LIST_KEY = "kestrova.research.studio.v2";

export const READ_TIMEOUT = "成果文件读取超时，请重试";
export const READ_FAILED = "成果文件读取失败";
export const LIST_TIMEOUT = "读取超时，请重试";
export const RESEARCH_TIMEOUT = "研究服务请求超时，请重试";
export const FILE_LIMIT_MS = 15000;
export const LIST_LIMIT_MS = 15000;
export const RESEARCH_LIMIT_MS = 35000;
// How long the research room list keeps its first paint back for its first
// page: the window keeps its loading overlay until the page has painted,
// and gives up on a page that has not within 15 s.
export const FIRST_PAGE_LIMIT_MS = 8000;

export type Kind = "study" | "strategy" | "run" | "series";

export interface Reference {
  kind: Kind;
  id: string;
  version: string;
}

export interface SummaryItem {
  reference: Reference;
  title: string;
  summary?: string;
  registered_at?: string;
  cover?: string | null;
  origin?: string;
  data_nature?: string;
  references?: Reference[];
  snippet?: string;
}

export type Target = Reference & { title: string };

export interface PublicationFile {
  path: string;
  media_type?: string;
  bytes?: number;
}

export interface RelatedEntry {
  reference: Reference;
  title: string;
  unavailable?: boolean;
}

export interface Publication {
  item: SummaryItem;
  body: string;
  files: PublicationFile[];
  references?: Reference[];
  related: RelatedEntry[];
  revision_note?: string;
  config?: Record<string, unknown>;
}

export interface QuoteReference {
  schemaVersion: 1;
  kind: "object" | "text" | "chart";
  source: Target;
  locator: string;
  quote: string;
  createdAt: string;
  chart?: { metric: string; runIds: string[]; date: string; values: Record<string, number>; zoom: [number, number]; hidden: string[] };
}

export interface PageState {
  publications: SummaryItem[];
  publication?: Publication;
  target?: Target;
  lifecycle?: { archived: boolean; busy: boolean };
  appearance?: Appearance;
  shortcuts: Record<string, string>;
  storage: Record<string, string>;
  viewState?: unknown;
}

export interface Appearance {
  theme?: string;
  reducedMotion?: boolean;
  variables?: Record<string, unknown>;
}

export interface ViewState {
  schema: 1;
  values: Record<string, unknown>;
  scroll: number;
}

export const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const validViewState = (value: unknown): value is ViewState =>
  isObject(value) && value.schema === 1 && isObject(value.values) && typeof value.scroll === "number" && Number.isFinite(value.scroll);

const KINDS = new Set(["study", "strategy", "run", "series"]);

export function referenceOf(value: unknown): Reference | null {
  if (!isObject(value) || typeof value.kind !== "string" || !KINDS.has(value.kind) || typeof value.id !== "string") return null;
  const version = typeof value.version === "number" ? String(value.version) : value.version;
  return typeof version === "string" ? { kind: value.kind as Kind, id: value.id, version } : null;
}

function relatedList(value: unknown[]): RelatedEntry[] {
  const entries: RelatedEntry[] = [];
  for (const entry of value) {
    const reference = isObject(entry) ? referenceOf(entry.reference) : null;
    if (reference === null || typeof (entry as Record<string, unknown>).title !== "string") continue;
    const record = entry as Record<string, unknown>;
    entries.push({ reference, title: record.title as string, unavailable: record.unavailable === true });
  }
  return entries;
}

// The publication record of an "init", or null when it is none.
export function publicationOf(value: unknown): Publication | null {
  if (!isObject(value) || !isObject(value.item) || typeof value.item.title !== "string") return null;
  const reference = referenceOf(value.item.reference);
  if (reference === null) return null;
  const files = Array.isArray(value.files)
    ? value.files.filter((file): file is PublicationFile => isObject(file) && typeof file.path === "string") : [];
  return {
    item: { ...(value.item as unknown as SummaryItem), reference },
    body: typeof value.body === "string" ? value.body : "",
    files,
    references: Array.isArray(value.references) ? value.references.map(referenceOf).filter((entry): entry is Reference => entry !== null) : [],
    related: Array.isArray(value.related) ? relatedList(value.related) : [],
    revision_note: typeof value.revision_note === "string" ? value.revision_note : undefined,
    config: isObject(value.config) ? value.config : undefined,
  };
}

// The value of the first script element that carries `name`.
export function scriptAttribute(document: Document, name: string): string | null {
  for (const script of Array.from(document.querySelectorAll("script"))) {
    const value = script.getAttribute(name);
    if (value !== null) return value;
  }
  return null;
}

// Sets the theme, the motion preference and the custom properties of the
// root element, then (unless `announce` is false) tells the loader that the
// appearance is applied.
export function applyAppearance(window: Window, appearance: Appearance | undefined, announce = true) {
  const root = window.document.documentElement;
  root.dataset.theme = appearance?.theme === "dark" ? "dark" : "light";
  root.dataset.motion = appearance?.reducedMotion ? "reduce" : "full";
  for (const [name, value] of Object.entries(appearance?.variables ?? {})) {
    if (/^--[a-z0-9-]+$/.test(name) && typeof value === "string") root.style.setProperty(name, value);
  }
  if (announce) window.dispatchEvent(new Event("research-appearance"));
}

const PHYSICAL_KEYS: Record<string, string> = {
  Comma: ",", Period: ".", Slash: "/", Semicolon: ";", Quote: "'", BracketLeft: "[", BracketRight: "]",
  Backslash: "\\", Minus: "-", Equal: "=", Backquote: "`",
};

// The key text of a key press as the main window names it ("Ctrl+Shift+K").
// Tab is read from the physical key: with Shift, on X11, the web view names
// it "Unidentified".
export function keyText(event: Pick<KeyboardEvent, "key" | "code" | "ctrlKey" | "altKey" | "shiftKey">): string {
  const digit = /^Digit([0-9])$/.exec(event.code ?? "");
  let key = PHYSICAL_KEYS[event.code] ?? (digit ? digit[1] : event.code === "Tab" ? "Tab" : event.key);
  if (key === " ") key = "Space";
  else if ([...key].length === 1) key = key.toUpperCase();
  return `${event.ctrlKey ? "Ctrl+" : ""}${event.altKey ? "Alt+" : ""}${event.shiftKey ? "Shift+" : ""}${key}`;
}

const editable = (element: Element | null) =>
  element instanceof HTMLElement && (element.matches("input, textarea, select") || element.isContentEditable);

interface Wait {
  answer: string;
  resolve(value: Record<string, unknown>): void;
  timer: ReturnType<typeof setTimeout>;
}

export class PageRuntime {
  state: PageState | null = null;
  // Counts the "init" messages taken: a new one starts the screens over.
  generation = 0;
  private version = 0;
  private readonly subscribers = new Set<() => void>();
  private readonly storage = new Map<string, string>();
  private view: ViewState = { schema: 1, values: {}, scroll: 0 };
  private pending = 0;
  private readonly waits = new Map<string, Wait>();
  private fileQueue: Promise<unknown> = Promise.resolve();
  private channel: string | null = null;
  private parentOrigin: string | null = null;
  private pointerQueued = false;
  // The "init" whose first screen is still without what it shows: its
  // appearance is announced (and so the page reported painted) once it is.
  private held = 0;
  private heldTimer: ReturnType<typeof setTimeout> | undefined;
  // The scroll offset of the publication view, taken fresh when asked.
  scrollOffset: () => number = () => this.view.scroll;

  constructor(private readonly window: Window, private readonly newId: () => string = () => window.crypto.randomUUID()) {}

  // ---- subscription ---------------------------------------------------------

  subscribe = (subscriber: () => void) => {
    this.subscribers.add(subscriber);
    return () => void this.subscribers.delete(subscriber);
  };

  snapshot = () => this.version;

  private changed() {
    this.version += 1;
    this.subscribers.forEach((subscriber) => subscriber());
  }

  get pendingCount() {
    return this.pending;
  }

  // ---- start ------------------------------------------------------------------

  // Installs the listener and announces the page; false when the page has
  // no channel or parent origin and so sends nothing.
  start(): boolean {
    const document = this.window.document;
    this.channel = scriptAttribute(document, "data-channel");
    this.parentOrigin = scriptAttribute(document, "data-parent");
    if (this.channel === null || this.parentOrigin === null) return false;
    this.window.addEventListener("message", (event) => this.receive(event));
    this.window.addEventListener("keydown", (event) => this.shortcut(event), true);
    this.window.addEventListener("pointermove", () => this.pointerActivity(), true);
    // The window cannot always tell which of its frames holds the keyboard
    // focus: the page says when it takes the focus (and at every press, which
    // keeps or brings it) and when it loses it.
    this.window.addEventListener("focus", () => this.focused(true));
    this.window.addEventListener("pointerdown", () => this.focused(true), true);
    this.window.addEventListener("blur", () => this.focused(false));
    document.addEventListener("contextmenu", (event) => event.preventDefault());
    this.post("ready", { capabilities: CAPABILITIES });
    return true;
  }

  post(type: string, payload: unknown = null) {
    if (this.channel === null || this.parentOrigin === null) return;
    this.window.parent.postMessage({ protocol: PROTOCOL, channel: this.channel, type, payload }, this.parentOrigin);
  }

  private receive(event: MessageEvent) {
    if (event.source !== this.window.parent || event.origin !== this.parentOrigin) return;
    const data = event.data;
    if (!isObject(data) || data.protocol !== PROTOCOL || data.channel !== this.channel || typeof data.type !== "string") return;
    const payload = isObject(data.payload) ? data.payload : {};
    switch (data.type) {
      case "hello":
        this.post("ready", { capabilities: CAPABILITIES });
        return;
      case "checkpoint-view":
        if (typeof payload.requestId === "string") {
          this.post("view-checkpoint", { requestId: payload.requestId, safe: this.safe(), state: this.checkpointState() });
        }
        return;
      case "init":
        this.init(payload);
        return;
    }
    const wait = typeof payload.requestId === "string" ? this.waits.get(payload.requestId) : undefined;
    if (wait && wait.answer === data.type) {
      clearTimeout(wait.timer);
      this.waits.delete(payload.requestId as string);
      wait.resolve(payload);
      return;
    }
    if (this.state === null) return;
    if (data.type === "appearance") {
      applyAppearance(this.window, (isObject(payload.appearance) ? payload.appearance : payload) as Appearance, this.held === 0);
    } else if (data.type === "shortcuts" && isObject(payload.shortcuts)) {
      this.state = { ...this.state, shortcuts: payload.shortcuts as Record<string, string> };
      this.changed();
    } else if (data.type === "publications" && Array.isArray(payload.publications) && !this.state.target) {
      this.state = { ...this.state, publications: payload.publications as SummaryItem[] };
      this.changed();
    } else if (data.type === "related" && Array.isArray(payload.related) && this.state.target && this.state.publication) {
      this.state = { ...this.state, publication: { ...this.state.publication, related: relatedList(payload.related) } };
      this.changed();
    } else if (data.type === "lifecycle" && isObject(payload.lifecycle)) {
      const next = payload.lifecycle as { archived: boolean; busy: boolean };
      const current = this.state.lifecycle;
      if (!current || current.archived !== next.archived || current.busy !== next.busy) {
        this.state = { ...this.state, lifecycle: { archived: next.archived === true, busy: next.busy === true } };
        this.changed();
      }
    }
  }

  private init(payload: Record<string, unknown>) {
    const state: PageState = {
      publications: Array.isArray(payload.publications) ? (payload.publications as SummaryItem[]) : [],
      shortcuts: isObject(payload.shortcuts) ? (payload.shortcuts as Record<string, string>) : {},
      storage: isObject(payload.storage) ? (payload.storage as Record<string, string>) : {},
    };
    if (isObject(payload.target)) state.target = payload.target as unknown as PageState["target"];
    if (state.target) {
      const publication = publicationOf(payload.publication);
      if (publication) state.publication = publication;
    }
    if (isObject(payload.lifecycle)) state.lifecycle = payload.lifecycle as unknown as PageState["lifecycle"];
    if (isObject(payload.appearance)) state.appearance = payload.appearance as unknown as Appearance;
    this.storage.clear();
    for (const [key, value] of Object.entries(state.storage)) if (typeof value === "string") this.storage.set(key, value);
    const view = payload.viewState;
    if (validViewState(view)) {
      this.view = { schema: 1, values: { ...view.values }, scroll: view.scroll };
      const kept = isObject((view as unknown as Record<string, unknown>).storage) ? (view as unknown as { storage: Record<string, unknown> }).storage : {};
      if (typeof kept[LIST_KEY] === "string") this.storage.set(LIST_KEY, kept[LIST_KEY] as string);
    } else {
      this.view = { schema: 1, values: {}, scroll: 0 };
    }
    this.state = state;
    this.generation += 1;
    // The research room list is painted with its first page (or the reason
    // it has none), never as an empty room: until then the window shows its
    // loading overlay. A publication comes with the "init" itself.
    clearTimeout(this.heldTimer);
    this.held = state.target ? 0 : this.generation;
    applyAppearance(this.window, state.appearance, this.held === 0);
    if (this.held !== 0) {
      const generation = this.generation;
      this.heldTimer = setTimeout(() => this.firstScreenShown(generation), FIRST_PAGE_LIMIT_MS);
    }
    this.changed();
  }

  // The first screen of the "init" `generation` shows what it was asked for:
  // the appearance is announced, and the studio's loader reports the page
  // painted two frames later.
  firstScreenShown(generation: number) {
    if (this.held === 0 || this.held !== generation) return;
    this.held = 0;
    clearTimeout(this.heldTimer);
    this.window.dispatchEvent(new Event("research-appearance"));
  }

  // ---- the checkpoint --------------------------------------------------------

  private safe(): boolean {
    const document = this.window.document;
    const dialog = document.querySelector("dialog[open], [role='dialog'], [role='alertdialog']") !== null;
    return this.pending === 0 && !dialog && !editable(document.activeElement);
  }

  private checkpointState() {
    return { schema: 1, values: this.view.values, scroll: this.state?.target ? this.scrollOffset() : this.view.scroll,
      storage: Object.fromEntries(this.storage) };
  }

  // ---- storage and view values ------------------------------------------------

  readStorage(key: string): string | null {
    return this.storage.get(key) ?? null;
  }

  writeStorage(key: string, value: string) {
    this.storage.set(key, value);
    this.post("storage", { key, value });
  }

  viewValue<T>(name: string, fallback: T, valid: (value: unknown) => value is T): T {
    const value = this.view.values[name];
    return valid(value) ? value : fallback;
  }

  setViewValue(name: string, value: unknown) {
    this.view = { ...this.view, values: { ...this.view.values, [name]: value } };
  }

  // The stored scroll offset of the publication view, and its updates.
  get storedScroll() {
    return this.view.scroll;
  }

  setScroll(offset: number) {
    if (Number.isFinite(offset) && offset >= 0) this.view = { ...this.view, scroll: offset };
  }

  // ---- requests -----------------------------------------------------------------

  private request(type: string, answer: string, payload: Record<string, unknown>, limit: number, timeout: string):
    Promise<Record<string, unknown>> {
    const requestId = this.newId();
    this.pending += 1;
    this.changed();
    const settled = new Promise<Record<string, unknown>>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waits.delete(requestId);
        reject(new Error(timeout));
      }, limit);
      this.waits.set(requestId, { answer, resolve, timer });
    });
    this.post(type, { requestId, ...payload });
    return settled.finally(() => {
      this.pending -= 1;
      this.changed();
    });
  }

  // A file read, after the one before it settled; resolves with the text.
  readFile(args: { path: string; image?: boolean; cover?: Reference; listed?: Reference }): Promise<string> {
    const run = async () => {
      const answer = await this.request("read-file", "file", { ...args, image: args.image === true }, FILE_LIMIT_MS, READ_TIMEOUT);
      if (typeof answer.text === "string") return answer.text;
      throw new Error(typeof answer.error === "string" && answer.error !== "" ? answer.error : READ_FAILED);
    };
    const result = this.fileQueue.then(run, run);
    this.fileQueue = result.catch(() => {});
    return result;
  }

  async queryPublications(request: Record<string, unknown>): Promise<{ items: SummaryItem[]; total: number; page: number }> {
    const answer = await this.request("query-publications", "publication-page", { request }, LIST_LIMIT_MS, LIST_TIMEOUT);
    if (answer.result !== undefined && isObject(answer.result)) return answer.result as never;
    throw new Error(typeof answer.error === "string" ? answer.error : LIST_TIMEOUT);
  }

  async researchRequest(operation: string, args: unknown): Promise<unknown> {
    const answer = await this.request("research-request", "research-response", { operation, args }, RESEARCH_LIMIT_MS, RESEARCH_TIMEOUT);
    if ("result" in answer) return answer.result;
    throw new Error(typeof answer.error === "string" ? answer.error : RESEARCH_TIMEOUT);
  }

  open(reference: Reference, title: string) {
    this.post("open", { kind: reference.kind, id: reference.id, version: reference.version, title });
  }

  quote(quote: QuoteReference) {
    this.post("reference", quote);
  }

  previewFile(path: string) {
    this.post("preview-file", path);
  }

  archive() {
    this.post("archive");
  }

  // ---- pointer activity and focus ---------------------------------------------------

  // At most once per display frame, and only once the page has its "init".
  private pointerActivity() {
    if (this.state === null || this.pointerQueued) return;
    this.pointerQueued = true;
    this.window.requestAnimationFrame(() => {
      this.pointerQueued = false;
      this.post("pointer-activity");
    });
  }

  private focused(focused: boolean) {
    if (this.state !== null) this.post("focus", focused);
  }

  // ---- shortcuts ------------------------------------------------------------------

  private shortcut(event: KeyboardEvent) {
    if (this.state === null || event.metaKey || event.isComposing) return;
    if (this.window.document.querySelector("dialog[open], [role='dialog']") !== null) return;
    const text = keyText(event);
    const action = Object.entries(this.state.shortcuts).find(([, key]) => key === text)?.[0];
    if (action === undefined) return;
    if (text === "Ctrl+B" && editable(event.target instanceof Element ? event.target : null)) return;
    event.preventDefault();
    event.stopPropagation();
    if (!event.repeat) this.post("shortcut", action);
  }
}
