// The research room host of a tab on a scripted desktop: the registration
// with the studio, what shows before the page, the publication lifecycle,
// the basic reader, and the deleted-content dialog of the shell.

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installDesktop, removeDesktop, type Handler } from "./settings-desktop";

const STUDY = { kind: "study", id: "6f1d9c2e-4b7a-4e35-9a61-0c8d2f4b7e10", version: "1", title: "动量研究" } as const;
const STRATEGY = { kind: "strategy", id: "0c8d2f4b-4b7a-4e35-9a61-6f1d9c2e7e10", version: "1", title: "反转策略" } as const;

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  sessionStorage.clear();
});
afterEach(() => {
  cleanup();
  removeDesktop();
  vi.useRealTimers();
});

async function host(handlers: Record<string, Handler>, target: typeof STUDY | typeof STRATEGY | null = null) {
  const desktop = installDesktop({ ui_state_get: () => ({}), ...handlers });
  const { ResearchHost } = await import("../../src/research/ResearchHost");
  const view = render(<ResearchHost tabId={target ? `research:${target.kind}:${target.id}@${target.version}` : "research-room"} pane={0} target={target} />);
  return { desktop, view };
}

describe("the host before the page", () => {
  it("retries the view registration each second and shows no frame until it succeeds; unmounting deregisters", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    let failures = 2;
    const { desktop, view } = await host({
      studio_view: (args) => {
        if (args.mounted === true && failures-- > 0) throw "研究服务未运行";
        return null;
      },
      studio_status: () => ({ url: "http://127.0.0.1:9", build: "b1", error: null }),
    });
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(desktop.called("studio_view")).toHaveLength(1);
    expect(document.querySelector("iframe")).toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(999)));
    expect(desktop.called("studio_view")).toHaveLength(1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(desktop.called("studio_view")).toHaveLength(2);
    await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
    expect(desktop.called("studio_view")).toHaveLength(3);
    const frame = document.querySelector("iframe")!;
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts allow-forms");
    expect(frame.getAttribute("title")).toBe("我的研究室内容");
    expect(frame.getAttribute("aria-hidden")).toBe("true");
    const address = new URL(frame.getAttribute("src")!);
    expect(address.pathname).toMatch(/^\/b1\/[0-9a-f-]{36}$/);
    expect(address.searchParams.get("parent")).toBe(location.origin);
    const id = desktop.called("studio_view")[0].args.id;
    view.unmount();
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    expect(desktop.called("studio_view").at(-1)!.args).toEqual({ id, mounted: false });
  });

  it("without a url shows only the opening overlay; a studio error without one offers 重新加载", async () => {
    await host({ studio_view: () => null, studio_status: () => ({ url: null, build: null, error: null }) });
    expect(await screen.findByRole("status", { name: "正在打开研究室" })).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector("iframe")).toBeNull();
    cleanup();
    removeDesktop();
    vi.resetModules();
    await host({ studio_view: () => null, studio_status: () => ({ url: null, build: null, error: "研究服务未运行" }) });
    expect((await screen.findByRole("alert")).textContent).toBe("研究页面暂时无法打开，请稍后重试。");
    expect(screen.getByRole("button", { name: "重新加载" })).toBeTruthy();
  });

  it("a status event that comes before the command's answer wins", async () => {
    let answer!: (value: unknown) => void;
    const { desktop } = await host({
      studio_view: () => null,
      studio_status: () => new Promise((resolve) => (answer = resolve)),
    });
    await waitFor(() => expect(desktop.called("studio_status")).toHaveLength(1));
    act(() => desktop.emit("studio-changed", { url: "http://127.0.0.1:9", build: "from-event", error: null }));
    await act(async () => answer({ url: "http://127.0.0.1:9", build: "from-command", error: null }));
    await waitFor(() => expect(document.querySelector("iframe")?.getAttribute("src")).toContain("/from-event/"));
  });
});

describe("the publication lifecycle", () => {
  it("a deleted strategy shows its heading and summary and no frame", async () => {
    await host({
      studio_view: () => null,
      studio_status: () => ({ url: "http://127.0.0.1:9", build: "b1" }),
      studio_publication_status: () => ({ archived_at: null, deleted_at: 1735689600000, summary: "调仓规则与风控设定。", title: "反转策略" }),
    }, STRATEGY);
    expect((await screen.findByRole("heading")).textContent).toBe("该策略已被删除");
    expect(screen.getByText("调仓规则与风控设定。")).toBeTruthy();
    expect(document.querySelector("iframe")).toBeNull();
  });

  it("a studio failure shows the basic reader of a target, which quotes, archives and lists its files", async () => {
    const record = {
      item: { reference: STUDY, title: "动量研究", summary: "检验动量。", registered_at: "2025-03-01T09:05:00" },
      body: "# 动量研究\n\n见 `data/returns.csv` 与 [外部](https://example.test/a)。\n\n| a |\n|---|\n| 1 |\n",
      files: [{ path: "data/returns.csv", media_type: "text/csv", bytes: 20 }],
      references: [],
      related: [],
    };
    let archived: number | null = null;
    const { desktop } = await host({
      studio_view: () => null,
      studio_status: () => ({ url: null, build: null, error: "研究服务未运行" }),
      studio_publication_status: () => ({ archived_at: archived, deleted_at: null, summary: "", title: "动量研究" }),
      studio_publications: () => ({ items: [record.item] }),
      studio_publication: () => record,
      studio_publication_archive: (args) => {
        archived = args.archived ? 1 : null;
        return null;
      },
    }, STUDY);
    expect(await screen.findByText("基础阅读")).toBeTruthy();
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("动量研究");
    expect(screen.getByText("更新于 2025-03-01 09:05")).toBeTruthy();
    // The heading equal to the title is left out; the other link is plain text.
    expect(screen.queryAllByRole("heading", { name: "动量研究" })).toHaveLength(1);
    expect(screen.queryByRole("link")).toBeNull();
    expect(screen.getByRole("region", { name: "研究数据表" })).toBeTruthy();
    expect(screen.getByText("研究文件（1）")).toBeTruthy();
    expect(screen.getByRole("button", { name: "data/returns.csv" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "更多操作" }));
    fireEvent.click(await screen.findByRole("menuitem", { name: "归档" }));
    await waitFor(() => expect(desktop.called("studio_publication_archive").map((entry) => entry.args))
      .toEqual([{ reference: { kind: "study", id: STUDY.id, version: "1" }, archived: true }]));
    expect(await screen.findByText("已归档")).toBeTruthy();
  });
});

describe("the deleted-content dialog", () => {
  it.each([
    [{ status: { reference: { kind: "study" }, summary: "摘要", title: "标题" }, file: null }, "该研究已被删除", "摘要"],
    [{ status: { reference: { kind: "strategy" }, summary: "", title: "标题" } }, "该策略已被删除", "标题"],
    [{ status: { reference: { kind: "run" }, summary: "摘要" }, file: "data/a.csv" }, "该文件已被删除", "data/a.csv"],
  ])("%j", async (detail, title, text) => {
    const { DeletedPublicationDialog } = await import("../../src/shell/DeletedDialog");
    render(<DeletedPublicationDialog />);
    act(() => void window.dispatchEvent(new CustomEvent("kestrova-deleted-publication", { detail })));
    const dialog = await screen.findByRole("alertdialog");
    expect(dialog.textContent).toContain(title);
    expect(dialog.textContent).toContain(text);
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });
});
