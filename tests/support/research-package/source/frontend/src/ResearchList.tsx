// The research room list "我的研究室": the sections of studies and
// strategies, each with its own search, series filter, sort, page and scroll
// offset (kept under "kestrova.research.studio.v2"), the pages of 20 read
// from the host, the study cards with their covers and the strategy rows.

import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import { usePersistentValue } from "./persistent";
import { WordWrap } from "./WordWrap";
import { LIST_KEY, type Kind, type PageRuntime, type Reference, type SummaryItem } from "./runtime";

export const PAGE_SIZE = 20;
export const QUERY_LIMIT = 120;
export const QUERY_DELAY_MS = 150;
export const TOOLTIP_DELAY_MS = 350;
export const COVER_MARGIN_PX = 150;

type Section = "study" | "strategy";
type Sort = "newest" | "oldest" | "title";

export interface ListView {
  query: string;
  series: string;
  sort: Sort;
  page: number;
  scroll: number;
}

export interface ListState {
  section: Section;
  views: { study: ListView; strategy: ListView };
}

const DEFAULT_VIEW: ListView = { query: "", series: "", sort: "newest", page: 1, scroll: 0 };
export const DEFAULT_LIST: ListState = { section: "study", views: { study: DEFAULT_VIEW, strategy: DEFAULT_VIEW } };

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function validView(value: unknown): value is ListView {
  if (!isObject(value)) return false;
  return typeof value.query === "string" && [...value.query].length <= QUERY_LIMIT && typeof value.series === "string" &&
    (value.sort === "newest" || value.sort === "oldest" || value.sort === "title") &&
    Number.isInteger(value.page) && (value.page as number) >= 1 &&
    typeof value.scroll === "number" && Number.isFinite(value.scroll) && value.scroll >= 0;
}

export function validList(value: unknown): value is ListState {
  return isObject(value) && (value.section === "study" || value.section === "strategy") && isObject(value.views) &&
    validView(value.views.study) && validView(value.views.strategy);
}

// Full-width closing marks, drawn in the left half of their square.
const CLOSING_MARKS = "）」』】〕〉》，。、；：！？";
const KIND_NAMES: Record<Kind, string> = { study: "研究", strategy: "策略", run: "运行", series: "系列" };
const SECTION_NAMES: Record<Section, string> = { study: "研究", strategy: "策略" };

// "2025-03-01 09:05" in local time, or "" for a text that is no time.
export function savedTime(text: string | undefined): string {
  if (!text) return "";
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return "";
  const two = (value: number) => String(value).padStart(2, "0");
  return `${time.getFullYear()}-${two(time.getMonth() + 1)}-${two(time.getDate())} ${two(time.getHours())}:${two(time.getMinutes())}`;
}

export function badges(item: SummaryItem): string {
  const parts: string[] = [];
  if (item.origin === "example") parts.push("示例");
  if (item.data_nature === "synthetic") parts.push("使用模拟数据");
  else if (item.data_nature === "mixed") parts.push("含模拟数据");
  return parts.join(" · ");
}

// A link to a catalog entry by kind and id (any version).
interface Relation {
  reference: Reference;
  title: string;
}

function relation(catalog: SummaryItem[], reference: Reference): Relation {
  const entry = catalog.find((item) => item.reference.kind === reference.kind && item.reference.id === reference.id);
  return entry ? { reference: entry.reference, title: entry.title } : { reference, title: `关联${KIND_NAMES[reference.kind] ?? ""}已不可用` };
}

// The series of a study: those it names, and those naming it, each once.
export function seriesOf(study: SummaryItem, catalog: SummaryItem[]): Relation[] {
  const ids = new Map<string, Reference>();
  for (const reference of study.references ?? []) if (reference.kind === "series" && !ids.has(reference.id)) ids.set(reference.id, reference);
  for (const item of catalog) {
    if (item.reference.kind !== "series" || ids.has(item.reference.id)) continue;
    if ((item.references ?? []).some((reference) => reference.kind === "study" && reference.id === study.reference.id)) ids.set(item.reference.id, item.reference);
  }
  return [...ids.values()].map((reference) => relation(catalog, reference));
}

// The studies of a strategy, one per study id.
export function studiesOf(strategy: SummaryItem, catalog: SummaryItem[]): Relation[] {
  const ids = new Map<string, Reference>();
  for (const reference of strategy.references ?? []) if (reference.kind === "study" && !ids.has(reference.id)) ids.set(reference.id, reference);
  return [...ids.values()].map((reference) => relation(catalog, reference));
}

export const runsOf = (strategy: SummaryItem, catalog: SummaryItem[]) =>
  catalog.filter((item) => item.reference.kind === "run" &&
    (item.references ?? []).some((reference) => reference.kind === "strategy" && reference.id === strategy.reference.id)).length;

export function footerText(page: number, total: number): string {
  if (total === 0) return "共 0 项";
  return `第 ${(page - 1) * PAGE_SIZE + 1}–${Math.min(page * PAGE_SIZE, total)} 项，共 ${total} 项`;
}

export function SavedTime({ text }: { text: string | undefined }) {
  const shown = savedTime(text);
  const [tip, setTip] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  if (shown === "") return null;
  const show = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setTip(true), TOOLTIP_DELAY_MS);
  };
  const hide = () => {
    clearTimeout(timer.current);
    setTip(false);
  };
  return (
    <span className="research-time" tabIndex={0} onMouseEnter={show} onMouseLeave={hide} onFocus={show} onBlur={hide}>
      <time dateTime={text}>{shown}</time>
      {tip ? <span role="tooltip" className="research-tooltip">最近保存时间</span> : null}
    </span>
  );
}

function RelationLink({ runtime, relation: entry }: { runtime: PageRuntime; relation: Relation }) {
  return (
    <a href="#" className="research-relation" onClick={(event) => {
      event.preventDefault();
      runtime.open(entry.reference, entry.title);
    }}>{trimmedEnd(entry.title)}</a>
  );
}

// A title whose last character is a full-width closing mark ("（第 6 号）"):
// that mark set half-width, so the link and its underline end with its ink
// and not in the blank half of its square.
function trimmedEnd(title: string): ReactNode {
  const last = [...title].at(-1) ?? "";
  if (!CLOSING_MARKS.includes(last)) return title;
  return <>{title.slice(0, title.length - last.length)}<span className="research-closing-mark">{last}</span></>;
}

function Cover({ runtime, item }: { runtime: PageRuntime; item: SummaryItem }) {
  const box = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(false);
  const [state, setState] = useState<{ source?: string; error?: string; broken?: boolean }>({});
  const [attempt, setAttempt] = useState(0);
  const [zoomed, setZoomed] = useState(false);
  useEffect(() => {
    const element = box.current;
    if (!element || typeof IntersectionObserver !== "function") {
      setNear(true);
      return;
    }
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) {
        setNear(true);
        observer.disconnect();
      }
    }, { rootMargin: `${COVER_MARGIN_PX}px` });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  useEffect(() => {
    if (!near || !item.cover) return;
    let current = true;
    setState({});
    runtime.readFile({ path: item.cover, image: true, cover: item.reference }).then(
      (source) => current && setState(source.startsWith("data:image/") ? { source } : { broken: true }),
      () => current && setState({ error: "封面暂不可用" }),
    );
    return () => {
      current = false;
    };
  }, [near, attempt]);
  const retry = <button type="button" onClick={() => setAttempt(attempt + 1)}>重试</button>;
  let body: ReactNode;
  if (state.error) body = <p className="research-cover-note">{state.error} {retry}</p>;
  else if (state.broken) body = <p className="research-cover-note">封面无法显示 {retry}</p>;
  else if (state.source) {
    body = (
      <button type="button" className="research-cover-button" aria-label={`查看${item.title}配图`} onClick={() => setZoomed(true)}>
        <img src={state.source} alt="" onError={() => setState({ broken: true })} />
      </button>
    );
  } else body = <p className="research-cover-note" role="status">正在读取封面…</p>;
  return (
    <div ref={box} className="research-cover">
      {body}
      {zoomed && state.source ? (
        <div className="research-dialog-backdrop">
          <div role="dialog" aria-modal="true" aria-label={item.title} className="research-dialog">
            <h2>{item.title}</h2>
            <img src={state.source} alt={`${item.title}配图`} />
            <button type="button" autoFocus onClick={() => setZoomed(false)}>关闭</button>
          </div>
        </div>
      ) : null}
    </div>
  );
}

// Opens on a click outside buttons, links, inputs and dialogs while no text
// is selected, and on Enter or Space when the card itself has the focus.
function openHandlers(runtime: PageRuntime, item: SummaryItem) {
  const open = () => runtime.open(item.reference, item.title);
  return {
    onClick: (event: MouseEvent<HTMLElement>) => {
      const target = event.target as Element;
      if (target.closest("button, a, input, select, textarea, [role='dialog']")) return;
      const selection = window.getSelection();
      if (selection !== null && !selection.isCollapsed && selection.toString() !== "") return;
      open();
    },
    onKeyDown: (event: KeyboardEvent<HTMLElement>) => {
      if (event.target !== event.currentTarget || (event.key !== "Enter" && event.key !== " ")) return;
      event.preventDefault();
      open();
    },
    open,
  };
}

function StudyCard({ runtime, item, catalog }: { runtime: PageRuntime; item: SummaryItem; catalog: SummaryItem[] }) {
  const handlers = openHandlers(runtime, item);
  const marks = badges(item);
  return (
    <li className="research-card" tabIndex={0} data-study={`${item.reference.kind}/${item.reference.id}/${item.reference.version}`}
      onClick={handlers.onClick} onKeyDown={handlers.onKeyDown}>
      <h3><button type="button" className="research-card-title" onClick={handlers.open}><span className="research-kind" aria-hidden="true" />{item.title}</button></h3>
      <p className="research-summary"><WordWrap text={item.summary || "暂无摘要"} /></p>
      <p className="research-meta">
        {marks !== "" ? <span className="research-badges">{marks}</span> : null}
        <SavedTime text={item.registered_at} />
        {seriesOf(item, catalog).map((entry) => <RelationLink key={entry.reference.id} runtime={runtime} relation={entry} />)}
      </p>
      {item.cover ? <Cover runtime={runtime} item={item} /> : null}
    </li>
  );
}

function StrategyRow({ runtime, item, catalog }: { runtime: PageRuntime; item: SummaryItem; catalog: SummaryItem[] }) {
  const handlers = openHandlers(runtime, item);
  const marks = badges(item);
  const studies = studiesOf(item, catalog);
  return (
    <li className="research-row" tabIndex={0} data-strategy={item.reference.id} onClick={handlers.onClick} onKeyDown={handlers.onKeyDown}>
      <h3><button type="button" className="research-card-title" onClick={handlers.open}>{item.title}</button></h3>
      <p className="research-summary"><WordWrap text={item.summary || "暂无规则摘要"} /></p>
      <p className="research-meta">
        <SavedTime text={item.registered_at} />
        {marks !== "" ? <span className="research-badges">{marks}</span> : null}
        <span>{runsOf(item, catalog)} 次运行</span>
      </p>
      <p className="research-relations">
        {studies.length === 0 ? "未关联研究" : studies.map((entry) => <RelationLink key={entry.reference.id} runtime={runtime} relation={entry} />)}
      </p>
    </li>
  );
}

interface Answer {
  key: string;
  items?: SummaryItem[];
  total?: number;
  page?: number;
  error?: string;
}

export function ResearchList({ runtime, catalog }: { runtime: PageRuntime; catalog: SummaryItem[] }) {
  const [list, setList, read] = usePersistentValue(runtime, LIST_KEY, DEFAULT_LIST, validList);
  const section = list.section;
  const view = list.views[section];
  const series = useMemo(() => catalog.filter((item) => item.reference.kind === "series"), [catalog]);
  // A chosen series that is no longer in the catalog counts as none.
  const seriesId = section === "study" && series.some((item) => item.reference.id === view.series) ? view.series : "";
  const request = { kind: section, query: view.query, series: seriesId, sort: view.sort, page: view.page };
  const requestKey = JSON.stringify(request);
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [attempt, setAttempt] = useState(0);
  const latest = useRef(0);
  const container = useRef<HTMLDivElement>(null);
  const restored = useRef("");

  const changeView = (change: Partial<ListView>) =>
    setList((current) => ({ ...current, views: { ...current.views, [current.section]: { ...current.views[current.section], ...change } } }));

  // The page an answer moved the view to is already answered.
  const answered = useRef("");
  useEffect(() => {
    if (!read) return;
    if (answered.current === requestKey) {
      answered.current = "";
      return;
    }
    const own = ++latest.current;
    const timer = setTimeout(() => {
      runtime.queryPublications(request).then(
        (result) => {
          if (own !== latest.current) return;
          if (typeof result.page === "number" && result.page !== request.page) {
            answered.current = JSON.stringify({ ...request, page: result.page });
            changeView({ page: result.page });
          }
          setAnswer({ key: JSON.stringify({ ...request, page: result.page }), items: result.items ?? [], total: result.total ?? 0, page: result.page });
        },
        (error) => own === latest.current && setAnswer({ key: requestKey, error: error instanceof Error ? error.message : String(error) }),
      );
    }, QUERY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [read, requestKey, attempt]);

  const current = answer !== null && answer.key === requestKey ? answer : null;
  // The page reports its first paint once the first answer (or failure) shows.
  const generation = useRef(runtime.generation);
  useEffect(() => {
    if (current !== null) runtime.firstScreenShown(generation.current);
  }, [current !== null]);
  // Once an answer shows, the list goes to the view's stored offset.
  useEffect(() => {
    if (current === null || current.error !== undefined || restored.current === requestKey) return;
    restored.current = requestKey;
    if (container.current) container.current.scrollTop = view.scroll;
  }, [current, requestKey]);

  let body: ReactNode;
  if (current === null) body = <p className="research-status" role="status">正在读取成果…</p>;
  else if (current.error !== undefined) {
    body = (
      <div className="research-status">
        <p role="alert">成果暂时无法读取。</p>
        <button type="button" onClick={() => setAttempt(attempt + 1)}>重试</button>
      </div>
    );
  } else if ((current.items ?? []).length === 0) {
    body = <p className="research-status">{view.query !== "" || seriesId !== "" ? "没有符合条件的成果。" : "还没有成果。"}</p>;
  } else {
    const total = current.total ?? 0;
    const page = current.page ?? 1;
    const pages = Math.ceil(total / PAGE_SIZE);
    body = (
      <>
        <ul className={section === "study" ? "research-cards" : "research-rows"}>
          {(current.items ?? []).map((item) => section === "study"
            ? <StudyCard key={item.reference.id} runtime={runtime} item={item} catalog={catalog} />
            : <StrategyRow key={item.reference.id} runtime={runtime} item={item} catalog={catalog} />)}
        </ul>
        <footer className="research-footer">
          <span>{footerText(page, total)}</span>
          {total > PAGE_SIZE ? (
            <nav aria-label="成果分页">
              <button type="button" disabled={page <= 1} onClick={() => changeView({ page: page - 1, scroll: 0 })}>上一页</button>
              <span>{page} / {pages}</span>
              <button type="button" disabled={page * PAGE_SIZE >= total} onClick={() => changeView({ page: page + 1, scroll: 0 })}>下一页</button>
            </nav>
          ) : null}
        </footer>
      </>
    );
  }
  const name = SECTION_NAMES[section];
  return (
    <div className="research-room">
      <header className="research-header">
        <h1 className="research-title"><span className="research-room-icon" aria-hidden="true" />我的研究室</h1>
        <nav aria-label="我的研究室板块">
          {(["study", "strategy"] as const).map((entry) => (
            <button key={entry} type="button" aria-current={section === entry ? "page" : undefined}
              onClick={() => setList((value) => ({ ...value, section: entry }))}>{SECTION_NAMES[entry]}</button>
          ))}
        </nav>
      </header>
      <div className="research-toolbar">
        <input type="search" maxLength={QUERY_LIMIT} aria-label={`搜索${name}`} placeholder={`搜索${name}`} value={view.query}
          onChange={(event) => changeView({ query: [...event.target.value].slice(0, QUERY_LIMIT).join(""), page: 1, scroll: 0 })} />
        {section === "study" && series.length > 0 ? (
          <select aria-label="筛选研究系列" value={seriesId} onChange={(event) => changeView({ series: event.target.value, page: 1, scroll: 0 })}>
            <option value="">全部系列</option>
            {series.map((item) => <option key={item.reference.id} value={item.reference.id}>{item.title}</option>)}
          </select>
        ) : null}
        <select aria-label="成果排序" value={view.sort} onChange={(event) => changeView({ sort: event.target.value as Sort, page: 1, scroll: 0 })}>
          <option value="newest">最近保存</option>
          <option value="oldest">最早保存</option>
          <option value="title">标题顺序</option>
        </select>
      </div>
      <div ref={container} className="research-list" onScroll={(event) => {
        if (current === null || current.error !== undefined) return;
        const top = event.currentTarget.scrollTop;
        if (top !== view.scroll) changeView({ scroll: top });
      }}>
        {body}
      </div>
    </div>
  );
}
