// The tab of one file of a studio publication: the publication is checked
// (still there, the file in its list) again on every "research-changed";
// the file shows as an image, a paged table (csv and tsv can show their
// source), rendered Markdown or its text in the code view (JSON formatted in
// preview mode). Selected lines of the text quote into the composer of the
// other pane. The tool bar holds the path, "已归档", the view controls,
// "另存为" and the file action menu.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { call, errorText, profileSessionStorage } from "../common/commands";
import { hasDesktop, listen } from "../common/desktop";
import { LoadingIndicator } from "../common/elements";
import { operationNotices } from "../common/notices";
import { copyText } from "../common/clipboard";
import { ReadingRegion } from "../content";
import type { ContentViewProps } from "../workspace/contentViews";
import { otherPane, type Pane, type ResearchReference } from "../workspace/layout";
import { previewKinds, lastSegment } from "../workspace/previewable";
import { workspace } from "../workspace/workspace";
import { CodeView } from "../viewer/CodeView";
import { failedInfo, fileActionEntries, useFileActionMenu, type FileInfo } from "../viewer/FileActionMenu";
import { formatJson } from "../viewer/jsonFormat";
import { languageOf } from "../viewer/language";
import { useScrollKeeping } from "../viewer/scrollKeeping";
import { TablePager } from "../viewer/TablePager";
import { ICONS, ToolButton } from "../viewer/ToolButton";
import { extensionOf, OPENING_FILE } from "./FileTab";
import "./filetab.css";

export const DELETED_FILE = "该文件已被删除";
export const NOT_LISTED = "文件不在当前成果的清单中";
export const READING_FILE = "正在读取文件";
export const UNDECODABLE = "文件无法解码，请通过文件操作菜单在系统中打开。";
export const TRUNCATED = "仅预览前 256 KiB；另存为保留完整文件。";
export const DELETED_EVENT = "kestrova-deleted-publication";
export const SAVE_NOTICE = "publication-save";
export const ACTION_NOTICE = "file-action";

type Reference = Omit<ResearchReference, "title">;

// A quoted passage as the composer stages it.
export interface QuotedText {
  schemaVersion: 1;
  kind: "text";
  title: string;
  source: string;
  locator: string;
  quote: string;
}
// Stages a quote in the composer that receives it (the attachments' own,
// handed in where the tab is registered); absent, nothing can be quoted.
export type Quoter = (selection: QuotedText, pane: Pane) => Promise<void>;
let quoter: Quoter | null = null;
export const setQuoter = (next: Quoter | null) => {
  quoter = next;
};
type Target = { publication: ResearchReference; path: string };

const referenceOf = (publication: ResearchReference): Reference =>
  ({ kind: publication.kind, id: publication.id, version: publication.version });
const stateKey = (target: Target) => JSON.stringify([referenceOf(target.publication), target.path]);
export const publicationViewKey = (target: Target) => `kestrova.publication-file.v1:${stateKey(target)}`;
export const publicationWrapKey = (target: Target) => `kestrova.file-wrap.v1:${stateKey(target)}`;

interface Publication {
  loaded: boolean;
  deleted: boolean;
  archived: boolean;
  error: string;
}

const UNREAD: Publication = { loaded: false, deleted: false, archived: false, error: "" };

interface Preview {
  text: string | null;
  truncated: boolean;
}

const record = (value: unknown): Record<string, unknown> =>
  (typeof value === "object" && value !== null && !Array.isArray(value) ? value : {}) as Record<string, unknown>;

// The paths a publication record lists, from its `files` (or its item's).
function listedPaths(answer: unknown): string[] {
  const value = record(answer);
  const files = Array.isArray(value.files) ? value.files : Array.isArray(record(value.item).files) ? record(value.item).files as unknown[] : [];
  return files.map((file) => (typeof file === "string" ? file : record(file).path)).filter((path): path is string => typeof path === "string");
}

// Raises the deleted-content dialog for the file of a deleted publication.
export function announceDeleted(status: unknown, file: string) {
  window.dispatchEvent(new CustomEvent(DELETED_EVENT, { detail: { status, file } }));
}

const isDeleted = (status: unknown) => {
  const deleted = record(status).deleted_at;
  return deleted !== null && deleted !== undefined;
};

// The publication's state, read again on every "research-changed"; only the
// newest answer counts.
function usePublication(reference: Reference, path: string): Publication {
  const [state, setState] = useState<Publication>(UNREAD);
  const serial = useRef(0);
  const key = JSON.stringify(reference);
  const load = useCallback(async () => {
    const mine = ++serial.current;
    const current = () => serial.current === mine;
    try {
      const status = await call<unknown>("studio_publication_status", { reference });
      if (!current()) return;
      const archived = record(status).archived_at !== null && record(status).archived_at !== undefined;
      if (isDeleted(status)) {
        setState({ loaded: true, deleted: true, archived, error: "" });
        return;
      }
      const answer = await call<unknown>("studio_publication", { reference });
      if (!current()) return;
      const listed = listedPaths(answer).includes(path);
      setState({ loaded: true, deleted: false, archived, error: listed ? "" : NOT_LISTED });
    } catch (failure) {
      if (current()) setState({ loaded: true, deleted: false, archived: false, error: errorText(failure) });
    }
    // The reference is compared by its text.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, path]);
  useEffect(() => {
    void load();
    if (!hasDesktop) return;
    let stop: (() => void) | null = null;
    let ended = false;
    void listen("research-changed", () => void load()).then((end) => (ended ? end() : (stop = end)), () => {});
    return () => {
      ended = true;
      stop?.();
    };
  }, [load]);
  return state;
}

// The lines a selection inside `region` covers: "行 a" or "行 a–b" from the
// numbered lines at its ends (else the first and last numbered lines inside
// it), "正文" inside rendered Markdown; null when its lines are not known.
export function selectionLocator(region: Element, selection: Selection | null): string | null {
  if (selection === null || selection.rangeCount === 0 || selection.isCollapsed) return null;
  if (selection.toString().trim() === "") return null;
  const range = selection.getRangeAt(0);
  const elementOf = (node: Node) => (node instanceof Element ? node : node.parentElement);
  const start = elementOf(range.startContainer);
  if (start?.closest(".markdown-preview") && region.contains(start)) return "正文";
  const lineAt = (node: Node) => {
    const line = elementOf(node)?.closest<HTMLElement>("[data-line]");
    return line && region.contains(line) ? Number(line.dataset.line) : null;
  };
  let first = lineAt(range.startContainer);
  let last = lineAt(range.endContainer);
  if (first === null || last === null) {
    const inside = [...region.querySelectorAll<HTMLElement>("[data-line]")].filter((line) => range.intersectsNode(line))
      .map((line) => Number(line.dataset.line));
    first ??= inside[0] ?? null;
    last ??= inside.at(-1) ?? null;
  }
  if (first === null || last === null) return null;
  return first === last ? `行 ${first}` : `行 ${first}–${last}`;
}

// A relative link of a Markdown file, as a path of the same publication; null
// for anything else (web addresses, absolute paths, a path out of it).
export function publicationLinkPath(folder: string, href: string): string | null {
  if (href === "" || /^[A-Za-z][A-Za-z0-9+.-]*:/.test(href) || href.startsWith("/") || href.startsWith("#") || href.includes("\\")) return null;
  let path: string;
  try {
    path = decodeURIComponent(href.split("#")[0]!.split("?")[0]!);
  } catch {
    return null;
  }
  const parts: string[] = folder === "" ? [] : folder.split("/");
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length === 0) return null;
      parts.pop();
    } else {
      parts.push(part);
    }
  }
  return parts.length === 0 ? null : parts.join("/");
}

function MarkdownFile({ text, target }: { text: string; target: Target }) {
  const folder = target.path.includes("/") ? target.path.slice(0, target.path.lastIndexOf("/")) : "";
  const components = useMemo<Components>(() => ({
    a: ({ href, children }) => {
      const path = publicationLinkPath(folder, href ?? "");
      if (path === null) return <span className="link-text">{children as ReactNode}</span>;
      return (
        <button type="button" className="link-element" data-path={path}
          onClick={() => void workspace.openPublicationFile({ publication: target.publication, path })}>
          {children as ReactNode}
        </button>
      );
    },
    img: ({ alt }) => <span className="link-text">{alt ?? ""}</span>,
  }), [folder, target.publication]);
  return (
    <div className="markdown-preview message-content message-content-reply">
      <Markdown remarkPlugins={[remarkGfm]} skipHtml components={components}>{text}</Markdown>
    </div>
  );
}

function PublicationImage({ reference, path }: { reference: Reference; path: string }) {
  const [image, setImage] = useState<{ source: string } | { error: string } | null>(null);
  useEffect(() => {
    let live = true;
    call<string>("studio_publication_image", { reference, path }).then(
      // Only a Base64 data address of an image is shown.
      (source) => live && setImage(typeof source === "string" && /^data:image\/[a-z0-9.+-]+;base64,/i.test(source)
        ? { source } : { error: "图片无法显示" }),
      (failure) => live && setImage({ error: errorText(failure) }),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [JSON.stringify(reference), path]);
  if (image === null) return <LoadingIndicator label={READING_FILE} />;
  if ("error" in image) return <p className="viewer-error" role="alert">{image.error}</p>;
  return <img className="file-image" src={image.source} alt={lastSegment(path)} />;
}

export function PublicationFileTab({ tabId, content, pane, shown }: ContentViewProps<{ kind: "publication-file"; target: Target }>) {
  const target = content.target;
  const reference = useMemo(() => referenceOf(target.publication), [target.publication.kind, target.publication.id, target.publication.version]);
  const args = useMemo(() => ({ reference, path: target.path }), [reference, target.path]);
  const kinds = previewKinds(target.path);
  const extension = extensionOf(target.path);
  const isImage = kinds.includes("image") && !kinds.includes("text");
  const isTable = kinds.includes("table");
  const isText = kinds.includes("text");
  const canSwitch = ["md", "markdown", "csv", "tsv"].includes(extension);
  const isJson = extension === "json";
  const isMarkdown = extension === "md" || extension === "markdown";
  const [source, setSourceState] = useState(() => profileSessionStorage.getItem(publicationViewKey(target)) === "source");
  const [wrap, setWrapState] = useState(() => profileSessionStorage.getItem(publicationWrapKey(target)) !== "false");
  const [preview, setPreview] = useState<Preview | null>(null);
  const [previewError, setPreviewError] = useState("");
  const [info, setInfo] = useState<FileInfo | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const textRegion = useRef<HTMLDivElement>(null);
  useScrollKeeping(root, tabId);
  const publication = usePublication(reference, target.path);
  const usable = publication.loaded && !publication.deleted && publication.error === "";

  const showTable = isTable && (!source || !isText);
  const readsText = usable && !isImage && !showTable;

  const setSource = (next: boolean) => {
    setSourceState(next);
    profileSessionStorage.setItem(publicationViewKey(target), next ? "source" : "preview");
  };
  const setWrap = (next: boolean) => {
    setWrapState(next);
    profileSessionStorage.setItem(publicationWrapKey(target), next ? "true" : "false");
  };

  useEffect(() => {
    if (!readsText || preview !== null) return;
    let live = true;
    setPreviewError("");
    call<unknown>("studio_publication_preview", args).then(
      (answer) => {
        if (!live) return;
        const value = record(answer);
        setPreview({ text: typeof value.text === "string" ? value.text : null, truncated: value.truncated === true });
      },
      (failure) => live && setPreviewError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, [readsText, args, preview]);

  const readInfo = useCallback(async (checkText: boolean) => {
    try {
      setInfo(await call<FileInfo>("studio_file_info", checkText ? { ...args, checkText: true } : args));
    } catch (failure) {
      setInfo(failedInfo(target.path, errorText(failure)));
    }
  }, [args, target.path]);
  useEffect(() => {
    void readInfo(false);
  }, [readInfo]);

  const act = async (work: () => Promise<unknown>) => {
    operationNotices.dismiss(ACTION_NOTICE);
    try {
      await work();
    } catch (failure) {
      operationNotices.error(ACTION_NOTICE, failure);
    }
  };
  const action = (name: string) => call<string>("studio_file_action", { ...args, action: name });
  const saveAs = async () => {
    operationNotices.dismiss(SAVE_NOTICE);
    try {
      const status = await call<unknown>("studio_publication_status", { reference });
      if (isDeleted(status)) {
        announceDeleted(status, target.path);
        return;
      }
      await call("studio_publication_export", args);
    } catch (failure) {
      operationNotices.error(SAVE_NOTICE, failure);
    }
  };
  const menu = useFileActionMenu(root, () => void readInfo(true));
  const menuEntries = () => fileActionEntries(info, isText, {
    openDefault: () => void act(() => action("default")),
    openExplorer: () => void act(() => action("explorer")),
    saveAs: () => void saveAs(),
    copyPath: () => void act(async () => copyText(await action("path"))),
    copyContent: () => void act(async () => copyText(await action("content"))),
  });

  const formatted = useMemo(() => {
    if (!isJson || preview === null || preview.text === null || preview.truncated) return null;
    return formatJson(preview.text);
  }, [isJson, preview]);
  const formatReason = (): string => {
    if (preview === null) return READING_FILE;
    if (preview.truncated) return "内容不完整，保留原始排版";
    if (formatted && !formatted.formatted) return formatted.notice;
    if (formatted && formatted.text === preview.text) return "原文已按相同格式排版";
    return "";
  };

  const quote = async () => {
    const region = textRegion.current;
    const locator = region ? selectionLocator(region, document.getSelection()) : null;
    const text = document.getSelection()?.toString() ?? "";
    if (locator === null || text.trim() === "" || quoter === null) throw new Error("所选内容无法引用");
    await quoter({
      schemaVersion: 1, kind: "text", title: lastSegment(target.path),
      source: `${reference.kind}:${reference.id}@${reference.version}/${target.path}`, locator, quote: text,
    }, otherPane(pane));
  };

  let body;
  if (publication.deleted) {
    body = <p className="viewer-status" role="status">{DELETED_FILE}</p>;
  } else if (publication.error !== "") {
    body = <p className="viewer-error" role="alert">{publication.error}</p>;
  } else if (!publication.loaded) {
    body = <LoadingIndicator label={OPENING_FILE} />;
  } else if (isImage) {
    body = <div className="file-image"><PublicationImage reference={reference} path={target.path} /></div>;
  } else if (showTable) {
    body = (
      <TablePager tabId={tabId} target={stateKey(target)}
        readPage={(cursor) => call("studio_publication_table", { ...args, cursor })} />
    );
  } else if (previewError !== "") {
    body = <p className="viewer-error" role="alert">{previewError}</p>;
  } else if (preview === null) {
    body = <LoadingIndicator label={READING_FILE} />;
  } else if (preview.text === null) {
    body = <p className="viewer-status">{UNDECODABLE}</p>;
  } else {
    const showFormatted = !source && formatted !== null;
    body = (
      <>
        {preview.truncated ? <p className="viewer-note">{TRUNCATED}</p> : null}
        {showFormatted && formatted.notice !== "" ? <p className="viewer-note" role="status">{formatted.notice}</p> : null}
        <div ref={textRegion} className="publication-file-text">
          <ReadingRegion label="文件内容" quote={shown ? quote : undefined}>
            {isMarkdown && !source ? <MarkdownFile text={preview.text} target={target} /> : (
              <CodeView text={showFormatted ? formatted.text : preview.text} language={languageOf(target.path)}
                ownText={!(showFormatted && formatted.formatted)} wrap={wrap} />
            )}
          </ReadingRegion>
        </div>
      </>
    );
  }

  const saveReason = publication.deleted ? DELETED_FILE : !publication.loaded ? OPENING_FILE : "";
  const wrapApplies = isText && !isImage && !(canSwitch && !source);
  return (
    <div ref={root} className="file-tab publication-file-tab" data-publication-file={target.path}>
      <div className="file-toolbar">
        <span className="publication-file-path" tabIndex={0} title={target.path}>{target.path}</span>
        {publication.archived ? <span className="publication-file-archived">已归档</span> : null}
        <div className="file-tools">
          {canSwitch ? (
            <ToolButton label={source ? "预览" : "源码"} icon={source ? ICONS.preview : ICONS.source} pressed={source}
              onClick={() => setSource(!source)} />
          ) : null}
          {isJson ? (
            <ToolButton label="格式化" icon={ICONS.format} pressed={!source} disabledReason={formatReason()} onClick={() => setSource(!source)} />
          ) : null}
          {wrapApplies ? <ToolButton label="自动换行" icon={ICONS.wrap} pressed={wrap} onClick={() => setWrap(!wrap)} /> : null}
          <ToolButton label="另存为" icon={ICONS.save} disabledReason={saveReason} onClick={() => void saveAs()} />
          <ToolButton label="文件操作" icon={ICONS.more} onClick={menu.show} />
        </div>
      </div>
      <div className="file-preview-body">{body}</div>
      {menu.render(menuEntries)}
    </div>
  );
}
