// What the file viewers' tabs share: the file's kinds and its view modes
// (preview or source, line wrap; each remembered under the tab's own key),
// the read of its text preview, the JSON formatting of preview mode, the
// text body with its notes, the table pager on a read command, the action
// runner whose failures become a notice, and the tab's frame with the tool
// bar ("预览"/"源码", "格式化", "自动换行", "另存为", "文件操作").

import { useEffect, useMemo, useState, type ReactNode, type RefObject } from "react";
import { call, errorText, profileSessionStorage } from "../common/commands";
import { LoadingIndicator } from "../common/elements";
import { operationNotices } from "../common/notices";
import { lastSegment, previewKinds } from "../workspace/previewable";
import { CodeView } from "./CodeView";
import { formatJson, type FormattedJson } from "./jsonFormat";
import { languageOf } from "./language";
import { TablePager } from "./TablePager";
import { ICONS, ToolButton } from "./ToolButton";

export const READING_FILE = "正在读取文件";

export const extensionOf = (path: string) => {
  const name = lastSegment(path).toLowerCase();
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.slice(dot + 1) : name;
};

export interface ViewModes {
  extension: string;
  isImage: boolean;
  isTable: boolean;
  isText: boolean;
  // Markdown, csv and tsv switch between their preview and their source.
  canSwitch: boolean;
  isJson: boolean;
  isMarkdown: boolean;
  source: boolean;
  setSource: (next: boolean) => void;
  wrap: boolean;
  setWrap: (next: boolean) => void;
  showTable: boolean;
  wrapApplies: boolean;
}

// The view modes of the file at `path`, stored under `viewKey` and `wrapKey`;
// `startInSource` opens it in source mode whatever was stored.
export function useViewModes(path: string, viewKey: string, wrapKey: string, startInSource = false): ViewModes {
  const kinds = previewKinds(path);
  const extension = extensionOf(path);
  const isImage = kinds.includes("image") && !kinds.includes("text");
  const isTable = kinds.includes("table");
  const isText = kinds.includes("text");
  const canSwitch = ["md", "markdown"].includes(extension) || (isTable && ["csv", "tsv"].includes(extension));
  const [source, setSourceState] = useState(() => startInSource || profileSessionStorage.getItem(viewKey) === "source");
  const [wrap, setWrapState] = useState(() => profileSessionStorage.getItem(wrapKey) !== "false");
  const setSource = (next: boolean) => {
    setSourceState(next);
    profileSessionStorage.setItem(viewKey, next ? "source" : "preview");
  };
  const setWrap = (next: boolean) => {
    setWrapState(next);
    profileSessionStorage.setItem(wrapKey, next ? "true" : "false");
  };
  return {
    extension, isImage, isTable, isText, canSwitch,
    isJson: extension === "json",
    isMarkdown: extension === "md" || extension === "markdown",
    source, setSource, wrap, setWrap,
    showTable: isTable && (!source || !isText),
    wrapApplies: isText && !isImage && !(canSwitch && !source),
  };
}

export interface TextPreview {
  text: string | null;
  truncated: boolean;
}

export interface PreviewRead<P extends TextPreview> {
  preview: P | null;
  error: string;
}

// The text preview, read once `reads` holds (again for other `args`); a new
// read clears the error of the last one. Only the answer of the current read
// counts.
export function useTextPreview<P extends TextPreview>(reads: boolean, args: unknown, read: () => Promise<P>): PreviewRead<P> {
  const [preview, setPreview] = useState<P | null>(null);
  const [error, setError] = useState("");
  useEffect(() => {
    if (!reads || preview !== null) return;
    let live = true;
    setError("");
    read().then(
      (answer) => live && setPreview(answer),
      (failure) => live && setError(errorText(failure)),
    );
    return () => {
      live = false;
    };
    // `read` belongs to `args`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reads, args, preview]);
  return { preview, error };
}

export interface JsonView {
  formatted: FormattedJson | null;
  // Why "格式化" is disabled ("" when it is not).
  formatReason: string;
}

// JSON in preview mode is formatted unless truncated.
export function useJsonFormat(isJson: boolean, preview: TextPreview | null): JsonView {
  const formatted = useMemo(() => {
    if (!isJson || preview === null || preview.text === null || preview.truncated) return null;
    return formatJson(preview.text);
  }, [isJson, preview]);
  let formatReason = "";
  if (preview === null) formatReason = READING_FILE;
  else if (preview.truncated) formatReason = "内容不完整，保留原始排版";
  else if (formatted && !formatted.formatted) formatReason = formatted.notice;
  else if (formatted && formatted.text === preview.text) formatReason = "原文已按相同格式排版";
  return { formatted, formatReason };
}

// The body of a text preview: its error, its loading, an undecodable text,
// or the text with its notes, as rendered Markdown (`markdown`) in preview
// mode, else in the code view; `frame` wraps the text.
export function TextPreviewBody({ read, modes, json, path, line, loading, undecodable, truncated, markdown, frame = (text) => text }: {
  read: PreviewRead<TextPreview>;
  modes: ViewModes;
  json: JsonView;
  path: string;
  line?: number;
  loading: string;
  undecodable: string;
  truncated: string;
  markdown: (text: string) => ReactNode;
  frame?: (text: ReactNode) => ReactNode;
}) {
  const { preview, error } = read;
  if (error !== "") return <p className="viewer-error" role="alert">{error}</p>;
  if (preview === null) return <LoadingIndicator label={loading} />;
  if (preview.text === null) return <p className="viewer-status">{undecodable}</p>;
  const { formatted } = json;
  const showFormatted = !modes.source && formatted !== null;
  return (
    <>
      {preview.truncated ? <p className="viewer-note">{truncated}</p> : null}
      {showFormatted && formatted.notice !== "" ? <p className="viewer-note" role="status">{formatted.notice}</p> : null}
      {frame(modes.isMarkdown && !modes.source ? markdown(preview.text) : (
        <CodeView text={showFormatted ? formatted.text : preview.text} language={languageOf(path)}
          ownText={!(showFormatted && formatted.formatted)} line={line} wrap={modes.wrap} />
      ))}
    </>
  );
}

// The table pager of a file whose pages `command` reads with `args` and the cursor.
export function FileTablePager({ tabId, target, command, args }: { tabId: string; target: string; command: string; args: Record<string, unknown> }) {
  return <TablePager tabId={tabId} target={target} readPage={(cursor) => call(command, { ...args, cursor })} />;
}

// Runs a viewer action; its failure shows as the notice `notice`, which the
// next action dismisses first.
export const noticeAction = (notice: string) => async (work: () => Promise<unknown>) => {
  operationNotices.dismiss(notice);
  try {
    await work();
  } catch (failure) {
    operationNotices.error(notice, failure);
  }
};

// A file tab: the tool bar with `location` (the path) before the tools,
// then the body and the open menu.
export function FileViewerFrame({ root, className, attributes, location, modes, formatReason, saveReason, onSave, onMore, menu, children }: {
  root: RefObject<HTMLDivElement | null>;
  className: string;
  attributes: Record<`data-${string}`, string>;
  location: ReactNode;
  modes: ViewModes;
  formatReason: string;
  saveReason?: string;
  onSave: () => void;
  onMore: () => void;
  menu: ReactNode;
  children: ReactNode;
}) {
  const { source, setSource, wrap, setWrap } = modes;
  return (
    <div ref={root} className={className} {...attributes}>
      <div className="file-toolbar">
        {location}
        <div className="file-tools">
          {modes.canSwitch ? (
            <ToolButton label={source ? "预览" : "源码"} icon={source ? ICONS.preview : ICONS.source} pressed={source}
              onClick={() => setSource(!source)} />
          ) : null}
          {modes.isJson ? (
            <ToolButton label="格式化" icon={ICONS.format} pressed={!source} disabledReason={formatReason} onClick={() => setSource(!source)} />
          ) : null}
          {modes.wrapApplies ? <ToolButton label="自动换行" icon={ICONS.wrap} pressed={wrap} onClick={() => setWrap(!wrap)} /> : null}
          <ToolButton label="另存为" icon={ICONS.save} disabledReason={saveReason} onClick={onSave} />
          <ToolButton label="文件操作" icon={ICONS.more} onClick={onMore} />
        </div>
      </div>
      <div className="file-preview-body">{children}</div>
      {menu}
    </div>
  );
}
