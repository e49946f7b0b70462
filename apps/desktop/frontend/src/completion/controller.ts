// The completion popup's state over one composer's editor: what is open,
// the browse location, the rows of the current query and where they came
// from, the path sources (candidates, browse pages, the fuzzy search session
// over a channel), the keys it takes before the editor, and choosing.

import { TextSelection } from "prosemirror-state";
import type { EditorView } from "prosemirror-view";
import { composerSchema } from "../editor/document";
import {
  buildRows, detectInText, fuzzyPathSource, fuzzySearchRuns, isDismissed, mergeSources, readRecentPaths, rememberPaths,
  TOKEN_PLACEHOLDER, type CommandId, type CommandState, type Completion, type Dismissed, type PathSource, type Row, type SearchMatch,
} from "./detect";
import type { PublicationToken, SkillToken } from "../editor/tokens";
import { PUBLICATION_DELAY_MS, PUBLICATIONS_UNAVAILABLE, readPublications, readSkills, skillCache, SKILLS_UNAVAILABLE, type SkillCache } from "./sources";

export interface CompletionDeps {
  call: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
  errorText: (error: unknown) => string;
  channel: (onmessage: (message: unknown) => void) => { close?: () => void };
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  draft: () => string;
  commands: () => CommandState;
  runCommand: (id: CommandId) => void;
  // Failures of picking and resolving go to the attachments' error line.
  attachmentsError: (text: string) => void;
  frame: (run: () => void) => void;
  // The skills cache; the page's own unless a test gives one.
  skills?: SkillCache;
}

// A research source of the popup: loading, or its error text.
export interface SourceState {
  loading: boolean;
  error: string;
}

export interface BrowseLocation {
  // The row's source: the folder the browse started from, and its name.
  root: string;
  rootName: string;
  path: string;
}

export interface CompletionView {
  completion: Completion | null;
  browse: BrowseLocation | null;
  rows: Row[];
  active: number;
  // The rows belong to an older query until the newest paths arrive.
  stale: boolean;
  loading: boolean;
  error: string;
  next: string | null;
  publications: SourceState;
  skills: SourceState;
}

const IDLE: SourceState = { loading: false, error: "" };
const EMPTY: CompletionView = {
  completion: null, browse: null, rows: [], active: 0, stale: false, loading: false, error: "", next: null, publications: IDLE, skills: IDLE,
};

interface Session {
  key: string;
  id: Promise<string | null>;
  updates: Promise<unknown>;
  close: () => void;
}

function textBefore(view: EditorView): string {
  const { $from } = view.state.selection;
  return view.state.doc.textBetween(0, $from.pos, "\n", (node) => (node.type.name === "hard_break" ? "\n" : TOKEN_PLACEHOLDER));
}

function inCode(view: EditorView): boolean {
  const { $from } = view.state.selection;
  if ($from.parent.type.spec.code) return true;
  const marks = view.state.storedMarks ?? $from.marks();
  if (marks.some((mark) => mark.type.spec.code)) return true;
  // Right after inline code, still inside it.
  return $from.nodeBefore?.marks.some((mark) => mark.type.spec.code) === true && $from.nodeAfter?.marks.some((mark) => mark.type.spec.code) === true;
}

export class CompletionController {
  #deps: CompletionDeps;
  #view: EditorView | null = null;
  #state: CompletionView = EMPTY;
  #dismissed: Dismissed | null = null;
  #subscribers = new Set<() => void>();
  #paths: PathSource[] = [];
  #fuzzy: PathSource[] = [];
  #pathsQuery: string | null = null;
  #pathsError = "";
  // The path reads not answered yet, each query change and each further
  // page one; an overtaken read takes its own off when it answers.
  #loads = new Set<symbol>();
  #request = 0;
  #session: Session | null = null;
  #refresh = 0;
  #fuzzyQuery = "";
  #opened = 0;
  #publications: PublicationToken[] = [];
  #publicationsRequest = 0;
  #publicationsTimer: ReturnType<typeof setTimeout> | undefined;
  #skills: SkillToken[] = [];
  #skillsRequest = 0;
  #skillsFor = -1;

  constructor(deps: CompletionDeps) {
    this.#deps = deps;
  }

  subscribe = (listener: () => void) => {
    this.#subscribers.add(listener);
    return () => void this.#subscribers.delete(listener);
  };

  getState = () => this.#state;

  #set(change: Partial<CompletionView>) {
    this.#state = { ...this.#state, ...change };
    this.#subscribers.forEach((listener) => listener());
  }

  attach(view: EditorView | null) {
    this.#view = view;
    if (view === null) this.close(false);
  }

  get open() {
    return this.#state.completion !== null;
  }

  // After every change of the editor's state.
  update(view: EditorView, readOnly: boolean) {
    this.#view = view;
    if (readOnly) {
      if (this.open) this.close(false);
      return;
    }
    const current = this.#state.completion;
    const { selection } = view.state;
    if (current?.trigger === "+") {
      const $from = selection.$from;
      const from = current.from;
      if (!selection.empty || $from.pos < from || view.state.doc.resolve(from).parent !== $from.parent) {
        this.close(false);
        return;
      }
      const query = view.state.doc.textBetween(from, $from.pos, "\n", TOKEN_PLACEHOLDER);
      if (query.includes("\n")) {
        this.close(false);
        return;
      }
      if (query !== current.query || $from.pos !== current.to) this.#setCompletion({ trigger: "+", from, to: $from.pos, query });
      return;
    }
    const found = selection.empty && !inCode(view) ? detectInText(textBefore(view)) : null;
    if (found === null) {
      this.#dismissed = null;
      if (current !== null) this.close(false);
      return;
    }
    const cursor = selection.$from.pos;
    const from = cursor - (found.query.length + 1);
    // A trigger typed inside inline code is code.
    if (view.state.doc.nodeAt(from)?.marks.some((mark) => mark.type.spec.code) === true) {
      if (current !== null) this.close(false);
      return;
    }
    const next: Completion = { trigger: found.trigger, from, to: cursor, query: found.query };
    if (isDismissed(this.#dismissed, next)) {
      if (current !== null) this.close(false);
      return;
    }
    if (current === null || current.from !== next.from || current.trigger !== next.trigger || current.query !== next.query || current.to !== next.to) {
      this.#setCompletion(next);
    }
  }

  // The add button: a "+" completion at the cursor, or closes the one open.
  togglePlus() {
    const view = this.#view;
    if (view === null) return;
    if (this.#state.completion?.trigger === "+") {
      this.close(false);
      view.focus();
      return;
    }
    const cursor = view.state.selection.from;
    if (!view.state.selection.empty) view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, cursor)));
    this.#setCompletion({ trigger: "+", from: cursor, to: cursor, query: "" });
    view.focus();
  }

  #setCompletion(next: Completion) {
    const before = this.#state.completion;
    const opened = before === null;
    if (opened) this.#opened += 1;
    const sameQuery = before !== null && before.query === next.query && before.trigger === next.trigger;
    this.#set({ completion: next, ...(opened ? { active: 0, browse: null } : {}), ...(sameQuery ? {} : { active: 0 }) });
    if (!sameQuery || opened) this.#load();
    else this.#rebuild();
  }

  close(remember: boolean) {
    const current = this.#state.completion;
    if (remember && current !== null) this.#dismissed = { trigger: current.trigger, from: current.from };
    this.#stopSession();
    this.#request += 1;
    this.#paths = [];
    this.#fuzzy = [];
    this.#pathsQuery = null;
    this.#pathsError = "";
    this.#loads.clear();
    clearTimeout(this.#publicationsTimer);
    this.#publicationsRequest += 1;
    this.#skillsRequest += 1;
    this.#publications = [];
    this.#skills = [];
    this.#skillsFor = -1;
    if (current !== null || this.#state.browse !== null) this.#set(EMPTY);
  }

  // ---- research sources ----

  // Publications and skills are offered outside commands and browsing.
  #researchRows() {
    const { completion, browse } = this.#state;
    return completion !== null && completion.trigger !== "/" && browse === null;
  }

  #loadSkills(bypass: boolean) {
    const draft = this.#deps.draft();
    const cache = this.#deps.skills ?? skillCache;
    this.#skillsFor = this.#opened;
    const cached = bypass ? undefined : cache.get(draft);
    if (cached !== undefined) {
      this.#skills = cached.skills;
      this.#set({ skills: { loading: false, error: cached.error } });
      return;
    }
    const own = ++this.#skillsRequest;
    this.#set({ skills: { loading: true, error: "" } });
    this.#deps.call<unknown>("composer_skills", { draft }).then((answer) => {
      const list = readSkills(answer);
      cache.put(draft, list);
      if (own !== this.#skillsRequest) return;
      this.#skills = list.skills;
      this.#set({ skills: { loading: false, error: list.error } });
      this.#rebuild();
    }, (error) => {
      if (own !== this.#skillsRequest) return;
      this.#skills = [];
      this.#set({ skills: { loading: false, error: SKILLS_UNAVAILABLE + this.#deps.errorText(error) } });
      this.#rebuild();
    });
  }

  // After the query rested 120 ms: the trimmed query, or null when empty.
  #loadPublications() {
    clearTimeout(this.#publicationsTimer);
    const own = ++this.#publicationsRequest;
    const query = this.#state.completion?.query.trim() ?? "";
    this.#set({ publications: { loading: true, error: this.#state.publications.error } });
    this.#publicationsTimer = setTimeout(() => {
      if (own !== this.#publicationsRequest) return;
      this.#deps.call<unknown>("studio_publications", { query: query === "" ? null : query }).then((answer) => {
        if (own !== this.#publicationsRequest) return;
        this.#publications = readPublications(answer);
        this.#set({ publications: IDLE });
        this.#rebuild();
      }, () => {
        if (own !== this.#publicationsRequest) return;
        this.#publications = [];
        this.#set({ publications: { loading: false, error: PUBLICATIONS_UNAVAILABLE } });
        this.#rebuild();
      });
    }, PUBLICATION_DELAY_MS);
  }

  // ---- sources ----

  #queryKey() {
    const { completion, browse } = this.#state;
    return `${completion?.trigger ?? ""}\n${browse?.path ?? ""}\n${completion?.query ?? ""}`;
  }

  #rebuild() {
    const { completion, browse } = this.#state;
    if (completion === null) return;
    const rows = buildRows({
      trigger: completion.trigger, query: browse !== null ? "" : completion.query, browsing: browse !== null,
      commands: this.#deps.commands(), paths: mergeSources(this.#fuzzy, this.#paths),
      ...(this.#researchRows() ? { publications: this.#publications, skills: this.#skills } : {}),
    });
    const stale = completion.trigger !== "/" && this.#pathsQuery !== this.#queryKey();
    const active = rows.length === 0 ? 0 : Math.min(this.#state.active, rows.length - 1);
    this.#set({ rows, stale, active, loading: this.#loads.size > 0, error: this.#pathsError });
  }

  refresh() {
    this.#refresh += 1;
    if (this.#researchRows()) this.#loadSkills(true);
    this.#load();
  }

  #load() {
    const { completion, browse } = this.#state;
    if (completion === null) return;
    if (completion.trigger === "/") {
      this.#stopSession();
      this.#rebuild();
      return;
    }
    if (this.#researchRows()) {
      if (this.#skillsFor !== this.#opened) this.#loadSkills(false);
      this.#loadPublications();
    } else {
      clearTimeout(this.#publicationsTimer);
      this.#publicationsRequest += 1;
      if (this.#state.publications.loading) this.#set({ publications: IDLE });
    }
    const own = ++this.#request;
    const key = this.#queryKey();
    const query = completion.query;
    const fuzzy = fuzzySearchRuns(query);
    const recent = readRecentPaths(this.#deps.storage);
    if (fuzzy) this.#fuzzySearch(query.trim(), recent);
    else {
      this.#stopSession();
      this.#fuzzy = [];
    }
    this.#pathsError = "";
    if (fuzzy && browse !== null) {
      // Searching below the folder being browsed: the results are the rows,
      // and they belong to this query once a status of it arrives.
      this.#paths = [];
      this.#set({ next: null });
      this.#rebuild();
      return;
    }
    const load = Symbol("path read");
    this.#loads.add(load);
    this.#rebuild();
    const read: Promise<{ sources: PathSource[]; next: string | null }> = browse !== null
      ? this.#deps.call<{ entries?: PathSource[]; next?: string | null }>("path_browse", { path: browse.path, query: "", cursor: null })
        .then((page) => ({ sources: Array.isArray(page?.entries) ? page.entries : [], next: page?.next ?? null }))
      : this.#deps.call<PathSource[]>("path_candidates", { draft: this.#deps.draft(), query, recent })
        .then((list) => ({ sources: Array.isArray(list) ? list : [], next: null }));
    read.then(
      ({ sources, next }) => {
        if (own !== this.#request) return;
        this.#paths = sources;
        this.#pathsQuery = key;
        this.#set({ next: fuzzy ? null : next });
      },
      (error) => {
        if (own !== this.#request) return;
        this.#paths = [];
        this.#pathsQuery = key;
        this.#pathsError = this.#deps.errorText(error);
      },
    ).finally(() => {
      this.#loads.delete(load);
      this.#rebuild();
    });
  }

  loadMore() {
    const { browse, next } = this.#state;
    if (browse === null || next === null) return;
    const own = this.#request;
    const load = Symbol("path page");
    this.#loads.add(load);
    this.#rebuild();
    this.#deps.call<{ entries?: PathSource[]; next?: string | null }>("path_browse", { path: browse.path, query: "", cursor: next }).then(
      (page) => {
        if (own !== this.#request) return;
        this.#paths = [...this.#paths, ...(Array.isArray(page?.entries) ? page.entries : [])];
        this.#set({ next: page?.next ?? null });
      },
      (error) => {
        if (own === this.#request) this.#pathsError = this.#deps.errorText(error);
      },
    ).finally(() => {
      this.#loads.delete(load);
      this.#rebuild();
    });
  }

  #fuzzySearch(query: string, recent: string[]) {
    const root = this.#state.browse?.path ?? null;
    const key = `${this.#deps.draft()}\n${root ?? ""}\n${this.#refresh}\n${this.#opened}`;
    if (this.#session !== null && this.#session.key !== key) this.#stopSession();
    this.#fuzzyQuery = query;
    if (this.#session === null) {
      const onmessage = (message: unknown) => this.#status(key, message);
      const channel = this.#deps.channel(onmessage);
      const id = this.#deps.call<string | null>("path_search_start", { draft: this.#deps.draft(), root, recent, channel })
        .then((session) => (typeof session === "string" ? session : null), (error) => {
          if (this.#session?.key === key) {
            this.#pathsError = this.#deps.errorText(error);
            this.#rebuild();
          }
          return null;
        });
      this.#session = { key, id, updates: id, close: () => channel.close?.() };
    }
    const session = this.#session;
    // One update at a time, in order.
    session.updates = session.updates.then(() => session.id).then((id) => {
      if (id === null || this.#session !== session) return;
      return this.#deps.call("path_search_update", { session: id, query }).catch((error) => {
        if (this.#session === session) {
          this.#pathsError = this.#deps.errorText(error);
          this.#rebuild();
        }
      });
    });
  }

  #status(key: string, message: unknown) {
    if (this.#session?.key !== key) return;
    let status = message as { query?: unknown; files?: unknown; error?: unknown };
    if (typeof message === "string") {
      try {
        status = JSON.parse(message);
      } catch {
        return;
      }
    }
    if (status === null || typeof status !== "object") return;
    if (typeof status.error === "string" && status.error !== "") {
      this.#pathsError = status.error;
      this.#rebuild();
      return;
    }
    if (status.query !== this.#fuzzyQuery) return;
    const files = Array.isArray(status.files) ? (status.files as SearchMatch[]) : [];
    this.#fuzzy = files.filter((file) => typeof file?.path === "string" && typeof file?.root === "string").map(fuzzyPathSource);
    if (this.#state.browse !== null) this.#pathsQuery = this.#queryKey();
    this.#rebuild();
  }

  #stopSession() {
    const session = this.#session;
    if (session === null) return;
    this.#session = null;
    this.#fuzzy = [];
    session.close();
    void session.id.then((id) => {
      if (id !== null) void this.#deps.call("path_search_stop", { session: id }).catch(() => {});
    });
  }

  // ---- keys ----

  // Before the editor's own keys; true when taken.
  key(event: KeyboardEvent): boolean {
    if (!this.open) return false;
    const { rows, active, stale } = this.#state;
    if (event.key === "Escape") {
      this.close(true);
      return true;
    }
    if (event.key === "Enter" && event.shiftKey) {
      this.close(false);
      return false;
    }
    if (event.key === "Enter") {
      if (stale) return true;
      const row = rows[active];
      if (row === undefined) return false;
      if (!row.disabled) this.choose(row);
      return true;
    }
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      if (rows.length === 0) return true;
      const step = event.key === "ArrowDown" ? 1 : -1;
      this.#set({ active: (active + step + rows.length) % rows.length });
      return true;
    }
    if (event.key === "ArrowRight") {
      const row = rows[active];
      if (row?.browsable) {
        this.browse(row);
        return true;
      }
    }
    return false;
  }

  setActive(index: number) {
    if (index !== this.#state.active) this.#set({ active: index });
  }

  // ---- choosing ----

  // Removes the typed completion; false when the text is no longer it.
  #removeTyped(): boolean {
    const view = this.#view;
    const completion = this.#state.completion;
    if (view === null || completion === null) return false;
    const { selection, doc } = view.state;
    if (!selection.empty || selection.from !== completion.to) return false;
    const typed = doc.textBetween(completion.from, completion.to, "\n", TOKEN_PLACEHOLDER);
    const expected = (completion.trigger === "+" ? "" : completion.trigger) + completion.query;
    if (typed !== expected) return false;
    if (completion.to > completion.from) view.dispatch(view.state.tr.delete(completion.from, completion.to));
    return true;
  }

  #insertReferences(sources: { path: string; name: string; kind: string }[]) {
    const view = this.#view;
    if (view === null || sources.length === 0) return;
    let tr = view.state.tr;
    for (const source of sources) {
      tr = tr.replaceSelectionWith(composerSchema.nodes.reference.create({
        path: source.path, name: source.name, kind: source.kind === "directory" ? "directory" : "file",
      }), false).insertText(" ");
    }
    view.dispatch(tr.scrollIntoView());
  }

  choose(row: Row) {
    const view = this.#view;
    if (view === null || row.disabled) return;
    const action = row.action;
    if (action.kind === "command") {
      this.#removeTyped();
      this.close(false);
      if (action.id === "goal") this.#deps.runCommand("goal");
      else this.#deps.frame(() => this.#deps.runCommand(action.id));
      return;
    }
    if (action.kind === "pick") {
      this.#removeTyped();
      this.close(false);
      this.#deps.call<{ path: string; name?: string; kind?: string }[]>("path_pick", { directory: action.directory }).then((picked) => {
        const list = Array.isArray(picked) ? picked.filter((entry) => typeof entry?.path === "string") : [];
        if (list.length > 0) rememberPaths(this.#deps.storage, list.map((entry) => entry.path));
        if (this.#view !== view) return;
        this.#insertReferences(list.map((entry) => ({
          path: entry.path, name: entry.name || entry.path.replace(/[\\/]+$/, "").split(/[\\/]/).at(-1) || entry.path,
          kind: entry.kind ?? (action.directory ? "directory" : "file"),
        })));
        view.focus();
      }, (error) => this.#deps.attachmentsError(this.#deps.errorText(error)));
      return;
    }
    if (action.kind === "publication" || action.kind === "skill") {
      if (!this.#removeTyped()) return;
      this.close(false);
      const node = action.kind === "publication"
        ? composerSchema.nodes.publication.create({ ...action.token, summary: action.token.summary ?? null })
        : composerSchema.nodes.skill.create({ ...action.token });
      view.dispatch(view.state.tr.replaceSelectionWith(node, false).insertText(" ").scrollIntoView());
      return;
    }
    const source = action.source;
    if (!source.fuzzy) {
      if (!this.#removeTyped()) return;
      this.close(false);
      this.#insertReferences([source]);
      return;
    }
    const opened = this.#opened;
    this.#deps.call<{ path: string; name: string; kind: string }>("path_resolve", { path: source.path }).then((resolved) => {
      if (this.#view !== view || this.#opened !== opened || !this.open) return;
      if (!this.#removeTyped()) return;
      this.close(false);
      this.#insertReferences([resolved]);
    }, (error) => this.#deps.attachmentsError(this.#deps.errorText(error)));
  }

  browse(row: Row) {
    if (row.action.kind !== "path" || !row.browsable) return;
    const view = this.#view;
    const completion = this.#state.completion;
    if (view === null || completion === null) return;
    const source = row.action.source;
    const trigger = completion.trigger === "/" ? "/" : "@";
    const { selection } = view.state;
    let from = completion.from;
    if (selection.empty && selection.from === completion.to) {
      view.dispatch(view.state.tr.insertText(trigger, completion.from, completion.to));
    } else {
      from = selection.from;
    }
    const browse = this.#state.browse;
    const location: BrowseLocation = browse !== null
      ? { ...browse, path: source.path }
      : { root: source.path, rootName: source.name, path: source.path };
    this.#state = { ...this.#state, browse: location, completion: { trigger: trigger as "@" | "/", from, to: from + 1, query: "" }, active: 0 };
    this.#load();
  }

  back() {
    const browse = this.#state.browse;
    if (browse === null) return;
    const normal = (path: string) => path.replace(/\\/g, "/").replace(/\/+$/, "");
    if (normal(browse.path) === normal(browse.root)) {
      this.#state = { ...this.#state, browse: null, active: 0 };
    } else {
      const path = normal(browse.path);
      this.#state = { ...this.#state, browse: { ...browse, path: path.slice(0, path.lastIndexOf("/")) || "/" }, active: 0 };
    }
    this.#load();
  }

  dispose() {
    this.close(false);
  }
}
