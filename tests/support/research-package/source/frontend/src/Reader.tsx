// The reader of one publication: the header with "继续讨论" and the archive
// menu, the related list, the Markdown body inside the selection region
// (file links, images read as data addresses, content blocks, tables and
// code listings), the backtest panel and a strategy's saved results, the
// revision note and the file list.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { BacktestPanel, backtestDefinition, StrategyResults } from "./Backtest";
import { BLOCK_LANGUAGES, ContentBlock } from "./blocks";
import { badges, SavedTime, savedTime } from "./ResearchList";
import { usePersistentValue } from "./persistent";
import { isObject, type Kind, type PageRuntime, type Publication, type RelatedEntry, type Target } from "./runtime";
import { SelectionRegion } from "./Selection";
import { WordWrap } from "./WordWrap";

export const RELATED_SHOWN = 3;
export const IMAGE_LOADING = "正在读取图表…";
export const IMAGE_ALT = "研究图表";
export const KIND_NAMES: Record<Kind, string> = { study: "研究", strategy: "策略", run: "回测结果", series: "系列" };

const IMAGE_SOURCE = /^data:image\/(png|jpeg|webp|svg\+xml);base64,/;

export function KindIcon({ kind }: { kind: string }) {
  const drawings: Record<string, string> = {
    study: "M6 3h9l4 4v14H6zM9 11h7M9 15h7",
    strategy: "M4 18l5-6 4 3 7-9",
    run: "M7 5l12 7-12 7z",
    series: "M4 6h16M4 12h16M4 18h16",
  };
  return (
    <svg className="research-kind-icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false">
      <path d={drawings[kind] ?? drawings.study} fill="none" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

// A link's address as a file path: percent-decoded, without a leading "./".
export function linkPath(address: string): string {
  let path = address;
  try {
    path = decodeURIComponent(address);
  } catch {
    // An address that does not decode is taken as written.
  }
  return path.startsWith("./") ? path.slice(2) : path;
}

interface HastNode {
  type: string;
  tagName?: string;
  value?: string;
  properties?: { className?: unknown };
  children?: HastNode[];
}

const hastText = (node: HastNode | undefined): string =>
  node === undefined ? "" : node.type === "text" ? node.value ?? "" : (node.children ?? []).map(hastText).join("");

function ReportImage({ runtime, path, alt }: { runtime: PageRuntime; path: string; alt: string }) {
  const [state, setState] = useState<{ source?: string; error?: string; refused?: boolean }>({});
  useEffect(() => {
    let current = true;
    runtime.readFile({ path, image: true }).then(
      (source) => current && setState(IMAGE_SOURCE.test(source) ? { source } : { refused: true }),
      (error) => current && setState({ error: error instanceof Error ? error.message : String(error) }),
    );
    return () => {
      current = false;
    };
  }, [path]);
  const name = alt || IMAGE_ALT;
  if (state.error !== undefined) return <span role="alert" className="research-alert">{state.error}</span>;
  if (state.refused) return <span className="research-image-alt">{name}</span>;
  if (state.source === undefined) return <span role="status" className="research-status-line">{IMAGE_LOADING}</span>;
  return <img className="research-image" src={state.source} alt={name} />;
}

function bodyComponents(runtime: PageRuntime, publication: Publication, target: Target): Components {
  const paths = new Set(publication.files.map((file) => file.path));
  const title = publication.item.title.trim();
  const fileLink = (path: string, children: ReactNode) => (
    <button type="button" className="research-file-link" onClick={() => runtime.previewFile(path)}>{children}</button>
  );
  return {
    h1: ({ node, children }) => (hastText(node as HastNode).trim() === title ? null : <h2>{children}</h2>),
    h2: ({ children }) => <h3>{children}</h3>,
    h3: ({ children }) => <h4>{children}</h4>,
    h4: ({ children }) => <h5>{children}</h5>,
    h5: ({ children }) => <h6>{children}</h6>,
    a: ({ href, children }) => {
      const path = typeof href === "string" ? linkPath(href) : "";
      return paths.has(path) ? fileLink(path, children) : <span className="research-plain-link">{children}</span>;
    },
    img: ({ src, alt }) => {
      const path = typeof src === "string" ? linkPath(src) : "";
      return paths.has(path) ? <ReportImage runtime={runtime} path={path} alt={alt ?? ""} /> : <span className="research-image-alt">{alt || IMAGE_ALT}</span>;
    },
    // Only inline code reaches here: listings are drawn whole by `pre`.
    code: ({ children }) => {
      const text = typeof children === "string" ? children : "";
      return paths.has(text) ? fileLink(text, <code>{text}</code>) : <code>{children}</code>;
    },
    pre: ({ node }) => {
      const code = (node as HastNode | undefined)?.children?.find((child) => child.type === "element" && child.tagName === "code");
      const classes = code?.properties?.className;
      const language = (Array.isArray(classes) ? classes : []).map(String).find((name) => name.startsWith("language-"))?.slice(9) ?? "";
      const text = hastText(code).replace(/\n$/, "");
      if (BLOCK_LANGUAGES.has(language)) {
        return <ContentBlock runtime={runtime} target={target} publicationTitle={publication.item.title} language={language} text={text} />;
      }
      return <div className="research-code" tabIndex={0}><pre data-listing=""><code>{text}</code></pre></div>;
    },
    table: ({ children }) => <div className="research-table-scroll" role="region" aria-label="研究数据表" tabIndex={0}><table>{children}</table></div>,
  };
}

const validExpanded = (value: unknown): value is boolean => typeof value === "boolean";

function RelatedList({ runtime, publication }: { runtime: PageRuntime; publication: Publication }) {
  const { kind, id } = publication.item.reference;
  const [expanded, setExpanded] = usePersistentValue(runtime, `mirvresearch.related.v1.${kind}.${id}`, false, validExpanded);
  const entries = publication.related;
  if (entries.length === 0) return null;
  const shown = expanded ? entries : entries.slice(0, RELATED_SHOWN);
  const label = (entry: RelatedEntry) => `${KIND_NAMES[entry.reference.kind] ?? ""}：${entry.title}${entry.unavailable ? "（已不可用）" : ""}`;
  return (
    <section className="research-related" aria-label="相关内容">
      <h2>相关内容</h2>
      <ul>
        {shown.map((entry) => (
          <li key={`${entry.reference.kind}:${entry.reference.id}`}>
            <button type="button" aria-label={label(entry)} disabled={entry.unavailable === true}
              onClick={() => runtime.open(entry.reference, entry.title)}>
              <KindIcon kind={entry.reference.kind} />{entry.title}{entry.unavailable ? "（已不可用）" : ""}
            </button>
          </li>
        ))}
      </ul>
      {entries.length > RELATED_SHOWN ? (
        <button type="button" className="research-quiet" onClick={() => setExpanded(!expanded)}>
          {expanded ? "收起" : `展开其余 ${entries.length - RELATED_SHOWN} 项`}
        </button>
      ) : null}
    </section>
  );
}

function FileList({ runtime, publication }: { runtime: PageRuntime; publication: Publication }) {
  const list = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState({ above: false, below: false });
  const measure = () => {
    const element = list.current;
    if (element) setMore({ above: element.scrollTop > 1, below: element.scrollHeight - element.clientHeight - element.scrollTop > 1 });
  };
  return (
    <details className="research-files" onToggle={measure}>
      <summary>研究文件 <span className="research-count">{publication.files.length}</span></summary>
      <div ref={list} className="research-file-list" role="region" aria-label="研究文件" tabIndex={0} onScroll={measure}
        data-more-above={more.above || undefined} data-more-below={more.below || undefined}>
        {publication.files.map((file) => {
          const cut = file.path.lastIndexOf("/");
          return (
            <button key={file.path} type="button" className="research-file" onClick={() => runtime.previewFile(file.path)}>
              {cut >= 0 ? <span className="research-file-folder">{file.path.slice(0, cut + 1)}</span> : null}
              <span className="research-file-name">{file.path.slice(cut + 1)}</span>
            </button>
          );
        })}
      </div>
    </details>
  );
}

// Space kept between a menu and the page's edges.
const MENU_MARGIN = 8;

// Where a menu of `width` × `height` goes beside its button, whose box in the
// page is `anchor`, on a page of `page` size, relative to the button: below it
// with the right edges aligned, above it when it fits there but not below, and
// shifted sideways so that it stays on the page.
export function menuPlacement(anchor: { left: number; top: number; right: number; bottom: number }, width: number, height: number,
  page: { width: number; height: number }): { left: number; top: number } {
  const left = Math.max(MENU_MARGIN, Math.min(anchor.right - width, page.width - MENU_MARGIN - width));
  const below = anchor.bottom + height <= page.height - MENU_MARGIN;
  const above = anchor.top - height >= MENU_MARGIN;
  return { left: left - anchor.left, top: below || !above ? anchor.bottom - anchor.top : -height };
}

function ArchiveMenu({ runtime, archived, busy }: { runtime: PageRuntime; archived: boolean; busy: boolean }) {
  const [open, setOpen] = useState(false);
  const anchor = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const trigger = useRef<HTMLButtonElement>(null);
  // Placed before it is painted, and again when the page (the pane it is shown in) changes size.
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    if (!open) {
      setPlace(null);
      return;
    }
    const fit = () => {
      if (anchor.current === null || menu.current === null) return;
      const page = { width: document.documentElement.clientWidth, height: window.innerHeight };
      setPlace(menuPlacement(anchor.current.getBoundingClientRect(), menu.current.offsetWidth, menu.current.offsetHeight, page));
    };
    fit();
    window.addEventListener("resize", fit);
    return () => window.removeEventListener("resize", fit);
  }, [open]);
  // An open menu closes on a pointer-down outside it and its button, on Esc
  // (the focus back on its button), and when the page loses the focus or
  // hides (a click in the window around it, another tab shown in its place,
  // the window minimised).
  useEffect(() => {
    if (!open) return;
    const close = () => setOpen(false);
    const pointerDown = (event: PointerEvent) => {
      if (!(event.target instanceof Node) || !anchor.current?.contains(event.target)) close();
    };
    const keyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.isComposing) return;
      event.preventDefault();
      close();
      trigger.current?.focus();
    };
    const visibility = () => {
      if (document.visibilityState === "hidden") close();
    };
    document.addEventListener("pointerdown", pointerDown, true);
    document.addEventListener("keydown", keyDown);
    document.addEventListener("visibilitychange", visibility);
    window.addEventListener("blur", close);
    window.addEventListener("pagehide", close);
    return () => {
      document.removeEventListener("pointerdown", pointerDown, true);
      document.removeEventListener("keydown", keyDown);
      document.removeEventListener("visibilitychange", visibility);
      window.removeEventListener("blur", close);
      window.removeEventListener("pagehide", close);
    };
  }, [open]);
  return (
    <div ref={anchor} className="research-menu-anchor">
      <button ref={trigger} type="button" aria-haspopup="menu" aria-expanded={open} disabled={busy} onClick={() => setOpen(!open)}>更多</button>
      {open ? (
        <div ref={menu} role="menu" className="research-menu research-menu-placed"
          style={place === null ? { visibility: "hidden" } : { left: place.left, top: place.top }}>
          <button type="button" role="menuitem" disabled={busy} onClick={() => {
            setOpen(false);
            runtime.archive();
          }}>{archived ? "取消归档" : "归档"}</button>
        </div>
      ) : null}
    </div>
  );
}

export function Reader({ runtime, target, publication }: { runtime: PageRuntime; target: Target; publication: Publication }) {
  const item = publication.item;
  const lifecycle = runtime.state?.lifecycle;
  const marks = badges(item);
  const time = savedTime(item.registered_at);
  // Stable, so that content blocks keep their state across renders.
  const components = useMemo(() => bodyComponents(runtime, publication, target), [runtime, publication.body, publication.files, publication.item, target]);
  // The body is parsed again only when it changes, not on every page update.
  const body = useMemo(() => <Markdown remarkPlugins={[remarkGfm]} components={components}>{publication.body}</Markdown>,
    [publication.body, components]);
  const definition = backtestDefinition(publication.config);
  const initial = isObject(publication.config?.parameters) ? publication.config!.parameters as Record<string, unknown> : {};
  const quoteWhole = () => runtime.quote({
    schemaVersion: 1, kind: "object", source: { ...target, title: item.title }, locator: "title", quote: item.title, createdAt: new Date().toISOString(),
  });
  return (
    <article className="research-reader">
      <header className="research-reader-header">
        {lifecycle?.archived ? <p className="research-archived">已归档</p> : null}
        <h1><KindIcon kind={item.reference.kind} />{item.title}</h1>
        {item.summary ? <p className="research-summary"><WordWrap text={item.summary} /></p> : null}
        <div className="research-reader-tools">
          <p className="research-meta">
            {marks !== "" ? <span className="research-badges">{marks}</span> : null}
            {time !== "" ? <span>更新于 <SavedTime text={item.registered_at} /></span> : null}
          </p>
          <button type="button" className="research-primary" onClick={quoteWhole}>继续讨论</button>
          {lifecycle ? <ArchiveMenu runtime={runtime} archived={lifecycle.archived} busy={lifecycle.busy} /> : null}
        </div>
      </header>
      <RelatedList runtime={runtime} publication={publication} />
      <SelectionRegion onQuote={(quote, locator) => runtime.quote({
        schemaVersion: 1, kind: "text", source: { ...target, title: item.title }, locator, quote, createdAt: new Date().toISOString(),
      })}>
        <section id="body" className="research-body">
          {body}
        </section>
      </SelectionRegion>
      {definition !== null ? <BacktestPanel runtime={runtime} target={target} definition={definition} initial={initial} /> : null}
      {target.kind === "strategy" ? <StrategyResults runtime={runtime} target={target} /> : null}
      {publication.revision_note ? <p className="research-revision">{publication.revision_note}</p> : null}
      <FileList runtime={runtime} publication={publication} />
    </article>
  );
}
