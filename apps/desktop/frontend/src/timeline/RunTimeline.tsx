// The agent's work inside a reply: process groups with their operations and
// reasoning summaries, interim and final messages, steering messages and
// compaction notices; everything before the final answer folds into one
// disclosure of the whole process.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { errorText } from "../common/commands";
import { isActiveStatus, type Run } from "../common/conversation";
import { MessageContent, type MessageContext } from "../content";
import {
  compactionLine, durationText, indexTools, liveStatus, segmentsOf, splitTimeline, summaryText, waitsForAnswer,
  type Segment, type ToolIndex,
} from "./build";
import { Disclosure } from "./Disclosure";
import { useDisclosure } from "./disclosure";
import { ActionDetails, Operation } from "./Operation";
import { isBlank, questionsOf, type ConversationItem, type ToolCall } from "./records";
import { RunInputs } from "./RunInputs";
import "./timeline.css";

export const PLAIN_LIST_LIMIT = 8;

export interface RunDetails {
  items: ConversationItem[];
  tools: ToolCall[];
}

export interface RunTimelineProps {
  run: Run;
  // The run's items in sequence order and its tool calls.
  items: readonly ConversationItem[];
  tools: readonly ToolCall[];
  context: MessageContext | null;
  // The reply text of a run recorded before conversation items.
  reply?: string | null;
  // The thread id + ":" in a copied thread, else empty.
  disclosurePrefix?: string;
  // False when only the answer items are loaded / the calls carry no details.
  processLoaded?: boolean;
  toolsLoaded?: boolean;
  // Reads the whole run (through the reading model) when details are asked for.
  loadDetails?: () => Promise<RunDetails>;
  // The questions of a question call, and the answer a user item carries
  // (null when the item is not an answer).
  renderQuestions?: (call: ToolCall, item: ConversationItem) => ReactNode;
  renderAnswer?: (item: ConversationItem) => ReactNode | null;
  now?: number;
}

type DetailsState = { state: "idle" } | { state: "loading" } | { state: "loaded"; details: RunDetails } | { state: "failed"; error: string };

function useRunDetails(load: (() => Promise<RunDetails>) | undefined) {
  const [details, setDetails] = useState<DetailsState>({ state: "idle" });
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const latest = useRef(details);
  latest.current = details;
  const request = useCallback((force = false) => {
    if (!load) return;
    const state = latest.current.state;
    if (!force && (state === "loading" || state === "loaded")) return;
    latest.current = { state: "loading" };
    setDetails(latest.current);
    load().then(
      (value) => alive.current && setDetails({ state: "loaded", details: value }),
      (error: unknown) => alive.current && setDetails({ state: "failed", error: errorText(error) || "读取过程失败" }),
    );
  }, [load]);
  return { details, request };
}

function DetailsStatus({ details, retry }: { details: DetailsState; retry: () => void }) {
  if (details.state === "failed") {
    return (
      <div className="timeline-details-error" role="alert">
        <span>{details.error}</span>
        <button type="button" className="button" onClick={retry}>重试</button>
      </div>
    );
  }
  return <p className="timeline-detail-note" aria-busy="true">正在读取过程</p>;
}

interface TimelineScope {
  run: Run;
  tools: ToolIndex;
  allTools: readonly ToolCall[];
  prefix: string;
  context: MessageContext | null;
  toolsLoaded: boolean;
  details: DetailsState;
  requestDetails: (force?: boolean) => void;
  renderQuestions?: RunTimelineProps["renderQuestions"];
  renderAnswer?: RunTimelineProps["renderAnswer"];
}

function GroupItem({ item, scope }: { item: ConversationItem; scope: TimelineScope }) {
  if (item.kind === "summary") return isBlank(item.content) ? null : <p className="timeline-summary">{summaryText(item.content)}</p>;
  const call = item.tool_call_id === null ? undefined : scope.tools.get(item.tool_call_id);
  if (!call) return <p className="timeline-detail-note">操作记录暂不可用</p>;
  if (scope.toolsLoaded) return <Operation prefix={scope.prefix} runId={scope.run.id} call={call} />;
  const { details } = scope;
  const detailed = details.state === "loaded" ? details.details.tools.find((entry) => entry.call_id === call.call_id) ?? null : undefined;
  return (
    <Operation prefix={scope.prefix} runId={scope.run.id} call={call} detailed={detailed} onOpen={() => scope.requestDetails()}
      detailsState={details.state === "loading" || details.state === "failed" || details.state === "idle"
        ? <DetailsStatus details={details} retry={() => scope.requestDetails(true)} /> : undefined} />
  );
}

function OperationList({ items, scope }: { items: ConversationItem[]; scope: TimelineScope }) {
  const tools = items.filter((item) => item.kind === "tool").length;
  const box = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState(false);
  const scrolls = tools > PLAIN_LIST_LIMIT;
  const measure = () => {
    const element = box.current;
    if (element) setMore(element.scrollTop + element.clientHeight < element.scrollHeight - 1);
  };
  useEffect(() => {
    if (scrolls) measure();
  }, [scrolls, items.length]);
  const list = items.map((item) => <GroupItem key={item.id} item={item} scope={scope} />);
  if (!scrolls) return <div className="timeline-group-list">{list}</div>;
  return (
    <div ref={box} className="timeline-group-list timeline-group-scroll" role="region" aria-label="操作列表" tabIndex={0}
      data-more={more ? "true" : undefined} onScroll={measure}>
      {list}
    </div>
  );
}

function ProcessGroup({ segment, scope, items }: { segment: Extract<Segment, { kind: "group" }>; scope: TimelineScope; items: readonly ConversationItem[] }) {
  const [open] = useDisclosure(scope.prefix, segment.id);
  const toolCount = segment.items.filter((item) => item.kind === "tool").length;
  const status = segment.current
    ? liveStatus({ run: scope.run, items, tools: scope.tools, waitingForAnswer: waitsForAnswer(scope.allTools) })
    : null;
  const statusLine = status ? <p className="timeline-live" title={status.text} aria-live="polite">{status.text}</p> : null;
  const shown = status?.summaryId ? segment.items.filter((item) => item.id !== status.summaryId) : segment.items;
  if (toolCount === 0) {
    if (statusLine) return <div className="timeline-group">{statusLine}</div>;
    return <div className="timeline-group">{shown.map((item) => <GroupItem key={item.id} item={item} scope={scope} />)}</div>;
  }
  const title = status && !open ? <span className="timeline-live-title">{status.text}</span> : `运行了 ${toolCount} 项操作`;
  return (
    <Disclosure prefix={scope.prefix} storeKey={segment.id} className="timeline-group" title={title} tooltip={status && !open ? status.text : undefined}
      active={segment.current}>
      <OperationList items={shown} scope={scope} />
      {statusLine}
    </Disclosure>
  );
}

function MessageSegment({ item, scope }: { item: ConversationItem; scope: TimelineScope }) {
  if (item.kind === "user") {
    const answer = scope.renderAnswer?.(item) ?? null;
    if (answer !== null) return <>{answer}</>;
    return (
      <div className="timeline-steering">
        <div className="timeline-caption">已引导</div>
        <RunInputs runId={scope.run.id} itemId={item.id} />
        <MessageContent role="user" text={item.content} context={scope.context} />
      </div>
    );
  }
  const call = item.tool_call_id === null ? undefined : scope.tools.get(item.tool_call_id);
  if (call && (call.name === "request_user_input" || call.name === "request_user_input_async")) {
    if (scope.renderQuestions) return <>{scope.renderQuestions(call, item)}</>;
    return (
      <ul className="timeline-questions">
        {questionsOf(call).map((question) => <li key={question.id}>{question.title}</li>)}
      </ul>
    );
  }
  if (item.kind !== "message") return null;
  return (
    <div className="timeline-message" data-phase={item.phase ?? "plain"} data-streaming={item.status === "streaming" ? "true" : undefined}>
      <MessageContent role="assistant" text={item.content} context={scope.context} streaming={item.status === "streaming"} />
    </div>
  );
}

function Timeline({ items, scope, live }: { items: readonly ConversationItem[]; scope: TimelineScope; live: boolean }) {
  const segments = segmentsOf(scope.run, items, scope.tools, live);
  return (
    <>
      {segments.map((segment) => {
        if (segment.kind === "compaction") {
          return <p key={segment.item.id} className="timeline-compaction" role="status">{compactionLine(live ? scope.run.status : "succeeded", segment.call)}</p>;
        }
        if (segment.kind === "message") return <MessageSegment key={segment.item.id} item={segment.item} scope={scope} />;
        return <ProcessGroup key={segment.id} segment={segment} scope={scope} items={items} />;
      })}
    </>
  );
}

const STATUS_WORDS: Record<string, string> = { running: "执行中", completed: "成功", failed: "失败", cancelled: "已停止", interrupted: "中断" };

function OlderRun({ run, tools, reply, scope }: { run: Run; tools: readonly ToolCall[]; reply: string; scope: TimelineScope }) {
  const actions = tools.filter((call) => call.name === "commandExecution" || call.name === "fileChange");
  const detailsOf = (call: ToolCall) =>
    scope.toolsLoaded ? call : scope.details.state === "loaded" ? scope.details.details.tools.find((entry) => entry.call_id === call.call_id) ?? null : undefined;
  return (
    <>
      {actions.length > 0 ? (
        <Disclosure prefix={scope.prefix} storeKey={`${run.id}:legacy-process`} className="timeline-group" title={`执行过程 · ${actions.length} 项操作`}
          onOpen={() => !scope.toolsLoaded && scope.requestDetails()}>
          {!scope.toolsLoaded && scope.details.state !== "loaded" ? <DetailsStatus details={scope.details} retry={() => scope.requestDetails(true)} /> : null}
          {actions.map((call) => {
            const detailed = detailsOf(call);
            return (
              <div key={call.call_id} className="timeline-legacy-action">
                <div className="timeline-legacy-title">{`${call.name === "fileChange" ? "修改文件" : "运行命令"} · ${STATUS_WORDS[call.status] ?? call.status}`}</div>
                {detailed === null ? <p className="timeline-detail-note">操作记录已不存在</p> : detailed ? <ActionDetails call={detailed} showDuration={false} /> : null}
              </div>
            );
          })}
        </Disclosure>
      ) : null}
      {isBlank(reply) ? null : (
        <div className="timeline-message">
          <MessageContent role="assistant" text={reply} context={scope.context} streaming={isActiveStatus(run.status)} />
        </div>
      )}
    </>
  );
}

export function RunTimeline({
  run, items, tools, context, reply = null, disclosurePrefix = "", processLoaded = true, toolsLoaded = true, loadDetails,
  renderQuestions, renderAnswer, now,
}: RunTimelineProps) {
  const { details, request } = useRunDetails(loadDetails);
  const index = indexTools(details.state === "loaded" ? mergeTools(tools, details.details.tools) : tools);
  const scope: TimelineScope = {
    run, tools: index, allTools: tools, prefix: disclosurePrefix, context, toolsLoaded, details, requestDetails: request, renderQuestions, renderAnswer,
  };
  if (run.content_schema !== 1) {
    return <div className="run-timeline run-timeline-legacy"><OlderRun run={run} tools={tools} reply={reply ?? ""} scope={scope} /></div>;
  }
  const split = splitTimeline(run, items, index, processLoaded);
  let process: ReactNode = null;
  if (split.process !== null && split.showProcess) {
    let body: ReactNode;
    if (processLoaded) body = <Timeline items={split.process} scope={scope} live={false} />;
    else if (details.state === "loaded") {
      const full = splitTimeline({ status: "succeeded" }, details.details.items, index, true);
      body = <Timeline items={full.process ?? []} scope={scope} live={false} />;
    } else body = <DetailsStatus details={details} retry={() => request(true)} />;
    process = (
      <Disclosure prefix={disclosurePrefix} storeKey={`${run.id}:whole-process:v2`} className="timeline-whole"
        title={durationText(run, now ?? Date.now())} onOpen={() => !processLoaded && request()}>
        {body}
      </Disclosure>
    );
  }
  return (
    <div className="run-timeline" data-run={run.id}>
      {process}
      <Timeline items={split.rest} scope={scope} live />
    </div>
  );
}

// The calls as listed, with the full records read later where known.
function mergeTools(listed: readonly ToolCall[], read: readonly ToolCall[]): ToolCall[] {
  const known = new Map(read.map((call) => [call.call_id, call]));
  const merged = listed.map((call) => known.get(call.call_id) ?? call);
  for (const call of read) if (!listed.some((entry) => entry.call_id === call.call_id)) merged.push(call);
  return merged;
}
