// What a link can do: its information (`link_info`), opening it, and the
// entries of its action menu. Every action reports through the notice
// "link-action".

import { call, errorText } from "../common/commands";
import { operationNotices } from "../common/notices";
import { previewKinds } from "../workspace/previewable";
import { workspace } from "../workspace/workspace";
import { copyText } from "../common/clipboard";
import type { LinkTarget } from "./targets";

export const LINK_ACTION_NOTICE = "link-action";
export const READING_INFO = "正在读取文件信息…";

// The thread that mentions a local link.
export interface LinkContext {
  thread: string;
  workspace: string;
}

export interface LinkInfo {
  path: string;
  kind: "file" | "directory";
  size: number;
  error?: string | null;
  path_reason?: string | null;
  copy_reason?: string | null;
}

export interface LinkActionDeps {
  call: <T>(command: string, args: Record<string, unknown>) => Promise<T>;
  openFile: (target: { thread: string; workspace: string; path: string; line?: number }) => Promise<void> | void;
  copy: (text: string) => Promise<void>;
  notices: { error: (id: string, error: unknown) => void; dismiss: (id: string) => void };
}

export const linkActionDeps: LinkActionDeps = {
  call: (command, args) => call(command, args),
  openFile: (target) => workspace.openFileLink(target),
  copy: copyText,
  notices: operationNotices,
};

// A failed read is a file of size 0 whose content cannot be copied.
export async function readLinkInfo(deps: LinkActionDeps, context: LinkContext, path: string, checkText: boolean): Promise<LinkInfo> {
  try {
    return await deps.call<LinkInfo>("link_info", { thread: context.thread, workspace: context.workspace, path, checkText });
  } catch (error) {
    const failure = errorText(error) || "无法读取文件信息";
    return { path, kind: "file", size: 0, error: failure, copy_reason: failure };
  }
}

export interface MenuEntry {
  label: string;
  // A key shown beside the label, such as "Ctrl+C".
  shortcut?: string;
  run?: () => Promise<void>;
  disabledReason?: string;
  busy?: boolean;
}

// Runs one action: the old notice goes first, a failure becomes the new one.
export async function runLinkAction(deps: LinkActionDeps, action: () => Promise<unknown>): Promise<void> {
  deps.notices.dismiss(LINK_ACTION_NOTICE);
  try {
    await action();
  } catch (error) {
    deps.notices.error(LINK_ACTION_NOTICE, error);
  }
}

// Opening: a web page in the browser; a local target by its fresh
// information: a folder in the file manager, a file through the file opener.
export async function openLinkTarget(
  deps: LinkActionDeps, target: LinkTarget, context: LinkContext | null, keep: (info: LinkInfo) => void,
): Promise<void> {
  if (target.kind === "web") {
    await deps.call("link_open_web", { url: target.path });
    return;
  }
  if (context === null) return;
  const info = await readLinkInfo(deps, context, target.path, false);
  keep(info);
  if (info.error) throw new Error(info.error);
  if (info.kind === "directory") {
    await deps.call("link_open", { thread: context.thread, workspace: context.workspace, path: info.path, action: "explorer" });
    return;
  }
  const file = { thread: context.thread, workspace: context.workspace, path: info.path, ...(target.line !== undefined ? { line: target.line } : {}) };
  await deps.openFile(file);
}

export function menuEntries(
  deps: LinkActionDeps, target: LinkTarget, context: LinkContext | null, info: LinkInfo | null, open: () => Promise<void>,
): MenuEntry[] {
  if (target.kind === "web") {
    return [
      { label: "在浏览器中打开", run: open },
      { label: "复制链接", run: () => deps.copy(target.path) },
      { label: "链接另存为...", run: () => deps.call("link_save_web", { url: target.path }).then(() => {}) },
    ];
  }
  if (context === null) return [];
  const copyPath = { label: "复制路径", run: () => deps.copy(info?.path ?? target.path) };
  if (info === null) return [{ label: READING_INFO, busy: true, disabledReason: READING_INFO }];
  const args = { thread: context.thread, workspace: context.workspace, path: info.path };
  if (info.kind === "directory") return [{ label: "打开目录", run: open }, copyPath];
  const pathReason = info.path_reason || undefined;
  const entries: MenuEntry[] = [
    { label: "打开文件", run: open },
    { label: "在系统默认程序中打开", run: () => deps.call("link_open", { ...args, action: "default" }).then(() => {}), disabledReason: pathReason },
    { label: "在资源管理器中打开", run: () => deps.call("link_open", { ...args, action: "explorer" }).then(() => {}), disabledReason: pathReason },
    { label: "另存为...", run: () => deps.call("link_save_file", args).then(() => {}) },
    { ...copyPath, disabledReason: pathReason },
  ];
  if (previewKinds(info.path).includes("text")) {
    entries.push({
      label: "复制文件内容",
      run: async () => deps.copy(await deps.call<string>("link_copy_content", args)),
      disabledReason: info.copy_reason || undefined,
    });
  }
  return entries;
}
