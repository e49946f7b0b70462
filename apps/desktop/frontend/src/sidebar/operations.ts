// The label of one tool call of a run ("已运行 git status"), as the run
// timeline names its operations: a verb by the tool and its status, then the
// subject by the tool.

export interface ToolCallRecord {
  run_id: string;
  call_id: string;
  name: string;
  arguments: unknown;
  result: unknown;
  error: unknown;
  status: string;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const VERBS: Record<string, [string, string]> = {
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

const SUBJECTS: Record<string, string> = {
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

const lastSegment = (path: string) => path.split(/[\\/]/).filter((part) => part !== "").pop() ?? "";

// Changes of a file change call: its `changes` list, each with `path` and `kind`.
function fileChanges(args: unknown): { path: string; kind: string }[] {
  const changes = isObject(args) && Array.isArray(args.changes) ? args.changes : [];
  return changes.filter(isObject).map((change) => ({
    path: typeof change.path === "string" ? change.path : "",
    kind: isObject(change.kind) && typeof change.kind.type === "string" ? change.kind.type : String(change.kind ?? ""),
  }));
}

// A command with its leading shell program reduced to the program's name.
export function commandSubject(command: string): string {
  return command.replace(/^\s*&?\s*(["']?)(?:[^"']*[\\/])?(pwsh|powershell|cmd)\.exe\1/i, (_, _quote, name: string) => name.toLowerCase());
}

function subjectOf(call: ToolCallRecord): string {
  const args = isObject(call.arguments) ? call.arguments : {};
  switch (call.name) {
    case "commandExecution": {
      const command = Array.isArray(args.command) ? args.command.join(" ") : typeof args.command === "string" ? args.command : "";
      return command.trim() !== "" ? commandSubject(command) : "命令";
    }
    case "fileChange": {
      const paths = fileChanges(call.arguments).map((change) => change.path).filter((path) => path !== "");
      return paths.length > 0 ? paths.join("、") : "文件";
    }
    case "open_content": {
      const result = isObject(call.result) ? call.result : {};
      const structured = isObject(result.structuredContent) ? result.structuredContent : result;
      const target = isObject(structured.target) ? structured.target : {};
      if (typeof target.title === "string" && target.title !== "") return target.title;
      const path = typeof target.path === "string" ? target.path : typeof args.target === "string" ? args.target : "";
      return lastSegment(path) || "内容";
    }
    default:
      return SUBJECTS[call.name] ?? call.name;
  }
}

function activateLabel(call: ToolCallRecord): string {
  if (call.status === "failed") return "研究室更改应用失败";
  if (call.status === "cancelled" || call.status === "interrupted") return "研究室更改应用已中断";
  if (call.status === "running") return "正在检查研究室更改";
  const result = isObject(call.result) ? call.result : {};
  const structured = isObject(result.structuredContent) ? result.structuredContent : result;
  switch (structured.state) {
    case "checking":
      return "正在检查研究室更改";
    case "waiting":
      return "等待应用研究室更改";
    case "ready":
      return "研究室更改已应用";
    case "failed":
      return "研究室更改应用失败";
    case "needs_integration":
      return "研究室更改需要重新整合";
    default:
      return "已提交研究室更改申请";
  }
}

function verbOf(call: ToolCallRecord): string {
  switch (call.status) {
    case "failed":
      return "失败";
    case "cancelled":
      return "已停止";
    case "interrupted":
      return "已中断";
    case "running":
      return (VERBS[call.name] ?? ["正在执行"])[0];
    case "completed": {
      if (call.name === "fileChange") {
        const kinds = fileChanges(call.arguments).map((change) => change.kind);
        if (kinds.length > 0 && kinds.every((kind) => kind === "add")) return "已创建";
        if (kinds.length > 0 && kinds.every((kind) => kind === "delete")) return "已删除";
      }
      return (VERBS[call.name] ?? ["", "已执行"])[1];
    }
    default:
      return "状态未知";
  }
}

export function operationLabel(call: ToolCallRecord): string {
  if (call.name === "activate_research") return activateLabel(call);
  return `${verbOf(call)} ${subjectOf(call)}`;
}
