// What a chart block draws, without the charting library: the option a
// block's settings give, normalised so that every chart of a report looks
// alike in the narrow column (zooms, tooltip, legends, grids and axes), the
// theme's palette and styles, the chart view the page keeps (cursor row,
// zoom, hidden legend entries) with its key, and the quote of a chart.

import { isObject, type Reference } from "./runtime";

type Record_ = Record<string, unknown>;

export const PALETTES = {
  light: ["#c83932", "#477bb5", "#b98b2f", "#2f8a62", "#9467bd", "#538795", "#b56835", "#7a828e"],
  dark: ["#ef7770", "#80b1e0", "#d8b55d", "#75c59a", "#bd9cde", "#7cb2be", "#e3a278", "#a1aab7"],
};

export const CHART_FAILED = "图表未能显示：";
export const CHART_NAME = "交互研究图表";
export const CHART_SOURCE_TITLE = "研究图表";

// ---- the view key ---------------------------------------------------------------

// 64-bit FNV-1a of the text's UTF-8 bytes, as 16 hex digits.
export function fnv1a64(text: string): string {
  let hash = 0xcbf29ce484222325n;
  const prime = 0x100000001b3n;
  const mask = 0xffffffffffffffffn;
  for (const byte of new TextEncoder().encode(text)) {
    hash ^= BigInt(byte);
    hash = (hash * prime) & mask;
  }
  return hash.toString(16).padStart(16, "0");
}

// The key of a chart's view: the block's own text would make the view state
// as large as the chart, so the key carries its length and hash instead.
export function chartViewKey(reference: Reference, blockText: string): string {
  return `chart:${reference.id}:${reference.version}:${[...blockText].length}:${fnv1a64(blockText)}`;
}

// ---- the chart view ----------------------------------------------------------------

export interface ChartView {
  index: number;
  zoom: [number, number];
  hidden: string[];
}

const percent = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value >= 0 && value <= 100;

export function validChartView(value: unknown): value is ChartView {
  if (!isObject(value)) return false;
  const { index, zoom, hidden } = value;
  return Number.isInteger(index) && (index as number) >= 0 &&
    Array.isArray(zoom) && zoom.length === 2 && percent(zoom[0]) && percent(zoom[1]) && zoom[0] <= zoom[1] &&
    Array.isArray(hidden) && hidden.every((entry) => typeof entry === "string");
}

// ---- the block's settings -----------------------------------------------------------

export interface ChartSpec {
  option: Record_;
  data?: string;
  columns?: unknown;
  offset?: unknown;
  limit?: unknown;
}

// A chart block's settings: an option itself, or {option, data, ...}.
export function chartSpec(value: unknown): ChartSpec {
  if (!isObject(value)) throw new Error("图表设定应为对象");
  if (isObject(value.option)) {
    if (value.data !== undefined && typeof value.data !== "string") throw new Error("图表数据路径无效");
    return { option: value.option, data: value.data as string | undefined, columns: value.columns, offset: value.offset, limit: value.limit };
  }
  return { option: value };
}

// The path of a chart's data file: beside the block's own file, if it has one.
export function dataPath(src: string | undefined, data: string): string {
  if (src === undefined) return data;
  const cut = src.lastIndexOf("/");
  return cut < 0 ? data : src.slice(0, cut + 1) + data;
}

// ---- normalisation ---------------------------------------------------------------------

const list = (value: unknown): Record_[] =>
  value === undefined || value === null ? [] : (Array.isArray(value) ? value : [value]).filter(isObject);

// `own` over `defaults`, objects merged member by member; the position rules
// keep a component's own placement whole.
export function mergeDefaults(defaults: Record_, own: Record_): Record_ {
  const result: Record_ = { ...defaults };
  if (own.width !== undefined && own.right !== undefined && own.left === undefined) delete result.left;
  if (own.height !== undefined && own.bottom !== undefined && own.top === undefined) delete result.top;
  for (const [key, value] of Object.entries(own)) {
    result[key] = isObject(value) && isObject(result[key]) ? mergeDefaults(result[key] as Record_, value) : value;
  }
  if (own.outerBounds !== undefined && own.outerBoundsMode === undefined) result.outerBoundsMode = "auto";
  return result;
}

// A title the block's header shows in place of the chart's own.
export function displayableTitle(title: unknown): { text: string; subtext?: string } | null {
  if (!isObject(title) || title.show === false || title.link !== undefined || title.sublink !== undefined) return null;
  if (typeof title.text !== "string") return null;
  return { text: title.text, subtext: typeof title.subtext === "string" && title.subtext !== "" ? title.subtext : undefined };
}

// The wheel scrolls the page over a chart too: an inside zoom zooms with
// Ctrl and the wheel only (as a touchpad's pinch sends it), and the wheel
// never pans it; the slider and dragging still zoom and pan.
function wheelScrollsThePage(zoom: unknown): unknown {
  if (!isObject(zoom) || zoom.type !== "inside") return zoom;
  return { ...zoom, zoomOnMouseWheel: zoom.zoomOnMouseWheel === false ? false : "ctrl", moveOnMouseWheel: false };
}

// ECharts sets the top of a horizontal slider's box where its `bottom` and
// `height` put it, and then draws the move handle (on by default, 7 px)
// above the bar inside the box: the bar ends the handle's height lower than
// `bottom` asks, cut by the chart's edge at a small `bottom`. A slider placed
// by a `bottom` in pixels is raised by that height.
const MOVE_HANDLE_SIZE = 7;
function sliderAboveTheEdge(zoom: unknown): unknown {
  if (!isObject(zoom) || zoom.type !== "slider" || zoom.orient === "vertical" || zoom.brushSelect === false) return zoom;
  if (typeof zoom.bottom !== "number" || zoom.top !== undefined) return zoom;
  const handle = zoom.moveHandleSize === undefined ? MOVE_HANDLE_SIZE : zoom.moveHandleSize;
  return typeof handle === "number" ? { ...zoom, bottom: zoom.bottom + handle } : zoom;
}

const placedZoom = (zoom: unknown) => sliderAboveTheEdge(wheelScrollsThePage(zoom));

export interface Normalised {
  option: Record_;
  title: { text: string; subtext?: string } | null;
  cartesian: boolean;
}

export function normaliseOption(source: Record_, { width, fontSize, dark }: { width: number; fontSize: number; dark: boolean }): Normalised {
  const option: Record_ = structuredClone(source);
  const cartesian = option.xAxis !== undefined && option.yAxis !== undefined;
  const xAxes = list(option.xAxis);
  let dataZoom = option.dataZoom;
  if (dataZoom === undefined && cartesian && xAxes.some((axis) => axis.type === "category" || axis.type === "time" || axis.data !== undefined)) {
    dataZoom = [{ type: "inside" }, { type: "slider", height: 16, bottom: 2, showDetail: false }];
  }
  const result: Record_ = { animation: false, color: dark ? PALETTES.dark : PALETTES.light, ...option };
  if (dataZoom !== undefined) result.dataZoom = Array.isArray(dataZoom) ? dataZoom.map(placedZoom) : placedZoom(dataZoom);

  const title = displayableTitle(option.title);
  if (title !== null) delete result.title;

  result.tooltip = mergeDefaults({ trigger: cartesian ? "axis" : "item", renderMode: "richText", confine: true },
    isObject(option.tooltip) ? option.tooltip : {});

  if (option.legend !== undefined) {
    const textWidth = Math.max(60, Math.min(0.55 * width, width - 110));
    const legend = {
      type: "scroll", top: 0, left: 0, right: 0, textStyle: { width: textWidth, overflow: "truncate" },
      tooltip: { show: true, confine: true, renderMode: "richText" },
    };
    const legends = list(option.legend).map((own) => mergeDefaults(legend, own));
    result.legend = Array.isArray(option.legend) ? legends : legends[0] ?? legend;
  }

  if (cartesian) {
    const slider = list(dataZoom).some((zoom) => zoom.type === "slider" && zoom.show !== false);
    const bounds = { left: 8, right: 8, top: 2 * fontSize + 8, bottom: slider ? 30 : 8 };
    const grid = { ...bounds, outerBoundsMode: "same", outerBoundsContain: "all", outerBounds: { ...bounds } };
    const grids = option.grid === undefined ? [{}] : list(option.grid);
    result.grid = grids.map((own) => mergeDefaults(grid, own));
    result.xAxis = list(option.xAxis).map((own) => {
      const label = isObject(own.axisLabel) ? own.axisLabel : {};
      const axisLabel: Record_ = { hideOverlap: true };
      if (label.rotate === undefined && label.align === undefined) {
        const inverse = own.inverse === true;
        Object.assign(axisLabel, { showMinLabel: true, showMaxLabel: true, alignMinLabel: inverse ? "right" : "left", alignMaxLabel: inverse ? "left" : "right" });
      }
      return mergeDefaults({ nameLocation: "middle", nameGap: fontSize, axisLabel }, own);
    });
    result.yAxis = list(option.yAxis).map((own) =>
      mergeDefaults({ nameGap: fontSize, nameTextStyle: { align: "left" }, axisLabel: { hideOverlap: true } }, own));
  }
  return { option: result, title, cartesian };
}

// The normalised option of a later drawing: the user's zoom and legend
// choices are the chart's own by then.
export function redrawOption(option: Record_): Record_ {
  const result = { ...option };
  if (result.dataZoom !== undefined) {
    result.dataZoom = list(result.dataZoom).map((zoom) => {
      const { start: _start, end: _end, startValue: _startValue, endValue: _endValue, rangeMode: _rangeMode, ...rest } = zoom;
      return rest;
    });
  }
  if (result.legend !== undefined) {
    const strip = (legend: Record_) => {
      const { selected: _selected, ...rest } = legend;
      return rest;
    };
    result.legend = Array.isArray(result.legend) ? list(result.legend).map(strip) : isObject(result.legend) ? strip(result.legend) : result.legend;
  }
  return result;
}

// ---- theme styles --------------------------------------------------------------------------

export interface ThemeColours {
  text: string;
  muted: string;
  line: string;
  surface: string;
  canvas: string;
  font: string;
  size: string;
  weight: string;
  style: string;
}

export function themeColours(read: (name: string) => string): ThemeColours {
  const value = (name: string, fallback: string) => read(name).trim() || fallback;
  return {
    text: value("--text", "#24282c"), muted: value("--muted", "#60666d"), line: value("--line", "#dfe4e8"),
    surface: value("--surface", "#f5f6f7"), canvas: value("--canvas", "#fff"), font: value("--font-ui", "Segoe UI, sans-serif"),
    size: value("--ui-font-size", "15px"), weight: value("--font-ui-weight", "400"), style: value("--font-ui-style", "normal"),
  };
}

// The font size in pixels of "--ui-font-size", 15 when unreadable.
export function fontSizeOf(text: string): number {
  const size = Number.parseFloat(text);
  return Number.isFinite(size) && size > 0 ? size : 15;
}

// The styles of the current legends, axes, zooms and tooltip, as an option to merge.
export function themeStyles(current: { legend?: unknown[]; xAxis?: unknown[]; yAxis?: unknown[]; dataZoom?: unknown[] }, colours: ThemeColours): Record_ {
  const text = { color: colours.text, fontFamily: colours.font, fontSize: fontSizeOf(colours.size), fontWeight: colours.weight, fontStyle: colours.style };
  const muted = { ...text, color: colours.muted };
  const styles: Record_ = {
    textStyle: text,
    tooltip: { backgroundColor: colours.canvas, borderColor: colours.line, textStyle: text },
  };
  if (current.legend) {
    styles.legend = current.legend.map(() => ({
      textStyle: text, inactiveColor: colours.muted, pageTextStyle: { color: colours.muted },
      pageIconColor: colours.text, pageIconInactiveColor: colours.line,
    }));
  }
  if (current.xAxis) {
    styles.xAxis = current.xAxis.map(() => ({ nameTextStyle: muted, axisLabel: { color: colours.muted }, axisLine: { lineStyle: { color: colours.line } } }));
  }
  if (current.yAxis) {
    styles.yAxis = current.yAxis.map(() => ({ nameTextStyle: muted, axisLabel: { color: colours.muted }, splitLine: { lineStyle: { color: colours.line } } }));
  }
  if (current.dataZoom) {
    styles.dataZoom = current.dataZoom.map((zoom) => isObject(zoom) && zoom.type === "slider" ? {
      textStyle: { color: colours.muted }, backgroundColor: colours.surface, fillerColor: "rgba(196, 165, 101, .18)",
      borderColor: colours.line, handleStyle: { color: "#c4a565", borderColor: "#c4a565" },
      moveHandleStyle: { color: "#c4a565" }, dataBackground: { lineStyle: { color: colours.muted }, areaStyle: { color: colours.muted, opacity: 0.2 } },
    } : {});
  }
  return styles;
}

// ---- rows and the quote ----------------------------------------------------------------------

// The rows of a chart: those read for it, else its dataset's objects.
export function chartRows(option: Record_, rows: Record_[] | null): Record_[] {
  if (rows !== null) return rows;
  const dataset = list(option.dataset)[0];
  const source = dataset?.source;
  if (!Array.isArray(source)) return [];
  if (source.every(isObject)) return source as Record_[];
  const [header, ...body] = source;
  if (!Array.isArray(header) || !body.every(Array.isArray)) return [];
  return body.map((row) => Object.fromEntries((header as unknown[]).map((name, at) => [String(name), (row as unknown[])[at]])));
}

export function quoteFields(row: Record_ | undefined): { date: string; values: Record<string, number> } {
  if (row === undefined) return { date: "", values: {} };
  const date = typeof row.date === "string" ? row.date : typeof row["日期"] === "string" ? (row["日期"] as string) : "";
  const values: Record<string, number> = {};
  for (const [name, value] of Object.entries(row)) if (typeof value === "number" && Number.isFinite(value)) values[name] = value;
  return { date, values };
}
