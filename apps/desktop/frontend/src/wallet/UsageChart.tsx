// The daily chart of model spending, drawn as SVG: a y axis in yuan with
// three grid lines, one stacked bar per day (a focusable button), x labels
// on every k-th day and the last, a tooltip after 80 ms and the legend.

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Placeholder } from "../common/elements";
import { axisLabels, barName, chartScale, dayLabel, dayTotal, labelledDays, modelColours, type UsageDay, type UsageModel } from "./chart";
import { tokenMillions, yuanText } from "./money";

export const TOOLTIP_DELAY_MS = 80;
export const NARROW_WIDTH_PX = 560;
const GEOMETRY = { wide: { axis: 66, plot: 240, gap: 3 }, narrow: { axis: 56, plot: 210, gap: 2 } };
const RADIUS = 3;

// A bar's outline with rounded top corners.
function barPath(x: number, y: number, width: number, height: number): string {
  const r = Math.min(RADIUS, width / 2, height);
  return `M${x},${y + height}V${y + r}Q${x},${y} ${x + r},${y}H${x + width - r}Q${x + width},${y} ${x + width},${y + r}V${y + height}Z`;
}

export function UsageChart({ days, models, loaded }: { days: UsageDay[]; models: UsageModel[]; loaded: boolean }) {
  const frame = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(640);
  const [shown, setShown] = useState<number | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useLayoutEffect(() => {
    const box = frame.current;
    if (box === null) return;
    const measure = () => setWidth(box.clientWidth || 640);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(box);
    return () => observer.disconnect();
  }, [loaded]);
  useEffect(() => () => clearTimeout(timer.current), []);

  if (!loaded) {
    return <div className="usage-chart" ref={frame}><Placeholder kind="rect" width="100%" height="240px" /></div>;
  }
  const geometry = width < NARROW_WIDTH_PX ? GEOMETRY.narrow : GEOMETRY.wide;
  const plotWidth = Math.max(0, width - geometry.axis);
  const scale = chartScale(days);
  const labels = axisLabels(scale);
  const colours = modelColours(models);
  const marked = new Set(labelledDays(days.length));
  const slot = days.length > 0 ? plotWidth / days.length : plotWidth;
  const barWidth = Math.max(1, slot - geometry.gap);
  const plot = geometry.plot;
  const show = (index: number) => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setShown(index), TOOLTIP_DELAY_MS);
  };
  const hide = () => {
    clearTimeout(timer.current);
    setShown(null);
  };
  const day = shown !== null ? days[shown] : undefined;
  return (
    <div className="usage-chart" ref={frame} style={{ ["--usage-axis" as string]: `${geometry.axis}px` }}>
      <svg className="usage-chart-svg" width={width} height={plot + 24} role="group" aria-label="每日消费">
        <text className="usage-axis-title" x={0} y={10}>元</text>
        {labels.map((label, index) => {
          const y = 14 + (plot - 14) * (index / 2);
          return (
            <g key={index}>
              <text className="usage-axis-label" x={geometry.axis - 8} y={y + 4} textAnchor="end">{label}</text>
              <line className="usage-grid" x1={geometry.axis} x2={width} y1={y} y2={y} />
            </g>
          );
        })}
        {days.map((entry, index) => {
          const x = geometry.axis + index * slot + geometry.gap / 2;
          const total = dayTotal(entry);
          const top = 14;
          const height = plot - top;
          const barHeight = (total / scale) * height;
          let stacked = 0;
          const clip = `usage-bar-${index}`;
          return (
            <g key={entry.date} className="usage-bar" role="button" tabIndex={0} aria-label={barName(entry)}
              data-hovered={shown === index ? "" : undefined}
              onMouseEnter={() => show(index)} onMouseLeave={hide} onFocus={() => show(index)} onBlur={hide}>
              <rect className="usage-bar-hover" x={x - geometry.gap / 2} y={top} width={slot} height={height} />
              <clipPath id={clip}><path d={barPath(x, top + height - barHeight, barWidth, barHeight)} /></clipPath>
              <g clipPath={`url(#${clip})`}>
                {models.map((model) => {
                  const charge = entry.models.filter((item) => item.model_id === model.id).reduce((sum, item) => sum + item.charged_micro_cny, 0);
                  if (charge <= 0) return null;
                  const segment = (charge / scale) * height;
                  stacked += segment;
                  return <rect key={model.id} x={x} y={top + height - stacked} width={barWidth} height={segment} fill={colours.get(model.id)} data-model={model.id} />;
                })}
              </g>
              {marked.has(index) ? <text className="usage-x-label" x={x + barWidth / 2} y={plot + 18} textAnchor="middle">{dayLabel(entry.date)}</text> : null}
            </g>
          );
        })}
      </svg>
      {day !== undefined && shown !== null ? (
        <div className="usage-tooltip" role="tooltip"
          style={{ left: Math.min(Math.max(0, geometry.axis + shown * slot - 60), Math.max(0, width - 220)) }}>
          <p className="usage-tooltip-date">{day.date}</p>
          <p>合计 {yuanText(dayTotal(day))} 元</p>
          {day.models.length > 0 ? (
            <table>
              <thead><tr><th>模型</th><th>消费（元）</th><th>Token（M）</th></tr></thead>
              <tbody>
                {day.models.map((item) => (
                  <tr key={item.model_id}>
                    <td><span className="usage-chip" style={{ background: colours.get(item.model_id) ?? "var(--text-muted, #888)" }} />
                      {models.find((model) => model.id === item.model_id)?.name ?? item.model_id}</td>
                    <td>{yuanText(item.charged_micro_cny)}</td>
                    <td>{tokenMillions(item.tokens)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          ) : null}
        </div>
      ) : null}
      {models.length === 0 ? <p className="usage-empty">所选时段暂无消费。</p> : (
        <ul className="usage-legend" aria-label="模型图例">
          {models.map((model) => (
            <li key={model.id}><span className="usage-chip" style={{ background: colours.get(model.id) }} />{model.name}</li>
          ))}
        </ul>
      )}
    </div>
  );
}
