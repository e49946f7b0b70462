// Scroll keeping of a file tab: every scroll inside the tab stores the
// positions of its scrolling parts that have a height; the tab registers the
// save as its checkpoint for unloading. On mount the stored positions are
// applied as soon as each part exists and is tall enough, again on every
// change of the tab's content until all are applied.

import { useEffect, type RefObject } from "react";
import { errorText, scopedKey } from "../common/commands";
import { operationNotices } from "../common/notices";
import { registerCheckpoint } from "../workspace/contentViews";

export const SCROLL_PARTS = [".file-preview-body", ".file-table-scroll"] as const;
export const VIEW_STATE_NOTICE = "file-view-state";
export const scrollKey = (tabId: string, line?: number) => `kestrova.tab-view.v1:${tabId}:scroll:${line ?? ""}`;

type Positions = Record<string, { top: number; left: number }>;

function readPositions(raw: string | null): Positions {
  if (raw === null) return {};
  const value: unknown = JSON.parse(raw);
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error("格式无效");
  const positions: Positions = {};
  for (const part of SCROLL_PARTS) {
    const entry = (value as Record<string, unknown>)[part];
    if (typeof entry !== "object" || entry === null) continue;
    const { top, left } = entry as Record<string, unknown>;
    if (typeof top === "number" && typeof left === "number" && top >= 0 && left >= 0) positions[part] = { top, left };
  }
  return positions;
}

function save(root: HTMLElement, key: string) {
  const positions: Positions = {};
  for (const part of SCROLL_PARTS) {
    const element = root.querySelector<HTMLElement>(part);
    if (element && element.clientHeight > 0) positions[part] = { top: element.scrollTop, left: element.scrollLeft };
  }
  sessionStorage.setItem(scopedKey(key), JSON.stringify(positions));
}

export function useScrollKeeping(root: RefObject<HTMLElement | null>, tabId: string, line?: number) {
  const key = scrollKey(tabId, line);
  useEffect(() => {
    const element = root.current;
    if (!element) return;
    let pending: Positions = {};
    try {
      pending = readPositions(sessionStorage.getItem(scopedKey(key)));
    } catch (error) {
      operationNotices.error(VIEW_STATE_NOTICE, `阅读位置未能恢复：${errorText(error)}`);
    }
    const apply = () => {
      for (const [part, position] of Object.entries(pending)) {
        const target = element.querySelector<HTMLElement>(part);
        if (!target || target.clientHeight === 0 || target.scrollHeight < position.top + target.clientHeight) continue;
        target.scrollTop = position.top;
        target.scrollLeft = position.left;
        delete pending[part];
      }
      if (Object.keys(pending).length === 0) observer.disconnect();
    };
    const observer = new MutationObserver(apply);
    observer.observe(element, { childList: true, subtree: true, characterData: true });
    apply();
    let failed = false;
    const onScroll = () => {
      try {
        save(element, key);
        failed = false;
      } catch (error) {
        if (!failed) operationNotices.error(VIEW_STATE_NOTICE, `阅读位置未能保存，页面将保留：${errorText(error)}`);
        failed = true;
      }
    };
    element.addEventListener("scroll", onScroll, true);
    const unregister = registerCheckpoint(tabId, async () => {
      try {
        save(element, key);
      } catch (error) {
        operationNotices.error(VIEW_STATE_NOTICE, `阅读位置未能保存，页面将保留：${errorText(error)}`);
        throw error;
      }
    });
    return () => {
      observer.disconnect();
      element.removeEventListener("scroll", onScroll, true);
      unregister();
    };
  }, [root, tabId, key]);
}
