// The code view of the file viewers: the text with its line ends made line
// feeds, highlighted by the file's language, one row per line with its
// number; a target line is marked and scrolled to the middle. Rows carry
// their line number (for quoting) only when the text is the file's own.

import { useLayoutEffect, useMemo, useRef, type ReactNode } from "react";
import { lazyModule, useLazyModule } from "../common/lazyModule";
import type { Span } from "./highlight";
import "../content/content.css";
import "./viewer.css";

// The grammars come with the first code view.
export const viewerHighlightModule = lazyModule(() => import("./highlight"));

export interface CodeViewProps {
  text: string;
  language: string;
  // The text shown is the file's own (not a formatted JSON).
  ownText?: boolean;
  line?: number;
  wrap?: boolean;
}

// A span inside its token classes, outermost first.
function nest(span: Span, key: number): ReactNode {
  if (span.classes.length === 0) return span.text;
  const inner = span.classes.slice(1).reduceRight<ReactNode>((child, className) => <span className={className}>{child}</span>, span.text);
  return <span key={key} className={span.classes[0]}>{inner}</span>;
}

export function CodeView({ text, language, ownText = true, line, wrap = true }: CodeViewProps) {
  const normalised = useMemo(() => text.replace(/\r\n?/g, "\n"), [text]);
  const highlighter = useLazyModule(viewerHighlightModule);
  const { lines, highlighted } = useMemo(() => {
    const spans = highlighter?.highlight(normalised, language) ?? null;
    return spans !== null && highlighter !== null
      ? { lines: highlighter.splitLines(spans), highlighted: true }
      : { lines: normalised.split("\n").map((part): Span[] => (part === "" ? [] : [{ text: part, classes: [] }])), highlighted: false };
  }, [highlighter, normalised, language]);
  const body = useRef<HTMLDivElement>(null);
  const width = String(lines.length).length;

  useLayoutEffect(() => {
    if (line === undefined) return;
    const target = body.current?.querySelector<HTMLElement>(`[data-row="${line}"]`);
    const scroller = body.current?.closest<HTMLElement>(".file-preview-body");
    if (!target || !scroller) return;
    const centre = () => {
      const box = scroller.getBoundingClientRect();
      const row = target.getBoundingClientRect();
      scroller.scrollTop += row.top - box.top - scroller.clientHeight / 2 + row.height / 2;
    };
    centre();
    // Again once the tab has its final size.
    requestAnimationFrame(centre);
  }, [line, lines]);

  return (
    <div ref={body} className={wrap ? "code-view wrap" : "code-view"} data-language={language || "plain"}
      data-highlighted={highlighted || undefined} style={{ ["--line-digits" as string]: `${width}ch` }}>
      {lines.map((spans, index) => {
        const number = index + 1;
        return (
          <div key={number} className={number === line ? "code-line target" : "code-line"} data-row={number}
            data-line={ownText ? number : undefined} aria-current={number === line ? "location" : undefined}>
            <span className="code-number" aria-hidden="true">{number}</span>
            <code className="code-text">
              {spans.map((span, at) => nest(span, at))}
              {spans.length === 0 ? "\n" : null}
            </code>
          </div>
        );
      })}
    </div>
  );
}
