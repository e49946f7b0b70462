// The account records as the desktop's account commands answer them, the
// account error's text, and the checks of the phone code form.

export interface AccountSession {
  account: { id: string; phone_masked: string; created_at: string };
  expires_at: string;
}

export interface SmsChallenge {
  delivery_mode: string;
  challenge_id: string;
  expires_at: string;
  retry_after_seconds: number;
}

export type ScanState = "waiting" | "ready" | "needs_phone" | "expired" | "cancelled" | "consumed" | string;

export interface WechatScan {
  id: string;
  state: ScanState;
  expires_at: string;
  image?: string;
}

export interface Grant {
  id: string;
  product_id: string;
  status: "active" | "scheduled" | "expired" | string;
  starts_at: string;
  expires_at: string;
  name?: string;
}

export interface AccountProfile {
  account_id: string;
  display_name: string;
  avatar: string;
  identities: { kind: "phone" | "wechat" | string; label?: string }[];
  grants: Grant[];
}

export { ACCOUNT_UNAVAILABLE, accountErrorText, accountFailure, ignoredFailure, type AccountFailure } from "../common/accountError";

export const isValidPhone = (phone: string): boolean => /^1[3-9]\d{9}$/.test(phone);
export const isValidCode = (code: string): boolean => /^\d{6}$/.test(code);

export function readSession(value: unknown): AccountSession | null {
  if (typeof value !== "object" || value === null) return null;
  const session = value as Partial<AccountSession>;
  const account = session.account as Partial<AccountSession["account"]> | undefined;
  if (typeof account !== "object" || account === null || typeof account.id !== "string") return null;
  return {
    account: {
      id: account.id,
      phone_masked: typeof account.phone_masked === "string" ? account.phone_masked : "",
      created_at: typeof account.created_at === "string" ? account.created_at : "",
    },
    expires_at: typeof session.expires_at === "string" ? session.expires_at : "",
  };
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

export function readProfile(value: unknown): AccountProfile | null {
  if (typeof value !== "object" || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.account_id !== "string") return null;
  const list = (entry: unknown) => (Array.isArray(entry) ? entry.filter((item) => typeof item === "object" && item !== null) : []);
  return {
    account_id: record.account_id,
    display_name: text(record.display_name),
    avatar: text(record.avatar),
    identities: list(record.identities).map((item) => ({ kind: text(item.kind), label: text(item.label) })),
    grants: list(record.grants).map((item) => ({
      id: text(item.id),
      product_id: text(item.product_id),
      status: text(item.status),
      starts_at: text(item.starts_at),
      expires_at: text(item.expires_at),
      name: text(item.name),
    })),
  };
}
