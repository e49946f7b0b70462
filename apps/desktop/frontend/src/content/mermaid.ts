// Mermaid diagrams: the library is loaded on first use and configured anew
// for every drawing; drawings run one at a time, page-wide, in request order.

import { sanitiseDiagram } from "./sanitise";

export const DIAGRAM_TEXT_LIMIT = 30_000;
export const DIAGRAM_EDGE_LIMIT = 500;
export const DIAGRAM_TOO_LARGE = "图表过大，请查看源码";
export const DIAGRAM_FAILED = "图表暂时无法显示，可查看或复制源码。";

export interface DiagramLook {
  dark: boolean;
  fontFamily: string;
  fontSize: string;
  fontWeight: string;
  fontStyle: string;
  fontStretch: string;
}

// The document's theme and the interface font of the appearance settings.
export function currentLook(): DiagramLook {
  const root = document.documentElement;
  const style = getComputedStyle(root);
  const value = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
  return {
    dark: root.getAttribute("data-theme") === "dark",
    fontFamily: value("--font-ui", "sans-serif"),
    fontSize: value("--ui-font-size", "15px"),
    fontWeight: value("--font-ui-weight", "400"),
    fontStyle: value("--font-ui-style", "normal"),
    fontStretch: value("--font-ui-stretch", "normal"),
  };
}

// Keys a diagram's own directives may not change.
export const LOCKED_KEYS = ["secure", "securityLevel", "startOnLoad", "maxTextSize", "maxEdges", "suppressErrorRendering", "htmlLabels", "flowchart"];

export function diagramConfig(look: DiagramLook) {
  const size = /^\d+(\.\d+)?$/.test(look.fontSize) ? `${look.fontSize}px` : look.fontSize;
  return {
    startOnLoad: false,
    securityLevel: "strict" as const,
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    suppressErrorRendering: true,
    theme: look.dark ? ("dark" as const) : ("default" as const),
    fontFamily: look.fontFamily,
    themeVariables: { fontFamily: look.fontFamily, fontSize: size },
    themeCSS: `text, tspan { font-weight: ${look.fontWeight}; font-style: ${look.fontStyle}; font-stretch: ${look.fontStretch}; }`,
    maxTextSize: DIAGRAM_TEXT_LIMIT,
    maxEdges: DIAGRAM_EDGE_LIMIT,
    secure: LOCKED_KEYS,
  };
}

export type DiagramRenderer = (id: string, source: string, config: ReturnType<typeof diagramConfig>) => Promise<string>;

async function mermaidRenderer(): Promise<DiagramRenderer> {
  const { default: mermaid } = await import("mermaid");
  return async (id, source, config) => {
    mermaid.initialize(config);
    const { svg } = await mermaid.render(id, source);
    return svg;
  };
}

let renderer: Promise<DiagramRenderer> | null = null;
let queue: Promise<unknown> = Promise.resolve();
let serial = 0;

// Tests draw with their own renderer.
export function setDiagramRenderer(next: DiagramRenderer | null) {
  renderer = next === null ? null : Promise.resolve(next);
}

// Draws one diagram after every earlier request; the answer is sanitised.
export function drawDiagram(source: string, look: DiagramLook = currentLook()): Promise<DocumentFragment> {
  const job = queue.then(async () => {
    if (source.length > DIAGRAM_TEXT_LIMIT) throw new Error(DIAGRAM_TOO_LARGE);
    renderer ??= mermaidRenderer().catch((error) => {
      renderer = null;
      throw error;
    });
    const render = await renderer;
    serial += 1;
    const id = `kestrova-diagram-${serial}`;
    try {
      return sanitiseDiagram(await render(id, source, diagramConfig(look)));
    } finally {
      // A failed drawing can leave its scratch element behind.
      document.getElementById(id)?.remove();
      document.getElementById(`d${id}`)?.remove();
    }
  });
  queue = job.catch(() => {});
  return job;
}
