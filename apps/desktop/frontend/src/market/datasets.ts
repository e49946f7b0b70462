// The built-in dataset descriptions, the data page's rows built from the
// catalog (or, without one, from the installed data), the catalog filter,
// a dataset's downloaded ranges and its permission. Pure functions.

import { shanghaiDateTime } from "../account/badge";
import type { AccountProfile, Grant } from "../account/records";
import type { BadgeTone } from "../common/elements";
import type { DataStatus, DateRange, PreviewMode } from "./status";

export const CATEGORIES = [
  { value: "equity", label: "A股行情与指标" },
  { value: "etf", label: "ETF与基金" },
  { value: "global", label: "全球市场" },
  { value: "funding", label: "资金与利率" },
  { value: "themes", label: "行业与主题" },
  { value: "earnings", label: "盈利预期" },
  { value: "holdings", label: "股东与机构持仓" },
  { value: "reference", label: "基础资料与日历" },
  { value: "other", label: "其他数据" },
] as const;

export type Category = (typeof CATEGORIES)[number]["value"];
export const ALL_CATEGORIES = "all";
export type CategoryFilter = Category | typeof ALL_CATEGORIES;

export const SCHEDULE = { timeZone: "Asia/Shanghai", times: ["08:15", "18:00"] };

export interface DatasetDescription {
  id: string;
  category: Category;
  description: string;
  granularity: string;
  scope: string;
  // Column name to its Chinese label; several columns may share one.
  fields: Record<string, string>;
  notes: string[];
}

type Row = [id: string, category: Category, description: string, granularity: string, scope: string];

// Only three datasets come with their columns and notes; the others keep
// both empty rather than guess at column names.
const DETAILED: Record<string, Pick<DatasetDescription, "fields" | "notes">> = {
  "curated/market/bars_1d_adj_front_equity": {
    fields: { symbol: "标的代码", trade_date: "日期", open: "前复权开高低收", high: "前复权开高低收", low: "前复权开高低收", close: "前复权开高低收",
      volume: "成交量", amount: "成交额" },
    notes: ["价格采用前复权口径，与当时实际交易价格可能不同。"],
  },
  "raw/reference/index_member": {
    fields: { symbol: "标的代码", name: "名称", l1_name: "一级行业", l2_name: "二级行业", l3_name: "三级行业", in_date: "纳入日期", out_date: "移出日期" },
    notes: ["成分关系按纳入与移出日期提供，使用时应按生效区间选择成员。"],
  },
  "raw/funding/stock_connect_daily": {
    fields: { trade_date: "交易日", channel: "交易渠道", currency: "币种", total_turnover: "成交总额", buy_turnover: "买入成交额",
      sell_turnover: "卖出成交额", net_buy_amount: "买卖净额" },
    notes: ["北向与南向币种不同，金额以百万对应币种计，不跨币种累加。", "北向买入、卖出和净额为空，不以额度余额估算资金净流入。",
      "闭市及缺失保留其原有状态，空值不视为零。"],
  },
};

const A = "沪深北 A 股";
const ETF = "境内上市 ETF";
const ROWS: Row[] = [
  ["curated/market/bars_1d_adj_front_equity", "equity", "考虑分红送转调整的股票历史价格", "日频", A],
  ["raw/market/adj_factor", "equity", "股票复权因子，用于换算复权价格", "日频", A],
  ["raw/market/bars_1d_equity", "equity", "股票每日未复权行情与成交", "日频", A],
  ["raw/market/daily_basic", "equity", "股票每日估值、换手与市值指标", "日频", A],
  ["raw/market/index_daily", "equity", "股票指数每日行情", "日频", "境内主要股票指数"],
  ["curated/fund/etf_flow_daily", "etf", "由份额变动推算的 ETF 每日资金流向", "日频", ETF],
  ["curated/market/bars_1d_adj_front_etf", "etf", "考虑分红调整的 ETF 历史价格", "日频", ETF],
  ["raw/fund/etf_share_size", "etf", "ETF 每日份额与规模", "日频", ETF],
  ["raw/fund/fund_nav", "etf", "基金单位净值与累计净值", "日频", "境内公募基金"],
  ["raw/fund/fund_share", "etf", "基金份额变动", "按披露", "境内公募基金"],
  ["raw/market/bars_1d_etf", "etf", "ETF 每日未复权行情与成交", "日频", ETF],
  ["raw/market/etf_divid_factor", "etf", "ETF 分红调整因子", "日频", ETF],
  ["raw/reference/etf_basic", "etf", "ETF 基本资料，如上市日期、管理人与跟踪指数", "参考快照", ETF],
  ["raw/reference/etf_index", "etf", "ETF 与其跟踪指数的对应关系", "参考快照", ETF],
  ["raw/global/commodity_futures_daily", "global", "国际主要商品期货每日行情", "日频", "国际主要商品期货"],
  ["raw/global/dollar_index_daily", "global", "美元指数每日行情", "日频", "美元指数"],
  ["raw/global/fx_daily", "global", "主要货币对每日汇率", "日频", "主要货币对"],
  ["raw/global/hk_equity_index_daily", "global", "香港主要股票指数每日行情", "日频", "香港股票市场"],
  ["raw/global/jp_equity_index_daily", "global", "日本主要股票指数每日行情", "日频", "日本股票市场"],
  ["raw/global/kr_equity_index_daily", "global", "韩国主要股票指数每日行情", "日频", "韩国股票市场"],
  ["raw/global/us_equity_index_daily", "global", "美国主要股票指数每日行情", "日频", "美国股票市场"],
  ["raw/global/us_treasury_yield_daily", "global", "美国国债各期限每日收益率", "日频", "美国国债"],
  ["raw/bond/repo_daily", "funding", "债券回购每日行情与利率", "日频", "沪深交易所债券回购"],
  ["raw/funding/margin", "funding", "融资融券每日余额与交易", "日频", "沪深北交易所融资融券"],
  ["raw/funding/moneyflow_hsgt", "funding", "沪深港通每日资金流向", "日频", "沪股通、深股通与港股通"],
  ["raw/market/moneyflow", "funding", "个股每日资金流向，按成交规模分档", "日频", A],
  ["raw/macro/shibor", "funding", "上海银行间同业拆放利率各期限报价", "日频", "银行间市场"],
  ["raw/funding/stock_connect_daily", "funding", "沪深港通分渠道成交及南向买卖金额", "日频，按渠道区分", "沪股通、深股通、港股通沪及港股通深渠道，按实际可用日期交付。"],
  ["raw/funding/board_moneyflow", "themes", "行业与概念板块每日资金流向", "日频", "境内行业与概念板块"],
  ["raw/market/board_daily", "themes", "行业与概念板块每日行情", "日频", "境内行业与概念板块"],
  ["raw/reference/board_index", "themes", "行业与概念板块的基本资料", "参考快照", "境内行业与概念板块"],
  ["raw/reference/board_member", "themes", "行业与概念板块的成分股", "状态区间", "境内行业与概念板块"],
  ["raw/reference/index_classify", "themes", "行业分类体系及其层级", "参考快照", "境内行业分类"],
  ["raw/reference/index_member", "themes", "指数成员及其归属关系", "状态区间", "境内行业与主题指数"],
  ["raw/reference/index_weight", "themes", "指数成分股及其权重", "按披露", "境内主要股票指数"],
  ["raw/research/report_rc", "earnings", "研究报告中的盈利预测与评级", "按披露", A],
  ["curated/state_team/equity_disclosed_holding_snapshot", "holdings", "按披露整理的国家队股票持仓", "参考快照", A],
  ["curated/state_team/etf_disclosed_holding_snapshot", "holdings", "按披露整理的国家队 ETF 持仓", "参考快照", ETF],
  ["raw/disclosure/equity_top_float_holder_snapshot", "holdings", "上市公司前十大流通股东", "按披露", A],
  ["raw/disclosure/equity_top_holder_snapshot", "holdings", "上市公司前十大股东", "按披露", A],
  ["raw/reference/hk_trade_calendar", "reference", "香港市场交易日历", "交易日历", "香港交易所"],
  ["raw/reference/jp_trade_calendar", "reference", "日本市场交易日历", "交易日历", "日本交易所"],
  ["raw/reference/kr_trade_calendar", "reference", "韩国市场交易日历", "交易日历", "韩国交易所"],
  ["raw/reference/trade_calendar", "reference", "境内交易所交易日历", "交易日历", "沪深北交易所"],
  ["raw/reference/us_trade_calendar", "reference", "美国市场交易日历", "交易日历", "美国主要交易所"],
  ["raw/reference/stock_basic", "reference", "股票基本资料，如名称、上市日期与所属板块", "参考快照", A],
  ["raw/reference/stock_st_status", "reference", "股票风险警示状态及其区间", "状态区间", A],
  ["raw/reference/stock_universe", "reference", "每日可交易的股票范围", "日频", A],
  ["raw/reference/index_basic", "reference", "指数基本资料", "参考快照", "境内主要股票指数"],
  ["raw/reference/stock_connect_calendar", "reference", "沪深港通交易日历", "交易日历", "沪深港通"],
];

export const DATASET_DESCRIPTIONS: ReadonlyMap<string, DatasetDescription> = new Map(
  ROWS.map(([id, category, description, granularity, scope]) => [id, {
    id, category, description, granularity, scope, fields: DETAILED[id]?.fields ?? {}, notes: DETAILED[id]?.notes ?? [],
  }]),
);

export const UNKNOWN_DESCRIPTION = "数据内容以当前发布目录为准";
const GRANULARITY_BY_MODE: Record<string, string> = { daily: "日频", snapshot: "参考快照", interval: "状态区间" };

export interface DatasetRow extends DatasetDescription {
  name: string;
  date_mode: string;
  published_dates: DateRange | null;
}

// The catalog's datasets merged with their descriptions; without a catalog
// the distinct dataset views of the installed data (the last one seen).
export function datasetRows(status: DataStatus | null): DatasetRow[] {
  if (status === null) return [];
  const entries = status.catalog !== null
    ? status.catalog.datasets
    : [...new Map(status.installed.flatMap((plan) => plan.datasets.map((entry) => [entry.view.dataset_id, { ...entry.view, published_dates: null }] as const))).values()];
  return entries.map((entry) => {
    const known = DATASET_DESCRIPTIONS.get(entry.dataset_id);
    const description: DatasetDescription = known ?? {
      id: entry.dataset_id, category: "other", description: UNKNOWN_DESCRIPTION, granularity: GRANULARITY_BY_MODE[entry.date_mode] ?? "",
      scope: "", fields: {}, notes: [],
    };
    return { ...description, name: entry.name || entry.dataset_id, date_mode: entry.date_mode, published_dates: entry.published_dates };
  });
}

export function rowMatches(row: DatasetRow, query: string, category: CategoryFilter): boolean {
  if (category !== ALL_CATEGORIES && row.category !== category) return false;
  const wanted = query.trim().toLowerCase();
  return `${row.name} ${row.description} ${row.id}`.toLowerCase().includes(wanted);
}

export function groupRows(rows: DatasetRow[], query: string, category: CategoryFilter) {
  return CATEGORIES.map((entry) => ({ ...entry, rows: rows.filter((row) => row.category === entry.value && rowMatches(row, query, category)) }))
    .filter((group) => group.rows.length > 0);
}

// "覆盖{scope}，提供{description}。主要字段包括…。"
export function descriptionText(row: DatasetDescription): string {
  const labels = [...new Set(Object.values(row.fields))];
  const lead = `${row.scope !== "" ? `覆盖${row.scope}，` : ""}提供${row.description}。`;
  return labels.length > 0 ? `${lead}主要字段包括${labels.join("、")}。` : lead;
}

interface Entry {
  start: string | null;
  end: string | null;
}

// The downloaded ranges of a dataset, one text each: per (release, date
// mode, snapshot) sorted by start and merged where they touch or overlap.
export function downloadedRanges(status: DataStatus | null, id: string): string[] {
  if (status === null) return [];
  const groups = new Map<string, { snapshot: string | null; mode: string; entries: Entry[] }>();
  for (const plan of status.installed) {
    for (const entry of plan.datasets) {
      if (entry.view.dataset_id !== id || entry.files < 1) continue;
      const key = JSON.stringify([plan.request.release_id, entry.view.date_mode, entry.view.snapshot_at]);
      const group = groups.get(key) ?? { snapshot: entry.view.snapshot_at, mode: entry.view.date_mode, entries: [] };
      group.entries.push({ start: entry.view.dates?.start ?? null, end: entry.view.dates?.end ?? null });
      groups.set(key, group);
    }
  }
  const texts: string[] = [];
  for (const group of groups.values()) {
    if (group.mode === "snapshot") {
      texts.push(group.snapshot !== null ? `${group.snapshot.slice(0, 10)}（参考快照）` : "参考快照");
      continue;
    }
    const sorted = [...group.entries].sort((a, b) => (a.start === null ? -1 : b.start === null ? 1 : a.start < b.start ? -1 : a.start > b.start ? 1 : 0));
    const merged: Entry[] = [];
    for (const entry of sorted) {
      const last = merged.at(-1);
      if (entry.start === null) {
        if (merged.length === 0) merged.push({ ...entry });
      } else if (last !== undefined && last.end !== null && entry.start <= last.end) {
        if (entry.end !== null && entry.end > last.end) last.end = entry.end;
      } else {
        merged.push({ ...entry });
      }
    }
    for (const range of merged) texts.push(range.start === null || range.end === null ? "日期范围未提供" : `${range.start} 至 ${range.end}`);
  }
  return [...new Set(texts)];
}

export interface Permission {
  kind: "subscribed" | "unknown" | "expired" | "none";
  label: string;
  note: string;
  tone: BadgeTone;
  tooltip: string;
}

const basicGrants = (profile: AccountProfile | null) => (profile?.grants ?? []).filter((grant) => grant.product_id === "basic");

export function datasetPermission(subscribed: boolean | null, mode: PreviewMode, profile: AccountProfile | null, status: DataStatus | null): Permission {
  if (subscribed === true) {
    const end = basicGrants(profile).find((grant) => grant.status === "active")?.expires_at || status?.catalog?.access.expires_at || "";
    return { kind: "subscribed", label: "已订阅", note: "可下载已发布的历史数据，并持续获取更新。", tone: "brand",
      tooltip: `此数据集包含在数据订阅中。${end !== "" ? `有效至 ${shanghaiDateTime(end)}。` : ""}` };
  }
  if (subscribed === null) {
    return { kind: "unknown", label: "权限待确认", note: "本机数据可继续使用，在线下载权限待联网确认。", tone: "info", tooltip: "联网后可确认此数据集的在线下载权限。" };
  }
  const latest = basicGrants(profile).reduce<Grant | null>(
    (found, grant) => (found === null || grant.expires_at > found.expires_at ? grant : found), null);
  if (mode === "actual" && latest !== null && latest.status === "expired") {
    return { kind: "expired", label: "已到期", note: "已下载的数据仍可使用，续订后可继续下载和更新。", tone: "warning",
      tooltip: `到期时间：${shanghaiDateTime(latest.expires_at)}。续订后可恢复在线下载与更新。` };
  }
  return { kind: "none", label: "未订阅", note: "订阅后可下载已发布的历史数据，并持续获取更新。", tone: "neutral",
    tooltip: "本机预设及已下载数据可继续使用，在线下载与更新需要数据订阅。" };
}
