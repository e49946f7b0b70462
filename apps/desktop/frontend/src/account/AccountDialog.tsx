// The account dialog: the screen of the gate that holds the window (the
// preparation of the first market data), or the connection error with
// "重新连接", or the sign-in methods (WeChat first, the phone code form
// behind the switch).

import { useCallback, useLayoutEffect, useState, useSyncExternalStore, type ComponentType } from "react";
import { call } from "../common/commands";
import type { AccountState, AccountStateValue } from "./accountState";
import { Dialog } from "../common/Dialog";
import { PhoneCodeForm } from "./PhoneCodeForm";
import { readSession, type AccountSession, type SmsChallenge } from "./records";
import { WechatSignIn } from "./WechatSignIn";
import { dropHeldMessage, HELD_MESSAGE_NOTE, heldMessageVersion, holdComposerText, messageHeld, subscribeHeldMessage } from "../common/heldMessage";

// Written by the screens that send a guest to sign in before a purchase or a
// data page; closing the dialog without signing in drops it.
export const SIGN_IN_RETURN_KEY = "kestrova.commerce-login.v1";

const loginSession = async (challengeId: string, code: string): Promise<AccountSession> => {
  const session = readSession(await call("account_login", { challengeId, code }));
  if (session === null) throw "账户服务响应无效";
  return session;
};

export function AccountDialog({ value, state, Held = null }: {
  value: AccountStateValue;
  state: AccountState;
  Held?: ComponentType<{ account: AccountStateValue; state: AccountState }> | null;
}) {
  if (Held !== null) return <Held account={value} state={state} />;
  return <SignInDialog value={value} state={state} />;
}

function SignInDialog({ value, state }: { value: AccountStateValue; state: AccountState }) {
  const [method, setMethod] = useState<"wechat" | "phone">("wechat");
  const [busy, setBusyState] = useState(false);
  const setBusy = useCallback((next: boolean) => setBusyState(next), []);
  const session = value.session;
  // Whatever opened the sign-in, the guest's composer text waits for it (a
  // send has kept it already).
  const signedOut = session === null;
  useLayoutEffect(() => {
    if (signedOut) holdComposerText();
  }, [signedOut]);
  useSyncExternalStore(subscribeHeldMessage, heldMessageVersion);
  const held = session === null && messageHeld();
  const close = () => {
    state.close();
    setMethod("wechat");
    try {
      sessionStorage.removeItem(SIGN_IN_RETURN_KEY);
    } catch {
      // Nothing to drop.
    }
    dropHeldMessage();
  };
  const signedIn = (next: AccountSession) => state.changed(next);
  const description = session !== null
    ? session.account.phone_masked
    : method === "wechat" ? "微信扫码关注米芙实验室即可登录。" : "通过手机接收短信登录。";
  return (
    <Dialog title={session !== null ? "账户" : "登录 Kestrova"} description={description} closeLabel="关闭账户窗口"
      onClose={close} blocked={busy} className="account-dialog">
      {value.error !== "" ? (
        <div className="account-connection">
          <p className="form-error" role="alert">{value.error}</p>
          <button type="button" className="button button-primary" disabled={value.loading} onClick={() => void state.show()}>重新连接</button>
        </div>
      ) : (
        <>
          {held ? <p className="form-status account-held-message" role="status">{HELD_MESSAGE_NOTE}</p> : null}
          {method === "wechat" ? (
            <WechatSignIn onSession={signedIn} onBusy={setBusy} />
          ) : (
            <PhoneCodeForm onSession={signedIn} onBusy={setBusy}
              sendCode={(phone) => call<SmsChallenge>("account_send_code", { phone })} login={loginSession} />
          )}
          <button type="button" className="link-button method-switch" disabled={busy}
            onClick={() => {
              setBusyState(false);
              setMethod(method === "wechat" ? "phone" : "wechat");
            }}>
            {method === "wechat" ? "使用手机验证码登录" : "使用微信扫码登录"}
          </button>
        </>
      )}
    </Dialog>
  );
}
