// The file action menu of the file viewers ("文件操作"): opening the file with
// its program or in the file manager, saving a copy, copying its path or its
// content. While the file information is read it holds one busy entry; the
// path entries are disabled with `path_reason`, the content entry (text
// files only) with `copy_reason`. The viewer opening it reads the
// information again (with the text check) and supplies the actions.

import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { errorText } from "../common/commands";
import { PopupMenu, belowOf, type MenuEntry } from "../common/Menu";

export const READING_INFO = "正在读取文件信息…";

// The file information record of the desktop (`link_info`, `studio_file_info`).
export interface FileInfo {
  path: string;
  kind: string;
  size: number;
  error?: string | null;
  path_reason?: string | null;
  copy_reason?: string | null;
}

// The information of a file whose information read failed.
export const failedInfo = (path: string, text: string): FileInfo => ({ path, kind: "file", size: 0, error: text, copy_reason: text });

export interface FileActions {
  // "打开文件", first, for a viewer that opens files elsewhere.
  open?: () => void;
  openDefault: () => void;
  openExplorer: () => void;
  saveAs: () => void;
  copyPath: () => void;
  copyContent: () => void;
}

export function fileActionEntries(info: FileInfo | null, text: boolean, actions: FileActions): MenuEntry[] {
  if (info === null) return [{ label: READING_INFO, disabled: true, busy: true }];
  const pathReason = info.path_reason ?? "";
  const copyReason = info.copy_reason ?? "";
  const path = (label: string, run: () => void): MenuEntry =>
    ({ label, disabled: pathReason !== "", title: pathReason || undefined, run });
  const entries: MenuEntry[] = [];
  if (actions.open) entries.push({ label: "打开文件", run: actions.open });
  entries.push(
    path("在系统默认程序中打开", actions.openDefault),
    path("在资源管理器中打开", actions.openExplorer),
    { label: "另存为...", run: actions.saveAs },
    path("复制路径", actions.copyPath),
  );
  if (text) entries.push({ label: "复制文件内容", disabled: copyReason !== "", title: copyReason || undefined, run: actions.copyContent });
  return entries;
}

// The menu under the tool bar's "文件操作" button of `root`; `opened` runs
// on every opening (the viewer reads the information again).
export function useFileActionMenu(root: RefObject<HTMLElement | null>, opened: () => void) {
  const [menu, setMenu] = useState<{ at: { x: number; y: number }; trigger: HTMLElement } | null>(null);
  const show = () => {
    const trigger = root.current?.querySelector<HTMLElement>('[aria-label="文件操作"]');
    if (!trigger) return;
    setMenu({ at: belowOf(trigger), trigger });
    opened();
  };
  const render = (entries: () => MenuEntry[]) => menu ? (
    <PopupMenu label="文件操作" at={menu.at} entries={entries()} onClose={(restore) => {
      if (restore) menu.trigger.focus();
      setMenu(null);
    }} />
  ) : null;
  return { show, render };
}

// The menu with the information of the file at `path`: `read` answers it
// (with the text check when asked), once for every `args` and again with the
// check on every opening; a failed read gives the failure's information.
export function useFileInfoMenu(root: RefObject<HTMLElement | null>, path: string, args: unknown,
                                read: (checkText: boolean) => Promise<FileInfo>) {
  const [info, setInfo] = useState<FileInfo | null>(null);
  const reader = useRef(read);
  reader.current = read;
  const readInfo = useCallback(async (checkText: boolean) => {
    try {
      setInfo(await reader.current(checkText));
    } catch (failure) {
      setInfo(failedInfo(path, errorText(failure)));
    }
    // `read` belongs to `args`.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [args, path]);
  useEffect(() => {
    void readInfo(false);
  }, [readInfo]);
  const menu = useFileActionMenu(root, () => void readInfo(true));
  return { info, ...menu };
}
