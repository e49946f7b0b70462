// A chart block: the option drawn with the SVG renderer (only the chart
// kinds and components reports use are taken in, to keep the page's script
// small), its rows from the research service, the theme's styles, the view
// kept in the view state (cursor row, zoom, hidden legend entries) and the
// header with "引用图表".

import { useEffect, useRef, useState } from "react";
import { BarChart, LineChart, PieChart, ScatterChart } from "echarts/charts";
import {
  DataZoomInsideComponent, DataZoomSliderComponent, DatasetComponent, GridComponent, LegendScrollComponent, TitleComponent,
  TooltipComponent,
} from "echarts/components";
import { init, use, type ECharts } from "echarts/core";
import { SVGRenderer } from "echarts/renderers";
import {
  CHART_FAILED, CHART_NAME, CHART_SOURCE_TITLE, chartRows, chartSpec, chartViewKey, dataPath, displayableTitle, fontSizeOf, normaliseOption, quoteFields,
  redrawOption, themeColours, themeStyles, validChartView, type ChartSpec, type ChartView,
} from "./chartOption";
import { isObject, type PageRuntime, type Target } from "./runtime";

// The chart kinds and components reports draw with; the SVG renderer only.
use([LineChart, BarChart, ScatterChart, PieChart, GridComponent, TooltipComponent, LegendScrollComponent, DataZoomInsideComponent,
  DataZoomSliderComponent, DatasetComponent, TitleComponent, SVGRenderer]);

const WHEEL_EVENTS = ["wheel", "mousewheel"];

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

interface Props {
  runtime: PageRuntime;
  target: Target;
  publicationTitle: string;
  // The block's text (its view key) and its settings, read already.
  text: string;
  spec: unknown;
  src: string | undefined;
}

// The names of a chart's legend entries: its series, and the items of pie series.
function legendNames(option: Record<string, unknown>): string[] {
  const names = new Set<string>();
  for (const series of Array.isArray(option.series) ? option.series : []) {
    if (!isObject(series)) continue;
    if (typeof series.name === "string") names.add(series.name);
    if (series.type === "pie" && Array.isArray(series.data)) {
      for (const item of series.data) if (isObject(item) && typeof item.name === "string") names.add(item.name);
    }
  }
  return [...names];
}

export function ChartBlock({ runtime, target, publicationTitle, text, spec: raw, src }: Props) {
  const area = useRef<HTMLDivElement>(null);
  const [error, setError] = useState("");
  const [spec, setSpec] = useState<ChartSpec | null>(null);
  const [rows, setRows] = useState<Record<string, unknown>[] | null>(null);
  const [ready, setReady] = useState(false);
  const [title, setTitle] = useState<{ text: string; subtext?: string } | null>(null);
  const key = chartViewKey(target, text);
  const view = useRef<ChartView>({ index: 0, zoom: [0, 100], hidden: [] });
  const rowCount = useRef(0);

  // The settings, and the rows its data file gives.
  useEffect(() => {
    let current = true;
    let parsed: ChartSpec;
    try {
      parsed = chartSpec(raw);
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    const shown = displayableTitle(parsed.option.title);
    setTitle(shown);
    setSpec(parsed);
    if (parsed.data === undefined) {
      setReady(true);
      return;
    }
    runtime.researchRequest("rows", {
      reference: { kind: target.kind, id: target.id, version: target.version }, path: dataPath(src, parsed.data),
      columns: parsed.columns, offset: parsed.offset, limit: parsed.limit,
    }).then((answer) => {
      if (!current) return;
      if (!Array.isArray(answer)) throw new Error("图表数据应为行列表");
      setRows(answer.filter(isObject));
      setReady(true);
    }).catch((failure) => current && setError(errorText(failure)));
    return () => {
      current = false;
    };
  }, [raw]);

  // Drawing, redrawing on resizes and appearance changes, and the view.
  useEffect(() => {
    const element = area.current;
    if (!ready || spec === null || element === null) return;
    let chart: ECharts;
    try {
      chart = init(element, null, { renderer: "svg", width: element.clientWidth || 640, height: element.clientHeight || 320 });
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    const option: Record<string, unknown> = rows === null ? spec.option : { ...spec.option, dataset: { source: rows } };
    const dataRows = chartRows(option, rows);
    rowCount.current = dataRows.length;
    let drawings = 0;
    const store = () => runtime.setViewValue(key, { ...view.current, zoom: [...view.current.zoom], hidden: [...view.current.hidden] });
    const draw = () => {
      try {
        const root = document.documentElement;
        const style = getComputedStyle(root);
        const width = element.clientWidth || 640;
        const normalised = normaliseOption(option, {
          width, fontSize: fontSizeOf(style.getPropertyValue("--ui-font-size")), dark: root.dataset.theme === "dark",
        });
        chart.setOption(drawings === 0 ? normalised.option : redrawOption(normalised.option));
        const current = chart.getOption() as { legend?: unknown[]; xAxis?: unknown[]; yAxis?: unknown[]; dataZoom?: unknown[] };
        chart.setOption(themeStyles(current, themeColours((name) => style.getPropertyValue(name))));
        chart.resize({ width, height: element.clientHeight || 320 });
        drawings += 1;
        setError("");
      } catch (failure) {
        setError(errorText(failure));
      }
    };
    draw();
    if (drawings === 0) return () => chart.dispose();

    // The view: the default from the chart as drawn, a valid stored one over it.
    const zooms = (chart.getOption().dataZoom ?? []) as Record<string, unknown>[];
    const first = zooms[0];
    const hiddenNow = () => {
      const legends = (chart.getOption().legend ?? []) as Record<string, unknown>[];
      const selected = (legends[0]?.selected ?? {}) as Record<string, boolean>;
      return Object.entries(selected).filter(([, on]) => on === false).map(([name]) => name);
    };
    view.current = {
      index: 0,
      zoom: [typeof first?.start === "number" ? first.start : 0, typeof first?.end === "number" ? first.end : 100],
      hidden: hiddenNow(),
    };
    const stored = runtime.viewValue<ChartView | null>(key, null, (value): value is ChartView => validChartView(value));
    if (stored !== null) {
      view.current = { index: Math.min(stored.index, Math.max(dataRows.length, 1) - 1), zoom: [...stored.zoom], hidden: [...stored.hidden] };
      if (first !== undefined) chart.dispatchAction({ type: "dataZoom", dataZoomIndex: 0, start: stored.zoom[0], end: stored.zoom[1] });
      for (const name of new Set([...legendNames(option), ...stored.hidden])) {
        chart.dispatchAction({ type: stored.hidden.includes(name) ? "legendUnSelect" : "legendSelect", name });
      }
    }
    store();

    chart.on("updateAxisPointer", (event) => {
      const axes = (event as { axesInfo?: { value?: unknown }[] }).axesInfo ?? [];
      const value = axes[0]?.value;
      if (typeof value !== "number" || !Number.isFinite(value)) return;
      const index = Math.max(0, Math.min(Math.round(value), Math.max(rowCount.current, 1) - 1));
      if (index === view.current.index) return;
      view.current = { ...view.current, index };
      store();
    });
    chart.on("datazoom", () => {
      const zoom = ((chart.getOption().dataZoom ?? []) as Record<string, unknown>[])[0];
      if (zoom === undefined || typeof zoom.start !== "number" || typeof zoom.end !== "number") return;
      view.current = { ...view.current, zoom: [zoom.start, zoom.end] };
      store();
    });
    chart.on("legendselectchanged", (event) => {
      const selected = (event as { selected?: Record<string, boolean> }).selected ?? {};
      view.current = { ...view.current, hidden: Object.entries(selected).filter(([, on]) => on === false).map(([name]) => name) };
      store();
    });

    // The chart's own wheel handling takes every wheel over the plot, zoom
    // or none; without Ctrl the wheel (and the web view's older "mousewheel"
    // of the same turn) never reaches it and scrolls the page.
    const wheel = (event: Event) => {
      if (!(event as MouseEvent).ctrlKey) event.stopPropagation();
    };
    for (const type of WHEEL_EVENTS) element.addEventListener(type, wheel, { capture: true });
    window.addEventListener("research-appearance", draw);
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => draw()) : null;
    observer?.observe(element);
    return () => {
      for (const type of WHEEL_EVENTS) element.removeEventListener(type, wheel, { capture: true });
      window.removeEventListener("research-appearance", draw);
      observer?.disconnect();
      chart.dispose();
    };
  }, [ready, spec, rows]);

  const name = title?.text || CHART_NAME;
  const quote = () => {
    const sourceTitle = title?.text || publicationTitle || CHART_SOURCE_TITLE;
    const metric = src ?? "inline";
    const rowsNow = rows ?? (spec ? chartRows(spec.option, null) : []);
    const row = rowsNow.length > 0 ? rowsNow[Math.min(view.current.index, rowsNow.length - 1)] : undefined;
    const fields = quoteFields(row);
    runtime.quote({
      schemaVersion: 1, kind: "chart", source: { ...target, title: sourceTitle }, locator: `chart:${metric}`,
      quote: `${sourceTitle} · ${metric}${fields.date !== "" ? ` · ${fields.date}` : ""}`, createdAt: new Date().toISOString(),
      chart: {
        metric, runIds: target.kind === "run" ? [target.id] : [], date: fields.date, values: fields.values,
        zoom: [...view.current.zoom] as [number, number], hidden: [...view.current.hidden],
      },
    });
  };
  return (
    <figure className="research-chart">
      <header className="research-chart-header">
        <div>
          {title ? <strong className="research-chart-title">{title.text}</strong> : null}
          {title?.subtext ? <span className="research-chart-subtitle">{title.subtext}</span> : null}
        </div>
        <button type="button" className="research-quiet" onClick={quote}>引用图表</button>
      </header>
      {error !== "" ? <p role="alert" className="research-alert">{CHART_FAILED}{error}</p> : null}
      <div ref={area} className="research-chart-area" role="img" aria-label={name} />
    </figure>
  );
}
