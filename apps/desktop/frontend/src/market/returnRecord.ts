// The sign-in return record: a guest sent to sign in from the data page (or
// a purchase) leaves it in the window's plain session storage, which
// survives the profile switch and the reload; once someone is signed in the
// application takes it once and opens the page it names.

import { useEffect } from "react";
import { SIGN_IN_RETURN_KEY } from "../account/AccountDialog";
import { useAccount } from "../account/AccountProvider";
import { currentScope, profileSessionStorage } from "../common/commands";
import { ACCOUNT_PAGE_PREFIX, COMMERCE_ORIGIN_PREFIX } from "../account/subPages";

export const RETURN_LIFETIME_MS = 900000;
export const DATA_PAGE_KEY = "kestrova.data-page.v1";
export const CATALOG_QUERY_KEY = "kestrova.data-catalog.query.v1";
export const CATALOG_CATEGORY_KEY = "kestrova.data-catalog.category.v1";
export const CARRIED_KEYS = [DATA_PAGE_KEY, CATALOG_QUERY_KEY, CATALOG_CATEGORY_KEY];
// The account page keeps its sub-page and the commerce origin under these.
export { ACCOUNT_PAGE_PREFIX, COMMERCE_ORIGIN_PREFIX } from "../account/subPages";

export type ReturnPage = "plans" | "credits" | "data";
export type ReturnOrigin = "data" | "models";

export interface ReturnRecord {
  page: ReturnPage;
  origin: ReturnOrigin;
  context: [string, string][];
  expires: number;
}

interface Storages {
  plain: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  profile: Pick<Storage, "getItem" | "setItem">;
}

const windowStorages = (): Storages => ({ plain: sessionStorage, profile: profileSessionStorage });

export function writeReturnRecord(page: ReturnPage, origin: ReturnOrigin, now = Date.now(), storages: Storages = windowStorages()) {
  const context: [string, string][] = [];
  if (origin === "data") {
    for (const key of CARRIED_KEYS) {
      const value = storages.profile.getItem(key);
      if (value !== null) context.push([key, value]);
    }
  }
  const record: ReturnRecord = { page, origin, context, expires: now + RETURN_LIFETIME_MS };
  try {
    storages.plain.setItem(SIGN_IN_RETURN_KEY, JSON.stringify(record));
  } catch {
    // Without the record the sign-in simply returns nowhere.
  }
}

// Takes the record (it is removed whatever it holds) and answers it when it
// is readable, unexpired and names a known page and origin.
export function takeReturnRecord(now = Date.now(), storages: Storages = windowStorages()): ReturnRecord | null {
  let raw: string | null;
  try {
    raw = storages.plain.getItem(SIGN_IN_RETURN_KEY);
    storages.plain.removeItem(SIGN_IN_RETURN_KEY);
  } catch {
    return null;
  }
  if (raw === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null) return null;
  const record = value as Partial<ReturnRecord>;
  if (record.page !== "plans" && record.page !== "credits" && record.page !== "data") return null;
  if (record.origin !== "data" && record.origin !== "models") return null;
  if (typeof record.expires !== "number" || !(record.expires > now)) return null;
  const context = Array.isArray(record.context)
    ? record.context.filter((pair): pair is [string, string] =>
      Array.isArray(pair) && CARRIED_KEYS.includes(pair[0]) && typeof pair[1] === "string")
    : [];
  return { page: record.page, origin: record.origin, context, expires: record.expires };
}

// Restores the carried keys and names the settings page to open.
export function applyReturnRecord(record: ReturnRecord, accountId: string, storages: Storages = windowStorages()): "data" | "account" {
  for (const [key, value] of record.context) storages.profile.setItem(key, value);
  if (record.page === "data") return "data";
  storages.profile.setItem(`${COMMERCE_ORIGIN_PREFIX}${accountId}`, record.origin);
  storages.profile.setItem(`${ACCOUNT_PAGE_PREFIX}${accountId}`, record.page);
  return "account";
}

let taken = false;

// Once a session of the page's own profile exists (not the guest page that
// is about to reload), the record is taken and its page opened.
export function useSignInReturn(open: (page: "data" | "account") => void) {
  const id = useAccount().session?.account.id ?? null;
  useEffect(() => {
    if (id === null || taken || currentScope() === "guest") return;
    taken = true;
    const record = takeReturnRecord();
    if (record !== null) open(applyReturnRecord(record, id));
  }, [id, open]);
}
