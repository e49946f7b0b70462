// The account menu: the signed-in user's avatar and name with the model
// balance, "补充额度", "账户", "设置" and "退出登录" (asked as on the account
// page, this device only); for a guest a "未登录" button that asks for sign-in.

import { useEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useDismiss } from "../common/layers";
import { SignOutDialog } from "./SignOutDialog";
import { OPEN_SETTINGS_EVENT } from "../common/conversation";
import { OPEN_ACCOUNT_EVENT, useAccount, useAccountState } from "./AccountProvider";
import { openAccountPage } from "./subPages";
import { useWallet } from "../wallet";
import { MenuBalance } from "../wallet/Balance";
import "../wallet/wallet.css";
import defaultAvatar from "./default-avatar.svg";

export function accountName(value: { profile: { display_name: string } | null; session: { account: { phone_masked: string } } | null }): string {
  return value.profile?.display_name || value.session?.account.phone_masked || "微信用户";
}

export function Avatar({ src, name, size = 24 }: { src?: string; name?: string; size?: number }) {
  return (
    <img className="avatar" src={src || defaultAvatar} alt={src ? (name ? `${name}的头像` : "头像") : ""} width={size} height={size}
      aria-hidden={src ? undefined : true} draggable={false} />
  );
}

export function AccountMenu() {
  const value = useAccount();
  const state = useAccountState();
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  // The balance is read while the menu is open.
  const wallet = useWallet(open ? value.session?.account.id ?? null : null);

  useEffect(() => {
    if (!open) return;
    const anchor = trigger.current?.getBoundingClientRect();
    if (anchor) setPlace({ left: anchor.left, top: anchor.bottom + 8 });
  }, [open]);
  useDismiss(open, [menu, trigger], (restoreFocus) => {
    setOpen(false);
    if (restoreFocus) trigger.current?.focus();
  });

  if (value.session === null) {
    const restoring = value.loading && !value.open;
    return (
      <button type="button" className="account-trigger" aria-label={restoring ? "正在恢复账户" : "登录"} disabled={restoring}
        onClick={() => void state.show()}>
        <Avatar />
        <span className="account-trigger-name">{restoring ? "正在恢复账户…" : "未登录"}</span>
      </button>
    );
  }

  const name = accountName(value);
  return (
    <>
      <button ref={trigger} type="button" className="account-trigger" aria-label="应用菜单" aria-haspopup="menu" aria-expanded={open}
        onClick={() => setOpen((now) => !now)}>
        <Avatar src={value.profile?.avatar} name={value.profile?.display_name} />
        <span className="account-trigger-name">{name}</span>
      </button>
      {open
        ? createPortal(
            <div ref={menu} className="account-menu" role="menu" aria-label="应用菜单"
              style={{ left: place?.left ?? 0, top: place?.top ?? 0, visibility: value.loading && !value.leaving ? "hidden" : place ? "visible" : "hidden" }}>
              <MenuBalance wallet={wallet} />
              <button type="button" role="menuitem" className="menu-item" onClick={() => {
                setOpen(false);
                if (value.session !== null) openAccountPage(value.session.account.id, "credits", "conversation");
              }}>
                补充额度
              </button>
              <hr className="menu-separator" />
              <button type="button" role="menuitem" className="menu-item" disabled={value.loading}
                onClick={() => {
                  setOpen(false);
                  window.dispatchEvent(new CustomEvent(OPEN_ACCOUNT_EVENT));
                }}>
                账户
              </button>
              <button type="button" role="menuitem" className="menu-item"
                onClick={() => {
                  setOpen(false);
                  window.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT));
                }}>
                <span>设置</span>
                <span className="menu-shortcut">Ctrl+,</span>
              </button>
              <hr className="menu-separator" />
              <button type="button" role="menuitem" className="menu-item" onClick={() => {
                setOpen(false);
                setConfirming(true);
              }}>
                <span>退出登录</span>
              </button>
            </div>,
            document.body,
          )
        : null}
      {confirming ? <SignOutDialog onClose={() => setConfirming(false)} /> : null}
    </>
  );
}
