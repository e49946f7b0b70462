// The purchase records as the commerce requests answer them, and the pure
// rules of the purchase pages: price texts, the top-up amount, the order
// period's start, the order's facts and the offers a page buys.

import type { BadgeTone } from "../common/elements";
import { localDate, localDateTime } from "../wallet/dates";

export interface Offer {
  id: string;
  revision: string;
  enabled: boolean;
  product_id: string;
  name: string;
  duration_days: number;
  purchasable: boolean;
  amount_cents: number | null;
  original_amount_cents: number | null;
  model_credit_cents: number;
  custom_amount: boolean;
}

export interface Catalog {
  payment_mode: string;
  offers: Offer[];
}

export interface Order {
  id: string;
  order_number: string;
  name: string;
  product_id: string;
  amount_cents: number | null;
  original_amount_cents: number | null;
  model_credit_cents: number;
  duration_days: number;
  state: "pending" | "paid" | "closed" | string;
  created_at: string;
  paid_at: string | null;
  payment_mode: string;
  subscription_start: string | null;
  subscription_end: string | null;
}

export interface PaymentSession {
  id: string;
  image: string;
  expired: boolean;
  amount_cents: number | null;
  order: Order | null;
}

const str = (value: unknown): string => (typeof value === "string" ? value : "");
const cents = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);
const textOrNull = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const objects = (value: unknown): Record<string, unknown>[] =>
  Array.isArray(value) ? value.filter((entry): entry is Record<string, unknown> => typeof entry === "object" && entry !== null) : [];
const INVALID = "账户服务响应无效";

export function readOffer(entry: Record<string, unknown>): Offer {
  return {
    id: str(entry.id), revision: str(entry.revision), enabled: entry.enabled === true, product_id: str(entry.product_id),
    name: str(entry.name), duration_days: cents(entry.duration_days) ?? 0, purchasable: entry.purchasable === true,
    amount_cents: cents(entry.amount_cents), original_amount_cents: cents(entry.original_amount_cents),
    model_credit_cents: cents(entry.model_credit_cents) ?? 0, custom_amount: entry.custom_amount === true,
  };
}

export function readCatalog(value: unknown): Catalog {
  if (typeof value !== "object" || value === null) throw INVALID;
  const record = value as Record<string, unknown>;
  return { payment_mode: str(record.payment_mode), offers: objects(record.offers).map(readOffer) };
}

export function readOrder(value: unknown): Order {
  if (typeof value !== "object" || value === null || typeof (value as { id?: unknown }).id !== "string") throw INVALID;
  const entry = value as Record<string, unknown>;
  return {
    id: str(entry.id), order_number: str(entry.order_number), name: str(entry.name), product_id: str(entry.product_id),
    amount_cents: cents(entry.amount_cents), original_amount_cents: cents(entry.original_amount_cents),
    model_credit_cents: cents(entry.model_credit_cents) ?? 0, duration_days: cents(entry.duration_days) ?? 0,
    state: str(entry.state), created_at: str(entry.created_at), paid_at: textOrNull(entry.paid_at),
    payment_mode: str(entry.payment_mode), subscription_start: textOrNull(entry.subscription_start),
    subscription_end: textOrNull(entry.subscription_end),
  };
}

// The order list answers a list, or a record with `items`.
export function readOrders(value: unknown): Order[] {
  const list = Array.isArray(value) ? value : typeof value === "object" && value !== null ? (value as { items?: unknown }).items : null;
  if (!Array.isArray(list)) throw INVALID;
  return objects(list).map(readOrder);
}

export function readPayment(value: unknown): PaymentSession {
  if (typeof value !== "object" || value === null || typeof (value as { id?: unknown }).id !== "string") throw INVALID;
  const entry = value as Record<string, unknown>;
  return {
    id: str(entry.id), image: str(entry.image), expired: entry.expired === true, amount_cents: cents(entry.amount_cents),
    order: typeof entry.order === "object" && entry.order !== null ? readOrder(entry.order) : null,
  };
}

// "¥399.00" for 39900 cents; "暂未定价" without an amount.
export function priceText(amount: number | null | undefined): string {
  if (amount === null || amount === undefined || !Number.isFinite(amount)) return "暂未定价";
  const whole = Math.round(Math.abs(amount));
  const sign = amount < 0 && whole > 0 ? "-" : "";
  return `¥${sign}${Math.floor(whole / 100)}.${String(whole % 100).padStart(2, "0")}`;
}

export const AMOUNT_INVALID = "请输入 10–1000 元，最多保留两位小数。";

// The top-up amount in cents: digits with at most two decimals, from 10 to
// 1000 yuan; null otherwise.
export function amountCents(text: string): number | null {
  const trimmed = text.trim();
  if (!/^\d+(\.\d{1,2})?$/.test(trimmed)) return null;
  const value = Math.round(Number(trimmed) * 100);
  return value >= 1000 && value <= 100000 ? value : null;
}

export type OrderPeriod = "three_months" | "year" | "all";
export const ORDER_PERIODS: { value: OrderPeriod; label: string }[] = [
  { value: "three_months", label: "近三个月" }, { value: "year", label: "近一年" }, { value: "all", label: "全部" },
];

// The start of an order period in local time: today moved back 3 or 12
// months, on today's day or that month's last, whichever is smaller.
export function periodStart(period: OrderPeriod, today: Date): Date | null {
  if (period === "all") return null;
  const months = period === "year" ? 12 : 3;
  const start = new Date(today.getFullYear(), today.getMonth() - months, 1, 0, 0, 0, 0);
  const last = new Date(start.getFullYear(), start.getMonth() + 1, 0).getDate();
  start.setDate(Math.min(today.getDate(), last));
  return start;
}

export const inPeriod = (order: Order, start: Date | null): boolean =>
  start === null || (Number.isFinite(new Date(order.created_at).getTime()) && new Date(order.created_at).getTime() >= start.getTime());

export const ORDER_STATES: Record<string, { label: string; tone: BadgeTone }> = {
  pending: { label: "待支付", tone: "warning" }, paid: { label: "已支付", tone: "success" }, closed: { label: "已关闭", tone: "neutral" },
};
export const stateBadge = (state: string) => ORDER_STATES[state] ?? { label: state, tone: "neutral" as BadgeTone };

// The subscription page's offer: the first enabled "basic" offer of 365 days.
export const subscriptionOffer = (catalog: Catalog | null): Offer | null =>
  catalog?.offers.find((offer) => offer.enabled && offer.product_id === "basic" && offer.duration_days === 365) ?? null;

// The top-up page's offer: the first enabled "model" offer of a free amount.
export const creditOffer = (catalog: Catalog | null): Offer | null =>
  catalog?.offers.find((offer) => offer.enabled && offer.product_id === "model" && offer.custom_amount) ?? null;

export const discounted = (offer: { amount_cents: number | null; original_amount_cents: number | null }): boolean =>
  offer.original_amount_cents !== null && offer.original_amount_cents !== offer.amount_cents;

export interface OrderFacts {
  note: string | null;
  benefits: [string, string][];
  status: string | null;
  meta: [string, string][];
}

// What the order dialog lists about an order (its number comes last, with
// its copy button).
export function orderFacts(order: Order): OrderFacts {
  const credit = order.product_id === "model";
  const paid = order.state === "paid";
  const meta: [string, string][] = [];
  if (paid) {
    meta.push(["支付方式", order.payment_mode === "mock" ? "模拟支付" : order.payment_mode]);
    meta.push(["支付时间", localDateTime(order.paid_at)]);
  }
  meta.push(["创建时间", localDateTime(order.created_at)]);
  if (credit && order.model_credit_cents === order.amount_cents && !discounted(order)) {
    return { note: paid ? "额度已到账，永久有效" : "模型额度永久有效", benefits: [], status: null, meta };
  }
  const benefits: [string, string][] = [];
  if (!credit) benefits.push(["数据订阅", `${order.duration_days} 天`]);
  if (order.model_credit_cents !== 0) benefits.push([credit ? "模型额度" : "赠送模型额度", `${priceText(order.model_credit_cents)}，永久有效`]);
  if (discounted(order)) {
    benefits.push(["原价", priceText(order.original_amount_cents)]);
    benefits.push(["优惠", priceText((order.original_amount_cents ?? 0) - (order.amount_cents ?? 0))]);
  }
  if (order.subscription_start !== null && order.subscription_end !== null) {
    benefits.push(["订阅时段", `${localDate(order.subscription_start)} 至 ${localDate(order.subscription_end)}`]);
  }
  return { note: null, benefits, status: paid ? (credit ? "额度已到账。" : "权益已开通。") : null, meta };
}
