// The account service's error as the account commands answer it, and its
// text: every screen that reads the account service shows it this way.

import { isCancelled } from "./commands";

export const ACCOUNT_UNAVAILABLE = "账户服务暂时不可用，请稍后重试。";

export interface AccountFailure {
  message: string;
  code: string;
  retryAfterSeconds: number;
}

// A record with a `message` is the account service's error; anything else (a
// plain text, a transport failure) is the service being out of reach.
export function accountFailure(error: unknown): AccountFailure {
  if (typeof error === "object" && error !== null && !(error instanceof Error)) {
    const record = error as { message?: unknown; code?: unknown; retry_after_seconds?: unknown };
    if (typeof record.message === "string") {
      const retry = record.retry_after_seconds;
      return {
        message: record.message,
        code: record.code === undefined || record.code === null ? "" : String(record.code),
        retryAfterSeconds: typeof retry === "number" && Number.isFinite(retry) && retry > 0 ? retry : 0,
      };
    }
  }
  return { message: ACCOUNT_UNAVAILABLE, code: "", retryAfterSeconds: 0 };
}

export const accountErrorText = (error: unknown): string => accountFailure(error).message;

// A call that outlived a profile switch: the page reloads, nothing is shown.
export const ignoredFailure = (error: unknown): boolean => isCancelled(error);
