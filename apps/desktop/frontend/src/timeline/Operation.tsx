// One operation of the timeline: its symbol and label as a disclosure, with
// the details of the call inside ("操作详情").

import type { ReactNode } from "react";
import { LinkElement } from "../links/LinkElement";
import { Disclosure } from "./Disclosure";
import { changesOf, operationLabel, structuredResult } from "./labels";
import { isObject, type ToolCall } from "./records";
import { Icon, type IconName } from "../common/icons";

export const OUTPUT_TRUNCATED = "输出较长，此处仅保存前 64 KB。";
export const CHANGES_TRUNCATED = "仅保存前 16 项文件变更。";

const json = (value: unknown) => JSON.stringify(value, null, 2);
const args = (call: ToolCall): Record<string, unknown> => (isObject(call.arguments) ? call.arguments : {});
const result = (call: ToolCall): Record<string, unknown> => (isObject(call.result) ? call.result : {});

const SYMBOLS: Record<string, IconName> = {
  commandExecution: "keyboard", fileChange: "pencil", web_search: "search", data_query: "bar-chart", data_catalog: "database",
  prepare_research: "flask", activate_research: "flask", open_content: "file", get_goal: "target", update_goal: "target",
  contextCompaction: "compress",
};

function Labelled({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="timeline-detail">
      <div className="timeline-detail-label">{label}</div>
      {children}
    </div>
  );
}

const Pre = ({ children }: { children: ReactNode }) => <pre className="timeline-detail-text" tabIndex={0}>{children}</pre>;

// The search service's answer is the structured content: its sources lie
// in `result.items`, the date range it searched in `result.date_range`.
function searchAnswer(call: ToolCall): { range: Record<string, unknown> | null; list: unknown[] | null } {
  const structured = structuredResult(call);
  const inner = isObject(structured?.result) ? structured.result : null;
  const range = [inner?.date_range, structured?.date_range].find(isObject) ?? null;
  const list = [inner?.items, structured?.items].find(Array.isArray) ?? null;
  return { range, list };
}

function WebSearchDetails({ call }: { call: ToolCall }) {
  const query = args(call).query;
  const { range, list } = searchAnswer(call);
  const bound = (value: unknown) => (typeof value === "string" && value !== "" ? value : "不限");
  const texts = Array.isArray(result(call).content)
    ? (result(call).content as unknown[]).filter(isObject).filter((part) => part.type === "text").map((part) => String(part.text ?? ""))
    : [];
  return (
    <>
      {typeof query === "string" ? <Labelled label="搜索"><p>{query}</p></Labelled> : null}
      {range ? <p className="timeline-detail-note">{`${bound(range.start)} – ${bound(range.end)}（UTC）`}</p> : null}
      {list === null
        ? texts.map((text, index) => <Pre key={index}>{text}</Pre>)
        : list.length === 0
          ? <p>未找到相关网页。</p>
          : (
            <ul className="timeline-web-results">
              {list.filter(isObject).map((entry, index) => {
                const url = typeof entry.url === "string" ? entry.url : "";
                const title = typeof entry.title === "string" && entry.title !== "" ? entry.title : url;
                return (
                  <li key={index}>
                    {/^https?:\/\//i.test(url) ? <LinkElement target={{ kind: "web", path: url }} context={null}>{title}</LinkElement> : title}
                    {typeof entry.snippet === "string" ? <p className="timeline-detail-note">{entry.snippet}</p> : null}
                  </li>
                );
              })}
            </ul>
          )}
    </>
  );
}

function OpenContentDetails({ call }: { call: ToolCall }) {
  const structured = structuredResult(call);
  const target = isObject(structured?.target) ? structured.target.path ?? structured.target.title : args(call).target;
  return (
    <>
      <p>{typeof target === "string" ? target : json(target ?? null)}</p>
      <p>{call.status === "completed" ? "展示请求已交给客户端；内容在对应会话的右侧阅读区打开。" : "展示未完成，请查看错误或使用回答中的链接。"}</p>
      {call.error !== null && call.error !== undefined ? <Pre>{json(call.error)}</Pre> : null}
    </>
  );
}

// The command, the changes, the output and the exit code of a shell call or
// a file change (also used by the older runs' list).
export function ActionDetails({ call, showDuration = true }: { call: ToolCall; showDuration?: boolean }) {
  const command = args(call).command;
  const output = result(call).output;
  const exit = result(call).exit_code;
  const duration = result(call).duration_ms;
  const changes = changesOf(call);
  return (
    <>
      {showDuration && typeof duration === "number" ? <p className="timeline-detail-note">{`耗时 ${(duration / 1000).toFixed(1)} 秒`}</p> : null}
      {call.name === "commandExecution" && typeof command === "string" ? (
        <Labelled label="命令"><span className="timeline-detail-shell">Shell</span><Pre>{command}</Pre></Labelled>
      ) : null}
      {changes.map((change, index) => (
        <div key={index} className="timeline-change">
          <div className="timeline-change-path">{change.path}</div>
          {change.diff !== "" ? <Pre>{change.diff}</Pre> : null}
        </div>
      ))}
      {typeof output === "string" && output !== "" ? <Labelled label="命令输出"><Pre>{output}</Pre></Labelled> : null}
      {typeof exit === "number" ? <p className="timeline-detail-note">{`退出码：${exit}`}</p> : null}
      {result(call).truncated === true ? <p className="timeline-detail-note">{OUTPUT_TRUNCATED}</p> : null}
      {args(call).truncated === true ? <p className="timeline-detail-note">{CHANGES_TRUNCATED}</p> : null}
    </>
  );
}

function GenericDetails({ call }: { call: ToolCall }) {
  return (
    <>
      <Labelled label="参数"><Pre>{json(call.arguments ?? null)}</Pre></Labelled>
      {call.result !== null && call.result !== undefined ? <Labelled label="结果"><Pre>{json(call.result)}</Pre></Labelled> : null}
      {call.error !== null && call.error !== undefined ? <Labelled label="错误"><Pre>{json(call.error)}</Pre></Labelled> : null}
    </>
  );
}

export function OperationDetails({ call }: { call: ToolCall }) {
  let body: ReactNode;
  if (call.name === "web_search") body = <WebSearchDetails call={call} />;
  else if (call.name === "open_content") body = <OpenContentDetails call={call} />;
  else if (call.name === "commandExecution" || call.name === "fileChange") body = <ActionDetails call={call} />;
  else body = <GenericDetails call={call} />;
  return <div className="timeline-details" role="region" aria-label="操作详情">{body}</div>;
}

export interface OperationProps {
  prefix: string;
  runId: string;
  call: ToolCall;
  // The call with full arguments and results, when the run's tool calls are
  // read on demand: undefined while unknown, null when it no longer exists.
  detailed?: ToolCall | null;
  onOpen?: () => void;
  detailsState?: ReactNode;
}

export function Operation({ prefix, runId, call, detailed, onOpen, detailsState }: OperationProps) {
  return (
    <Disclosure prefix={prefix} storeKey={`${runId}:tool:${call.call_id}`} className="timeline-operation" active={call.status === "running"}
      icon={<span className="timeline-tool-symbol" aria-hidden="true"><Icon name={SYMBOLS[call.name] ?? "tool"} size={14} /></span>}
      title={operationLabel(call)} onOpen={onOpen}>
      {detailsState ?? (detailed === null ? <p className="timeline-detail-note">操作记录已不存在</p> : <OperationDetails call={detailed ?? call} />)}
    </Disclosure>
  );
}
