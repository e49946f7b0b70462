// The storage guard: the notice for interface state that is not saved yet,
// the close request held back until that state is written, and file drops
// refused everywhere a screen does not take them.

import { interfaceState } from "../common/commands";
import { hasDesktop, invoke, listen } from "../common/desktop";
import { STORAGE_FAILURE_EVENT, STORAGE_SAVED_EVENT } from "../common/interfaceState";
import { operationNotices } from "../common/notices";

export const STORAGE_NOTICE_ID = "ui-storage";
export const STORAGE_NOTICE = "草稿与界面状态暂未保存，请保持应用打开后重试。";
export const CLOSE_REQUESTED_EVENT = "kestrova://close-requested";

export function installStorageNotice(): () => void {
  const failed = () => operationNotices.error(STORAGE_NOTICE_ID, STORAGE_NOTICE);
  const saved = () => operationNotices.dismiss(STORAGE_NOTICE_ID);
  window.addEventListener(STORAGE_FAILURE_EVENT, failed);
  window.addEventListener(STORAGE_SAVED_EVENT, saved);
  return () => {
    window.removeEventListener(STORAGE_FAILURE_EVENT, failed);
    window.removeEventListener(STORAGE_SAVED_EVENT, saved);
  };
}

// Takes over the window's close request. With nothing pending the window
// closes at once; otherwise the state is written first. A write that fails
// keeps the window open once with the notice (the pending copy stays in local
// storage and is sent at the next start); the next close request closes.
export async function holdCloseForInterfaceState(): Promise<() => void> {
  if (!hasDesktop) return () => {};
  let held = false;
  let closing = false;
  const destroy = () => invoke("plugin:window|destroy").catch(() => {});
  return listen(CLOSE_REQUESTED_EVENT, () => {
    if (closing) return;
    if (held || !interfaceState.pending) {
      closing = true;
      void destroy();
      return;
    }
    closing = true;
    interfaceState.flush().then(
      () => void destroy(),
      () => {
        operationNotices.error(STORAGE_NOTICE_ID, STORAGE_NOTICE);
        held = true;
        closing = false;
      },
    );
  });
}

// A file dropped where no screen takes it would replace the page.
export function refuseFileDrops(): () => void {
  const refuse = (event: DragEvent) => {
    if (event.defaultPrevented) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
  };
  window.addEventListener("dragover", refuse);
  window.addEventListener("drop", refuse);
  return () => {
    window.removeEventListener("dragover", refuse);
    window.removeEventListener("drop", refuse);
  };
}
