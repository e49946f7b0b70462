// Scroll keeping of the file tabs when the window's session storage fails:
// the checkpoint refuses (so the tab is kept) with its notice, and an
// unreadable stored position is reported once.

import { renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { operationNotices } from "../../src/common/notices";
import { runCheckpoint } from "../../src/workspace/contentViews";
import { scrollKey, useScrollKeeping, VIEW_STATE_NOTICE } from "../../src/viewer/scrollKeeping";

const notice = () => operationNotices.list().find((entry) => entry.id === VIEW_STATE_NOTICE);

describe("scroll keeping", () => {
  let root: HTMLDivElement;
  beforeEach(() => {
    sessionStorage.clear();
    operationNotices.clear();
    root = document.createElement("div");
    root.innerHTML = '<div class="file-preview-body"></div>';
    document.body.append(root);
  });
  afterEach(() => {
    root.remove();
  });

  it("saves on the checkpoint, and refuses it with a notice when the storage fails", async () => {
    const { unmount } = renderHook(() => useScrollKeeping({ current: root }, "tab-1", 42));
    await runCheckpoint("tab-1");
    expect(sessionStorage.getItem(scrollKey("tab-1", 42))).toBe("{}");
    const full = vi.spyOn(sessionStorage, "setItem").mockImplementation(() => {
      throw new Error("存储已满");
    });
    await expect(runCheckpoint("tab-1")).rejects.toThrow("存储已满");
    full.mockRestore();
    expect(notice()).toMatchObject({ kind: "error", text: "阅读位置未能保存，页面将保留：存储已满" });
    // Once unmounted the tab has no checkpoint left.
    unmount();
    await expect(runCheckpoint("tab-1")).resolves.toBeUndefined();
  });

  it.each([["not JSON", "{"], ["an array", "[]"]])("reports a stored value that is %s", (_, raw) => {
    sessionStorage.setItem(scrollKey("tab-2"), raw);
    renderHook(() => useScrollKeeping({ current: root }, "tab-2"));
    expect(notice()?.text.startsWith("阅读位置未能恢复：")).toBe(true);
  });
});
