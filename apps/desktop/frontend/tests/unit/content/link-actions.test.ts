// The actions of a link: which menu entries a target offers and when they
// are disabled, and what opening does with the fresh information.

import { describe, expect, it, vi } from "vitest";
import { menuEntries, openLinkTarget, runLinkAction, type LinkActionDeps, type LinkInfo } from "../../../src/links/linkActions";

const context = { thread: "t1", workspace: "w1" };

function fakeDeps(info: Partial<LinkInfo> | string) {
  const log: [string, unknown][] = [];
  const deps: LinkActionDeps = {
    call: vi.fn(async (command: string, args: Record<string, unknown>) => {
      log.push([command, args]);
      if (command === "link_info") {
        if (typeof info === "string") throw info;
        return { path: "/w/a.txt", kind: "file", size: 1, ...info };
      }
      if (command === "link_copy_content") return "内容";
      return null;
    }) as LinkActionDeps["call"],
    openFile: vi.fn(async (target) => void log.push(["open-file", target])),
    copy: vi.fn(async (text: string) => void log.push(["copy", text])),
    notices: { error: vi.fn(), dismiss: vi.fn() },
  };
  return { deps, log };
}

const summary = (entries: ReturnType<typeof menuEntries>) => entries.map((entry) => `${entry.label}${entry.disabledReason ? `（${entry.disabledReason}）` : ""}`);

describe("link menus", () => {
  const open = async () => {};
  it("lists by target and information", () => {
    const { deps } = fakeDeps({});
    const local = { kind: "local" as const, path: "a.txt" };
    expect(summary(menuEntries(deps, { kind: "web", path: "https://x" }, null, null, open))).toEqual(["在浏览器中打开", "复制链接", "链接另存为..."]);
    expect(summary(menuEntries(deps, local, context, null, open))).toEqual(["正在读取文件信息…（正在读取文件信息…）"]);
    expect(summary(menuEntries(deps, local, context, { path: "/w/d", kind: "directory", size: 0 }, open))).toEqual(["打开目录", "复制路径"]);
    expect(summary(menuEntries(deps, local, context, { path: "/w/a.txt", kind: "file", size: 3 }, open)))
      .toEqual(["打开文件", "在系统默认程序中打开", "在资源管理器中打开", "另存为...", "复制路径", "复制文件内容"]);
    expect(summary(menuEntries(deps, local, context, { path: "/w/a.bin", kind: "file", size: 3 }, open)))
      .toEqual(["打开文件", "在系统默认程序中打开", "在资源管理器中打开", "另存为...", "复制路径"]);
  });

  it("disables the system program, the file manager and the path with path_reason, copying with copy_reason", () => {
    const { deps } = fakeDeps({});
    const info: LinkInfo = { path: "/w/a.txt", kind: "file", size: 3, path_reason: "路径不可用", copy_reason: "文件过大" };
    expect(summary(menuEntries(deps, { kind: "local", path: "a.txt" }, context, info, open))).toEqual([
      "打开文件", "在系统默认程序中打开（路径不可用）", "在资源管理器中打开（路径不可用）", "另存为...", "复制路径（路径不可用）", "复制文件内容（文件过大）",
    ]);
  });

  it("runs the file entries on the resolved path", async () => {
    const { deps, log } = fakeDeps({});
    const entries = menuEntries(deps, { kind: "local", path: "a.txt" }, context, { path: "/w/a.txt", kind: "file", size: 3 }, open);
    for (const entry of entries.slice(1)) await entry.run!();
    expect(log).toEqual([
      ["link_open", { thread: "t1", workspace: "w1", path: "/w/a.txt", action: "default" }],
      ["link_open", { thread: "t1", workspace: "w1", path: "/w/a.txt", action: "explorer" }],
      ["link_save_file", { thread: "t1", workspace: "w1", path: "/w/a.txt" }],
      ["copy", "/w/a.txt"],
      ["link_copy_content", { thread: "t1", workspace: "w1", path: "/w/a.txt" }],
      ["copy", "内容"],
    ]);
  });
});

describe("opening a link", () => {
  it("reveals a folder, opens a file at its line, and fails with the information's error", async () => {
    const folder = fakeDeps({ kind: "directory", path: "/w/d" });
    await openLinkTarget(folder.deps, { kind: "local", path: "d" }, context, () => {});
    expect(folder.log.at(-1)).toEqual(["link_open", { thread: "t1", workspace: "w1", path: "/w/d", action: "explorer" }]);

    const file = fakeDeps({ path: "/w/data.csv" });
    const kept: LinkInfo[] = [];
    await openLinkTarget(file.deps, { kind: "local", path: "data.csv", line: 42 }, context, (info) => kept.push(info));
    expect(file.log.at(-1)).toEqual(["open-file", { thread: "t1", workspace: "w1", path: "/w/data.csv", line: 42 }]);
    expect(kept[0].path).toBe("/w/data.csv");

    const failed = fakeDeps("文件不存在");
    await expect(openLinkTarget(failed.deps, { kind: "local", path: "x" }, context, () => {})).rejects.toThrow("文件不存在");
    expect(failed.log.map(([command]) => command)).toEqual(["link_info"]);
  });

  it("reports a failed action through the notice link-action after dismissing the old one", async () => {
    const { deps } = fakeDeps({});
    await runLinkAction(deps, async () => {
      throw "无法打开浏览器";
    });
    expect(deps.notices.dismiss).toHaveBeenCalledWith("link-action");
    expect(deps.notices.error).toHaveBeenCalledWith("link-action", "无法打开浏览器");
  });
});
