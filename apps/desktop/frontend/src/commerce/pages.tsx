// The purchase sub-pages of the account page: "数据订阅", "补充模型额度"
// and "我的订单".

import { useCallback, useEffect, useRef, useState } from "react";
import { call, profileSessionStorage } from "../common/commands";
import { accountErrorText, ignoredFailure } from "../common/accountError";
import { Badge, Placeholder, PlaceholderGroup, RefreshButton } from "../common/elements";
import { SettingSelect } from "../common/settingRows";
import { useAccount } from "../account/AccountProvider";
import { subscriptionBadge } from "../account/badge";
import { useSubscriptionPreview } from "../account/preview";
import type { CommercePageProps, CommercePages } from "../account/subPages";
import { OPEN_DATA_EVENT } from "../market/events";
import { TopUpBalance } from "../wallet/Balance";
import { localDateTime } from "../wallet/dates";
import { useWallet } from "../wallet";
import { OrderDialog } from "./Payment";
import { usePurchasePage } from "./purchase";
import {
  AMOUNT_INVALID, amountCents, creditOffer, discounted, inPeriod, ORDER_PERIODS, periodStart, priceText, readOrders, stateBadge,
  subscriptionOffer, type Order, type OrderPeriod,
} from "./records";
import wechatLogo from "./wechat-pay.svg";
import alipayLogo from "./alipay.svg";
import "./commerce.css";

export const ORDER_PERIOD_KEY = "kestrova.order-period.v1";
export const RECHARGE_CHOICE_KEY = "kestrova.recharge-choice.v1";
export const RECHARGE_CUSTOM_KEY = "kestrova.recharge-custom.v1";
export const ORDERS_PAGE = 50;
export const RECHARGE_CHOICES = ["10", "20", "50", "100", "300", "custom"] as const;
type RechargeChoice = (typeof RECHARGE_CHOICES)[number];

function BuyButton({ disabled, onClick }: { disabled: boolean; onClick: () => void }) {
  return (
    <button type="button" className="button button-primary commerce-buy" disabled={disabled} onClick={onClick}>
      <img src={wechatLogo} alt="" aria-hidden="true" width={18} height={18} />
      <img src={alipayLogo} alt="" aria-hidden="true" width={18} height={18} />
      <span>扫码支付</span>
    </button>
  );
}

function PendingNotice({ orders, product, onOpen }: { orders: Order[]; product: string; onOpen: (order: Order) => void }) {
  const own = orders.filter((order) => order.product_id === product);
  if (own.length === 0) return null;
  const first = own[0];
  return (
    <div className="commerce-pending" role="status">
      <span>有 {own.length} 笔待支付订单：{first.name} {priceText(first.amount_cents)}</span>
      <button type="button" className="button button-secondary" onClick={() => onOpen(first)}>继续支付</button>
    </div>
  );
}

function LoadError({ text, onRetry }: { text: string; onRetry: () => void }) {
  if (text === "") return null;
  return (
    <div className="account-alert" role="alert">
      <span>{text}</span>
      <button type="button" className="button button-secondary" onClick={onRetry}>重试</button>
    </div>
  );
}

const BENEFITS: { title: string; text: string | null }[] = [
  { title: "更高质量，开箱即用", text: "数据经过清洗与校验，统一整理字段、单位和价格口径，可直接衔接 Kestrova 的研究与回测。" },
  { title: "更长的历史数据", text: null },
  { title: "持续更新，自动同步到本地", text: "订阅期间持续获取已发布数据，无需自行维护数据更新。已下载的数据可离线使用，订阅到期后仍可保留。" },
];
const NOTES = [
  "每年按 365 天计算，不自动扣款。", "数据范围以已上线目录为准，后续若上线更多数据种类，不再另行通知。",
  "赠送模型额度永久有效，提前续订只顺延数据订阅期限。", "模型额度耗尽可独立充值或使用自己的模型服务，数据订阅继续有效。",
];

function PlansPage({ accountId }: CommercePageProps) {
  const purchase = usePurchasePage(accountId);
  const account = useAccount();
  const preview = useSubscriptionPreview().mode;
  const profile = account.profile !== null && account.profile.account_id === accountId ? account.profile : null;
  const badge = profile !== null ? subscriptionBadge(profile, preview, Date.now()) : null;
  const offer = subscriptionOffer(purchase.catalog);
  const loaded = purchase.catalog !== null;
  const statusLine = badge !== null
    ? (badge.kind === "subscribed" ? `已订阅，${badge.description}` : badge.label)
    : account.profileError !== "" ? "订阅状态暂不可用" : null;
  return (
    <div className="commerce-page">
      <LoadError text={purchase.loadError} onRetry={() => void purchase.load()} />
      <PendingNotice orders={purchase.pending} product="basic" onOpen={purchase.openOrder} />
      <section className="account-section commerce-offer" aria-label="数据订阅">
        <PlaceholderGroup label="正在获取订阅信息" loading={!loaded || (badge === null && account.profileError === "")}>
          <p className="commerce-status">
            {statusLine ?? <Placeholder kind="text" width="12em" />}
          </p>
        </PlaceholderGroup>
        {!loaded ? (
          <p className="commerce-price"><Placeholder kind="text" width="5em" /> <span>/ 年</span>
            <span className="commerce-credit">附送 <Placeholder kind="text" width="3em" /> 模型额度</span></p>
        ) : offer === null ? <p className="commerce-price commerce-closed">暂未开放订阅</p> : (
          <p className="commerce-price">
            <strong className="commerce-figure">{priceText(offer.amount_cents)}</strong> <span>/ 年</span>
            {discounted(offer) ? <><s className="commerce-list-price">{priceText(offer.original_amount_cents)}</s><Badge tone="warning">限时优惠</Badge></> : null}
            <span className="commerce-credit">附送 {priceText(offer.model_credit_cents)} 模型额度</span>
          </p>
        )}
        <BuyButton disabled={!loaded || purchase.running || badge === null || offer === null || !offer.purchasable}
          onClick={() => offer !== null && void purchase.buy(offer, null)} />
        {loaded && (offer === null || !offer.purchasable) ? <p className="commerce-hint">支付服务暂未开放。</p> : null}
        {purchase.error !== "" ? <p className="form-error" role="alert">{purchase.error}</p> : null}
      </section>
      <section className="account-section commerce-benefits" aria-label="订阅权益">
        {BENEFITS.map((benefit) => (
          <div key={benefit.title} className="commerce-benefit">
            <h3>{benefit.title}</h3>
            {benefit.text !== null ? <p>{benefit.text}</p> : (
              <p>历史最早追溯至 2020 年，覆盖 A 股与 ETF、全球市场、资金与利率、行业与主题、盈利预期及披露持仓等。各数据集的起始日期与覆盖范围可在
                <button type="button" className="link-button" onClick={() => window.dispatchEvent(new CustomEvent(OPEN_DATA_EVENT))}>设置-数据</button>中查看。</p>
            )}
          </div>
        ))}
        <div className="commerce-benefit">
          <h3>订阅说明</h3>
          <ul>{NOTES.map((note) => <li key={note}>{note}</li>)}</ul>
        </div>
      </section>
      {purchase.dialogs}
    </div>
  );
}

function readChoice(): RechargeChoice {
  const stored = profileSessionStorage.getItem(RECHARGE_CHOICE_KEY);
  return RECHARGE_CHOICES.includes(stored as RechargeChoice) ? (stored as RechargeChoice) : "10";
}

function CreditsPage({ accountId }: CommercePageProps) {
  const purchase = usePurchasePage(accountId);
  const wallet = useWallet(accountId);
  const [choice, setChoice] = useState<RechargeChoice>(readChoice);
  const [custom, setCustom] = useState(() => profileSessionStorage.getItem(RECHARGE_CUSTOM_KEY) ?? "");
  const offer = creditOffer(purchase.catalog);
  const amount = choice === "custom" ? amountCents(custom) : Number(choice) * 100;
  // Choosing 自定义 puts the focus in the amount field, its text selected,
  // so that what is typed next is the amount: at once when the field is
  // there, else once it is.
  const customField = useRef<HTMLInputElement>(null);
  const focusCustom = useRef(false);
  const takeAmount = () => {
    const field = customField.current;
    if (!focusCustom.current || field === null) return;
    focusCustom.current = false;
    field.focus();
    field.select();
  };
  const choose = (next: RechargeChoice) => {
    profileSessionStorage.setItem(RECHARGE_CHOICE_KEY, next);
    setChoice(next);
    focusCustom.current = next === "custom";
    takeAmount();
  };
  useEffect(takeAmount);
  return (
    <div className="commerce-page">
      <LoadError text={purchase.loadError} onRetry={() => void purchase.load()} />
      <PendingNotice orders={purchase.pending} product="model" onOpen={purchase.openOrder} />
      <section className="account-section commerce-offer" aria-label="充值">
        <TopUpBalance wallet={wallet} />
        <div className="recharge">
          <span className="wallet-caption" id="recharge-label">充值金额</span>
          <div className="recharge-choices" role="group" aria-labelledby="recharge-label">
            {RECHARGE_CHOICES.map((entry) => (
              <button key={entry} type="button" className="recharge-choice" aria-pressed={choice === entry} onClick={() => choose(entry)}>
                {entry === "custom" ? "自定义" : `¥${entry}`}
              </button>
            ))}
          </div>
          {choice === "custom" ? (
            <label className="field recharge-custom">
              <span className="field-label">充值金额（10–1000 元）</span>
              <input ref={customField} type="text" inputMode="decimal" aria-label="自定义充值金额" value={custom} onChange={(event) => {
                profileSessionStorage.setItem(RECHARGE_CUSTOM_KEY, event.target.value);
                setCustom(event.target.value);
              }} />
            </label>
          ) : null}
          {choice === "custom" && custom.trim() !== "" && amount === null ? <p className="form-error" role="alert">{AMOUNT_INVALID}</p> : null}
        </div>
        <p className="recharge-total">实付 <strong className="commerce-figure">{amount !== null ? priceText(amount) : "—"}</strong></p>
        <BuyButton disabled={purchase.catalog === null || purchase.running || amount === null || offer === null || !offer.purchasable}
          onClick={() => offer !== null && amount !== null && void purchase.buy(offer, amount)} />
        {purchase.catalog !== null && (offer === null || !offer.purchasable) ? <p className="commerce-hint">支付服务暂未开放。</p> : null}
        {purchase.error !== "" ? <p className="form-error" role="alert">{purchase.error}</p> : null}
      </section>
      {purchase.dialogs}
    </div>
  );
}

export function storedOrderPeriod(): OrderPeriod {
  const stored = profileSessionStorage.getItem(ORDER_PERIOD_KEY);
  return ORDER_PERIODS.some((entry) => entry.value === stored) ? (stored as OrderPeriod) : "three_months";
}

// The period choice, remembered for the profile's session.
export function OrderPeriodChoice({ period, onChange }: { period: OrderPeriod; onChange: (period: OrderPeriod) => void }) {
  return (
    <SettingSelect label="订单时间范围" value={period} options={ORDER_PERIODS} onChange={(next) => {
      profileSessionStorage.setItem(ORDER_PERIOD_KEY, next);
      onChange(next as OrderPeriod);
    }} />
  );
}

// The rows of the order list: name, amount and time, the state, and "继续支付" or "查看详情".
export function OrderRows({ orders, onOpen }: { orders: Order[]; onOpen: (order: Order) => void }) {
  return (
    <ul className="order-list" aria-label="订单">
      {orders.map((order) => {
        const badge = stateBadge(order.state);
        return (
          <li key={order.id} className="order-row">
            <span className="order-row-text">
              <span className="order-row-name">{order.name}</span>
              <span className="order-row-meta">{priceText(order.amount_cents)} · {localDateTime(order.created_at)}</span>
            </span>
            <span className="order-row-actions">
              <Badge tone={badge.tone}>{badge.label}</Badge>
              <button type="button" className={order.state === "pending" ? "button button-primary" : "button button-secondary"}
                onClick={() => onOpen(order)}>{order.state === "pending" ? "继续支付" : "查看详情"}</button>
            </span>
          </li>
        );
      })}
    </ul>
  );
}

function OrdersPage({ accountId }: CommercePageProps) {
  const [period, setPeriod] = useState<OrderPeriod>(storedOrderPeriod);
  const [orders, setOrders] = useState<Order[] | null>(null);
  const [full, setFull] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [open, setOpen] = useState<Order | null>(null);
  const sequence = useRef(0);
  const fetchPage = useCallback(async (before: string | null) => {
    const own = ++sequence.current;
    setLoading(true);
    try {
      const page = readOrders(await call("commerce_request", { request: { operation: "orders", before } }));
      if (own !== sequence.current) return;
      setOrders((now) => (before === null ? page : [...(now ?? []), ...page]));
      setFull(page.length >= ORDERS_PAGE);
      setError("");
    } catch (failure) {
      if (own === sequence.current && !ignoredFailure(failure)) setError(accountErrorText(failure));
    } finally {
      if (own === sequence.current) setLoading(false);
    }
  }, []);
  useEffect(() => {
    void fetchPage(null);
    return () => {
      sequence.current += 1;
    };
  }, [fetchPage, accountId]);
  const start = periodStart(period, new Date());
  const listed = (orders ?? []).filter((order) => inPeriod(order, start));
  const oldest = orders !== null && orders.length > 0 ? orders[orders.length - 1] : null;
  const more = full && oldest !== null && inPeriod(oldest, start);
  const replace = (changed: Order) => setOrders((now) => now?.map((order) => (order.id === changed.id ? changed : order)) ?? now);
  return (
    <div className="commerce-page">
      <div className="usage-toolbar">
        <OrderPeriodChoice period={period} onChange={setPeriod} />
        <RefreshButton label="刷新订单" busy={loading} onClick={() => void fetchPage(null)} />
      </div>
      {error !== "" ? <p className="form-error" role="alert">{error}</p> : null}
      {orders === null ? (
        loading ? (
          <PlaceholderGroup label="正在获取订单">
            <div className="order-list">{[0, 1, 2].map((index) => <div key={index} className="order-row"><Placeholder kind="text" width="60%" /></div>)}</div>
          </PlaceholderGroup>
        ) : null
      ) : listed.length === 0 ? <p className="usage-empty">{period === "all" ? "暂无订单。" : "所选时间范围内暂无订单。"}</p> : (
        <OrderRows orders={listed} onOpen={setOpen} />
      )}
      {more ? (
        <button type="button" className="button button-secondary order-more" disabled={loading}
          onClick={() => oldest !== null && void fetchPage(oldest.created_at)}>加载更早订单</button>
      ) : null}
      {open !== null ? (
        <OrderDialog key={open.id} accountId={accountId} order={open} session={null} onChanged={replace} onClose={() => setOpen(null)} />
      ) : null}
    </div>
  );
}

const pages: CommercePages = { Plans: PlansPage, Credits: CreditsPage, Orders: OrdersPage };
export default pages;
