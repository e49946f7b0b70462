// The pages "个性化" and "归档记录".

import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installDesktop, removeDesktop } from "./settings-desktop";

beforeEach(() => {
  vi.resetModules();
  sessionStorage.clear();
});
afterEach(() => {
  cleanup();
  removeDesktop();
});

const NOW = Date.parse("2026-12-01T00:00:00Z");
const clockAtNow = () => NOW;
const DAY = 86_400_000;

describe("archive records", () => {
  it.each([
    [NOW - 7 * DAY + 0.5 * 3_600_000, false, "剩余 1 小时"],
    [NOW - 7 * DAY, false, "等待自动删除"],
    [NOW - 8 * DAY, false, "等待自动删除"],
    [NOW, false, "剩余 7 天"],
    [NOW - 5 * DAY + 1, false, "剩余 3 天"], [NOW - 5 * DAY, false, "剩余 2 天"],
    [NOW - 6 * DAY, false, "剩余 24 小时"],
    [NOW, true, "正在删除…"],
  ])("archived at %d (deleting %s): %s", async (archived_at, deleting, text) => {
    const { remainingText } = await import("../../src/settings/archives");
    expect(remainingText({ archived_at, deleting }, NOW)).toBe(text);
  });

  const record = (id: string, kind: string, title: string, summary = "") =>
    ({ id, workspace_id: "w", kind, title, summary, archived_at: NOW, deleting: false }) as const;

  it("a two-word filter matches in any order and letter case, with the kind filter", async () => {
    const { filterArchives } = await import("../../src/settings/archives");
    const list = [record("a", "thread", "Momentum 回测", "沪深 300"), record("b", "study", "回测报告", "momentum alpha"),
      record("c", "thread", "动量", "无关")] as never[];
    expect(filterArchives(list, "  MOMENTUM   回测 ", "all").map((entry: { id: string }) => entry.id)).toEqual(["a", "b"]);
    expect(filterArchives(list, "回测 momentum", "study").map((entry: { id: string }) => entry.id)).toEqual(["b"]);
    expect(filterArchives(list, "", "all")).toHaveLength(3);
  });

  it("deletion goes in calls of at most 1000 ids, both lists counted", async () => {
    const { deleteBatches } = await import("../../src/settings/archives");
    const five = [record("t1", "thread", ""), record("t2", "thread", ""), record("p1", "study", ""), record("t3", "thread", ""),
      record("p2", "run", "")] as never[];
    expect(deleteBatches(five)).toEqual([{ ids: ["t1", "t2", "t3"], publicationIds: ["p1", "p2"] }]);
    const many = Array.from({ length: 2500 }, (_, at) => record(`r${at}`, at % 2 ? "thread" : "series", "")) as never[];
    const batches = deleteBatches(many);
    expect(batches.map((batch) => batch.ids.length + batch.publicationIds.length)).toEqual([1000, 1000, 500]);
  });

  it("2,500 records: the first failed call stops the rest and is thrown", async () => {
    const { deleteInBatches } = await import("../../src/settings/archives");
    const many = Array.from({ length: 2500 }, (_, at) => record(`r${at}`, at % 2 ? "thread" : "series", "")) as never[];
    const sent: { ids: string[]; publicationIds: string[] }[] = [];
    await expect(deleteInBatches(many, async (batch) => {
      sent.push(batch);
      if (sent.length === 2) throw "删除超时";
    })).rejects.toBe("删除超时");
    expect(sent.map((batch) => [batch.ids.length, batch.publicationIds.length])).toEqual([[500, 500], [500, 500]]);
    expect(sent[1].publicationIds[0]).toBe("r1000");
  });
});

const ARCHIVES = [
  { id: "t1", workspace_id: "w", kind: "thread", title: "对话一", summary: "", archived_at: NOW, deleting: false },
  { id: "t2", workspace_id: "w", kind: "thread", title: "对话二", summary: "", archived_at: NOW, deleting: true },
  { id: "t3", workspace_id: "w", kind: "thread", title: "对话三", summary: "", archived_at: NOW, deleting: true, error: "删除失败" },
  { id: "p1", workspace_id: "w", kind: "study", reference: { kind: "study", id: "s1", version: 2 }, title: "研究一", summary: "", archived_at: NOW, deleting: false },
  { id: "p2", workspace_id: "w", kind: "strategy", reference: { kind: "strategy", id: "g1", version: 1 }, title: "策略一", summary: "", archived_at: NOW, deleting: false },
];

async function renderArchives(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const desktop = installDesktop({ archive_records: () => ARCHIVES, delete_archives: () => null, ...extra });
  const { ArchivesPage } = await import("../../src/settings/ArchivesPage");
  render(<ArchivesPage now={clockAtNow} />);
  await screen.findByText("对话一");
  return desktop;
}

describe("the archives page", () => {
  it("\"全部删除\" sends the conversations under ids and the publications under publicationIds, then reads again", async () => {
    const desktop = await renderArchives();
    fireEvent.click(screen.getByRole("button", { name: "全部删除" }));
    await screen.findByText(/确定永久删除当前筛选下的 5 条归档记录？/);
    fireEvent.click(screen.getByRole("button", { name: "确认删除" }));
    await waitFor(() => expect(desktop.called("archive_records")).toHaveLength(2));
    expect(desktop.called("delete_archives")).toEqual([
      { command: "delete_archives", args: { ids: ["t1", "t2", "t3"], publicationIds: ["p1", "p2"] } }]);
  });

  it("a failed load offers \"刷新\"; every \"research-changed\" reads again and only the newest answer is applied", async () => {
    const answers: (() => unknown)[] = [() => { throw "归档读取失败"; }, () => ARCHIVES];
    const slow = deferred();
    const desktop = installDesktop({ archive_records: () => (answers.shift() ?? (() => slow.promise))() });
    const { ArchivesPage } = await import("../../src/settings/ArchivesPage");
    render(<ArchivesPage now={clockAtNow} />);
    await screen.findByText("归档读取失败");
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await screen.findByText("对话一");
    expect(screen.queryByText("归档读取失败")).toBeNull();
    // An older read that answers after a newer one changes nothing.
    desktop.emit("research-changed");
    answers.push(() => [ARCHIVES[3]]);
    desktop.emit("research-changed");
    await waitFor(() => expect(screen.queryByText("对话一")).toBeNull());
    await act(async () => slow.resolve(ARCHIVES));
    expect(screen.queryByText("对话一")).toBeNull();
    expect(screen.getByText("研究一")).toBeTruthy();
    expect(desktop.called("archive_records")).toHaveLength(4);
  });

  it("shows each archive time in the window's one date form", async () => {
    await renderArchives();
    const { localDateTime } = await import("../../src/common/dates");
    const times = [...document.querySelectorAll(".archive-time")].map((time) => time.textContent);
    expect(times).toEqual(ARCHIVES.map(() => localDateTime(NOW)));
    expect(localDateTime(NOW)).toMatch(/^2026-1[12]-\d\d \d\d:\d\d$/);
  });

  it("the remaining time is computed again every 60 s", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let now = NOW + 6 * DAY;
      installDesktop({ archive_records: () => [ARCHIVES[0]] });
      const { ArchivesPage } = await import("../../src/settings/ArchivesPage");
      render(<ArchivesPage now={() => now} />);
      await screen.findByText("剩余 24 小时");
      now += 3_600_000;
      await act(async () => vi.advanceTimersByTime(59_000));
      expect(screen.getByText("剩余 24 小时")).toBeTruthy();
      await act(async () => vi.advanceTimersByTime(1_000));
      expect(screen.getByText("剩余 23 小时")).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it("a record with an error can be deleted again, one still deleting cannot", async () => {
    await renderArchives();
    expect((screen.getByRole("button", { name: "删除 对话二" }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole("button", { name: "删除 对话三" }) as HTMLButtonElement).disabled).toBe(false);
    expect(screen.getByText("删除失败")).toBeTruthy();
  });

  it("one action at a time; a publication is restored by its reference, the failure shown at the top", async () => {
    const restoring = deferred();
    const desktop = await renderArchives({ studio_publication_archive: () => restoring.promise, restore_archive: () => null });
    const restoreButtons = screen.getAllByRole("button", { name: "取消归档" });
    fireEvent.click(restoreButtons[3]);
    await waitFor(() => expect((screen.getByRole("button", { name: "删除 对话一" }) as HTMLButtonElement).disabled).toBe(true));
    fireEvent.click(restoreButtons[0]);
    expect(desktop.called("restore_archive")).toHaveLength(0);
    await act(async () => restoring.reject("恢复失败"));
    await screen.findByText("恢复失败");
    expect(desktop.called("studio_publication_archive")).toEqual([
      { command: "studio_publication_archive", args: { reference: { kind: "study", id: "s1", version: 2 }, archived: false } }]);
    await waitFor(() => expect(desktop.called("archive_records")).toHaveLength(2));
  });

  it("the filter is kept in session storage and the button becomes \"删除筛选结果\"", async () => {
    await renderArchives();
    fireEvent.change(screen.getByLabelText("类型筛选"), { target: { value: "study" } });
    expect(screen.getByRole("button", { name: "删除筛选结果" })).toBeTruthy();
    expect(screen.queryByText("对话一")).toBeNull();
    expect(sessionStorage.getItem("kestrova.archives.kind.v1")).toBe("study");
    fireEvent.change(screen.getByLabelText("搜索归档记录"), { target: { value: "不存在" } });
    expect(screen.getByText("没有匹配的归档记录")).toBeTruthy();
  });

  it("a conversation's preview shows its messages under 你 and Agent", async () => {
    const desktop = await renderArchives({
      conversation: () => ({ messages: [{ id: "m1", role: "user", content: "问题" }, { id: "m2", role: "assistant", content: "回答" }] }),
    });
    fireEvent.click(screen.getByRole("button", { name: "对话一" }));
    await screen.findByText("回答");
    expect(screen.getByText("你")).toBeTruthy();
    expect(screen.getByText("Agent")).toBeTruthy();
    expect(desktop.called("conversation")).toEqual([{ command: "conversation", args: { threadId: "t1" } }]);
  });
});

async function renderPersonal(memory: { enabled: boolean; reset_pending: boolean }, extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const desktop = installDesktop({ memory_get: () => memory, search_settings_get: () => "cached", ...extra });
  const { PersonalizationPage } = await import("../../src/settings/PersonalizationPage");
  render(<PersonalizationPage />);
  await screen.findByRole("switch", { name: "启用本地记忆" });
  return desktop;
}

describe("the personalization page", () => {
  it("the memory switch is disabled while a deletion is pending", async () => {
    await renderPersonal({ enabled: true, reset_pending: true });
    await waitFor(() => expect((screen.getByRole("switch", { name: "启用本地记忆" }) as HTMLButtonElement).disabled).toBe(true));
    expect(screen.getByText("上次删除尚未完成，请重试删除。完成前暂停使用和整理记忆。")).toBeTruthy();
  });

  it("the deletion dialog cannot be dismissed while deleting; success closes it with notice \"memory-reset\"", async () => {
    const resetting = deferred();
    await renderPersonal({ enabled: true, reset_pending: false }, { memory_reset: () => resetting.promise });
    fireEvent.click(screen.getByRole("button", { name: "删除" }));
    fireEvent.click(screen.getByRole("button", { name: "删除记忆" }));
    await screen.findByText("正在删除…");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    expect((screen.getByRole("button", { name: "取消" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => resetting.resolve({ enabled: true, reset_pending: false }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    const { operationNotices } = await import("../../src/common/notices");
    expect(operationNotices.list()).toEqual([expect.objectContaining({ id: "memory-reset", text: "本地记忆已删除。" })]);
  });

  it("a failed switch shows notice \"memory-setting\" and reads the record again", async () => {
    const desktop = await renderPersonal({ enabled: false, reset_pending: false }, { memory_set: () => { throw "记忆设置失败"; } });
    fireEvent.click(screen.getByRole("switch", { name: "启用本地记忆" }));
    await waitFor(() => expect(desktop.called("memory_get")).toHaveLength(2));
    expect(desktop.called("memory_set")).toEqual([{ command: "memory_set", args: { enabled: true } }]);
    const { operationNotices } = await import("../../src/common/notices");
    expect(operationNotices.list()).toEqual([expect.objectContaining({ id: "memory-setting", text: "记忆设置失败" })]);
  });

  it("the search mode adopts the stored answer", async () => {
    const desktop = await renderPersonal({ enabled: true, reset_pending: false }, { search_settings_set: () => "fresh" });
    fireEvent.change(await screen.findByLabelText("网页搜索"), { target: { value: "fresh" } });
    await waitFor(() => expect((screen.getByLabelText("网页搜索") as HTMLSelectElement).value).toBe("fresh"));
    expect(desktop.called("search_settings_set")).toEqual([{ command: "search_settings_set", args: { mode: "fresh" } }]);
  });
});
