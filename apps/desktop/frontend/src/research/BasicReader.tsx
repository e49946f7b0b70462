// The host's own reader of one publication, for a research page that
// cannot show it (or failed): header with "继续讨论" and the archive menu,
// the related list, the Markdown body (file links, images through
// `studio_publication_image` as data addresses only), the revision note and
// the file list.

import { useEffect, useRef, useState, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkCjkFriendly from "remark-cjk-friendly/parseOnly";
import remarkCjkFriendlyStrikethrough from "remark-cjk-friendly-gfm-strikethrough/parseOnly";
import remarkGfm from "remark-gfm";
import { call, errorText, profileLocalStorage } from "../common/commands";
import { localDateTime } from "../common/dates";
import { LoadingIndicator } from "../common/elements";
import { belowOf, PopupMenu } from "../common/Menu";
import { operationNotices } from "../common/notices";
import { Icon, PUBLICATION_ICONS } from "../common/icons";
import { CodeBlock } from "../content";
import {
  catalogList, plainReference, publicationRecord, relatedEntries, type Lifecycle, type Publication,
  type Reference, type RelatedEntry,
} from "./protocol";

export const READER_LABEL = "基础阅读";
export const READING_TEXT = "正在读取研究内容";
export const RETRY = "重试";
export const CONTINUE = "继续讨论";
export const MORE_ACTIONS = "更多操作";
export const RELATED_TITLE = "相关内容";
export const FILES_TITLE = "研究文件";
export const CHART_LOADING = "正在读取图表…";
export const REFERENCE_NOTICE = "publication-reference";
export const OPEN_NOTICE = "publication-open";
export const RELATED_SHOWN = 3;

export interface ReaderActions {
  quote(publication: Publication): Promise<void>;
  openRelated(entry: RelatedEntry): Promise<void>;
  openFile(publication: Publication, path: string): void;
  archive(): void;
}

export function KindIcon({ kind }: { kind: string }) {
  return <Icon name={PUBLICATION_ICONS[kind as keyof typeof PUBLICATION_ICONS] ?? PUBLICATION_ICONS.study} className="research-kind-icon" />;
}

const decodePath = (target: string) => {
  let path = target;
  try {
    path = decodeURIComponent(target);
  } catch {
    // Kept as written.
  }
  return path.startsWith("./") ? path.slice(2) : path;
};

function ReaderImage({ publication, path, alt }: { publication: Publication; path: string; alt: string }) {
  const [state, setState] = useState<{ source?: string; error?: string }>({});
  useEffect(() => {
    let current = true;
    call<string>("studio_publication_image", { reference: plainReference(publication.item.reference), path }).then(
      (source) => current && setState(typeof source === "string" && source.startsWith("data:image/") ? { source } : { error: "图表无法显示" }),
      (error) => current && setState({ error: errorText(error) }),
    );
    return () => {
      current = false;
    };
  }, [publication.item.reference.kind, publication.item.reference.id, publication.item.reference.version, path]);
  if (state.error !== undefined) return <span className="research-reader-alert" role="alert">{state.error}</span>;
  if (state.source === undefined) return <LoadingIndicator label={CHART_LOADING} />;
  return <img className="research-reader-image" src={state.source} alt={alt || "研究图表"} />;
}

function readerComponents(publication: Publication, openFile: (path: string) => void): Components {
  const paths = new Set(publication.files.map((file) => file.path));
  const fileLink = (path: string, children: ReactNode) => (
    <button type="button" className="research-file-link" onClick={() => openFile(path)}>{children}</button>
  );
  return {
    h1: ({ children }) => <h2>{children}</h2>,
    h2: ({ children }) => <h3>{children}</h3>,
    h3: ({ children }) => <h4>{children}</h4>,
    h4: ({ children }) => <h5>{children}</h5>,
    a: ({ href, children }) => {
      const path = typeof href === "string" ? decodePath(href) : "";
      return paths.has(path) ? fileLink(path, children) : <span>{children}</span>;
    },
    img: ({ src, alt }) => {
      const path = typeof src === "string" ? decodePath(src) : "";
      return paths.has(path) ? <ReaderImage publication={publication} path={path} alt={alt ?? ""} /> : <span>{alt ?? ""}</span>;
    },
    code: ({ children, className }) => {
      const text = typeof children === "string" ? children : "";
      if (!className && paths.has(text)) return fileLink(text, <code>{text}</code>);
      return <code className={className}>{children}</code>;
    },
    pre: ({ node }) => {
      const code = (node as { children?: { type: string; tagName?: string; properties?: { className?: unknown }; children?: { value?: string }[] }[] } | undefined)
        ?.children?.find((child) => child.type === "element" && child.tagName === "code");
      const classes = code?.properties?.className;
      const language = (Array.isArray(classes) ? classes : []).map(String).find((name) => name.startsWith("language-"))?.slice(9) ?? null;
      const text = (code?.children ?? []).map((child) => child.value ?? "").join("").replace(/\n$/, "");
      return <CodeBlock language={language} code={text} />;
    },
    table: ({ children }) => <div className="research-reader-table" role="region" aria-label="研究数据表" tabIndex={0}><table>{children}</table></div>,
  };
}

// The body without a first-level heading equal to the title.
export function readerBody(body: string, title: string): string {
  const lines = body.split("\n");
  const first = lines.findIndex((line) => line.trim() !== "");
  if (first >= 0 && /^#\s+/.test(lines[first]) && lines[first].replace(/^#\s+/, "").trim() === title.trim()) lines.splice(first, 1);
  return lines.join("\n");
}

function RelatedList({ publication, open }: { publication: Publication; open: (entry: RelatedEntry) => void }) {
  const { kind, id } = publication.item.reference;
  const key = `mirvresearch.related.v1.${kind}.${id}`;
  const [expanded, setExpanded] = useState(() => profileLocalStorage.getItem(key) === "true");
  const entries = publication.related;
  if (entries.length === 0) return null;
  const shown = expanded ? entries : entries.slice(0, RELATED_SHOWN);
  const toggle = () => {
    profileLocalStorage.setItem(key, expanded ? "false" : "true");
    setExpanded(!expanded);
  };
  return (
    <section className="research-reader-related" aria-label={RELATED_TITLE}>
      <h3>{RELATED_TITLE}</h3>
      <ul>
        {shown.map((entry) => (
          <li key={`${entry.reference.kind}:${entry.reference.id}`}>
            <button type="button" disabled={entry.unavailable} onClick={() => open(entry)}>
              <KindIcon kind={entry.reference.kind} />{entry.title}{entry.unavailable ? "（已不可用）" : ""}
            </button>
          </li>
        ))}
      </ul>
      {entries.length > RELATED_SHOWN ? (
        <button type="button" className="research-reader-toggle" onClick={toggle}>
          {expanded ? "收起" : `展开其余 ${entries.length - RELATED_SHOWN} 项`}
        </button>
      ) : null}
    </section>
  );
}

function FileList({ publication, open }: { publication: Publication; open: (path: string) => void }) {
  const list = useRef<HTMLUListElement>(null);
  const [more, setMore] = useState({ above: false, below: false });
  const measure = () => {
    const element = list.current;
    if (!element) return;
    setMore({ above: element.scrollTop > 1, below: element.scrollHeight - element.clientHeight - element.scrollTop > 1 });
  };
  if (publication.files.length === 0) return null;
  return (
    <details className="research-reader-files" onToggle={measure}>
      <summary>{FILES_TITLE}（{publication.files.length}）</summary>
      <ul ref={list} onScroll={measure} data-more-above={more.above || undefined} data-more-below={more.below || undefined}>
        {publication.files.map((file) => {
          const cut = file.path.lastIndexOf("/");
          return (
            <li key={file.path}>
              <button type="button" onClick={() => open(file.path)}>
                {cut >= 0 ? <span className="research-file-folder">{file.path.slice(0, cut + 1)}</span> : null}
                {file.path.slice(cut + 1)}
              </button>
            </li>
          );
        })}
      </ul>
    </details>
  );
}

const remarkPlugins = [remarkGfm, remarkCjkFriendly, remarkCjkFriendlyStrikethrough];

// Reads the catalog and the publication, with the related entries computed.
export async function readPublication(reference: Reference): Promise<Publication> {
  const [list, record] = await Promise.all([call<unknown>("studio_publications"), call<unknown>("studio_publication", { reference: plainReference(reference) })]);
  const publication = publicationRecord(record);
  if (publication === null) throw new Error("这个成果暂不可用。");
  return { ...publication, related: relatedEntries(publication, catalogList(list)) };
}

export function BasicReader({ target, lifecycle, actions }: { target: Reference; lifecycle: Lifecycle | null; actions: ReaderActions }) {
  const [state, setState] = useState<{ publication?: Publication; error?: string }>({});
  const [attempt, setAttempt] = useState(0);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const menuButton = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    let current = true;
    setState({});
    readPublication(target).then(
      (publication) => current && setState({ publication }),
      (error) => current && setState({ error: errorText(error) }),
    );
    return () => {
      current = false;
    };
  }, [target.kind, target.id, target.version, attempt]);
  if (state.error !== undefined) {
    return (
      <div className="research-reader research-reader-failed">
        <p role="alert">{state.error}</p>
        <button type="button" className="button" onClick={() => setAttempt(attempt + 1)}>{RETRY}</button>
      </div>
    );
  }
  const publication = state.publication;
  if (publication === undefined) return <div className="research-reader"><LoadingIndicator label={READING_TEXT} /></div>;
  const item = publication.item;
  const openFile = (path: string) => actions.openFile(publication, path);
  const quote = () => actions.quote(publication).catch((error) => operationNotices.error(REFERENCE_NOTICE, error));
  const openRelated = (entry: RelatedEntry) => void actions.openRelated(entry).catch((error) => operationNotices.error(OPEN_NOTICE, error));
  return (
    <article className="research-reader" aria-label={item.title}>
      <header className="research-reader-header">
        <p className="research-reader-label">
          {READER_LABEL}
          {lifecycle?.archived ? <span className="research-reader-archived">已归档</span> : null}
        </p>
        <h2><KindIcon kind={item.reference.kind} />{item.title}</h2>
        {item.summary ? <p className="research-reader-summary">{item.summary}</p> : null}
        {localDateTime(item.registered_at) !== "" ? <p className="research-reader-time">更新于 {localDateTime(item.registered_at)}</p> : null}
        <div className="research-reader-actions">
          <button type="button" className="button button-primary" onClick={() => void quote()}>{CONTINUE}</button>
          {lifecycle !== null ? (
            <button ref={menuButton} type="button" className="button" aria-haspopup="menu" aria-expanded={menu !== null}
              onClick={() => setMenu(menuButton.current ? belowOf(menuButton.current) : { x: 0, y: 0 })}>{MORE_ACTIONS}</button>
          ) : null}
        </div>
        {menu !== null && lifecycle !== null ? (
          <PopupMenu label={MORE_ACTIONS} at={menu} onClose={(restore) => {
            setMenu(null);
            if (restore) menuButton.current?.focus();
          }} entries={[{ label: lifecycle.archived ? "取消归档" : "归档", disabled: lifecycle.busy, run: () => actions.archive() }]} />
        ) : null}
      </header>
      <RelatedList publication={publication} open={openRelated} />
      <div className="research-reader-body message-content">
        <Markdown remarkPlugins={remarkPlugins as never} skipHtml components={readerComponents(publication, openFile)}>
          {readerBody(publication.body, item.title)}
        </Markdown>
      </div>
      {publication.revision_note ? <p className="research-reader-note">{publication.revision_note}</p> : null}
      <FileList publication={publication} open={openFile} />
    </article>
  );
}

