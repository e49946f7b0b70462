// What an operation is called: its subject, its verb while running and when
// finished, its status words, and the full and short labels.

import { isObject, type ToolCall } from "./records";

const args = (call: ToolCall): Record<string, unknown> => (isObject(call.arguments) ? call.arguments : {});

// A leading path to one of the Windows shells (quoted or not, after an
// optional "&") shortened to the shell's name.
const SHELL_PATH = /^\s*(?:&\s*)?(?:"(?:[^"]*[\\/])?(pwsh|powershell|cmd)\.exe"|'(?:[^']*[\\/])?(pwsh|powershell|cmd)\.exe'|(?:[^\s"']*[\\/])?(pwsh|powershell|cmd)\.exe)(?=\s|$)/i;

export function commandSubject(command: string): string {
  const match = SHELL_PATH.exec(command);
  if (match === null) return command;
  const shell = (match[1] ?? match[2] ?? match[3]).toLowerCase();
  return shell + command.slice(match[0].length);
}

export interface FileChange {
  path: string;
  kind: string | null;
  diff: string;
}

export function changesOf(call: ToolCall): FileChange[] {
  const list = args(call).changes;
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((change) => {
    const kind = isObject(change.kind) ? change.kind.type : change.kind;
    return { path: String(change.path ?? ""), kind: typeof kind === "string" ? kind : null, diff: typeof change.diff === "string" ? change.diff : "" };
  });
}

const lastSegment = (path: string) => path.replace(/[\\/]+$/, "").split(/[\\/]/).pop() ?? "";

// The structured part of a result: `structuredContent` when present.
export function structuredResult(call: ToolCall): Record<string, unknown> | null {
  if (!isObject(call.result)) return null;
  return isObject(call.result.structuredContent) ? call.result.structuredContent : call.result;
}

const FIXED_SUBJECTS: Record<string, string> = {
  web_search: "网页",
  data_query: "ETF 份额",
  data_catalog: "数据目录",
  prepare_research: "研究环境",
  activate_research: "研究室更改",
  get_goal: "目标",
  update_goal: "目标",
  request_user_input: "问题",
  request_user_input_async: "问题",
  contextCompaction: "上下文",
};

export function operationSubject(call: ToolCall): string {
  switch (call.name) {
    case "commandExecution": {
      const command = args(call).command;
      return typeof command === "string" && command.trim() !== "" ? commandSubject(command) : "命令";
    }
    case "fileChange": {
      const paths = changesOf(call).map((change) => change.path).filter((path) => path !== "");
      return paths.length > 0 ? paths.join("、") : "文件";
    }
    case "open_content": {
      const structured = structuredResult(call);
      const title = structured?.title ?? (isObject(structured?.target) ? structured.target.title : undefined);
      if (typeof title === "string" && title.trim() !== "") return title;
      const target = isObject(structured?.target) ? structured.target.path : args(call).target;
      const path = typeof target === "string" ? target : isObject(target) && typeof target.path === "string" ? target.path : "";
      return lastSegment(path) || "内容";
    }
    default:
      return FIXED_SUBJECTS[call.name] ?? call.name;
  }
}

const VERBS: Record<string, [running: string, finished: string]> = {
  commandExecution: ["正在运行", "已运行"],
  fileChange: ["正在编辑", "已编辑"],
  web_search: ["正在搜索", "已搜索"],
  data_query: ["正在查询", "已查询"],
  data_catalog: ["正在查询", "已查询"],
  prepare_research: ["正在准备", "已准备"],
  request_user_input: ["等待回答", "已回答"],
  request_user_input_async: ["正在提问", "已提问"],
  contextCompaction: ["正在压缩", "已压缩"],
  open_content: ["正在请求打开", "已请求打开"],
  get_goal: ["正在查看", "已查看"],
  update_goal: ["正在更新", "已更新"],
};

const STATUS_WORDS: Record<string, string> = { failed: "失败", cancelled: "已停止", interrupted: "已中断" };

// The verb for a running or completed call; the status word otherwise.
export function operationVerb(call: ToolCall): string {
  if (call.status in STATUS_WORDS) return STATUS_WORDS[call.status];
  if (call.status !== "running" && call.status !== "completed") return "状态未知";
  const [running, finished] = VERBS[call.name] ?? ["正在执行", "已执行"];
  if (call.status === "running") return running;
  if (call.name === "fileChange") {
    const kinds = changesOf(call).map((change) => change.kind);
    if (kinds.length > 0 && kinds.every((kind) => kind === "add")) return "已创建";
    if (kinds.length > 0 && kinds.every((kind) => kind === "delete")) return "已删除";
  }
  return finished;
}

const RESEARCH_STATES: Record<string, string> = {
  checking: "正在检查研究室更改",
  waiting: "等待应用研究室更改",
  ready: "研究室更改已应用",
  failed: "研究室更改应用失败",
  needs_integration: "研究室更改需要重新整合",
};

function researchLabel(call: ToolCall): string {
  if (call.status === "failed") return "研究室更改应用失败";
  if (call.status === "cancelled" || call.status === "interrupted") return "研究室更改应用已中断";
  if (call.status === "running") return "正在检查研究室更改";
  const state = structuredResult(call)?.state;
  return (typeof state === "string" ? RESEARCH_STATES[state] : undefined) ?? "已提交研究室更改申请";
}

export function operationLabel(call: ToolCall): string {
  if (call.name === "activate_research") return researchLabel(call);
  return `${operationVerb(call)} ${operationSubject(call)}`;
}

// The label of a live status line.
export function shortLabel(call: ToolCall): string {
  if (call.name === "data_catalog" || call.name === "prepare_research" || call.name === "activate_research") return operationLabel(call);
  return operationSubject(call);
}
