// The content blocks of a report: fenced blocks of the languages "metrics",
// "datatable" and "echarts", whose JSON text is the block's settings or
// names a file of the publication that holds it. Each fails on its own.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { ChartBlock } from "./Chart";
import { isObject, type PageRuntime, type Target } from "./runtime";

export const BLOCK_LANGUAGES = new Set(["echarts", "metrics", "datatable"]);
export const BLOCK_LOADING = "正在读取内容…";
export const BLOCK_FAILED = "此处内容未能显示：";
export const METRICS_INVALID = "指标组应包含名称、数值及可选的单位和说明。";
export const TABLE_ROWS = 20;
export const TABLE_DELAY_MS = 120;

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

interface Metric {
  label: string;
  value: string | number;
  unit?: string;
  description?: string;
}

function validMetrics(value: unknown): value is Metric[] {
  return Array.isArray(value) && value.every((entry) => isObject(entry) && typeof entry.label === "string" &&
    (typeof entry.value === "string" || typeof entry.value === "number") &&
    (entry.unit === undefined || typeof entry.unit === "string") &&
    (entry.description === undefined || typeof entry.description === "string"));
}

function Metrics({ spec }: { spec: unknown }) {
  if (!validMetrics(spec)) return <p role="alert" className="research-alert">{METRICS_INVALID}</p>;
  return (
    <dl className="research-metrics">
      {spec.map((metric, at) => (
        <div key={at} className="research-metric">
          <dt>{metric.label}</dt>
          <dd className="research-metric-value">{String(metric.value)}{metric.unit ?? ""}</dd>
          {metric.description !== undefined ? <dd className="research-metric-description">{metric.description}</dd> : null}
        </div>
      ))}
    </dl>
  );
}

// A cell: numbers in the local form with at most 4 decimals, absent values as a dash.
export function cellText(value: unknown): string {
  if (value === undefined || value === null) return "—";
  if (typeof value === "number") return value.toLocaleString(undefined, { maximumFractionDigits: 4 });
  if (typeof value === "object") return JSON.stringify(value);
  return String(value);
}

interface TablePage {
  columns: string[];
  rows: Record<string, unknown>[];
  total: number;
  page: number;
}

function tablePage(value: unknown): TablePage {
  if (!isObject(value) || !Array.isArray(value.columns) || !Array.isArray(value.rows) || typeof value.total !== "number") {
    throw new Error("表格数据格式无效");
  }
  return {
    columns: value.columns.map(String), rows: value.rows.filter(isObject), total: value.total,
    page: typeof value.page === "number" ? value.page : 1,
  };
}

// A data table whose rows the research service filters, sorts and pages.
function DataTable({ runtime, target, spec }: { runtime: PageRuntime; target: Target; spec: unknown }) {
  const path = isObject(spec) && typeof spec.src === "string" ? spec.src : null;
  // The headers the block names for its columns ({"labels": {"date": "日期"}}); the rest show their keys.
  const labels = isObject(spec) && isObject(spec.labels) ? spec.labels : {};
  const label = (column: string) => (typeof labels[column] === "string" && labels[column] !== "" ? labels[column] as string : column);
  const [state, setState] = useState({ query: "", page: 1, sort: "", descending: false });
  const [answer, setAnswer] = useState<TablePage | null>(null);
  const [error, setError] = useState("");
  const latest = useRef(0);
  useEffect(() => {
    if (path === null) return;
    const own = ++latest.current;
    const timer = setTimeout(() => {
      runtime.researchRequest("table", {
        reference: { kind: target.kind, id: target.id, version: target.version }, path, query: state.query, page: state.page,
        sort: state.sort, descending: state.descending,
      }).then((result) => {
        if (own !== latest.current) return;
        setAnswer(tablePage(result));
        setError("");
      }).catch((failure) => own === latest.current && setError(errorText(failure)));
    }, TABLE_DELAY_MS);
    return () => clearTimeout(timer);
  }, [path, state.query, state.page, state.sort, state.descending]);
  if (path === null) return <p role="alert" className="research-alert">{BLOCK_FAILED}数据表缺少数据文件</p>;
  const total = answer?.total ?? 0;
  const page = answer?.page ?? state.page;
  const pages = Math.ceil(total / TABLE_ROWS);
  const sortBy = (column: string) => setState((current) => ({
    ...current, page: 1, sort: column, descending: current.sort === column ? !current.descending : false,
  }));
  return (
    <section className="research-datatable" aria-label="研究数据">
      <div className="research-datatable-bar">
        <input type="search" aria-label="筛选表格" placeholder="筛选此表" value={state.query}
          onChange={(event) => setState((current) => ({ ...current, query: event.target.value, page: 1 }))} />
        <span className="research-datatable-count">{answer === null ? "正在读取…" : `共 ${total} 行`}</span>
      </div>
      {error !== "" ? <p role="alert" className="research-alert">{error}</p> : null}
      <div className="research-table-scroll" role="region" aria-label="研究数据表" tabIndex={0}>
        <table>
          <thead>
            <tr>
              {(answer?.columns ?? []).map((column) => (
                <th key={column} scope="col" aria-sort={state.sort === column ? (state.descending ? "descending" : "ascending") : undefined}>
                  <button type="button" onClick={() => sortBy(column)}>
                    {label(column)}{state.sort === column ? (state.descending ? " ↓" : " ↑") : ""}
                  </button>
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {(answer?.rows ?? []).map((row, at) => (
              <tr key={at}>{answer!.columns.map((column) => <td key={column}>{cellText(row[column])}</td>)}</tr>
            ))}
          </tbody>
        </table>
      </div>
      {total > TABLE_ROWS ? (
        <nav aria-label="表格分页" className="research-pager">
          <button type="button" disabled={page <= 1} onClick={() => setState((current) => ({ ...current, page: page - 1 }))}>上一页</button>
          <span>{page} / {pages}</span>
          <button type="button" disabled={page * TABLE_ROWS >= total} onClick={() => setState((current) => ({ ...current, page: page + 1 }))}>下一页</button>
        </nav>
      ) : null}
    </section>
  );
}

interface BlockProps {
  runtime: PageRuntime;
  target: Target;
  publicationTitle: string;
  language: string;
  text: string;
}

type Loaded = { spec: unknown; src: string | undefined } | { error: string } | null;

// Parses the block, reads the file its `src` names where the rule asks for
// it, and shows the block of its language.
export function ContentBlock({ runtime, target, publicationTitle, language, text }: BlockProps) {
  const [loaded, setLoaded] = useState<Loaded>(null);
  useEffect(() => {
    let current = true;
    (async () => {
      const own: unknown = JSON.parse(text);
      if (language === "datatable" || !isObject(own) || own.src === undefined) return { spec: own, src: undefined };
      if (typeof own.src !== "string" || own.src === "") throw new Error("内容文件路径无效");
      const file = await runtime.readFile({ path: own.src });
      return { spec: JSON.parse(file) as unknown, src: own.src };
    })().then(
      (value) => current && setLoaded(value),
      (failure) => current && setLoaded({ error: errorText(failure) }),
    );
    return () => {
      current = false;
    };
  }, [text, language]);
  let body: ReactNode;
  if (loaded === null) body = <p className="research-status-line" role="status">{BLOCK_LOADING}</p>;
  else if ("error" in loaded) body = <p role="alert" className="research-alert">{BLOCK_FAILED}{loaded.error}</p>;
  else if (language === "metrics") body = <Metrics spec={loaded.spec} />;
  else if (language === "datatable") body = <DataTable runtime={runtime} target={target} spec={loaded.spec} />;
  else body = <ChartBlock runtime={runtime} target={target} publicationTitle={publicationTitle} text={text} spec={loaded.spec} src={loaded.src} />;
  return <div className="research-block" data-block={language}>{body}</div>;
}
