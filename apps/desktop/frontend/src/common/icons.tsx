// Named line icons in a light stroke on a 24 px grid, decorative (hidden from
// screen readers); `filled` fills the closed shapes of those that have any.
// Every pictogram of the interface is one of these: no emoji or symbol
// character stands in for an icon, since a system without a colour-emoji
// face draws those as empty boxes. `iconElement` draws the same icon as a
// DOM node for the places that build their nodes by hand (the editor's
// tokens).

type Shape =
  | { path: string }
  | { circle: [number, number, number] }
  | { rect: [number, number, number, number, number] }
  | { ellipse: [number, number, number, number] };

const p = (d: string): Shape => ({ path: d });
const circle = (cx: number, cy: number, r: number): Shape => ({ circle: [cx, cy, r] });
const rect = (x: number, y: number, width: number, height: number, rx = 0): Shape => ({ rect: [x, y, width, height, rx] });

const SHAPES = {
  check: [p("M5 12.5 10 17.5 19 7")],
  "check-circle": [circle(12, 12, 9), p("m8 12.5 3 3 5-6")],
  "alert-circle": [circle(12, 12, 9), p("M12 7.5v5.5M12 16.5v.01")],
  info: [circle(12, 12, 9), p("M12 11v5.5M12 7.5v.01")],
  close: [p("M6 6l12 12M18 6 6 18")],
  "chevron-up": [p("m6 15 6-6 6 6")],
  "chevron-down": [p("m6 9 6 6 6-6")],
  "chevron-left": [p("m15 6-6 6 6 6")],
  "chevron-right": [p("m9 6 6 6-6 6")],
  refresh: [p("M3 12a9 9 0 0 1 15.5-6.2L21 8"), p("M21 3v5h-5"), p("M21 12a9 9 0 0 1-15.5 6.2L3 16"), p("M8 16H3v5")],
  plus: [p("M12 5v14M5 12h14")],
  search: [circle(11, 11, 6.5), p("m16 16 4.5 4.5")],
  terminal: [rect(3, 4.5, 18, 15, 2), p("m7 9.5 3 2.5-3 2.5M12.5 15H17")],
  file: [p("M6 3h8l4 4v14H6z"), p("M14 3v4h4")],
  folder: [p("M3 6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h8.5A1.5 1.5 0 0 1 21 9v9.5a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 18.5z")],
  "folder-open": [p("M3 18.5V6.5A1.5 1.5 0 0 1 4.5 5H9l2 2.5h7A1.5 1.5 0 0 1 19.5 9v1.5"), p("M3 18.5 5.6 11.5A1.5 1.5 0 0 1 7 10.5h13.1a1 1 0 0 1 .9 1.4L18.4 19a1.5 1.5 0 0 1-1.4 1H4.5A1.5 1.5 0 0 1 3 18.5z")],
  paperclip: [p("m20 11.5-7.8 7.8a5 5 0 0 1-7-7l8.2-8.2a3.3 3.3 0 0 1 4.7 4.7l-8.2 8.2a1.7 1.7 0 0 1-2.4-2.4l7.6-7.6")],
  command: [p("M9 6.5A2.5 2.5 0 1 0 6.5 9H9zM15 6.5A2.5 2.5 0 1 1 17.5 9H15zM9 17.5A2.5 2.5 0 1 1 6.5 15H9zM15 17.5a2.5 2.5 0 1 0 2.5-2.5H15z"), rect(9, 9, 6, 6)],
  sidebar: [rect(3, 4.5, 18, 15, 2), p("M9 4.5v15")],
  settings: [circle(12, 12, 3), p("M12 3v2.5M12 18.5V21M3 12h2.5M18.5 12H21M5.6 5.6l1.8 1.8M16.6 16.6l1.8 1.8M5.6 18.4l1.8-1.8M16.6 7.4l1.8-1.8")],
  star: [p("m12 3.5 2.6 5.3 5.9.9-4.3 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.3-4.1 5.9-.9z")],
  database: [{ ellipse: [12, 6, 7.5, 2.8] }, p("M4.5 6v12c0 1.5 3.4 2.8 7.5 2.8s7.5-1.3 7.5-2.8V6"), p("M4.5 12c0 1.5 3.4 2.8 7.5 2.8s7.5-1.3 7.5-2.8")],
  copy: [rect(8, 8, 12, 12, 2), p("M16 8V5.5A1.5 1.5 0 0 0 14.5 4h-9A1.5 1.5 0 0 0 4 5.5v9A1.5 1.5 0 0 0 5.5 16H8")],
  book: [p("M4 5.5A1.5 1.5 0 0 1 5.5 4H11v16H5.5A1.5 1.5 0 0 1 4 18.5z"), p("M20 5.5A1.5 1.5 0 0 0 18.5 4H13v16h5.5a1.5 1.5 0 0 0 1.5-1.5z")],
  "trend-up": [p("M3 17 9 11l4 4 8-8"), p("M15 7h6v6")],
  "bar-chart": [p("M4 20h16"), p("M7 16v-5M12 16V6M17 16v-8")],
  layers: [p("M12 3 3 8l9 5 9-5z"), p("m3 12.5 9 5 9-5"), p("m3 17 9 5 9-5")],
  keyboard: [rect(2.5, 6, 19, 12, 2), p("M6.5 10h.01M10 10h.01M13.5 10h.01M17 10h.01M8 14h8")],
  pencil: [p("M4 20h4L19 9a2.8 2.8 0 0 0-4-4L4 16z"), p("m13.5 6.5 4 4")],
  flask: [p("M9 3h6M10 3v6L4.5 18.5A1.7 1.7 0 0 0 6 21h12a1.7 1.7 0 0 0 1.5-2.5L14 9V3"), p("M7 15h10")],
  target: [circle(12, 12, 9), circle(12, 12, 5), circle(12, 12, 1)],
  compress: [p("M4 9h5V4M20 9h-5V4M4 15h5v5M20 15h-5v5")],
  tool: [p("M14.5 6.5a4 4 0 0 0 5 5l-8.6 8.6a2.1 2.1 0 0 1-3-3z"), p("M14.5 6.5 17 4l3 3-2.5 2.5")],
  "arrow-up": [p("M12 19V5M6 11l6-6 6 6")],
  "arrow-right": [p("M5 12h14M13 6l6 6-6 6")],
  clock: [circle(12, 12, 9), p("M12 7v5l3 2")],
  stop: [rect(7, 7, 10, 10, 1.5)],
  trash: [p("M4 7h16M9 7V4.5h6V7M6.5 7l1 13h9l1-13"), p("M10 11v6M14 11v6")],
  pause: [p("M9 6v12M15 6v12")],
  sun: [circle(12, 12, 4), p("M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4")],
  moon: [p("M20 14.5A8 8 0 1 1 9.5 4a6.5 6.5 0 0 0 10.5 10.5z")],
  sparkle: [p("M12 3c.6 4.4 2.6 6.4 7 7-4.4.6-6.4 2.6-7 7-.6-4.4-2.6-6.4-7-7 4.4-.6 6.4-2.6 7-7z")],
  "more-horizontal": [p("M6 12h.01M12 12h.01M18 12h.01")],
  conversation: [p("M4 5.5A1.5 1.5 0 0 1 5.5 4h13A1.5 1.5 0 0 1 20 5.5v9a1.5 1.5 0 0 1-1.5 1.5H10l-4 4v-4h-.5A1.5 1.5 0 0 1 4 14.5z")],
  home: [p("M4 20V9l8-5 8 5v11zM9 20v-6h6v6")],
  table: [rect(3.5, 4.5, 17, 15, 1.5), p("M3.5 9.5h17M3.5 14.5h17M9.5 9.5v10")],
} satisfies Record<string, Shape[]>;

export type IconName = keyof typeof SHAPES;
export const ICON_NAMES = Object.keys(SHAPES) as IconName[];

// The icon of each kind of research publication, wherever one is shown (its
// tab, a search result, a reference in a message or the composer, a reader).
export const PUBLICATION_ICONS: Record<"study" | "strategy" | "run" | "series", IconName> = {
  study: "book", strategy: "trend-up", run: "bar-chart", series: "layers",
};

const SVG_ATTRIBUTES = {
  viewBox: "0 0 24 24", "aria-hidden": "true", focusable: "false", stroke: "currentColor", "stroke-width": "1.5",
  "stroke-linecap": "round", "stroke-linejoin": "round",
};

function shapeAttributes(shape: Shape): [string, Record<string, string | number>] {
  if ("path" in shape) return ["path", { d: shape.path }];
  if ("circle" in shape) return ["circle", { cx: shape.circle[0], cy: shape.circle[1], r: shape.circle[2] }];
  if ("ellipse" in shape) return ["ellipse", { cx: shape.ellipse[0], cy: shape.ellipse[1], rx: shape.ellipse[2], ry: shape.ellipse[3] }];
  const [x, y, width, height, rx] = shape.rect;
  return ["rect", { x, y, width, height, rx }];
}

export function Icon({ name, size = 16, filled = false, className }: { name: IconName; size?: number; filled?: boolean; className?: string }) {
  return (
    <svg className={className ? `icon ${className}` : "icon"} viewBox={SVG_ATTRIBUTES.viewBox} width={size} height={size} aria-hidden="true"
      focusable="false" fill={filled ? "currentColor" : "none"} stroke="currentColor" strokeWidth="1.5" strokeLinecap="round"
      strokeLinejoin="round" data-icon={name}>
      {SHAPES[name].map((shape, index) => {
        const [Tag, attributes] = shapeAttributes(shape);
        return <Tag key={index} {...attributes} />;
      })}
    </svg>
  );
}

const SVG = "http://www.w3.org/2000/svg";

// The icon as a DOM node, for nodes built without React.
export function iconElement(name: IconName, size = 14): SVGSVGElement {
  const svg = document.createElementNS(SVG, "svg");
  for (const [key, value] of Object.entries(SVG_ATTRIBUTES)) svg.setAttribute(key, value);
  svg.setAttribute("class", "icon");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("fill", "none");
  svg.setAttribute("data-icon", name);
  for (const shape of SHAPES[name]) {
    const [tag, attributes] = shapeAttributes(shape);
    const node = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attributes)) node.setAttribute(key, String(value));
    svg.appendChild(node);
  }
  return svg;
}
