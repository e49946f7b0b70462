// The command layer: every screen calls the desktop through `call`. It ties
// each call to the profile that was active when the call started (the scope,
// learned once per page load and sent back as `profileScope`), cancels calls
// that a profile switch overtakes (also those the desktop refuses for it
// before "profile-changed" reaches the page), hides the desktop's short
// refusals while the research project is being updated, and turns the
// guest's sign-in refusal into the sign-in window. It also owns the page's
// interface-state store.

import { hasDesktop, invoke, listen } from "./desktop";
import { InterfaceStateStore, type Changes } from "./interfaceState";

export const CANCELLED_TEXT = "请求已取消";
export const PROJECT_UPDATING = "研究工程正在更新，请稍后重试。";
// The desktop's refusals of a call that a profile switch overtook: its scope
// is no longer the active one, or the switch is still under way.
export const SCOPE_SWITCHED = "账户已切换，请重新操作。";
export const PROFILE_SWITCHING = "账户正在切换，请稍后重试。";
export const SIGN_IN_NEEDED = "请先登录 Kestrova";
export const LOGIN_REQUIRED_EVENT = "kestrova-login-required";
export const RETRY_INTERVAL_MS = 200;
export const RETRY_DEADLINE_MS = 30000;

// These calls switch the profile or end the program: the interface state is
// written out before them.
const FLUSH_FIRST = new Set(["account_login", "account_logout", "account_refresh", "update_install"]);

export class CancelledError extends Error {
  override name = "AbortError";
  constructor() {
    super(CANCELLED_TEXT);
  }
}

export function isCancelled(error: unknown): error is CancelledError {
  return error instanceof CancelledError;
}

let scope = "";
let generation = 0;
let reloadPage: () => void = () => location.reload();

const raise = (event: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(event, { detail }));

export const interfaceState = new InterfaceStateStore({
  send: (values: Changes) => (scope === "guest" ? Promise.resolve(null) : call("ui_state_set", { values })),
  read: () => call("ui_state_get"),
  storage: () => {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  },
  raise,
});

export function currentScope(): string {
  return scope;
}

// The text of an error value: the value itself, an Error's message, or the
// `message` of an error record.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return "";
}

export function isGuestSignInError(error: unknown): boolean {
  return scope === "guest" && errorText(error).includes(SIGN_IN_NEEDED);
}

// True when someone is signed in; for the guest it opens the sign-in window.
export function requireSignIn(): boolean {
  if (scope !== "guest") return true;
  raise(LOGIN_REQUIRED_EVENT);
  return false;
}

export function flushInterfaceState(): Promise<void> {
  return interfaceState.flush();
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function call<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T> {
  if (FLUSH_FIRST.has(command)) {
    // A failed flush keeps its changes in the pending copy and shows its
    // notice; the call itself goes on.
    await interfaceState.flush().catch(() => {});
  }
  const ownScope = scope;
  const ownGeneration = generation;
  const deadline = Date.now() + RETRY_DEADLINE_MS;
  const stale = () => scope !== ownScope || generation !== ownGeneration;
  for (;;) {
    if (stale()) throw new CancelledError();
    const sent = ownScope === "" ? (args ?? {}) : { ...(args ?? {}), profileScope: ownScope };
    let failure: { error: unknown } | null = null;
    let result: T | undefined;
    try {
      result = await invoke<T>(command, sent);
    } catch (error) {
      failure = { error };
    }
    if (stale()) throw new CancelledError();
    if (failure === null) return result as T;
    // The switch ran ahead of its "profile-changed": the page reloads once
    // it ends, so the call ends as one that outlived it. A switch still
    // under way is waited out like an update: it ends in the new scope
    // (cancelled then) or, when it fails, in this one (the call goes on).
    const refusal = errorText(failure.error);
    if (refusal === SCOPE_SWITCHED) throw new CancelledError();
    if ((failure.error === PROJECT_UPDATING || refusal === PROFILE_SWITCHING) && Date.now() < deadline) {
      await sleep(RETRY_INTERVAL_MS);
      continue;
    }
    if (ownScope === "guest" && errorText(failure.error).includes(SIGN_IN_NEEDED)) raise(LOGIN_REQUIRED_EVENT);
    throw failure.error;
  }
}

export interface StartOptions {
  reload?: () => void;
}

// Learns the scope, loads the interface state, mirrors it into the window's
// storage and follows profile switches. Rejects (the application does not
// start) when the scope or the stored state cannot be read.
export async function startCommandLayer({ reload }: StartOptions = {}): Promise<void> {
  if (reload) reloadPage = reload;
  if (!hasDesktop) return;
  const answered = await invoke<unknown>("profile_scope");
  scope = typeof answered === "string" ? answered : "";
  generation += 1;
  await interfaceState.load(scope);
  try {
    for (const [key, value] of interfaceState.entries()) localStorage.setItem(scopedKey(key), value);
  } catch {
    // Only a head start for code that reads the window's storage directly.
  }
  if (scope === "guest") removeGuestKeys();
  await listen<unknown>("profile-changed", ({ payload }) => {
    if (payload === scope) return;
    generation += 1;
    const root = document.getElementById("root");
    if (root) root.style.visibility = "hidden";
    reloadPage();
  });
  await listen("login-required", () => raise(LOGIN_REQUIRED_EVENT));
}

export const PROFILE_KEY_PREFIX = "kestrova.profile.v1:";

export function scopedKey(key: string): string {
  return scope === "" || scope === "fixture" ? key : `${PROFILE_KEY_PREFIX}${scope}:${key}`;
}

function removeGuestKeys() {
  const prefix = `${PROFILE_KEY_PREFIX}guest:`;
  for (const storage of [globalThis.localStorage, globalThis.sessionStorage]) {
    try {
      const doomed: string[] = [];
      for (let index = 0; index < storage.length; index += 1) {
        const key = storage.key(index);
        if (key !== null && key.startsWith(prefix)) doomed.push(key);
      }
      for (const key of doomed) storage.removeItem(key);
    } catch {
      // Nothing to clean in a storage that cannot be read.
    }
  }
}

// The profile's local storage: the interface-state store once it is loaded,
// and the window's local storage under the profile's key.
export const profileLocalStorage = {
  getItem(key: string): string | null {
    if (interfaceState.ready) return interfaceState.getItem(key);
    try {
      return localStorage.getItem(scopedKey(key));
    } catch {
      return null;
    }
  },
  setItem(key: string, value: string) {
    interfaceState.setItem(key, value);
    try {
      localStorage.setItem(scopedKey(key), value);
    } catch {
      // The store keeps it.
    }
  },
  removeItem(key: string) {
    interfaceState.setItem(key, null);
    try {
      localStorage.removeItem(scopedKey(key));
    } catch {
      // The store keeps it.
    }
  },
};

// The profile's session storage: the window's session storage only.
export const profileSessionStorage = {
  getItem(key: string): string | null {
    try {
      return sessionStorage.getItem(scopedKey(key));
    } catch {
      return null;
    }
  },
  setItem(key: string, value: string) {
    try {
      sessionStorage.setItem(scopedKey(key), value);
    } catch {
      // Session state is a convenience.
    }
  },
  removeItem(key: string) {
    try {
      sessionStorage.removeItem(scopedKey(key));
    } catch {
      // Session state is a convenience.
    }
  },
};
