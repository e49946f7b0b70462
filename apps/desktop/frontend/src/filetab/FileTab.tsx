// The file tab of a thread's file: an image, a paged table (csv and tsv can
// show their source), or the file's text (`link_preview`) in the code view,
// JSON formatted and Markdown rendered in preview mode. The tool bar holds
// the path bar, the view controls, "另存为" and the menu of the file's link
// actions. The mode is remembered per file, the scroll positions per tab.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { call, errorText, profileSessionStorage } from "../common/commands";
import { LoadingIndicator } from "../common/elements";
import { MessageContent, MessageImage } from "../content";
import { operationNotices } from "../common/notices";
import { open as openTab, type FileTarget } from "../workspace/layout";
import type { ContentViewProps } from "../workspace/contentViews";
import { previewKinds, lastSegment } from "../workspace/previewable";
import { workspace } from "../workspace/workspace";
import { CodeView } from "../viewer/CodeView";
import { failedInfo, fileActionEntries, useFileActionMenu, type FileInfo } from "../viewer/FileActionMenu";
import { formatJson } from "../viewer/jsonFormat";
import { languageOf } from "../viewer/language";
import { useScrollKeeping } from "../viewer/scrollKeeping";
import { TablePager } from "../viewer/TablePager";
import { ICONS, ToolButton } from "../viewer/ToolButton";
import { PathBar } from "./PathBar";
import { parentOf } from "./pathParts";
import "./filetab.css";
import { copyText } from "../common/clipboard";

export const LINK_NOTICE = "link-action";
export const OPENING_FILE = "正在打开文件";
export const TRUNCATED_NOTE = "预览仅展示前 256 KiB；另存为和复制内容使用完整原文件。";
export const undecodable = (size: number) => `文件无法解码。文件大小：${size.toLocaleString("zh-CN")} 字节。`;
export const fileViewKey = (target: FileTarget) => `kestrova.file-view.v1:${target.workspace}:${target.path}`;
export const fileWrapKey = (target: FileTarget) => `kestrova.file-wrap.v1:${target.workspace}:${target.path}`;

interface Preview {
  text: string | null;
  truncated: boolean;
  size: number;
}

export const extensionOf = (path: string) => {
  const name = lastSegment(path).toLowerCase();
  const dot = name.lastIndexOf(".");
  return dot >= 0 ? name.slice(dot + 1) : name;
};

function readPreview(answer: unknown): Preview {
  const value = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const info = (typeof value.info === "object" && value.info !== null ? value.info : {}) as Record<string, unknown>;
  return {
    text: typeof value.text === "string" ? value.text : null,
    truncated: value.truncated === true,
    size: typeof info.size === "number" ? info.size : 0,
  };
}

// The stored mode of a file; a tab opened at a line starts in source mode.
function initialSource(target: FileTarget): boolean {
  if (target.line !== undefined) return true;
  return profileSessionStorage.getItem(fileViewKey(target)) === "source";
}

// Markdown is rendered as message content; its relative links and images
// resolve against the file's folder.
function MarkdownPreview({ text, target }: { text: string; target: FileTarget }) {
  return (
    <div className="markdown-preview">
      <MessageContent text={text} role="assistant" context={{ thread: target.thread, workspace: target.workspace, folder: parentOf(target.path) }} />
    </div>
  );
}

export function FileTab({ tabId, content, pane }: ContentViewProps<{ kind: "file"; target: FileTarget }>) {
  const target = content.target;
  const kinds = previewKinds(target.path);
  const extension = extensionOf(target.path);
  const isImage = kinds.includes("image") && !kinds.includes("text");
  const isTable = kinds.includes("table");
  const isText = kinds.includes("text");
  const canSwitch = ["md", "markdown", "csv", "tsv"].includes(extension);
  const [source, setSourceState] = useState(() => initialSource(target));
  const [wrap, setWrapState] = useState(() => profileSessionStorage.getItem(fileWrapKey(target)) !== "false");
  const [preview, setPreview] = useState<Preview | null>(null);
  const [previewError, setPreviewError] = useState("");
  const [info, setInfo] = useState<FileInfo | null>(null);
  const root = useRef<HTMLDivElement>(null);
  useScrollKeeping(root, tabId, target.line);

  const args = useMemo(() => ({ thread: target.thread, workspace: target.workspace, path: target.path }), [target.thread, target.workspace, target.path]);
  const showTable = isTable && (!source || !isText);
  const readsText = !isImage && !showTable;

  const setSource = (next: boolean) => {
    setSourceState(next);
    profileSessionStorage.setItem(fileViewKey(target), next ? "source" : "preview");
  };
  const setWrap = (next: boolean) => {
    setWrapState(next);
    profileSessionStorage.setItem(fileWrapKey(target), next ? "true" : "false");
  };

  useEffect(() => {
    if (!readsText || preview !== null) return;
    let live = true;
    call<unknown>("link_preview", args).then(
      (answer) => live && setPreview(readPreview(answer)),
      (failure) => live && setPreviewError(errorText(failure)),
    );
    return () => {
      live = false;
    };
  }, [readsText, args, preview]);

  const readInfo = useCallback(async (checkText: boolean) => {
    try {
      setInfo(await call<FileInfo>("link_info", { ...args, checkText }));
    } catch (failure) {
      setInfo(failedInfo(target.path, errorText(failure)));
    }
  }, [args, target.path]);
  useEffect(() => {
    void readInfo(false);
  }, [readInfo]);

  const act = async (work: () => Promise<unknown>) => {
    operationNotices.dismiss(LINK_NOTICE);
    try {
      await work();
    } catch (failure) {
      operationNotices.error(LINK_NOTICE, failure);
    }
  };
  const saveAs = () => void act(() => call("link_save_file", args));
  const copyPath = () => void act(() => copyText(info?.path ?? target.path));
  const copyContent = () => void act(async () => copyText(await call<string>("link_copy_content", args)));

  const menu = useFileActionMenu(root, () => void readInfo(true));
  const menuEntries = () => fileActionEntries(info, isText, {
    open: () => void workspace.openFileLink({ ...args }),
    openDefault: () => void act(() => call("link_open", { ...args, action: "default" })),
    openExplorer: () => void act(() => call("link_open", { ...args, action: "explorer" })),
    saveAs,
    copyPath,
    copyContent,
  });

  // JSON in preview mode is formatted unless truncated.
  const isJson = extension === "json";
  const formatted = useMemo(() => {
    if (!isJson || preview === null || preview.text === null || preview.truncated) return null;
    return formatJson(preview.text);
  }, [isJson, preview]);
  const formatReason = (): string => {
    if (preview === null) return "正在读取文件";
    if (preview.truncated) return "内容不完整，保留原始排版";
    if (formatted && !formatted.formatted) return formatted.notice;
    if (formatted && formatted.text === preview.text) return "原文已按相同格式排版";
    return "";
  };
  const isMarkdown = extension === "md" || extension === "markdown";

  let body;
  if (isImage) {
    body = (
      <div className="file-image">
        {/* The path is the file's own, not a link address to decode. */}
        <MessageImage source={target.path} path={target.path} alt={lastSegment(target.path)}
          context={{ thread: target.thread, workspace: target.workspace, folder: parentOf(target.path) }} />
      </div>
    );
  } else if (showTable) {
    body = (
      <TablePager tabId={tabId} target={JSON.stringify([target.workspace, target.thread, target.path])}
        readPage={(cursor) => call("link_table_preview", { ...args, cursor })} />
    );
  } else if (previewError !== "") {
    body = <p className="viewer-error" role="alert">{previewError}</p>;
  } else if (preview === null) {
    body = <LoadingIndicator label={OPENING_FILE} />;
  } else if (preview.text === null) {
    body = <p className="viewer-status">{undecodable(preview.size)}</p>;
  } else {
    const showFormatted = !source && formatted !== null;
    body = (
      <>
        {preview.truncated ? <p className="viewer-note">{TRUNCATED_NOTE}</p> : null}
        {showFormatted && formatted.notice !== "" ? <p className="viewer-note" role="status">{formatted.notice}</p> : null}
        {isMarkdown && !source ? <MarkdownPreview text={preview.text} target={target} /> : (
          <CodeView text={showFormatted ? formatted.text : preview.text} language={languageOf(target.path)}
            ownText={!(showFormatted && formatted.formatted)} line={target.line} wrap={wrap} />
        )}
      </>
    );
  }

  const wrapApplies = isText && !isImage && !(canSwitch && !source);
  return (
    <div ref={root} className="file-tab" data-file-tab={target.path}>
      <div className="file-toolbar">
        <PathBar path={target.path} onOpenFile={(path) =>
          workspace.apply((current) => openTab(current, { kind: "file", target: { thread: target.thread, workspace: target.workspace, path } }, pane))} />
        <div className="file-tools">
          {canSwitch ? (
            <ToolButton label={source ? "预览" : "源码"} icon={source ? ICONS.preview : ICONS.source} pressed={source}
              onClick={() => setSource(!source)} />
          ) : null}
          {isJson ? (
            <ToolButton label="格式化" icon={ICONS.format} pressed={!source} disabledReason={formatReason()} onClick={() => setSource(!source)} />
          ) : null}
          {wrapApplies ? <ToolButton label="自动换行" icon={ICONS.wrap} pressed={wrap} onClick={() => setWrap(!wrap)} /> : null}
          <ToolButton label="另存为" icon={ICONS.save} onClick={saveAs} />
          <ToolButton label="文件操作" icon={ICONS.more} onClick={menu.show} />
        </div>
      </div>
      <div className="file-preview-body">{body}</div>
      {menu.render(menuEntries)}
    </div>
  );
}
