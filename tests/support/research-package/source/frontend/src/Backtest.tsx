// The backtest panel of a publication with a backtest definition (the form,
// the start with one request id per attempt until a start succeeds, the job
// followed every 1.5 s and remembered across a new frame, cancelling and the
// saved result), and the saved backtest results of a strategy (read every
// 5 s, 20 a page).

import { useEffect, useRef, useState, type FormEvent } from "react";
import { savedTime } from "./ResearchList";
import { usePersistentValue } from "./persistent";
import { isObject, referenceOf, type PageRuntime, type Reference, type SummaryItem, type Target } from "./runtime";

export const POLL_MS = 1500;
export const RESULTS_MS = 5000;
export const RESULTS_PAGE = 20;
export const RESULT_TITLE = "策略回测结果";
export const POLL_FAILED = "读取回测状态失败，正在重试：";
export const RESULTS_FAILED = "回测结果未能读取：";

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

interface Parameter {
  name: string;
  label: string;
  unit?: string;
  type?: string;
  min?: number | string;
  max?: number | string;
  step?: number | string;
  default?: unknown;
}

export interface Definition {
  date_range?: { start?: string; end?: string };
  parameters: Parameter[];
}

export function backtestDefinition(config: Record<string, unknown> | undefined): Definition | null {
  const backtest = config?.backtest;
  if (!isObject(backtest)) return null;
  const range = isObject(backtest.date_range) ? backtest.date_range : undefined;
  const parameters = (Array.isArray(backtest.parameters) ? backtest.parameters : [])
    .filter((entry): entry is Parameter => isObject(entry) && typeof entry.name === "string" && entry.name !== "")
    .map((entry) => ({ ...entry, label: typeof entry.label === "string" ? entry.label : entry.name }));
  return {
    date_range: range ? { start: typeof range.start === "string" ? range.start : undefined, end: typeof range.end === "string" ? range.end : undefined } : undefined,
    parameters,
  };
}

interface Job {
  id: string;
  status: string;
  result: Reference | null;
  error: string;
}

function jobOf(value: unknown): Job {
  if (!isObject(value) || typeof value.id !== "string" || typeof value.status !== "string") throw new Error("回测任务答复无效");
  return { id: value.id, status: value.status, result: referenceOf(value.result), error: typeof value.error === "string" ? value.error : "" };
}

const active = (job: Job | null) => job !== null && (job.status === "queued" || job.status === "running");
const rememberedValid = (value: unknown): value is string | null => value === null || (typeof value === "string" && value !== "");

type Values = Record<string, string | number>;

function initialValues(definition: Definition, initial: Record<string, unknown>): { start: string; end: string; values: Values } {
  const values: Values = {};
  for (const parameter of definition.parameters) {
    const given = initial[parameter.name];
    const fallback = parameter.default;
    values[parameter.name] = typeof given === "number" || typeof given === "string" ? given
      : typeof fallback === "number" || typeof fallback === "string" ? fallback : "";
  }
  const date = (name: "start" | "end") => typeof initial[name] === "string" ? initial[name] as string : definition.date_range?.[name] ?? "";
  return { start: date("start"), end: date("end"), values };
}

interface PanelProps {
  runtime: PageRuntime;
  target: Target;
  definition: Definition;
  initial: Record<string, unknown>;
}

export function BacktestPanel({ runtime, target, definition, initial }: PanelProps) {
  const reference = { kind: target.kind, id: target.id, version: target.version };
  const [remembered, setRemembered, read] = usePersistentValue<string | null>(runtime, `mirvresearch.backtest.${target.id}.${target.version}`,
    null, rememberedValid);
  const [form, setForm] = useState(() => initialValues(definition, initial));
  const [job, setJob] = useState<Job | null>(null);
  const [error, setError] = useState("");
  const [starting, setStarting] = useState(false);
  const [kick, setKick] = useState(0);
  const pendingRequest = useRef<string | null>(null);
  const tracked = useRef<string | null>(null);
  const jobNow = useRef<Job | null>(null);
  jobNow.current = job;

  const complete = (finished: Job) => {
    if (active(finished) || tracked.current !== finished.id) return;
    tracked.current = null;
    if (finished.status === "succeeded" && finished.result !== null) runtime.open(finished.result, RESULT_TITLE);
  };

  // Follows the remembered job until it ends; a new frame resumes here.
  useEffect(() => {
    if (!read || remembered === null) return;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = () => {
      runtime.researchRequest("job", { id: remembered }).then((answer) => {
        if (!alive) return;
        const next = jobOf(answer);
        setJob(next);
        setError("");
        if (active(next)) {
          tracked.current = next.id;
          timer = setTimeout(poll, POLL_MS);
        } else complete(next);
      }).catch((failure) => {
        if (!alive) return;
        setError(POLL_FAILED + errorText(failure));
        timer = setTimeout(poll, POLL_MS);
      });
    };
    const loaded = jobNow.current;
    if (loaded === null || loaded.id !== remembered) poll();
    else if (active(loaded)) timer = setTimeout(poll, POLL_MS);
    return () => {
      alive = false;
      clearTimeout(timer);
    };
  }, [read, remembered, kick]);

  const running = !read || starting || (remembered !== null && job === null) || active(job);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (running) return;
    setStarting(true);
    setError("");
    const previous = jobNow.current;
    setJob(null);
    jobNow.current = null;
    const requestId = pendingRequest.current ?? crypto.randomUUID();
    pendingRequest.current = requestId;
    try {
      const started = jobOf(await runtime.researchRequest("backtest", {
        reference, parameters: form.values, start: form.start, end: form.end, request_id: requestId,
      }));
      setJob(started);
      jobNow.current = started;
      setRemembered(started.id);
      tracked.current = started.id;
      complete(started);
      pendingRequest.current = null;
      setKick((value) => value + 1);
    } catch (failure) {
      // The job remembered before stays the one shown.
      setJob(previous);
      jobNow.current = previous;
      setError(errorText(failure));
    } finally {
      setStarting(false);
    }
  };

  const cancel = async () => {
    if (remembered === null) return;
    try {
      setJob(jobOf(await runtime.researchRequest("cancel_job", { id: remembered })));
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const range = definition.date_range ?? {};
  const shownError = error !== "" ? error : job?.error ?? "";
  const field = (parameter: Parameter) => {
    const value = form.values[parameter.name];
    const number = parameter.type === "number";
    return (
      <label key={parameter.name} className="research-field">
        <span>{parameter.label}{parameter.unit ? `（${parameter.unit}）` : ""}</span>
        <input type={parameter.type ?? "text"} name={parameter.name} required min={parameter.min} max={parameter.max} step={parameter.step}
          value={value ?? ""} onChange={(event) => {
            const text = event.target.value;
            setForm((current) => ({ ...current, values: { ...current.values, [parameter.name]: number && text !== "" ? Number(text) : text } }));
          }} />
      </label>
    );
  };
  return (
    <details className="research-backtest">
      <summary>{target.kind === "run" ? "沿用这次规则与参数重跑" : "回测这套策略"}</summary>
      <p className="research-note">本次参数只用于这次回测。完成后保存为独立结果，不会修改策略。</p>
      <form onSubmit={submit}>
        <fieldset disabled={running}>
          <label className="research-field">
            <span>开始日期</span>
            <input type="date" name="start" required min={range.start} max={form.end || range.end} value={form.start}
              onChange={(event) => setForm((current) => ({ ...current, start: event.target.value }))} />
          </label>
          <label className="research-field">
            <span>结束日期</span>
            <input type="date" name="end" required min={form.start || range.start} max={range.end} value={form.end}
              onChange={(event) => setForm((current) => ({ ...current, end: event.target.value }))} />
          </label>
          {definition.parameters.map(field)}
          <button type="submit" className="research-primary">{running ? "正在回测…" : "开始回测"}</button>
        </fieldset>
      </form>
      <div className="research-backtest-status">
        {running && job !== null ? <button type="button" onClick={cancel}>取消回测</button> : null}
        {shownError !== "" ? <p role="alert" className="research-alert">{shownError}</p> : null}
        {job?.result ? (
          <a href="#" className="research-link" onClick={(event) => {
            event.preventDefault();
            runtime.open(job.result!, RESULT_TITLE);
          }}>查看已保存的回测结果 →</a>
        ) : null}
      </div>
    </details>
  );
}

// The saved backtest results of a strategy.
export function StrategyResults({ runtime, target }: { runtime: PageRuntime; target: Target }) {
  const [items, setItems] = useState<SummaryItem[]>([]);
  const [error, setError] = useState("");
  const [page, setPage] = useState(1);
  useEffect(() => {
    let alive = true;
    const read = () => {
      runtime.researchRequest("results", { reference: { kind: target.kind, id: target.id, version: target.version } }).then((answer) => {
        if (!alive) return;
        const list = Array.isArray(answer) ? answer : isObject(answer) && Array.isArray(answer.items) ? answer.items : null;
        if (list === null) throw new Error("回测结果答复无效");
        setItems(list.filter((entry): entry is SummaryItem => isObject(entry) && referenceOf(entry.reference) !== null && typeof entry.title === "string"));
        setError("");
      }).catch((failure) => alive && setError(errorText(failure)));
    };
    read();
    const timer = setInterval(read, RESULTS_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [target.id, target.version]);
  if (error !== "") return <p role="alert" className="research-alert">{RESULTS_FAILED}{error}</p>;
  if (items.length === 0) return null;
  const pages = Math.ceil(items.length / RESULTS_PAGE);
  const shown = Math.min(page, pages);
  return (
    <section className="research-results" aria-label="已保存的回测结果">
      <h2>回测结果</h2>
      <p className="research-note">每次结果单独保存，点击查看当时的参数与表现。</p>
      <ul>
        {items.slice((shown - 1) * RESULTS_PAGE, shown * RESULTS_PAGE).map((item) => (
          <li key={`${item.reference.id}@${item.reference.version}`}>
            <button type="button" className="research-result" onClick={() => runtime.open(referenceOf(item.reference)!, item.title)}>
              <strong>{item.title}</strong>
              {item.summary ? <span>{item.summary}</span> : null}
              <time dateTime={item.registered_at}>{savedTime(item.registered_at)}</time>
            </button>
          </li>
        ))}
      </ul>
      {items.length > RESULTS_PAGE ? (
        <nav aria-label="回测结果分页" className="research-pager">
          <button type="button" disabled={shown <= 1} onClick={() => setPage(shown - 1)}>上一页</button>
          <span>{shown} / {pages}</span>
          <button type="button" disabled={shown >= pages} onClick={() => setPage(shown + 1)}>下一页</button>
        </nav>
      ) : null}
    </section>
  );
}
