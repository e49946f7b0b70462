// The run timeline drawn: the fold of the whole process, operation lists
// that scroll past eight, the live status in a current group's title, the
// disclosure memory, run details read on demand and older runs.

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Run } from "../../../src/common/conversation";
import { RunTimeline } from "../../../src/timeline/RunTimeline";
import { DISCLOSURE_PREFIX } from "../../../src/timeline/disclosure";
import type { ConversationItem, ToolCall } from "../../../src/timeline/records";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const run = (extra: Partial<Run> = {}): Run => ({
  id: "r1", thread_id: "t1", client_request_id: null, status: "succeeded", profile: null, prompt: "", created_at: 0,
  finished_at: 65_000, content_schema: 1, error: null, ...extra,
});
const command = (index: number, status = "completed"): ToolCall =>
  ({ run_id: "r1", call_id: `c${index}`, name: "commandExecution", arguments: { command: `step ${index}` }, result: { output: `out ${index}`, exit_code: 0 }, error: null, status });
const item = (id: string, kind: string, extra: Partial<ConversationItem> = {}): ConversationItem =>
  ({ id, run_id: "r1", sequence: 0, kind, phase: null, content: "", status: "completed", tool_call_id: null, ...extra });

function work(count: number) {
  const tools = Array.from({ length: count }, (_, index) => command(index));
  const items = tools.map((tool, index) => item(`i${index}`, "tool", { tool_call_id: tool.call_id }));
  return { tools, items };
}
const answer = item("a", "message", { phase: "final_answer", content: "**结论**" });
const context = { thread: "t1", workspace: "w1" };

describe("the run timeline", () => {
  it.each([[8, false], [9, true]])("lists %i operations %s in a scrolling region", (count, scrolls) => {
    const { tools, items } = work(count);
    render(<RunTimeline run={run({ status: "failed" })} items={items} tools={tools} context={context} />);
    fireEvent.click(screen.getByRole("button", { name: new RegExp(`运行了 ${count} 项操作`) }));
    expect(screen.queryByRole("region", { name: "操作列表" }) !== null).toBe(scrolls);
    expect(document.querySelectorAll(".timeline-operation")).toHaveLength(count);
  });

  it("folds the work before the answer under its duration and remembers the disclosure", () => {
    const { tools, items } = work(2);
    const { unmount } = render(<RunTimeline run={run()} items={[...items, answer]} tools={tools} context={context} />);
    const fold = screen.getByRole("button", { name: /用时 1 分钟 5 秒/ });
    expect(document.querySelector("strong")?.textContent).toBe("结论");
    expect(screen.queryByText("已运行 step 0")).toBeNull();
    fireEvent.click(fold);
    expect(localStorage.getItem(`${DISCLOSURE_PREFIX}r1:whole-process:v2`)).toBe("open");
    fireEvent.click(screen.getByRole("button", { name: /运行了 2 项操作/ }));
    fireEvent.click(screen.getByRole("button", { name: /已运行 step 1/ }));
    const details = screen.getByRole("region", { name: "操作详情" });
    expect(details.textContent).toContain("out 1");
    expect(details.textContent).toContain("退出码：0");
    unmount();
    render(<RunTimeline run={run()} items={[...items, answer]} tools={tools} context={context} />);
    expect(screen.getByRole("region", { name: "操作详情" })).toBeTruthy();
    cleanup();
    // A copied thread keeps its own states under its thread id.
    render(<RunTimeline run={run()} items={[...items, answer]} tools={tools} context={context} disclosurePrefix="t0:" />);
    expect(screen.queryByRole("region", { name: "操作详情" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /用时/ }));
    expect(localStorage.getItem(`${DISCLOSURE_PREFIX}t0:r1:whole-process:v2`)).toBe("open");
  });

  it("shows the live status as the title of the current closed group, and as its last line when open", () => {
    const tools = [command(0), command(1, "running")];
    const items = [item("i0", "tool", { tool_call_id: "c0" }), item("i1", "tool", { tool_call_id: "c1" })];
    render(<RunTimeline run={run({ status: "running", finished_at: null })} items={items} tools={tools} context={context} />);
    const title = screen.getByRole("button", { name: /step 1/ });
    expect(title.textContent).not.toContain("运行了");
    fireEvent.click(title);
    expect(screen.getByRole("button", { name: /运行了 2 项操作/ })).toBeTruthy();
    expect(document.querySelector(".timeline-live")?.textContent).toBe("step 1");
  });

  it("reads the details of a run whose process is not loaded when the fold opens, with a retry on failure", async () => {
    const { tools, items } = work(1);
    const loadDetails = vi.fn()
      .mockRejectedValueOnce("读取失败")
      .mockResolvedValueOnce({ items: [...items, answer], tools });
    render(<RunTimeline run={run()} items={[answer]} tools={[]} processLoaded={false} toolsLoaded={false} context={context} loadDetails={loadDetails} />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /用时/ })));
    expect(screen.getByRole("alert").textContent).toContain("读取失败");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "重试" })));
    expect(loadDetails).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("button", { name: /运行了 1 项操作/ })).toBeTruthy();
  });

  it("shows steering, compaction and the older runs' process list", () => {
    const compaction: ToolCall = { run_id: "r1", call_id: "k", name: "contextCompaction", arguments: {}, result: {}, error: null, status: "completed" };
    render(<RunTimeline run={run({ status: "running", finished_at: null })} context={context} tools={[compaction]}
      items={[item("u", "user", { content: "改用周线" }), item("k", "tool", { tool_call_id: "k" })]} />);
    expect(screen.getByText("已引导")).toBeTruthy();
    expect(screen.getByText("改用周线")).toBeTruthy();
    expect(screen.getByRole("status").textContent).toBe("上下文已自动压缩");
    cleanup();
    const older = { ...command(0, "failed"), result: { output: "boom", exit_code: 2, truncated: true } };
    render(<RunTimeline run={run({ content_schema: undefined })} items={[]} tools={[older]} reply="旧的回答" context={context} />);
    fireEvent.click(screen.getByRole("button", { name: /执行过程 · 1 项操作/ }));
    expect(screen.getByText("运行命令 · 失败")).toBeTruthy();
    expect(screen.getByText("退出码：2")).toBeTruthy();
    expect(screen.getByText("输出较长，此处仅保存前 64 KB。")).toBeTruthy();
    expect(screen.getByText("旧的回答")).toBeTruthy();
  });
});
