// The account page's sub-pages and where the user came from to buy: both
// kept per account in the profile's session storage. Every screen that sends
// the user to buy writes them with `openAccountPage`, which then opens the
// account page. The purchase pages are handed in by the screen group that
// builds them (`registerCommercePages`).

import type { ComponentType } from "react";
import { profileSessionStorage } from "../common/commands";
import { OPEN_ACCOUNT_EVENT, raiseWindowEvent } from "../common/conversation";

export const ACCOUNT_PAGE_PREFIX = "kestrova.account-page.v1:";
export const COMMERCE_ORIGIN_PREFIX = "kestrova.commerce-origin.v1:";

export type AccountSubPage = "profile" | "plans" | "credits" | "orders" | "usage";
export type CommerceOrigin = "conversation" | "data" | "models" | "account";

export const SUB_PAGES: AccountSubPage[] = ["profile", "plans", "credits", "orders", "usage"];
export const SUB_PAGE_TITLES: Record<AccountSubPage, string> = {
  profile: "账户", plans: "数据订阅", credits: "补充模型额度", orders: "我的订单", usage: "额度明细",
};
export const SUB_PAGE_LINES: Partial<Record<AccountSubPage, string>> = {
  plans: "获取经过清洗和治理的多品类研究数据。",
  credits: "模型额度用于使用 Kestrova 模型，按实际用量扣费，余额永久有效。",
};
export const BACK_LABELS: Record<CommerceOrigin, string> = { conversation: "返回对话", data: "数据", models: "模型", account: "账户" };

type Storage = Pick<typeof profileSessionStorage, "getItem" | "setItem" | "removeItem">;

export function readSubPage(accountId: string, storage: Storage = profileSessionStorage): AccountSubPage {
  const stored = storage.getItem(`${ACCOUNT_PAGE_PREFIX}${accountId}`);
  return SUB_PAGES.includes(stored as AccountSubPage) ? (stored as AccountSubPage) : "profile";
}

export function readOrigin(accountId: string, storage: Storage = profileSessionStorage): CommerceOrigin {
  const stored = storage.getItem(`${COMMERCE_ORIGIN_PREFIX}${accountId}`);
  return stored !== null && stored in BACK_LABELS ? (stored as CommerceOrigin) : "account";
}

export function writeSubPage(accountId: string, page: AccountSubPage, storage: Storage = profileSessionStorage) {
  storage.setItem(`${ACCOUNT_PAGE_PREFIX}${accountId}`, page);
}

export function writeOrigin(accountId: string, origin: CommerceOrigin | null, storage: Storage = profileSessionStorage) {
  if (origin === null) storage.removeItem(`${COMMERCE_ORIGIN_PREFIX}${accountId}`);
  else storage.setItem(`${COMMERCE_ORIGIN_PREFIX}${accountId}`, origin);
}

// Writes the origin and the sub-page of the account and opens the account
// page (which reads both when it is shown, or at once when it is).
export function openAccountPage(accountId: string, page: AccountSubPage, origin: CommerceOrigin) {
  writeOrigin(accountId, origin);
  writeSubPage(accountId, page);
  raiseWindowEvent(OPEN_ACCOUNT_EVENT, { page, origin });
}

// What the purchase pages get from the account page.
export interface CommercePageProps {
  accountId: string;
  // Selects another sub-page (the pending-order notice, the order list).
  onOpen: (page: AccountSubPage) => void;
}

export interface CommercePages {
  Plans: ComponentType<CommercePageProps>;
  Credits: ComponentType<CommercePageProps>;
  Orders: ComponentType<CommercePageProps>;
}

let pages: (() => Promise<{ default: CommercePages }>) | null = null;

export function registerCommercePages(load: () => Promise<{ default: CommercePages }>) {
  pages = load;
}

export const commercePagesLoader = () => pages;
