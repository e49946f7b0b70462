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
import { call, errorText } from "../common/commands";
import { hasDesktop, listen } from "../common/desktop";
import { LoadingIndicator } from "../common/elements";
import { operationNotices } from "../common/notices";
import { copyText } from "../common/clipboard";
import { ReadingRegion } from "../content";
import type { ContentViewProps } from "../workspace/contentViews";
import { otherPane, type Pane, type ResearchReference } from "../workspace/layout";
import { lastSegment } from "../workspace/previewable";
import { workspace } from "../workspace/workspace";
import { fileActionEntries, useFileInfoMenu, type FileInfo } from "../viewer/FileActionMenu";
import { FileTablePager, FileViewerFrame, noticeAction, READING_FILE, TextPreviewBody, useJsonFormat, useTextPreview, useViewModes } from "../viewer/FileViewer";
import { useScrollKeeping } from "../viewer/scrollKeeping";
import { OPENING_FILE } from "./FileTab";
import "./filetab.css";

export const DELETED_FILE = "该文件已被删除";
export const NOT_LISTED = "文件不在当前成果的清单中";
export { READING_FILE } from "../viewer/FileViewer";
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
  const modes = useViewModes(target.path, publicationViewKey(target), publicationWrapKey(target));
  const root = useRef<HTMLDivElement>(null);
  const textRegion = useRef<HTMLDivElement>(null);
  useScrollKeeping(root, tabId);
  const publication = usePublication(reference, target.path);
  const usable = publication.loaded && !publication.deleted && publication.error === "";

  const readsText = usable && !modes.isImage && !modes.showTable;
  const read = useTextPreview(readsText, args, async () => {
    const value = record(await call<unknown>("studio_publication_preview", args));
    return { text: typeof value.text === "string" ? value.text : null, truncated: value.truncated === true };
  });
  const json = useJsonFormat(modes.isJson, read.preview);

  const act = noticeAction(ACTION_NOTICE);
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
  const { info, show, render } = useFileInfoMenu(root, target.path, args,
    (checkText) => call<FileInfo>("studio_file_info", checkText ? { ...args, checkText: true } : args));
  const menuEntries = () => fileActionEntries(info, modes.isText, {
    openDefault: () => void act(() => action("default")),
    openExplorer: () => void act(() => action("explorer")),
    saveAs: () => void saveAs(),
    copyPath: () => void act(async () => copyText(await action("path"))),
    copyContent: () => void act(async () => copyText(await action("content"))),
  });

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
  } else if (modes.isImage) {
    body = <div className="file-image"><PublicationImage reference={reference} path={target.path} /></div>;
  } else if (modes.showTable) {
    body = <FileTablePager tabId={tabId} target={stateKey(target)} command="studio_publication_table" args={args} />;
  } else {
    body = (
      <TextPreviewBody read={read} modes={modes} json={json} path={target.path} loading={READING_FILE}
        undecodable={UNDECODABLE} truncated={TRUNCATED}
        markdown={(text) => <MarkdownFile text={text} target={target} />}
        frame={(text) => (
          <div ref={textRegion} className="publication-file-text">
            <ReadingRegion label="文件内容" quote={shown ? quote : undefined}>{text}</ReadingRegion>
          </div>
        )} />
    );
  }

  const saveReason = publication.deleted ? DELETED_FILE : !publication.loaded ? OPENING_FILE : "";
  return (
    <FileViewerFrame root={root} className="file-tab publication-file-tab" attributes={{ "data-publication-file": target.path }}
      modes={modes} location={(
        <>
          <span className="publication-file-path" tabIndex={0} title={target.path}>{target.path}</span>
          {publication.archived ? <span className="publication-file-archived">已归档</span> : null}
        </>
      )}
      formatReason={json.formatReason} saveReason={saveReason} onSave={() => void saveAs()} onMore={show} menu={render(menuEntries)}>
      {body}
    </FileViewerFrame>
  );
}
