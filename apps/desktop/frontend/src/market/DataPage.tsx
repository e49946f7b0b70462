// The settings page "数据": the local-data panel for users without a data
// subscription, the sync panel, the reservation of one-minute data and the
// dataset catalog with search and category filter; a chosen dataset opens
// its detail. The page remembers the chosen dataset, both scroll positions,
// the row last opened, the search and the filter in the profile's session
// storage (the sign-in return record carries them across a sign-in).

import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { call, profileSessionStorage } from "../common/commands";
import { Badge, BusyLabel, ChoiceList, LoadingIndicator } from "../common/elements";
import { Icon } from "../common/icons";
import { operationNotices } from "../common/notices";
import { Dialog } from "../common/Dialog";
import { useAccount, useAccountState } from "../account/AccountProvider";
import { openAccountPage } from "../account/subPages";
import { accountErrorText, accountFailure, ignoredFailure } from "../account/records";
import { Section, SettingRow } from "../common/settingRows";
import {
  ALL_CATEGORIES, CATEGORIES, datasetPermission, datasetRows, descriptionText, downloadedRanges, groupRows, SCHEDULE,
  type CategoryFilter, type DatasetRow,
} from "./datasets";
import { useMarket } from "./MarketProvider";
import { useSubscriptionPreview } from "../account/preview";
import { CATALOG_CATEGORY_KEY, CATALOG_QUERY_KEY, DATA_PAGE_KEY, writeReturnRecord } from "./returnRecord";
import { isSubscribed, type DataStatus } from "./status";
import { SyncPanel } from "./SyncPanel";
import "./market.css";

export const RESERVATION_NOTICE = "minute-reservation";
export const SEARCH_LABEL = "搜索数据集";
export const NOT_IN_CATALOG = "此数据暂未出现在当前目录中，可返回检查更新。";
export const NO_CATALOG = "尚无基础数据目录。连接服务后可检查并同步。";
// Buying a subscription belongs to the purchase screens, which are not here yet.

interface PageMemory {
  selected: string | null;
  scroll: number;
  detailScroll: number;
  focused: string | null;
}

const EMPTY_MEMORY: PageMemory = { selected: null, scroll: 0, detailScroll: 0, focused: null };

export function readPageMemory(raw: string | null): PageMemory {
  if (raw === null) return EMPTY_MEMORY;
  try {
    const value = JSON.parse(raw) as Partial<PageMemory>;
    const finite = (entry: unknown) => (typeof entry === "number" && Number.isFinite(entry) && entry >= 0 ? entry : 0);
    const id = (entry: unknown) => (typeof entry === "string" && entry !== "" ? entry : null);
    if (typeof value !== "object" || value === null) return EMPTY_MEMORY;
    return { selected: id(value.selected), scroll: finite(value.scroll), detailScroll: finite(value.detailScroll), focused: id(value.focused) };
  } catch {
    return EMPTY_MEMORY;
  }
}

const storedCategory = (): CategoryFilter => {
  const stored = profileSessionStorage.getItem(CATALOG_CATEGORY_KEY);
  return CATEGORIES.some((entry) => entry.value === stored) ? (stored as CategoryFilter) : ALL_CATEGORIES;
};

export default function DataPage() {
  const market = useMarket();
  const preview = useSubscriptionPreview();
  const status = market.state;
  const [memory, setMemoryState] = useState<PageMemory>(() => readPageMemory(profileSessionStorage.getItem(DATA_PAGE_KEY)));
  const memoryRef = useRef(memory);
  const setMemory = (changes: Partial<PageMemory>) => {
    const next = { ...memoryRef.current, ...changes };
    memoryRef.current = next;
    profileSessionStorage.setItem(DATA_PAGE_KEY, JSON.stringify(next));
    if (changes.selected !== undefined || changes.focused !== undefined) setMemoryState(next);
  };
  const main = useRef<HTMLElement>(null);
  const rows = datasetRows(status);
  const selected = memory.selected === null ? null : rows.find((row) => row.id === memory.selected) ?? null;

  // Shown again: the detail focuses its heading and its scroll, the list
  // the row opened last and its scroll.
  const view = status === null ? "loading" : memory.selected === null ? "list" : selected === null ? "missing" : `detail:${selected.id}`;
  useLayoutEffect(() => {
    const box = main.current;
    if (box === null || view === "loading") return;
    const saved = memoryRef.current;
    if (view === "list") {
      box.scrollTop = saved.scroll;
      const row = saved.focused === null ? null : box.querySelector<HTMLElement>(`[data-dataset="${CSS.escape(saved.focused)}"]`);
      row?.focus({ preventScroll: true });
    } else {
      box.scrollTop = saved.detailScroll;
      box.querySelector<HTMLElement>(".data-detail-title")?.focus({ preventScroll: true });
    }
  }, [view]);

  const onScroll = () => {
    const top = main.current?.scrollTop ?? 0;
    if (view === "list") setMemory({ scroll: top });
    else if (view !== "loading") setMemory({ detailScroll: top });
  };
  const openDataset = (id: string) => setMemory({ scroll: main.current?.scrollTop ?? 0, focused: id, selected: id, detailScroll: 0 });
  const back = () => setMemory({ selected: null });
  const subscribed = isSubscribed(status, preview.mode);

  let content;
  if (status === null) {
    content = (
      <>
        <h1 className="settings-title">{memory.selected !== null ? "数据详情" : "数据"}</h1>
        {market.error !== "" ? <p className="form-error" role="alert">{market.error}</p> : <LoadingIndicator label="正在读取本机数据" />}
      </>
    );
  } else if (memory.selected !== null && selected === null) {
    content = (
      <>
        <BackButton onBack={back} />
        <h1 className="settings-title data-detail-title" tabIndex={-1}>数据详情</h1>
        <p>{NOT_IN_CATALOG}</p>
      </>
    );
  } else if (selected !== null) {
    content = <DatasetDetail row={selected} status={status} subscribed={subscribed} onBack={back} />;
  } else {
    content = (
      <>
        <h1 className="settings-title">数据</h1>
        {subscribed !== true ? <LocalDataPanel subscribed={subscribed} status={status} /> : null}
        <SyncPanel subscribed={subscribed} />
        <MinuteReservation />
        <Catalog rows={rows} onOpen={openDataset} />
      </>
    );
  }
  return (
    <main ref={main} className="settings-page data-page" aria-label="数据设置" onScroll={onScroll}>
      {content}
    </main>
  );
}

function BackButton({ onBack }: { onBack: () => void }) {
  return (
    <button type="button" className="button button-ghost data-back" aria-label="返回数据" onClick={onBack}>
      <Icon name="chevron-left" size={14} />
      <span>数据</span>
    </button>
  );
}

function LocalDataPanel({ subscribed, status }: { subscribed: boolean | null; status: DataStatus }) {
  const unknown = subscribed === null;
  return (
    <section className="data-local" aria-label={unknown ? "数据权限待确认" : "免费行情"}>
      <h2>{unknown ? "数据权限待确认" : "免费行情"}</h2>
      <p>{unknown ? "本机已获取的数据仍可使用。连接服务后可确认在线更新权限。" : "登录后可获取固定范围的免费行情；更多历史与持续更新可在账户页开通订阅。"}</p>
      <p>{status.installed.length > 0 ? "本机已获取的数据会继续保留，可离线使用。" : "首次行情就绪后即可发送问题。"}</p>
    </section>
  );
}

// ---- one-minute data reservation -----------------------------------------

type Market = "a" | "etf" | "both";
const MARKETS: { value: Market; label: string }[] = [
  { value: "a", label: "A 股 1 分钟" }, { value: "etf", label: "ETF 1 分钟" }, { value: "both", label: "二者都需要" },
];
const readMarket = (value: unknown): Market | null => {
  const market = typeof value === "object" && value !== null ? (value as { market?: unknown }).market : null;
  return market === "a" || market === "etf" || market === "both" ? market : null;
};

function MinuteReservation() {
  const account = useAccount();
  const accountState = useAccountState();
  const id = account.session?.account.id ?? null;
  const [loaded, setLoaded] = useState(false);
  const [reservation, setReservation] = useState<Market | null>(null);
  const [error, setError] = useState("");
  const [dialog, setDialog] = useState(false);
  const sequence = useRef(0);
  const load = async (own: number) => {
    setError("");
    try {
      const market = readMarket(await call("commerce_request", { request: { operation: "minute_reservation" } }));
      if (own !== sequence.current) return;
      setReservation(market);
      setLoaded(true);
    } catch (failure) {
      if (own === sequence.current && !ignoredFailure(failure)) setError(accountErrorText(failure));
    }
  };
  useEffect(() => {
    const own = ++sequence.current;
    setReservation(null);
    setLoaded(false);
    setDialog(false);
    if (id !== null) void load(own);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id]);
  const press = () => {
    if (id !== null) {
      setDialog(true);
      return;
    }
    writeReturnRecord("data", "data");
    void accountState.show();
  };
  return (
    <Section title="1 分钟行情数据">
      <SettingRow label="1 分钟行情数据" description="覆盖 A 股与 ETF，为日内分析和分钟级策略回测提供更细的数据。"
        control={<button type="button" className="button button-primary" disabled={id !== null && !loaded} onClick={press}>
          {reservation !== null ? "已预约" : "预约"}
        </button>}>
        {error !== "" ? (
          <div className="data-inline-error">
            <p className="form-error" role="alert">{error}</p>
            <button type="button" className="button button-secondary" onClick={() => void load(++sequence.current)}>重试</button>
          </div>
        ) : null}
      </SettingRow>
      {dialog ? <ReservationDialog reservation={reservation} onReserved={setReservation} onClose={() => setDialog(false)} /> : null}
    </Section>
  );
}

function ReservationDialog({ reservation, onReserved, onClose }: {
  reservation: Market | null;
  onReserved: (market: Market) => void;
  onClose: () => void;
}) {
  const [choice, setChoice] = useState<Market | null>(reservation);
  const [reserved, setReserved] = useState(reservation !== null);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState("");
  const submit = async () => {
    if (choice === null || submitting || reserved) return;
    setSubmitting(true);
    setError("");
    try {
      const market = readMarket(await call("commerce_request", { request: { operation: "reserve_minute", market: choice } })) ?? choice;
      onReserved(market);
      setSubmitting(false);
      onClose();
      operationNotices.success(RESERVATION_NOTICE, "预约成功");
      return;
    } catch (failure) {
      if (ignoredFailure(failure)) return;
      const { message, code } = accountFailure(failure);
      setError(message);
      if (code === "reservation_locked") {
        try {
          const market = readMarket(await call("commerce_request", { request: { operation: "minute_reservation" } }));
          if (market !== null) {
            onReserved(market);
            setChoice(market);
            setReserved(true);
          }
        } catch {
          // The refusal's text stays shown.
        }
      }
    }
    setSubmitting(false);
  };
  const locked = reserved || submitting;
  return (
    <Dialog title="预约分钟数据" description="现在预约，有机会在正式开放前优先体验。" closeLabel="关闭预约" onClose={onClose} blocked={submitting} width={440}>
      <fieldset className="data-choices" role="radiogroup" aria-label="请选择你需要的分钟数据" disabled={locked}>
        <legend>请选择你需要的分钟数据</legend>
        {MARKETS.map((entry) => (
          <label key={entry.value} className="check-field">
            <input type="radio" name="minute-market" value={entry.value} checked={choice === entry.value} disabled={locked}
              onChange={() => setChoice(entry.value)} />
            <span>{entry.label}</span>
          </label>
        ))}
      </fieldset>
      {error !== "" ? <p className="form-error" role="alert">{error}</p> : null}
      <div className="dialog-actions">
        <button type="button" className="button button-primary" disabled={submitting || choice === null || reserved} onClick={() => void submit()}>
          <BusyLabel busy={submitting}>提交预约</BusyLabel>
        </button>
      </div>
    </Dialog>
  );
}

// ---- catalog ---------------------------------------------------------------

function Catalog({ rows, onOpen }: { rows: DatasetRow[]; onOpen: (id: string) => void }) {
  const [query, setQueryState] = useState(() => profileSessionStorage.getItem(CATALOG_QUERY_KEY) ?? "");
  const [category, setCategoryState] = useState<CategoryFilter>(storedCategory);
  const setQuery = (next: string) => {
    setQueryState(next);
    profileSessionStorage.setItem(CATALOG_QUERY_KEY, next);
  };
  const setCategory = (next: CategoryFilter) => {
    setCategoryState(next);
    profileSessionStorage.setItem(CATALOG_CATEGORY_KEY, next);
  };
  const groups = groupRows(rows, query, category);
  const empty = rows.length === 0 && query.trim() === "" && category === ALL_CATEGORIES;
  return (
    <section className="data-catalog" aria-label="数据目录">
      <h2>数据目录</h2>
      <div className="data-filters">
        <span className="data-search">
          <Icon name="search" size={14} />
          <input type="search" aria-label={SEARCH_LABEL} placeholder={SEARCH_LABEL} value={query} onChange={(event) => setQuery(event.target.value)} />
          {query !== "" ? (
            <button type="button" className="icon-button" aria-label={`清空${SEARCH_LABEL}`} onClick={() => setQuery("")}>
              <Icon name="close" size={14} />
            </button>
          ) : null}
        </span>
        <ChoiceList label="分类筛选" value={category}
          options={[{ value: ALL_CATEGORIES, label: "所有分类" }, ...CATEGORIES.map((entry) => ({ value: entry.value, label: entry.label }))]}
          onChange={(next) => setCategory(next as CategoryFilter)} />
      </div>
      {empty ? <p className="data-empty">{NO_CATALOG}</p> : groups.length === 0 ? <p className="data-empty">没有匹配的数据集</p> : (
        groups.map((group) => (
          <div key={group.value} className="data-group" role="group" aria-label={group.label}>
            <h3><span>{group.label}</span><span className="data-count">{group.rows.length} 项</span></h3>
            {group.rows.map((row) => (
              <button key={row.id} type="button" className="data-row" data-dataset={row.id} onClick={() => onOpen(row.id)}>
                <span className="data-row-text">
                  <span className="data-row-name">{row.name}</span>
                  <span className="data-row-description">{row.description}</span>
                </span>
                <Icon name="chevron-right" size={14} />
              </button>
            ))}
          </div>
        ))
      )}
    </section>
  );
}

// ---- dataset detail --------------------------------------------------------

function DatasetDetail({ row, status, subscribed, onBack }: { row: DatasetRow; status: DataStatus; subscribed: boolean | null; onBack: () => void }) {
  const account = useAccount();
  const accountState = useAccountState();
  const preview = useSubscriptionPreview();
  const profile = account.profile !== null && account.profile.account_id === account.session?.account.id ? account.profile : null;
  const permission = datasetPermission(subscribed, preview.mode, profile, status);
  const ranges = downloadedRanges(status, row.id);
  const published = row.date_mode === "snapshot"
    ? "当前资料快照"
    : row.published_dates !== null ? `${row.published_dates.start} 至 ${row.published_dates.end}` : "发布范围待确认";
  return (
    <article className="data-detail">
      <BackButton onBack={onBack} />
      <h1 className="settings-title data-detail-title" tabIndex={-1}>{row.name}</h1>
      <Section title="数据说明">
        <div className="data-detail-body">
          <p>{descriptionText(row)}</p>
          {row.notes.map((note) => <p key={note}>{note}</p>)}
        </div>
      </Section>
      <Section title="我的权限">
        <div className="data-permission">
          <Badge tone={permission.tone} tooltip={permission.tooltip}>{permission.label}</Badge>
          <p className="data-permission-note">{permission.note}</p>
          {permission.kind === "unknown" ? null : (
            <span className="data-purchase">
              <button type="button" className="button button-secondary" onClick={() => {
                const id = account.session?.account.id;
                if (id !== undefined) {
                  openAccountPage(id, "plans", "data");
                  return;
                }
                writeReturnRecord("plans", "data");
                void accountState.show();
              }}>
                {permission.kind === "none" ? "现在订阅" : "续订"}
              </button>
            </span>
          )}
        </div>
      </Section>
      <Section title="数据概况">
        <SettingRow label="本机已下载" description={ranges.length > 0 ? ranges.map((text) => <span key={text} className="data-range">{text}</span>) : "尚未下载"} />
        <SettingRow label="云端历史" description={published} />
        <SettingRow label="更新安排" description={`每日 ${SCHEDULE.times.join("、")} 后陆续发布`} />
      </Section>
    </article>
  );
}
