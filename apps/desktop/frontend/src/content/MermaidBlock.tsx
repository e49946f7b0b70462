// A Mermaid block of a reply: the drawn diagram (or its source), with the
// source toggle, copy and the zoom dialog.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { useCopyButton } from "./CodeBlock";
import { DIAGRAM_FAILED, DIAGRAM_TOO_LARGE, currentLook, drawDiagram } from "./mermaid";
import { ZoomDialog } from "./ZoomDialog";

// A counter that moves whenever the theme or the interface font changes.
let lookSerial = 0;
const lookSubscribers = new Set<() => void>();
let lookObserver: MutationObserver | null = null;
let lastLook = "";

function subscribeLook(subscriber: () => void) {
  lookSubscribers.add(subscriber);
  if (lookObserver === null && typeof MutationObserver === "function") {
    lastLook = JSON.stringify(currentLook());
    lookObserver = new MutationObserver(() => {
      const look = JSON.stringify(currentLook());
      if (look === lastLook) return;
      lastLook = look;
      lookSerial += 1;
      lookSubscribers.forEach((entry) => entry());
    });
    lookObserver.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme", "style"] });
  }
  return () => {
    lookSubscribers.delete(subscriber);
    if (lookSubscribers.size === 0) {
      lookObserver?.disconnect();
      lookObserver = null;
    }
  };
}

type Drawing = { state: "drawing" } | { state: "drawn"; svg: DocumentFragment } | { state: "failed"; message: string };

function Drawn({ svg }: { svg: DocumentFragment }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.replaceChildren(svg.cloneNode(true));
  }, [svg]);
  return <div ref={box} className="content-diagram-drawing" role="img" aria-label="Mermaid 图表" />;
}

export interface MermaidBlockProps {
  source: string;
  // False while the reply streams and the closing fence has not arrived.
  complete: boolean;
}

export function MermaidBlock({ source, complete }: MermaidBlockProps) {
  const look = useSyncExternalStore(subscribeLook, () => lookSerial, () => 0);
  const [showSource, setShowSource] = useState(false);
  const [drawing, setDrawing] = useState<Drawing>({ state: "drawing" });
  const [zoomed, setZoomed] = useState(false);
  const { copied, copy } = useCopyButton(source);

  useEffect(() => {
    if (!complete) return;
    let current = true;
    setDrawing({ state: "drawing" });
    drawDiagram(source).then(
      (svg) => current && setDrawing({ state: "drawn", svg }),
      (error: unknown) => {
        if (!current) return;
        const message = error instanceof Error && error.message === DIAGRAM_TOO_LARGE ? DIAGRAM_TOO_LARGE : DIAGRAM_FAILED;
        setDrawing({ state: "failed", message });
      },
    );
    return () => {
      current = false;
    };
  }, [source, complete, look]);

  const sourceView = <pre className="content-code-body content-diagram-source" tabIndex={0}><code>{source}</code></pre>;
  let body;
  if (!complete || showSource) body = sourceView;
  else if (drawing.state === "drawn") body = <Drawn svg={drawing.svg} />;
  else if (drawing.state === "failed") body = <><p className="content-diagram-error" role="alert">{drawing.message}</p>{sourceView}</>;
  else body = <p className="content-diagram-busy" aria-busy="true">正在绘制图表…</p>;

  return (
    <div className="content-code content-diagram" data-language="mermaid">
      <div className="content-code-toolbar">
        <span className="content-code-label">Mermaid</span>
        <button type="button" className="content-code-action" aria-pressed={showSource} onClick={() => setShowSource(!showSource)}>
          {showSource ? "图形" : "源码"}
        </button>
        <button type="button" className="content-code-action" onClick={() => void copy()}>{copied ? "已复制" : "复制代码"}</button>
        {drawing.state === "drawn" && complete ? (
          <button type="button" className="content-code-action" onClick={() => setZoomed(true)}>放大图表</button>
        ) : null}
      </div>
      {body}
      {zoomed && drawing.state === "drawn" ? (
        <ZoomDialog title="Mermaid 图表" onClose={() => setZoomed(false)}><Drawn svg={drawing.svg} /></ZoomDialog>
      ) : null}
    </div>
  );
}
