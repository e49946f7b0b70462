// What an operation shows when opened ("操作详情"), by tool: the search
// service's answer as it is stored, the request to open content, a command
// or file change with its limits, and any other call as JSON.

import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { Run } from "../../../src/common/conversation";
import { OperationDetails } from "../../../src/timeline/Operation";
import { RunTimeline } from "../../../src/timeline/RunTimeline";
import type { ConversationItem, ToolCall } from "../../../src/timeline/records";

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const call = (name: string, extra: Partial<ToolCall> = {}): ToolCall =>
  ({ run_id: "r1", call_id: "c1", name, arguments: {}, result: null, error: null, status: "completed", ...extra });

// A web search's result as the search plane stores it: the service's whole
// answer as structured content, and the same answer as compact JSON text.
const searchResult = (answer: Record<string, unknown>) => ({
  content: [{ type: "text", text: JSON.stringify(answer) }], isError: answer.state !== "succeeded", structuredContent: answer,
});
const SOURCES = [
  { url: "https://example.com/etf", title: "ETF 份额变化", snippet: "本周净流入" },
  { url: "https://example.org/a", title: "", snippet: "无标题的来源" },
];

describe("operation details", () => {
  const cases: [name: string, call: ToolCall, shown: string[], hidden: string[]][] = [
    ["a search lists the answer's sources as links with their snippets", call("web_search", {
      arguments: { query: "ETF 份额" },
      result: searchResult({ request_id: "q", cached: false, state: "succeeded", result: { items: SOURCES, fetched_at: "2026-01-02T03:04:05Z", date_range: { start: "2026-01-01" } } }),
    }), ["ETF 份额", "ETF 份额变化", "本周净流入", "https://example.org/a", "无标题的来源", "2026-01-01 – 不限（UTC）"], ["request_id", "fetched_at"]],
    ["a search without sources says so", call("web_search", {
      result: searchResult({ request_id: "q", cached: true, state: "succeeded", result: { items: [], fetched_at: "t" } }),
    }), ["未找到相关网页。"], ["（UTC）"]],
    ["a failed search shows the text the agent got", call("web_search", {
      status: "failed", result: { content: [{ type: "text", text: "今日搜索额度已用完。" }], isError: true, structuredContent: { request_id: "q", cached: false, state: "daily_limit" } },
    }), ["今日搜索额度已用完。"], ["未找到相关网页。"]],
    ["a completed request to open content names the target", call("open_content", {
      result: { structuredContent: { target: { title: "月报", path: "C:/r/report.md" } } },
    }), ["C:/r/report.md", "展示请求已交给客户端；内容在对应会话的右侧阅读区打开。"], ["展示未完成"]],
    ["a failed request to open content shows its error as JSON", call("open_content", {
      status: "failed", arguments: { target: "C:/r/x.md" }, error: { message: "目标不存在" },
    }), ["C:/r/x.md", "展示未完成，请查看错误或使用回答中的链接。", '"message": "目标不存在"'], []],
    ["a command shows its time, command, output, exit code and the output limit", call("commandExecution", {
      arguments: { command: "python run.py", cwd: "/w" }, result: { output: "done\n", exit_code: 3, duration_ms: 1250, truncated: true },
    }), ["耗时 1.3 秒", "Shell", "命令", "python run.py", "命令输出", "done", "退出码：3", "输出较长，此处仅保存前 64 KB。"], ["仅保存前 16 项文件变更。"]],
    ["a file change shows each path with its diff and the change limit", call("fileChange", {
      arguments: { changes: [{ path: "a.py", kind: "add", diff: "+print(1)" }, { path: "b.py", kind: "update", diff: "" }], truncated: true },
      result: { output: "", exit_code: null, duration_ms: null, truncated: false },
    }), ["a.py", "+print(1)", "b.py", "仅保存前 16 项文件变更。"], ["耗时", "退出码", "Shell", "输出较长"]],
    ["any other call shows its arguments, result and error as indented JSON", call("data_query", {
      status: "failed", arguments: { code: "510300" }, result: { rows: 1 }, error: "超时",
    }), ['{\n  "code": "510300"\n}', '{\n  "rows": 1\n}', '"超时"'], []],
  ];
  it.each(cases)("%s", (_name, tool, shown, hidden) => {
    render(<OperationDetails call={tool} />);
    const region = screen.getByRole("region", { name: "操作详情" });
    const text = [...region.querySelectorAll("p, pre, div, span, button, li")].map((element) => element.textContent).join("\n");
    for (const part of shown) expect(text).toContain(part);
    for (const part of hidden) expect(text).not.toContain(part);
  });

  it("opens a search source in the browser", () => {
    render(<OperationDetails call={call("web_search", { result: searchResult({ request_id: "q", cached: false, state: "succeeded", result: { items: SOURCES, fetched_at: "t" } }) })} />);
    const links = [...document.querySelectorAll<HTMLButtonElement>("button.link-web")];
    expect(links.map((link) => [link.textContent, link.title])).toEqual([
      ["ETF 份额变化", "https://example.com/etf"], ["https://example.org/a", "https://example.org/a"],
    ]);
  });
});

describe("operations whose record is gone", () => {
  const run: Run = {
    id: "r1", thread_id: "t1", client_request_id: null, status: "failed", profile: null, prompt: "", created_at: 0, finished_at: 1000, content_schema: 1, error: null,
  };
  const item = (id: string, tool: string): ConversationItem =>
    ({ id, run_id: "r1", sequence: 0, kind: "tool", phase: null, content: "", status: "completed", tool_call_id: tool });

  it("says so for an unknown call and for a call the run details no longer hold", async () => {
    const kept = call("commandExecution", { call_id: "kept", arguments: { command: "ls" } });
    const gone = call("commandExecution", { call_id: "gone", arguments: { command: "rm x" } });
    const loadDetails = async () => ({ items: [], tools: [{ ...kept, result: { output: "a.txt", exit_code: 0 } }] });
    render(<RunTimeline run={run} items={[item("i0", "missing"), item("i1", "kept"), item("i2", "gone")]} tools={[kept, gone]}
      toolsLoaded={false} loadDetails={loadDetails} context={{ thread: "t1", workspace: "w1" }} />);
    fireEvent.click(screen.getByRole("button", { name: /运行了 3 项操作/ }));
    expect(screen.getByText("操作记录暂不可用")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /已运行 ls/ })));
    expect(screen.getByRole("region", { name: "操作详情" }).textContent).toContain("a.txt");
    fireEvent.click(screen.getByRole("button", { name: /已运行 rm x/ }));
    expect(screen.getByText("操作记录已不存在")).toBeTruthy();
  });
});
