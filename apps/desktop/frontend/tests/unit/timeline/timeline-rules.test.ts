// The rules of the run timeline: operation labels, the final answer, the
// fold of the whole process, durations, segments, the live status and the
// compaction lines.

import { describe, expect, it } from "vitest";
import {
  compactionLine, durationText, finalAnswer, indexTools, liveStatus, segmentsOf, splitTimeline,
} from "../../../src/timeline/build";
import { operationLabel, shortLabel } from "../../../src/timeline/labels";
import type { ConversationItem, ToolCall } from "../../../src/timeline/records";

const call = (name: string, status: string, args: unknown = {}, result: unknown = null): ToolCall =>
  ({ run_id: "r1", call_id: `${name}-${status}`, name, arguments: args, result, error: null, status });

let sequence = 0;
const item = (kind: string, extra: Partial<ConversationItem> = {}): ConversationItem => {
  sequence += 1;
  return { id: `i${sequence}`, run_id: "r1", sequence, kind, phase: null, content: "", status: "completed", tool_call_id: null, ...extra };
};
const toolItem = (tool: ToolCall) => item("tool", { tool_call_id: tool.call_id });
const changes = (...kinds: string[]) => ({ changes: kinds.map((kind, index) => ({ path: `f${index}.py`, kind, diff: "" })) });

describe("operation labels", () => {
  const PWSH = '"C:\\Program Files\\PowerShell\\7\\pwsh.exe" -NoProfile -Command Get-Date';
  const cases: [ToolCall, string][] = [
    [call("commandExecution", "running", { command: PWSH }), "正在运行 pwsh -NoProfile -Command Get-Date"],
    [call("commandExecution", "completed", { command: "C:\\Windows\\System32\\cmd.exe /c dir" }), "已运行 cmd /c dir"],
    [call("commandExecution", "completed", { command: "& 'C:\\x\\powershell.exe' -c 1" }), "已运行 powershell -c 1"],
    [call("commandExecution", "completed", { command: "python run.py" }), "已运行 python run.py"],
    [call("commandExecution", "running", {}), "正在运行 命令"],
    [call("fileChange", "completed", { changes: [{ path: "a", kind: "add" }, { path: "b", kind: "add" }] }), "已创建 a、b"],
    [call("fileChange", "completed", changes("add", "update")), "已编辑 f0.py、f1.py"],
    [call("fileChange", "completed", changes("delete")), "已删除 f0.py"],
    [call("fileChange", "running", {}), "正在编辑 文件"],
    [call("web_search", "completed"), "已搜索 网页"],
    [call("data_query", "failed"), "失败 ETF 份额"],
    [call("data_catalog", "cancelled"), "已停止 数据目录"],
    [call("prepare_research", "interrupted"), "已中断 研究环境"],
    [call("request_user_input", "running"), "等待回答 问题"],
    [call("request_user_input_async", "completed"), "已提问 问题"],
    [call("open_content", "completed", { target: "C:/r/report.md" }), "已请求打开 report.md"],
    [call("open_content", "completed", {}, { structuredContent: { target: { title: "月报", path: "x" } } }), "已请求打开 月报"],
    [call("get_goal", "completed"), "已查看 目标"],
    [call("update_goal", "running"), "正在更新 目标"],
    [call("contextCompaction", "completed"), "已压缩 上下文"],
    [call("my_tool", "completed"), "已执行 my_tool"],
    [call("my_tool", "paused"), "状态未知 my_tool"],
    [call("activate_research", "failed"), "研究室更改应用失败"],
    [call("activate_research", "cancelled"), "研究室更改应用已中断"],
    [call("activate_research", "interrupted"), "研究室更改应用已中断"],
    [call("activate_research", "running"), "正在检查研究室更改"],
    [call("activate_research", "completed", {}, { structuredContent: { state: "checking" } }), "正在检查研究室更改"],
    [call("activate_research", "completed", {}, { state: "waiting" }), "等待应用研究室更改"],
    [call("activate_research", "completed", {}, { state: "ready" }), "研究室更改已应用"],
    [call("activate_research", "completed", {}, { state: "failed" }), "研究室更改应用失败"],
    [call("activate_research", "completed", {}, { state: "needs_integration" }), "研究室更改需要重新整合"],
    [call("activate_research", "completed", {}, { state: "other" }), "已提交研究室更改申请"],
  ];
  it.each(cases)("%j reads %s", (tool, label) => expect(operationLabel(tool)).toBe(label));

  it("uses the full label in status lines only for the research and catalog tools", () => {
    expect(shortLabel(call("commandExecution", "running", { command: "ls -la" }))).toBe("ls -la");
    expect(shortLabel(call("data_catalog", "running"))).toBe("正在查询 数据目录");
    expect(shortLabel(call("prepare_research", "running"))).toBe("正在准备 研究环境");
  });
});

describe("the final answer and the fold", () => {
  it("takes the first final answer, else the last non-commentary message of a succeeded run", () => {
    const commentary = item("message", { phase: "commentary", content: "先看看" });
    const plain = item("message", { content: "结果" });
    const blankFinal = item("message", { phase: "final_answer", content: "  " });
    const final = item("message", { phase: "final_answer", content: "答案" });
    expect(finalAnswer({ status: "running" }, [commentary, plain, blankFinal, final])).toBe(final);
    expect(finalAnswer({ status: "succeeded" }, [plain, commentary])).toBe(plain);
    expect(finalAnswer({ status: "failed" }, [plain, commentary])).toBeNull();
    expect(finalAnswer({ status: "succeeded" }, [commentary])).toBeNull();
  });

  it("folds what precedes the answer only when it holds more than summaries", () => {
    const tool = call("commandExecution", "completed", { command: "ls" });
    const tools = indexTools([tool]);
    const answer = item("message", { phase: "final_answer", content: "答案" });
    const summaries = [item("summary", { content: "想" }), item("summary", { content: "再想" })];
    expect(splitTimeline({ status: "succeeded" }, [...summaries, answer], tools).showProcess).toBe(false);
    const withTool = [summaries[0], toolItem(tool), answer];
    expect(splitTimeline({ status: "succeeded" }, withTool, tools)).toMatchObject({ showProcess: true, rest: [answer] });
    expect(splitTimeline({ status: "succeeded" }, [answer], tools).process).toBeNull();
    // Only the answer loaded: the fold is always offered and read on opening.
    expect(splitTimeline({ status: "succeeded" }, [answer], tools, false)).toMatchObject({ process: [], showProcess: true });
  });

  it("keeps a question still open outside the fold", () => {
    const asked = { ...call("request_user_input_async", "completed"), result: { questions: [{ id: "q1", title: "哪年？", status: "open" }] } };
    const settled = { ...call("request_user_input", "completed"), result: { questions: [{ id: "q2", title: "好吗", status: "answered" }] } };
    const tools = indexTools([asked, settled]);
    const open = toolItem(asked);
    const done = toolItem(settled);
    const answer = item("message", { phase: "final_answer", content: "答案" });
    const split = splitTimeline({ status: "succeeded" }, [done, open, answer], tools);
    expect(split.process).toEqual([done]);
    expect(split.rest).toEqual([open, answer]);
  });

  it.each([
    [{ created_at: 0, finished_at: 3723_000 }, "用时 1 小时 2 分钟 3 秒"],
    [{ created_at: 1000, finished_at: 6999 }, "用时 5 秒"],
    [{ created_at: 0, finished_at: 60_000 }, "用时 1 分钟 0 秒"],
    [{ created_at: null, finished_at: 1 }, "查看过程"],
  ])("%j takes %s", (times, text) => expect(durationText(times, 0)).toBe(text));
  it("counts to now while the run lasts", () => expect(durationText({ created_at: 0, finished_at: null }, 65_000)).toBe("用时 1 分钟 5 秒"));
});

describe("segments and live status", () => {
  const running = { id: "r1", status: "running" as const, recovery: null, reconnecting: null };

  it("groups summaries and tools between messages and marks the last group of an active run", () => {
    const tool = call("web_search", "running");
    const tools = indexTools([tool]);
    const first = item("summary", { content: "想" });
    const message = item("message", { phase: "commentary", content: "先搜索" });
    const blank = item("message", { content: " " });
    const searching = toolItem(tool);
    const segments = segmentsOf(running, [first, message, blank, searching], tools, true);
    expect(segments.map((segment) => (segment.kind === "group" ? `${segment.id}${segment.current ? "*" : ""}` : segment.kind))).toEqual([
      "r1:start", "message", `r1:after:${message.id}*`,
    ]);
    // A streaming message ends the timeline without an empty current group;
    // otherwise the empty group is drawn, and always while reconnecting.
    const streaming = item("message", { content: "写", status: "streaming" });
    expect(segmentsOf(running, [first, streaming], tools, true).at(-1)?.kind).toBe("message");
    expect(segmentsOf({ ...running, reconnecting: "正在重新连接" }, [first, streaming], tools, true).at(-1)).toMatchObject({ kind: "group", current: true, items: [] });
    expect(segmentsOf({ ...running, recovery: { id: "x", retry_at: 1, message: "" } }, [first], tools, true).at(-1)).toMatchObject({ current: false });
  });

  it("follows the live-status precedence", () => {
    const tool = call("commandExecution", "running", { command: "cmd.exe /c dir" });
    const tools = indexTools([tool]);
    const thinking = item("summary", { content: "**比较**两种方法" });
    const items = [toolItem(tool), thinking];
    const status = (run: object, waiting = false, list = items) => liveStatus({ run: { ...running, ...run }, items: list, tools, waitingForAnswer: waiting }).text;
    expect(status({ status: "cancelling" }, true)).toBe("正在停止");
    expect(status({ status: "queued" })).toBe("准备中");
    expect(status({ reconnecting: "连接中断，正在重连" }, true)).toBe("连接中断，正在重连");
    expect(status({}, true)).toBe("等待你回答");
    expect(status({})).toBe("cmd /c dir");
    expect(status({}, false, [thinking])).toBe("比较两种方法");
    expect(status({}, false, [])).toBe("正在思考");
  });

  it("words the three compaction lines", () => {
    expect(compactionLine("running", call("contextCompaction", "running"))).toBe("正在自动压缩上下文");
    expect(compactionLine("running", call("contextCompaction", "completed"))).toBe("上下文已自动压缩");
    expect(compactionLine("failed", call("contextCompaction", "running"))).toBe("上下文压缩已中断");
    expect(compactionLine("running", call("contextCompaction", "interrupted"))).toBe("上下文压缩已中断");
  });
});
