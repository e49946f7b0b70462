// The account session provider: restores the sign-in at window start, opens
// the account dialog when asked ("kestrova-login-required", `show`), hides the
// application behind "正在退出登录…" while signing out, keeps the profile fresh
// and sends the activity heartbeat while someone is signed in. A gate (the
// preparation of the first market data) may hold the window: the dialog then
// shows the gate's screen and nothing else can be reached.

import { createContext, useContext, useEffect, useSyncExternalStore, type ComponentType, type ReactNode } from "react";
import { currentScope, LOGIN_REQUIRED_EVENT } from "../common/commands";
import { BrandLoading } from "../common/BrandLoading";
import { AccountDialog } from "./AccountDialog";
import { accountState as windowAccountState, type AccountState, type AccountStateValue } from "./accountState";
import { startHeartbeat } from "./heartbeat";
import "./account.css";

// One event opens the account page, whoever raises it.
export { OPEN_ACCOUNT_EVENT } from "../common/conversation";
export const LEAVING_LABEL = "正在退出登录…";

const AccountContext = createContext<AccountState>(windowAccountState);

export function useAccountState(): AccountState {
  return useContext(AccountContext);
}

export function useAccount(): AccountStateValue {
  const state = useAccountState();
  return useSyncExternalStore(state.subscribe, state.get);
}

// What holds the window for an account: `useHolds` is a hook (called on
// every render of the provider) answering whether the window is held now,
// `Screen` what the account dialog shows meanwhile.
export interface AccountGate {
  useHolds(account: AccountStateValue, scope: string): boolean;
  Screen: ComponentType<{ account: AccountStateValue; state: AccountState }>;
}

const NO_GATE: AccountGate = { useHolds: () => false, Screen: () => null };

interface AccountProviderProps {
  children: ReactNode;
  gate?: AccountGate;
  // Whether the research data list active runs (they count as activity).
  activeRuns?: () => boolean;
  state?: AccountState;
}

export function AccountProvider({ children, gate = NO_GATE, activeRuns = () => false, state = windowAccountState }: AccountProviderProps) {
  const value = useSyncExternalStore(state.subscribe, state.get);
  const accountId = value.session?.account.id ?? null;

  useEffect(() => {
    void state.restore();
    const onLoginRequired = () => void state.show();
    window.addEventListener(LOGIN_REQUIRED_EVENT, onLoginRequired);
    return () => window.removeEventListener(LOGIN_REQUIRED_EVENT, onLoginRequired);
  }, [state]);

  useEffect(() => {
    if (accountId === null) return;
    return state.followProfile();
  }, [accountId, state]);

  useEffect(() => {
    if (accountId === null || currentScope() === "guest") return;
    const heartbeat = startHeartbeat({ activeRuns });
    return () => heartbeat.stop();
    // The research data's getter is read at each heartbeat.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [accountId]);

  // While the gate holds the window nothing else can be reached.
  const preparing = gate.useHolds(value, currentScope());
  const dialog = value.open || preparing;
  return (
    <AccountContext.Provider value={state}>
      <div className="account-content" hidden={value.leaving} inert={preparing} style={value.leaving ? { display: "none" } : undefined}>
        {children}
      </div>
      {value.leaving ? (
        <div className="account-leaving">
          <BrandLoading label={LEAVING_LABEL} />
          <p aria-hidden="true">{LEAVING_LABEL}</p>
        </div>
      ) : null}
      {dialog && !value.leaving ? <AccountDialog value={value} state={state} Held={preparing ? gate.Screen : null} /> : null}
    </AccountContext.Provider>
  );
}
