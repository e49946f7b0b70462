// The file tab of a thread's file: an image, a paged table (csv and tsv can
// show their source), or the file's text (`link_preview`) in the code view,
// JSON formatted and Markdown rendered in preview mode. The tool bar holds
// the path bar, the view controls, "另存为" and the menu of the file's link
// actions. The mode is remembered per file, the scroll positions per tab.

import { useMemo, useRef } from "react";
import { call } from "../common/commands";
import { MessageContent, MessageImage } from "../content";
import { open as openTab, type FileTarget } from "../workspace/layout";
import type { ContentViewProps } from "../workspace/contentViews";
import { lastSegment } from "../workspace/previewable";
import { workspace } from "../workspace/workspace";
import { fileActionEntries, useFileInfoMenu, type FileInfo } from "../viewer/FileActionMenu";
import { FileTablePager, FileViewerFrame, noticeAction, TextPreviewBody, useJsonFormat, useTextPreview, useViewModes, type TextPreview } from "../viewer/FileViewer";
import { useScrollKeeping } from "../viewer/scrollKeeping";
import { PathBar } from "./PathBar";
import { parentOf } from "./pathParts";
import "./filetab.css";
import { copyText } from "../common/clipboard";

export { extensionOf } from "../viewer/FileViewer";
export const LINK_NOTICE = "link-action";
export const OPENING_FILE = "正在打开文件";
export const TRUNCATED_NOTE = "预览仅展示前 256 KiB；另存为和复制内容使用完整原文件。";
export const undecodable = (size: number) => `文件无法解码。文件大小：${size.toLocaleString("zh-CN")} 字节。`;
export const fileViewKey = (target: FileTarget) => `kestrova.file-view.v1:${target.workspace}:${target.path}`;
export const fileWrapKey = (target: FileTarget) => `kestrova.file-wrap.v1:${target.workspace}:${target.path}`;

interface Preview extends TextPreview {
  size: number;
}

function readPreview(answer: unknown): Preview {
  const value = (typeof answer === "object" && answer !== null ? answer : {}) as Record<string, unknown>;
  const info = (typeof value.info === "object" && value.info !== null ? value.info : {}) as Record<string, unknown>;
  return {
    text: typeof value.text === "string" ? value.text : null,
    truncated: value.truncated === true,
    size: typeof info.size === "number" ? info.size : 0,
  };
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
  // A tab opened at a line starts in source mode.
  const modes = useViewModes(target.path, fileViewKey(target), fileWrapKey(target), target.line !== undefined);
  const root = useRef<HTMLDivElement>(null);
  useScrollKeeping(root, tabId, target.line);

  const args = useMemo(() => ({ thread: target.thread, workspace: target.workspace, path: target.path }), [target.thread, target.workspace, target.path]);
  const readsText = !modes.isImage && !modes.showTable;
  const read = useTextPreview(readsText, args, async () => readPreview(await call<unknown>("link_preview", args)));
  const json = useJsonFormat(modes.isJson, read.preview);

  const act = noticeAction(LINK_NOTICE);
  const { info, show, render } = useFileInfoMenu(root, target.path, args,
    (checkText) => call<FileInfo>("link_info", { ...args, checkText }));
  const saveAs = () => void act(() => call("link_save_file", args));
  const menuEntries = () => fileActionEntries(info, modes.isText, {
    open: () => void workspace.openFileLink({ ...args }),
    openDefault: () => void act(() => call("link_open", { ...args, action: "default" })),
    openExplorer: () => void act(() => call("link_open", { ...args, action: "explorer" })),
    saveAs,
    copyPath: () => void act(() => copyText(info?.path ?? target.path)),
    copyContent: () => void act(async () => copyText(await call<string>("link_copy_content", args))),
  });

  let body;
  if (modes.isImage) {
    body = (
      <div className="file-image">
        {/* The path is the file's own, not a link address to decode. */}
        <MessageImage source={target.path} path={target.path} alt={lastSegment(target.path)}
          context={{ thread: target.thread, workspace: target.workspace, folder: parentOf(target.path) }} />
      </div>
    );
  } else if (modes.showTable) {
    body = <FileTablePager tabId={tabId} target={JSON.stringify([target.workspace, target.thread, target.path])} command="link_table_preview" args={args} />;
  } else {
    const preview = read.preview;
    body = (
      <TextPreviewBody read={read} modes={modes} json={json} path={target.path} line={target.line} loading={OPENING_FILE}
        undecodable={preview === null ? "" : undecodable(preview.size)} truncated={TRUNCATED_NOTE}
        markdown={(text) => <MarkdownPreview text={text} target={target} />} />
    );
  }

  return (
    <FileViewerFrame root={root} className="file-tab" attributes={{ "data-file-tab": target.path }} modes={modes}
      location={<PathBar path={target.path} onOpenFile={(path) =>
        workspace.apply((current) => openTab(current, { kind: "file", target: { thread: target.thread, workspace: target.workspace, path } }, pane))} />}
      formatReason={json.formatReason} onSave={saveAs} onMore={show} menu={render(menuEntries)}>
      {body}
    </FileViewerFrame>
  );
}
