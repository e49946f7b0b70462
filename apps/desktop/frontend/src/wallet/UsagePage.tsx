// The sub-page "额度明细": the balance and lifetime spending, then either
// the usage of a period with its daily chart, or the credit entries with
// their detail dialog. The period, the view and the range are remembered
// per account for the window's session.

import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../common/commands";
import { accountErrorText, ignoredFailure } from "../common/accountError";
import { Dialog } from "../common/Dialog";
import { Placeholder, PlaceholderGroup, RefreshButton } from "../common/elements";
import { profileSessionStorage } from "../common/commands";
import { SettingSelect } from "../common/settingRows";
import type { UsageDay, UsageModel } from "./chart";
import { CopyButton } from "./CopyButton";
import { localDateTime } from "./dates";
import { moneyText } from "./money";
import { UsageChart } from "./UsageChart";

export const USAGE_PERIOD_PREFIX = "kestrova.account-usage-period.v1:";
export const CREDIT_VIEW_PREFIX = "kestrova.credit-view.v1:";
export const CREDIT_HISTORY_PREFIX = "kestrova.credit-history.v1:";
export const OVERVIEW_INTERVAL_MS = 60000;
export const CREDITS_PAGE_SIZE = 20;
const STALE = " 仍显示上次结果。";

export type UsagePeriod = "last7" | "last30" | "this_month" | "last_month";
export const PERIODS: { value: UsagePeriod; label: string }[] = [
  { value: "last7", label: "近 7 天" }, { value: "last30", label: "近 30 天" }, { value: "this_month", label: "本月" }, { value: "last_month", label: "上月" },
];
export const CREDIT_RANGES: { value: string; label: string }[] = [
  { value: "90", label: "近三个月" }, { value: "365", label: "近一年" }, { value: "0", label: "全部" },
];

export interface UsageOverview {
  period: string;
  start_date: string;
  end_date: string;
  charged_micro_cny: number;
  available_micro_cny: number;
  lifetime_charged_micro_cny: number;
  models: UsageModel[];
  days: UsageDay[];
}

export interface CreditEntry {
  id: string;
  name: string;
  amount_micro_cny: number;
  starts_at: string;
  expires_at: string | null;
  description: string;
  order_number: string;
}

const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const str = (value: unknown) => (typeof value === "string" ? value : "");
const records = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((entry): entry is Record<string, unknown> => typeof entry === "object" && entry !== null) : [];

export function readOverview(value: unknown): UsageOverview {
  if (typeof value !== "object" || value === null) throw "用量响应无效";
  const record = value as Record<string, unknown>;
  return {
    period: str(record.period), start_date: str(record.start_date), end_date: str(record.end_date),
    charged_micro_cny: num(record.charged_micro_cny), available_micro_cny: num(record.available_micro_cny),
    lifetime_charged_micro_cny: num(record.lifetime_charged_micro_cny),
    models: records(record.models).map((model) => ({ id: str(model.id), name: str(model.name) || str(model.id) })),
    days: records(record.days).map((day) => ({
      date: str(day.date),
      models: records(day.models).map((item) => ({ model_id: str(item.model_id), charged_micro_cny: num(item.charged_micro_cny), tokens: num(item.tokens) })),
    })),
  };
}

export function readCredits(value: unknown): { total: number; items: CreditEntry[] } {
  if (typeof value !== "object" || value === null) throw "入账记录响应无效";
  const record = value as Record<string, unknown>;
  return {
    total: num(record.total),
    items: records(record.items).map((item) => ({
      id: str(item.id), name: str(item.name), amount_micro_cny: num(item.amount_micro_cny), starts_at: str(item.starts_at),
      expires_at: typeof item.expires_at === "string" && item.expires_at !== "" ? item.expires_at : null,
      description: str(item.description), order_number: str(item.order_number),
    })),
  };
}

function remembered<T extends string>(key: string, allowed: readonly T[], fallback: T): T {
  const stored = profileSessionStorage.getItem(key);
  return allowed.includes(stored as T) ? (stored as T) : fallback;
}

export const pageCount = (total: number): number => Math.ceil(total / CREDITS_PAGE_SIZE);

function StaleError({ error, hasData, onRetry }: { error: string; hasData: boolean; onRetry: () => void }) {
  if (error === "") return null;
  return (
    <div className="account-alert" role="alert">
      <span>{error}{hasData ? STALE : ""}</span>
      <button type="button" className="button button-secondary" onClick={onRetry}>重试</button>
    </div>
  );
}

function useOverview(accountId: string, period: UsagePeriod) {
  const [data, setData] = useState<UsageOverview | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(true);
  const sequence = useRef(0);
  const load = useCallback(async () => {
    const own = ++sequence.current;
    setBusy(true);
    try {
      const overview = readOverview(await call("commerce_request", { request: { operation: "model_usage_overview", period } }));
      if (own !== sequence.current) return;
      setData(overview);
      setError("");
    } catch (failure) {
      if (own !== sequence.current || ignoredFailure(failure)) return;
      setError(accountErrorText(failure));
    } finally {
      if (own === sequence.current) setBusy(false);
    }
  }, [period]);
  useEffect(() => {
    void load();
    const timer = setInterval(() => void load(), OVERVIEW_INTERVAL_MS);
    const onFocus = () => void load();
    window.addEventListener("focus", onFocus);
    return () => {
      sequence.current += 1;
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, [load, accountId]);
  return { data, error, busy, load };
}

function CreditDialog({ entry, onClose }: { entry: CreditEntry; onClose: () => void }) {
  return (
    <Dialog title="入账详情" closeLabel="关闭入账详情" onClose={onClose} width={500} className="commerce-dialog">
      <div className="credit-detail">
        <p className="credit-detail-head"><strong>{entry.name}</strong><span className="credit-amount">+{moneyText(entry.amount_micro_cny)}</span></p>
        <dl className="order-facts">
          <div><dt>入账时间</dt><dd>{localDateTime(entry.starts_at)}</dd></div>
          <div><dt>有效期</dt><dd>{entry.expires_at !== null ? `至 ${localDateTime(entry.expires_at)}` : "永久有效"}</dd></div>
          {entry.description !== "" && entry.description !== entry.name ? <div><dt>说明</dt><dd>{entry.description}</dd></div> : null}
          {entry.order_number !== "" ? (
            <div><dt>关联订单号</dt><dd className="order-number">{entry.order_number}<CopyButton text={entry.order_number} label="关联订单号" /></dd></div>
          ) : null}
        </dl>
      </div>
    </Dialog>
  );
}

function CreditsView({ accountId }: { accountId: string }) {
  const rangeKey = `${CREDIT_HISTORY_PREFIX}${accountId}`;
  const [range, setRange] = useState(() => remembered(rangeKey, ["90", "365", "0"], "90"));
  const [page, setPage] = useState(1);
  const [data, setData] = useState<{ total: number; items: CreditEntry[]; page: number } | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(true);
  const [open, setOpen] = useState<CreditEntry | null>(null);
  const sequence = useRef(0);
  const load = useCallback(async () => {
    const own = ++sequence.current;
    setBusy(true);
    try {
      const answer = readCredits(await call("commerce_request", { request: { operation: "model_credits", days: Number(range), page } }));
      if (own !== sequence.current) return;
      setData({ ...answer, page });
      setError("");
    } catch (failure) {
      if (own !== sequence.current || ignoredFailure(failure)) return;
      setError(accountErrorText(failure));
    } finally {
      if (own === sequence.current) setBusy(false);
    }
  }, [range, page]);
  useEffect(() => {
    void load();
    return () => {
      sequence.current += 1;
    };
  }, [load]);
  const pages = data !== null ? pageCount(data.total) : 0;
  return (
    <div className="usage-view">
      <div className="usage-toolbar">
        <SettingSelect label="入账时间范围" value={range} options={CREDIT_RANGES} onChange={(next) => {
          profileSessionStorage.setItem(rangeKey, next);
          setRange(next as typeof range);
          setPage(1);
        }} />
        <RefreshButton label="刷新入账记录" busy={busy} onClick={() => void load()} />
      </div>
      <StaleError error={error} hasData={data !== null} onRetry={() => void load()} />
      <PlaceholderGroup label="正在获取入账记录" loading={busy}>
        {data === null ? (
          error === "" ? <div className="credit-list"><Placeholder kind="text" width="80%" /><Placeholder kind="text" width="60%" /></div> : null
        ) : data.items.length === 0 ? <p className="usage-empty">所选期间暂无入账记录。</p> : (
          <ul className="credit-list" aria-label="入账记录">
            {data.items.map((entry) => (
              <li key={entry.id} className="credit-row">
                <span className="credit-row-text">
                  <span className="credit-name">{entry.name}</span>
                  <span className="credit-time">{localDateTime(entry.starts_at)}</span>
                </span>
                <span className="credit-amount">+{moneyText(entry.amount_micro_cny)}</span>
                <button type="button" className="button button-ghost" onClick={() => setOpen(entry)}>查看详情</button>
              </li>
            ))}
          </ul>
        )}
      </PlaceholderGroup>
      {data !== null && data.total > CREDITS_PAGE_SIZE ? (
        <div className="credit-pages">
          <button type="button" className="button button-secondary" disabled={page <= 1 || busy} onClick={() => setPage((now) => Math.max(1, now - 1))}>上一页</button>
          <span>第 {data.page} / {pages} 页</span>
          <button type="button" className="button button-secondary" disabled={busy || page * CREDITS_PAGE_SIZE >= data.total}
            onClick={() => setPage((now) => now + 1)}>下一页</button>
        </div>
      ) : null}
      {open !== null ? <CreditDialog entry={open} onClose={() => setOpen(null)} /> : null}
    </div>
  );
}

export function UsagePage({ accountId }: { accountId: string }) {
  const periodKey = `${USAGE_PERIOD_PREFIX}${accountId}`;
  const viewKey = `${CREDIT_VIEW_PREFIX}${accountId}`;
  const [period, setPeriod] = useState<UsagePeriod>(() => remembered(periodKey, PERIODS.map((entry) => entry.value), "last30"));
  const [view, setView] = useState<"usage" | "credits">(() => remembered(viewKey, ["usage", "credits"] as const, "usage"));
  const overview = useOverview(accountId, period);
  const data = overview.data;
  const periodLabel = PERIODS.find((entry) => entry.value === period)?.label ?? "";
  const figure = (value: number | undefined) =>
    value !== undefined ? moneyText(value) : overview.error !== "" ? "—" : <Placeholder kind="text" width="5em" />;
  const choose = (next: "usage" | "credits") => {
    profileSessionStorage.setItem(viewKey, next);
    setView(next);
  };
  return (
    <div className="usage-page">
      <PlaceholderGroup label="正在获取用量" loading={data === null && overview.error === ""}>
        <div className="usage-totals">
          <div><span className="wallet-caption">账户模型余额</span><strong className="wallet-figure">{figure(data?.available_micro_cny)}</strong></div>
          <div><span className="wallet-caption">累计消费</span><strong className="wallet-figure">{figure(data?.lifetime_charged_micro_cny)}</strong></div>
        </div>
      </PlaceholderGroup>
      <div className="segmented" role="group" aria-label="额度明细视图">
        <button type="button" aria-pressed={view === "usage"} onClick={() => choose("usage")}>用量统计</button>
        <button type="button" aria-pressed={view === "credits"} onClick={() => choose("credits")}>入账记录</button>
      </div>
      {view === "credits" ? <CreditsView key={accountId} accountId={accountId} /> : (
        <div className="usage-view">
          {data === null && overview.error === "" ? <div className="usage-toolbar"><Placeholder kind="rect" width="12em" height="32px" /></div> : (
            <div className="usage-toolbar">
              <SettingSelect label="消费时间范围" value={period} options={PERIODS} onChange={(next) => {
                profileSessionStorage.setItem(periodKey, next);
                setPeriod(next as UsagePeriod);
              }} />
              <RefreshButton label="刷新用量" busy={overview.busy} onClick={() => void overview.load()} />
            </div>
          )}
          {overview.busy && data !== null ? <span className="visually-hidden" role="status">正在获取用量…</span> : null}
          <StaleError error={overview.error} hasData={data !== null} onRetry={() => void overview.load()} />
          {data !== null ? (
            <div className="usage-summary">
              <p className="usage-total"><span>{periodLabel}消费</span><strong>{moneyText(data.charged_micro_cny)}</strong></p>
              <p className="usage-range">{data.start_date} — {data.end_date} · 北京时间</p>
            </div>
          ) : null}
          <UsageChart days={data?.days ?? []} models={data?.models ?? []} loaded={data !== null} />
          <p className="settings-note">仅统计已结算消费；Token 为输入与输出合计。</p>
        </div>
      )}
    </div>
  );
}
