// The global search palette: conversation hits of `search_conversations`
// and the studio's publications (`studio_publications`, grouped by kind) for
// a non-blank query (120 ms after the query last changed, again on every
// new snapshot revision and on "重试"), the recent content for a blank one,
// the quick actions, and opening a result in the focused pane.

import { useCallback, useEffect, useId, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { call, errorText, profileSessionStorage, requireSignIn } from "../common/commands";
import { isNewConversation, select } from "../workspace/layout";
import { CLOSE_DRAWER_EVENT } from "../workspace/SidebarFrame";
import { OPEN_SEARCH_EVENT } from "../workspace/ContentChooser";
import { titleOf } from "../workspace/store";
import { workspace } from "../workspace/workspace";
import { ariaKeys, bindings, matchShortcut, subscribeBindings } from "../shortcuts/shortcuts";
import { sidebarModel } from "../sidebar/groups";
import { Dialog } from "../common/Dialog";
import { Icon, PUBLICATION_ICONS, type IconName } from "../common/icons";
import { contentIcon } from "../workspace/TabStrip";
import { noteSearchLocation } from "../reading/locations";
import { cleanSnippet } from "./snippet";
import { openPublication } from "../links/publications";
import type { PublicationKind, PublicationReference } from "../editor/tokens";
import "./search.css";

export const SEARCH_KEY = "kestrova.global-search.v1";
export const SEARCH_DELAY_MS = 120;
export const QUERY_LIMIT = 160;
export const RECENT_LIMIT = 9;
export const MORE_TEXT = "还有更多对话，请增加关键词缩小范围。";
export const CLOSE_SETTINGS_EVENT = "kestrova-close-settings";

interface SearchHit {
  thread_id: string;
  workspace_id: string;
  title: string;
  context: string;
  updated_at: number;
  run_id: string | null;
  snippet: string;
}

// The group of a publication result, by its kind.
export const PUBLICATION_GROUPS: Record<PublicationKind, string> = { study: "研究", strategy: "策略", run: "运行", series: "系列" };

interface PublicationHit {
  reference: PublicationReference;
  title: string;
  text: string;
}

// The publications of a `studio_publications` answer with a valid reference.
function readPublicationHits(answer: unknown): PublicationHit[] {
  const list = Array.isArray(answer) ? answer : isObject(answer) && Array.isArray(answer.items) ? answer.items : [];
  return list.filter(isObject).flatMap((item) => {
    const reference = isObject(item.reference) ? item.reference : {};
    const kind = reference.kind as PublicationKind;
    const version = Number(reference.version);
    if (!(kind in PUBLICATION_GROUPS) || typeof reference.id !== "string" || !Number.isSafeInteger(version) || version < 1) return [];
    const snippet = typeof item.snippet === "string" ? cleanSnippet(item.snippet) : "";
    const summary = typeof item.summary === "string" ? item.summary : "";
    return [{ reference: { kind, id: reference.id.toLowerCase(), version }, title: typeof item.title === "string" && item.title !== "" ? item.title : "研究成果",
      text: snippet !== "" ? snippet : summary }];
  });
}

interface Result {
  key: string;
  group: string;
  icon: IconName;
  title: string;
  snippet: string;
  detail: string;
  open: () => void;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function readHits(answer: unknown): { hits: SearchHit[]; more: boolean } {
  const page = isObject(answer) ? answer : {};
  const hits = (Array.isArray(page.items) ? page.items : []).filter(isObject).map((item) => ({
    thread_id: String(item.thread_id ?? ""),
    workspace_id: String(item.workspace_id ?? ""),
    title: typeof item.title === "string" ? item.title : "",
    context: typeof item.context === "string" ? item.context : "",
    updated_at: typeof item.updated_at === "number" ? item.updated_at : 0,
    run_id: typeof item.run_id === "string" && item.run_id !== "" ? item.run_id : null,
    snippet: typeof item.snippet === "string" ? item.snippet : "",
  }));
  return { hits, more: page.more === true };
}

// Who asks the palette to open: the search button, the content chooser and
// the search shortcut, all through OPEN_SEARCH_EVENT.
export function SearchPalette({ settingsOpen }: { settingsOpen: boolean }) {
  const [open, setOpen] = useState(false);
  // Open as the latest request left it, for the focus returned a frame after a close.
  const openNow = useRef(false);
  const remembered = useRef<Element | null>(null);
  const settingsOpenRef = useRef(settingsOpen);
  settingsOpenRef.current = settingsOpen;

  useEffect(() => {
    const onOpen = (event: Event) => {
      event.preventDefault();
      if (!requireSignIn()) return;
      remembered.current = document.activeElement;
      window.dispatchEvent(new CustomEvent(CLOSE_DRAWER_EVENT));
      openNow.current = true;
      setOpen(true);
    };
    window.addEventListener(OPEN_SEARCH_EVENT, onOpen);
    return () => window.removeEventListener(OPEN_SEARCH_EVENT, onOpen);
  }, []);

  const close = useCallback((returnFocus: boolean) => {
    setOpen(false);
    openNow.current = false;
    if (!returnFocus) return;
    requestAnimationFrame(() => {
      // Opened again meanwhile: the focus stays in the new palette.
      if (openNow.current) return;
      const before = remembered.current;
      if (before instanceof HTMLElement && before.isConnected && before.getClientRects().length > 0) {
        before.focus();
        return;
      }
      const layout = workspace.get().desktop.contentLayout;
      document.querySelector<HTMLElement>(`.pane[data-pane="${layout.focus}"] [role=tab][aria-selected=true]`)?.focus();
    });
  }, []);

  if (!open) return null;
  return <Palette onClose={close} settingsOpen={() => settingsOpenRef.current} />;
}

function Palette({ onClose, settingsOpen }: { onClose: (returnFocus: boolean) => void; settingsOpen: () => boolean }) {
  const state = useSyncExternalStore(workspace.subscribe, workspace.get);
  const keys = useSyncExternalStore(subscribeBindings, bindings);
  const [query, setQueryState] = useState(() => (profileSessionStorage.getItem(SEARCH_KEY) ?? "").slice(0, QUERY_LIMIT));
  const [loading, setLoading] = useState(false);
  const [hits, setHits] = useState<SearchHit[]>([]);
  const [more, setMore] = useState(false);
  const [error, setError] = useState("");
  const [publications, setPublications] = useState<PublicationHit[]>([]);
  const [publicationError, setPublicationError] = useState("");
  const [publicationsLoading, setPublicationsLoading] = useState(false);
  const [active, setActive] = useState(0);
  const [attempt, setAttempt] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const serial = useRef(0);
  const publicationSerial = useRef(0);
  const listId = useId();
  const revision = isObject(state.snapshot) ? state.snapshot.revision : undefined;
  const blank = query.trim() === "";

  const setQuery = (text: string) => {
    setQueryState(text);
    profileSessionStorage.setItem(SEARCH_KEY, text);
  };

  // The last query comes back selected: typing starts a new one, the arrows keep it.
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  // One search per pause in typing, per snapshot revision and per "重试".
  useEffect(() => {
    const mine = ++serial.current;
    if (blank) {
      setLoading(false);
      setHits([]);
      setMore(false);
      setError("");
      return;
    }
    setLoading(true);
    const timer = setTimeout(() => {
      call<unknown>("search_conversations", { query: query.trim() }).then(
        (answer) => {
          if (serial.current !== mine) return;
          const page = readHits(answer);
          setHits(page.hits);
          setMore(page.more);
          setError("");
          setLoading(false);
        },
        (failure) => {
          if (serial.current !== mine) return;
          setHits([]);
          setMore(false);
          setError(`对话暂时无法搜索：${errorText(failure)}`);
          setLoading(false);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, blank, revision, attempt]);

  // The studio's publications, on the same rhythm.
  useEffect(() => {
    const mine = ++publicationSerial.current;
    if (blank) {
      setPublicationsLoading(false);
      setPublications([]);
      setPublicationError("");
      return;
    }
    setPublicationsLoading(true);
    const timer = setTimeout(() => {
      call<unknown>("studio_publications", { query: query.trim() }).then(
        (answer) => {
          if (publicationSerial.current !== mine) return;
          setPublications(readPublicationHits(answer));
          setPublicationError("");
          setPublicationsLoading(false);
        },
        (failure) => {
          if (publicationSerial.current !== mine) return;
          setPublications([]);
          setPublicationError(`研究成果暂时无法搜索：${errorText(failure)}`);
          setPublicationsLoading(false);
        },
      );
    }, SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, blank, revision, attempt]);

  const finish = (run: () => void, returnFocus = false) => {
    if (settingsOpen()) window.dispatchEvent(new CustomEvent(CLOSE_SETTINGS_EVENT));
    onClose(returnFocus);
    run();
  };

  const layout = state.desktop.contentLayout;
  const results: Result[] = useMemo(() => {
    if (!blank) {
      const found: Result[] = hits.map((hit, index) => ({
        key: `hit-${index}-${hit.thread_id}-${hit.run_id ?? ""}`,
        group: "对话",
        icon: "conversation",
        title: hit.title || "新对话",
        snippet: cleanSnippet(hit.snippet),
        detail: hit.context,
        open: () => {
          workspace.openConversation(hit.thread_id, workspace.get().desktop.contentLayout.focus, hit.workspace_id || undefined);
          if (hit.run_id !== null) noteSearchLocation(hit.thread_id, hit.run_id);
        },
      }));
      // Grouped by kind, in the order of the kinds' first results.
      const groups = [...new Set(publications.map((hit) => hit.reference.kind))];
      for (const kind of groups) {
        publications.filter((hit) => hit.reference.kind === kind).forEach((hit) => found.push({
          key: `publication-${hit.reference.kind}-${hit.reference.id}-${hit.reference.version}`,
          group: PUBLICATION_GROUPS[kind], icon: PUBLICATION_ICONS[kind], title: hit.title, snippet: hit.text, detail: "",
          open: () => void openPublication(hit.reference, hit.title),
        }));
      }
      return found;
    }
    const tabs = [...layout.tabs].reverse().filter((tab) => !isNewConversation(tab.content));
    const listed = new Set(tabs.map((tab) => (tab.content.kind === "conversation" ? tab.content.thread : "")));
    // The sidebar's visible threads: not archived, nor in an archived workspace.
    const visibleThreads = [...sidebarModel(state.snapshot).visible.values()]
      .filter((thread) => !listed.has(thread.id))
      .sort((a, b) => b.updated_at - a.updated_at);
    return [
      ...tabs.map((tab) => ({
        key: `tab-${tab.id}`, group: "最近内容", icon: contentIcon(tab.content), title: titleOf(tab, state.threads), snippet: "",
        detail: `已打开 · ${tab.pane === 0 ? "左" : "右"}栏`,
        open: () => workspace.apply((current) => select(current, tab.id)),
      })),
      ...visibleThreads.map((thread) => ({
        key: `thread-${thread.id}`, group: "最近内容", icon: "conversation" as const, title: thread.title || "新对话", snippet: "", detail: "对话",
        open: () => workspace.openConversation(thread.id, workspace.get().desktop.contentLayout.focus, thread.workspace_id),
      })),
    ].slice(0, RECENT_LIMIT);
  }, [blank, hits, publications, layout, state.threads, state.snapshot]);

  useEffect(() => setActive(0), [results]);
  useEffect(() => {
    list.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active]);

  const quickNew = () => finish(() => workspace.openNewConversation(workspace.get().desktop.contentLayout.focus));
  const quickFile = () => finish(() => void workspace.openFile(workspace.get().desktop.contentLayout.focus));

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (matchShortcut(event.nativeEvent) === "new") {
      event.preventDefault();
      event.stopPropagation();
      if (!event.repeat) quickNew();
      return;
    }
    if (event.nativeEvent.isComposing || event.target !== input.current) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      if (results.length === 0) return;
      const step = event.key === "ArrowDown" ? 1 : results.length - 1;
      setActive((current) => (current + step) % results.length);
    } else if (event.key === "Enter") {
      const result = results[active];
      if (!result) return;
      event.preventDefault();
      finish(result.open);
    }
  };

  const searching = loading || publicationsLoading;
  const errors = [error, publicationError].filter((text) => text !== "").join("；");
  const statuses: string[] = [];
  if (!blank && searching) statuses.push("正在搜索…");
  if (!blank && !searching && errors === "" && results.length === 0) statuses.push("没有找到匹配内容");
  if (!blank && !loading && more) statuses.push(MORE_TEXT);
  if (blank && results.length === 0) statuses.push("暂无最近内容");

  return (
    <Dialog title="全局搜索" titleHidden onClose={() => onClose(true)} className="search-palette" width={640} onKeyDown={onKeyDown}>
      <div className="search-input-row">
        <input ref={input} role="combobox" aria-label="搜索内容" aria-expanded="true" aria-controls={listId}
          aria-activedescendant={results[active] ? `${listId}-${active}` : undefined}
          placeholder="搜索对话、研究、策略和运行" maxLength={QUERY_LIMIT} value={query}
          onChange={(event) => setQuery(event.target.value)} />
        {query !== "" ? <button type="button" className="icon-button" aria-label="清空搜索" onClick={() => {
          setQuery("");
          input.current?.focus();
        }}><Icon name="close" size={14} /></button> : null}
        <button type="button" aria-label="关闭搜索" onClick={() => onClose(true)}><kbd>Esc</kbd></button>
      </div>
      <div ref={list} id={listId} role="listbox" aria-label="搜索结果" className="search-results">
        {results.map((result, index) => (
          <div key={result.key} role="presentation">
            {index === 0 || results[index - 1].group !== result.group ? <p className="search-group" role="presentation">{result.group}</p> : null}
            <div id={`${listId}-${index}`} data-index={index} role="option" aria-selected={index === active} className="search-result"
              onPointerMove={() => setActive(index)} onClick={() => finish(result.open)}>
              <span className="search-symbol" aria-hidden="true"><Icon name={result.icon} /></span>
              <span className="search-title">{result.title}</span>
              {result.snippet !== "" ? <span className="search-snippet">{result.snippet}</span> : null}
              <span className="search-detail">{result.detail}</span>
            </div>
          </div>
        ))}
      </div>
      {statuses.map((text) => <p key={text} className="search-status" role="status">{text}</p>)}
      {!blank && !searching && errors !== "" ? (
        <p className="search-status search-error" role="alert">
          {errors}
          <button type="button" onClick={() => setAttempt((count) => count + 1)}>重试</button>
        </p>
      ) : null}
      <section className="search-quick" aria-label="快捷操作">
        <p className="search-group">快捷操作</p>
        <button type="button" aria-keyshortcuts={ariaKeys(keys.new)} onClick={quickNew}><span>新对话</span><kbd>{keys.new}</kbd></button>
        <button type="button" onClick={quickFile}>打开文件</button>
      </section>
    </Dialog>
  );
}
