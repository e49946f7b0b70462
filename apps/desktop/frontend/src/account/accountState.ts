// The window's account state: the signed-in session (or none), the account
// dialog's open flag, sign-out, and the profile of the signed-in account,
// refreshed at once, every minute and on window focus while an id is known.

import { call } from "../common/commands";
import { hasDesktop } from "../common/desktop";
import { accountErrorText, ignoredFailure, readProfile, readSession, type AccountProfile, type AccountSession } from "./records";

export const REFRESH_WITHIN_MS = 86400000;
export const PROFILE_INTERVAL_MS = 60000;

export interface AccountStateValue {
  session: AccountSession | null;
  loading: boolean;
  error: string;
  open: boolean;
  leaving: boolean;
  profile: AccountProfile | null;
  profileError: string;
}

type Call = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

// Resolves once the window has drawn what was set before it: the frame after
// the next one begins only when the next one was shown.
export const afterPaint = () => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

export function createAccountState(invoke: Call = call, now: () => number = () => Date.now(), painted: () => Promise<void> = afterPaint) {
  let value: AccountStateValue = {
    session: null, loading: true, error: "", open: false, leaving: false, profile: null, profileError: "",
  };
  const subscribers = new Set<() => void>();
  const set = (changes: Partial<AccountStateValue>) => {
    value = { ...value, ...changes };
    subscribers.forEach((subscriber) => subscriber());
  };
  let showing = false;
  let profileSequence = 0;
  const accountId = () => value.session?.account.id ?? null;

  const state = {
    get: () => value,
    subscribe(subscriber: () => void) {
      subscribers.add(subscriber);
      return () => subscribers.delete(subscriber);
    },

    // Window start: the stored sign-in, refreshed when it ends within a day.
    async restore(): Promise<void> {
      if (!hasDesktop && invoke === call) {
        set({ loading: false });
        return;
      }
      try {
        let session = readSession(await invoke("account_current"));
        if (session !== null && Date.parse(session.expires_at) - now() < REFRESH_WITHIN_MS) {
          try {
            session = readSession(await invoke("account_refresh")) ?? session;
          } catch {
            // The session from account_current stays.
          }
        }
        set({ session, open: session === null ? true : value.open, loading: false });
      } catch (error) {
        if (ignoredFailure(error)) return;
        set({ error: accountErrorText(error), open: true, loading: false });
      }
    },

    // Asks for sign-in: the dialog opens exactly when no one is signed in.
    async show(): Promise<void> {
      if (value.loading || showing) return;
      showing = true;
      set({ loading: true });
      try {
        const session = readSession(await invoke("account_current"));
        set({ session, error: "", open: session === null, loading: false });
      } catch (error) {
        if (ignoredFailure(error)) return;
        set({ error: accountErrorText(error), open: true, loading: false });
      } finally {
        showing = false;
        if (value.loading) set({ loading: false });
      }
    },

    changed(session: AccountSession | null) {
      profileSequence += 1;
      set({ profile: null, profileError: "", session, error: "", open: false });
    },

    close() {
      set({ open: false });
    },

    async logout(allSessions: boolean): Promise<boolean> {
      if (value.leaving) return false;
      set({ leaving: true, loading: true, error: "" });
      try {
        // "正在退出登录…" is in view before the desktop takes up the sign-out,
        // which may keep it from drawing the window for a while.
        await painted();
        await invoke("account_logout", { allSessions });
        state.changed(null);
        return true;
      } catch (error) {
        if (!ignoredFailure(error)) set({ error: accountErrorText(error) });
        return false;
      } finally {
        set({ leaving: false, loading: false });
      }
    },

    // A binding's answer: the same account with its new identities.
    updateSession(session: AccountSession) {
      if (value.session !== null && value.session.account.id === session.account.id) set({ session });
    },

    // Answers whether the profile could be read (an answer overtaken by a
    // newer request or another account counts as read).
    async refreshProfile(): Promise<boolean> {
      const id = accountId();
      if (id === null) return true;
      const sequence = ++profileSequence;
      try {
        const profile = readProfile(await invoke("commerce_request", { request: { operation: "profile" } }));
        if (sequence !== profileSequence || accountId() !== id) return true;
        if (profile === null || profile.account_id !== id) return false;
        set({ profile, profileError: "" });
        return true;
      } catch (error) {
        if (sequence !== profileSequence || accountId() !== id || ignoredFailure(error)) return true;
        set({ profileError: accountErrorText(error) });
        return false;
      }
    },

    // Keeps the profile of the signed-in account fresh; answers the stop.
    followProfile(): () => void {
      if (accountId() === null) return () => {};
      if (value.profile !== null && value.profile.account_id !== accountId()) set({ profile: null });
      void state.refreshProfile();
      const timer = setInterval(() => void state.refreshProfile(), PROFILE_INTERVAL_MS);
      const onFocus = () => void state.refreshProfile();
      window.addEventListener("focus", onFocus);
      return () => {
        clearInterval(timer);
        window.removeEventListener("focus", onFocus);
      };
    },
  };
  return state;
}

export type AccountState = ReturnType<typeof createAccountState>;

export const accountState = createAccountState();
