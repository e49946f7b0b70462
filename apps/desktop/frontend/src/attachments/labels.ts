// How staged inputs are labelled: selection chips, source labels and
// locators, reference locations and sizes.

import type { Attachment, InputSelection } from "./store";

export const CONVERSATION_SOURCE = "kestrova://conversation/";

const KIND_LABELS: Record<string, string> = { study: "研究", strategy: "策略", run: "回测结果", series: "回测组" };

export const CHIP_SUFFIX: Record<InputSelection["kind"], string> = {
  text: " 个已选文本片段",
  chart: " 个图表引用",
  object: " 个研究引用",
};

export const chipLabel = (kind: InputSelection["kind"], count: number) => `${count}${CHIP_SUFFIX[kind]}`;

const PUBLICATION_SOURCE = /^(study|strategy|run|series):[^@]+@\d+(?:\/(.+))?$/;

export function sourceLabel(selection: InputSelection): string {
  if (selection.source.startsWith(CONVERSATION_SOURCE)) return "Agent 回复";
  const match = PUBLICATION_SOURCE.exec(selection.source);
  if (match === null) return selection.source;
  const kind = KIND_LABELS[match[1]];
  return match[2] ? `${kind}文件 · ${match[2]}` : kind;
}

export function locatorLabel(selection: InputSelection): string {
  if (selection.source.startsWith(CONVERSATION_SOURCE)) return "所选正文";
  if (selection.kind === "object") return "完整内容";
  if (selection.kind === "chart") {
    const name = selection.locator.startsWith("chart:") ? selection.locator.slice("chart:".length) : "";
    return name !== "" ? `图表 · ${name}` : "图表";
  }
  return "所选正文";
}

export function referenceLocation(attachment: Attachment): string | null {
  const reference = attachment.reference;
  if (!reference) return null;
  const source = reference.source;
  const label = source.kind === "directory" ? source.location : `本会话产物 · ${(source.origin_run_id ?? "").slice(0, 8)}`;
  return reference.path ? `${label} / ${reference.path}` : label;
}

export const kilobytes = (size: number) => `${Math.ceil(size / 1024)} KB`;

// The tooltip of a chip of quoted selections: the first quote, its title and
// locator, and the count when there are several.
export function selectionsTooltip(selections: readonly InputSelection[]): string {
  const first = selections[0];
  const more = selections.length > 1 ? ` · 共 ${selections.length} 项` : "";
  return `${first.quote}\n${first.title} · ${locatorLabel(first)}${more}`;
}
