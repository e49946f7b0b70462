// The settings page "账户" (loaded on first use): for a guest the sign-in
// section; for a signed-in user the profile (avatar, display name, badge), the
// data subscription and further grants, the model balance, the bound phone
// and WeChat with their binding dialogs, and sign-out; and the sub-pages
// "数据订阅", "补充模型额度", "我的订单" and "额度明细" with their header.

import { useCallback, useEffect, useRef, useState } from "react";
import { call } from "../common/commands";
import { Badge, BusyLabel, LoadingIndicator, Placeholder, PlaceholderGroup, Spinner } from "../common/elements";
import { operationNotices } from "../common/notices";
import { Avatar } from "./AccountMenu";
import { OPEN_ACCOUNT_EVENT, useAccount, useAccountState } from "./AccountProvider";
import type { AccountState } from "./accountState";
import { AvatarError, avatarFromFile } from "./avatar";
import { furtherGrants, subscriptionBadge, subscriptionLine } from "./badge";
import { Dialog } from "../common/Dialog";
import { PhoneCodeForm } from "./PhoneCodeForm";
import { QrFrame } from "./QrFrame";
import { SignOutDialog } from "./SignOutDialog";
import { accountErrorText, ignoredFailure, readSession, type AccountProfile, type AccountSession, type SmsChallenge, type WechatScan } from "./records";
import { POLL_INTERVAL_MS } from "./WechatSignIn";
import { useSubscriptionPreview } from "./preview";
import {
  BACK_LABELS, commercePagesLoader, readOrigin, readSubPage, SUB_PAGE_LINES, SUB_PAGE_TITLES, writeOrigin, writeSubPage,
  type AccountSubPage, type CommerceOrigin, type CommercePages,
} from "./subPages";
import { useMonthUsage, useWallet } from "../wallet";
import { AccountBalance } from "../wallet/Balance";
import { UsagePage } from "../wallet/UsagePage";
import "../wallet/wallet.css";

export const AVATAR_NOTICE = "avatar";
export const NAME_LIMIT = 40;


function PencilIcon() {
  return (
    <svg className="icon" viewBox="0 0 24 24" width={14} height={14} aria-hidden="true" focusable="false" fill="none"
      stroke="currentColor" strokeWidth="1.5" strokeLinejoin="round">
      <path d="M4 20h4L19 9l-4-4L4 16z" />
    </svg>
  );
}

const sessionOf = (value: unknown): AccountSession => {
  const session = readSession(value);
  if (session === null) throw "账户服务响应无效";
  return session;
};

function Hero({ profile, busyName, onEditName }: { profile: AccountProfile | null; busyName: boolean; onEditName: () => void }) {
  const state = useAccountState();
  const chooser = useRef<HTMLInputElement>(null);
  const [saving, setSaving] = useState(false);
  const badge = subscriptionBadge(profile, useSubscriptionPreview().mode, Date.now());
  const choose = async (file: File | undefined) => {
    if (chooser.current) chooser.current.value = "";
    if (!file) return;
    operationNotices.dismiss(AVATAR_NOTICE);
    setSaving(true);
    try {
      const avatar = await avatarFromFile(file);
      await call("commerce_request", { request: { operation: "save_avatar", avatar } });
      await state.refreshProfile();
    } catch (error) {
      if (!ignoredFailure(error)) {
        operationNotices.error(AVATAR_NOTICE, error instanceof AvatarError ? error.message : accountErrorText(error));
      }
    } finally {
      setSaving(false);
    }
  };
  const name = profile?.display_name ?? "";
  return (
    <div className="account-hero">
      <button type="button" className="avatar-button" aria-label="编辑头像" disabled={profile === null || busyName || saving}
        onClick={() => chooser.current?.click()}>
        {profile === null ? <Placeholder kind="circle" width="88px" height="88px" /> : <Avatar src={profile.avatar} name={name} size={88} />}
        <span className="avatar-overlay" aria-hidden="true">{saving ? <Spinner /> : <PencilIcon />}</span>
      </button>
      <input ref={chooser} type="file" hidden accept="image/png,image/jpeg,image/webp" aria-label="选择头像" title="选择头像"
        onChange={(event) => void choose(event.target.files?.[0])} />
      <button type="button" className="name-button" aria-label="编辑显示名称" disabled={profile === null || saving} onClick={onEditName}>
        {profile === null ? <Placeholder kind="text" width="8em" /> : <span>{name || "设置显示名称"}</span>}
        <PencilIcon />
      </button>
      <Badge tone={badge.tone} tooltip={badge.tooltip}>{badge.label}</Badge>
    </div>
  );
}

function NameDialog({ profile, onClose, state }: { profile: AccountProfile; onClose: () => void; state: AccountState }) {
  const [name, setName] = useState(profile.display_name);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const save = async () => {
    const trimmed = name.trim();
    if (trimmed === "" || saving) return;
    setSaving(true);
    setError("");
    try {
      // The avatar goes back unchanged: none (null) when the profile has none.
      await call("commerce_request", { request: { operation: "save_profile", display_name: trimmed, avatar: profile.avatar || null } });
      await state.refreshProfile();
      onClose();
    } catch (failure) {
      if (!ignoredFailure(failure)) setError(accountErrorText(failure));
      setSaving(false);
    }
  };
  return (
    <Dialog title="编辑显示名称" closeLabel="关闭名称编辑" onClose={onClose} blocked={saving} width={480}>
      <form className="name-form" onSubmit={(event) => {
        event.preventDefault();
        void save();
      }}>
        <label className="field">
          <span className="field-label">显示名称</span>
          <input type="text" maxLength={NAME_LIMIT} value={name} onChange={(event) => setName(event.target.value)} />
        </label>
        {error !== "" ? <p className="form-error" role="alert">{error}</p> : null}
        <div className="dialog-actions">
          <button type="button" className="button button-secondary" disabled={saving} onClick={onClose}>取消</button>
          <button type="submit" className="button button-primary" disabled={saving || name.trim() === ""}>
            <BusyLabel busy={saving}>保存</BusyLabel>
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function PhoneBindingDialog({ onDone, onClose }: { onDone: (session: AccountSession) => void; onClose: () => void }) {
  const [busy, setBusyState] = useState(false);
  const setBusy = useCallback((next: boolean) => setBusyState(next), []);
  return (
    <Dialog title="绑定手机号" description="绑定后可使用手机验证码登录。" closeLabel="关闭手机号绑定" onClose={onClose} blocked={busy}>
      <PhoneCodeForm submitLabel="确认绑定" onBusy={setBusy} onSession={onDone}
        sendCode={(phone) => call<SmsChallenge>("phone_bind_code", { phone })}
        login={async (challengeId, code) => sessionOf(await call("phone_bind", { challengeId, code }))} />
    </Dialog>
  );
}

const readScan = (value: unknown, before: WechatScan | null): WechatScan => {
  const answer = (typeof value === "object" && value !== null ? value : {}) as Partial<WechatScan>;
  return {
    id: typeof answer.id === "string" ? answer.id : before?.id ?? "",
    state: typeof answer.state === "string" ? answer.state : before?.state ?? "",
    expires_at: typeof answer.expires_at === "string" ? answer.expires_at : before?.expires_at ?? "",
    image: typeof answer.image === "string" && answer.image !== "" ? answer.image : before?.image,
  };
};

// A new scan at every opening and refresh; leaving the dialog, whatever
// happened, cancels the scan it started last.
function WechatBindingDialog({ onDone, onClose }: { onDone: (session: AccountSession) => void; onClose: () => void }) {
  const [scan, setScan] = useState<WechatScan | null>(null);
  const [error, setError] = useState("");
  const [refreshing, setRefreshing] = useState(false);
  const [binding, setBinding] = useState(false);
  const run = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const started = useRef<string | null>(null);
  const left = useRef(false);
  const bindingRef = useRef(false);
  const refreshingRef = useRef(false);

  const cancel = (id: string) => void call("identity_wechat_cancel", { id }).catch(() => {});

  const poll = async (own: number, before: WechatScan) => {
    try {
      const next = readScan(await call("identity_wechat_poll", { id: before.id }), before);
      if (own !== run.current) return;
      setScan(next);
      follow(own, next);
    } catch (failure) {
      if (own === run.current && !ignoredFailure(failure)) setError(accountErrorText(failure));
    }
  };
  const follow = (own: number, next: WechatScan) => {
    if (next.state === "waiting") timer.current = setTimeout(() => void poll(own, next), POLL_INTERVAL_MS);
    else if (next.state === "ready") void bind(own, next.id);
  };
  const bind = async (own: number, id: string) => {
    bindingRef.current = true;
    setBinding(true);
    try {
      const session = sessionOf(await call("identity_wechat_bind", { id }));
      if (own === run.current) onDone(session);
    } catch (failure) {
      if (own === run.current && !ignoredFailure(failure)) setError(accountErrorText(failure));
    } finally {
      bindingRef.current = false;
      if (!left.current) setBinding(false);
    }
  };
  const start = async () => {
    run.current += 1;
    clearTimeout(timer.current);
    const own = run.current;
    try {
      const next = readScan(await call("identity_wechat_start"), null);
      if (left.current) {
        cancel(next.id);
        return;
      }
      started.current = next.id;
      if (own !== run.current) return;
      setScan(next);
      follow(own, next);
    } catch (failure) {
      if (own === run.current && !ignoredFailure(failure)) setError(accountErrorText(failure));
    } finally {
      if (own === run.current && !left.current) {
        refreshingRef.current = false;
        setRefreshing(false);
      }
    }
  };
  useEffect(() => {
    left.current = false;
    void start();
    return () => {
      left.current = true;
      run.current += 1;
      clearTimeout(timer.current);
      if (started.current !== null) cancel(started.current);
      started.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  const refresh = () => {
    if (bindingRef.current || refreshingRef.current) return;
    refreshingRef.current = true;
    setScan(null);
    setError("");
    setRefreshing(true);
    void start();
  };
  return (
    <Dialog title="绑定微信" description="使用微信扫码，将微信绑定到当前账户。" closeLabel="关闭微信绑定" onClose={onClose} blocked={binding}>
      {error !== "" ? (
        <div className="wechat-error">
          <p className="form-error" role="alert">{error}</p>
          <button type="button" className="button button-secondary" disabled={binding} onClick={refresh}>重试</button>
        </div>
      ) : (
        <QrFrame label="微信绑定二维码" src={scan?.image} state={scan?.state} refreshing={refreshing} busy={binding} onRefresh={refresh} />
      )}
      {binding ? <LoadingIndicator label="正在绑定…" /> : null}
    </Dialog>
  );
}

type OpenDialog = "name" | "phone" | "wechat" | "sign-out" | null;

function IdentityRow({ title, description, bound, label, onBind }: { title: string; description: string; bound: boolean; label: string; onBind: () => void }) {
  return (
    <div className="account-row">
      <div className="account-row-text">
        <span className="account-row-title">{title}</span>
        <span className="account-row-description">{description}</span>
      </div>
      {bound ? <span className="account-row-state">已绑定</span> : (
        <button type="button" className="button button-secondary" aria-label={label} onClick={onBind}>绑定</button>
      )}
    </div>
  );
}

// The hub of the sub-pages: the header with its title and, off the profile,
// the back button named by where the user came from.
function useSubPage(accountId: string | null, onCloseSettings?: () => void, onSelectSettingsPage?: (page: "data" | "models") => void) {
  const [page, setPage] = useState<AccountSubPage>(() => (accountId === null ? "profile" : readSubPage(accountId)));
  const [origin, setOrigin] = useState<CommerceOrigin>(() => (accountId === null ? "account" : readOrigin(accountId)));
  useEffect(() => {
    if (accountId === null) return;
    const reread = () => {
      setPage(readSubPage(accountId));
      setOrigin(readOrigin(accountId));
    };
    reread();
    window.addEventListener(OPEN_ACCOUNT_EVENT, reread);
    return () => window.removeEventListener(OPEN_ACCOUNT_EVENT, reread);
  }, [accountId]);
  const open = (next: AccountSubPage) => {
    if (accountId === null) return;
    writeSubPage(accountId, next);
    setPage(next);
  };
  const back = () => {
    if (accountId === null) return;
    const from = origin;
    writeOrigin(accountId, null);
    setOrigin("account");
    open("profile");
    if (from === "conversation") onCloseSettings?.();
    else if (from === "data" || from === "models") onSelectSettingsPage?.(from);
  };
  return { page, origin, open, back };
}

function CommercePage({ page, accountId, onOpen }: { page: "plans" | "credits" | "orders"; accountId: string; onOpen: (page: AccountSubPage) => void }) {
  const [pages, setPages] = useState<{ value: CommercePages | null; error: boolean }>({ value: null, error: false });
  useEffect(() => {
    const load = commercePagesLoader();
    if (load === null) {
      setPages({ value: null, error: true });
      return;
    }
    let live = true;
    load().then((module) => live && setPages({ value: module.default, error: false }), () => live && setPages({ value: null, error: true }));
    return () => {
      live = false;
    };
  }, []);
  if (pages.error) return <p className="form-error" role="alert">购买页面暂时无法打开，请稍后重试。</p>;
  if (pages.value === null) return <LoadingIndicator label="正在打开账户" />;
  const Page = page === "plans" ? pages.value.Plans : page === "credits" ? pages.value.Credits : pages.value.Orders;
  return <Page accountId={accountId} onOpen={onOpen} />;
}

export default function AccountPage({ onCloseSettings, onSelectSettingsPage }: {
  onCloseSettings?: () => void;
  onSelectSettingsPage?: (page: "data" | "models") => void;
}) {
  const value = useAccount();
  const state = useAccountState();
  const [dialog, setDialog] = useState<OpenDialog>(null);
  const previewMode = useSubscriptionPreview().mode;
  // The sign-out dialog's checkbox keeps its value between openings while the page is shown.
  const [allSessions, setAllSessions] = useState(false);
  const session = value.session;
  const accountId = session?.account.id ?? null;
  const sub = useSubPage(accountId, onCloseSettings, onSelectSettingsPage);
  // The balance is shown on the overview and the top-up page, and a payment
  // on any sub-page refreshes it: the page holds both stores while shown.
  const wallet = useWallet(accountId);
  const month = useMonthUsage(accountId);
  // A profile of another account is never shown.
  const profile = value.profile !== null && session !== null && value.profile.account_id === session.account.id ? value.profile : null;

  if (session === null || accountId === null) {
    return (
      <div className="account-page">
        <h1 className="page-title">账户</h1>
        {value.error !== "" ? <p className="form-error" role="alert">{value.error}</p> : null}
        <section className="account-section">
          <h2>登录 Mirv’s Lab</h2>
          <p>登录后管理个人资料、订阅和订单。</p>
          <button type="button" className="button button-primary" onClick={() => void state.show()}>登录</button>
        </section>
      </div>
    );
  }

  const bound = (session: AccountSession) => {
    state.updateSession(session);
    setDialog(null);
    void state.refreshProfile();
  };
  const badge = subscriptionBadge(profile, previewMode, Date.now());
  const subscribed = badge.kind === "subscribed" || (badge.kind === "preview" && previewMode === "subscribed");
  const grants = furtherGrants(profile, previewMode);
  const phone = profile?.identities.find((identity) => identity.kind === "phone");
  const wechat = profile?.identities.find((identity) => identity.kind === "wechat");
  const hidden = profile === null && value.profileError !== "";
  const missing = profile === null;
  const blocks = (
    <>
      <Hero profile={profile} busyName={dialog === "name"} onEditName={() => setDialog("name")} />
      <section className="account-section" aria-label="订阅与额度">
        <h2>订阅与额度</h2>
        <div className="account-row">
          <div className="account-row-text">
            <span className="account-row-title">数据订阅</span>
            <span className="account-row-description">{profile === null ? "" : subscriptionLine(badge)}</span>
          </div>
          <button type="button" className="button button-secondary" disabled={missing} onClick={() => sub.open("plans")}>
            {subscribed ? "管理订阅" : "现在订阅"}
          </button>
        </div>
        {grants.map((grant) => (
          <div key={grant.id} className="account-row account-grant">
            <div className="account-row-text">
              <span className="account-row-title">{grant.name}</span>
              <span className="account-row-description">{grant.dates}</span>
            </div>
            <span className="account-row-state">{grant.state}</span>
          </div>
        ))}
        <div className="account-row">
          <div className="account-row-text">
            <span className="account-row-title">账户模型余额</span>
            <AccountBalance wallet={wallet} month={month} />
          </div>
          <span className="account-row-actions">
            <button type="button" className="button button-secondary" disabled={missing} onClick={() => sub.open("credits")}>补充额度</button>
            <button type="button" className="button button-ghost" disabled={missing} onClick={() => sub.open("usage")}>额度明细</button>
          </span>
        </div>
        <button type="button" className="account-row account-nav-row" disabled={missing} onClick={() => sub.open("orders")}>
          <span className="account-row-text">
            <span className="account-row-title">我的订单</span>
            <span className="account-row-description">查看订阅和充值记录</span>
          </span>
          <span aria-hidden="true" className="account-nav-mark">›</span>
        </button>
      </section>
      <section className="account-section" aria-label="账户管理">
        <h2>账户管理</h2>
        <IdentityRow title="手机绑定" description={phone?.label || "未绑定"} bound={phone !== undefined} label="绑定手机号"
          onBind={() => setDialog("phone")} />
        <IdentityRow title="微信绑定" description={wechat !== undefined ? "用于微信扫码登录" : "未绑定"} bound={wechat !== undefined}
          label="绑定微信" onBind={() => setDialog("wechat")} />
      </section>
    </>
  );
  const page = sub.page;
  const line = SUB_PAGE_LINES[page];
  return (
    <div className="account-page" data-account-page={page}>
      <header className="account-page-header">
        {page !== "profile" ? (
          <button type="button" className="button button-ghost account-back" onClick={sub.back}>
            <svg className="icon" viewBox="0 0 24 24" width={16} height={16} aria-hidden="true" focusable="false" fill="none" stroke="currentColor"
              strokeWidth="1.5" strokeLinecap="round" strokeLinejoin="round"><path d="M15 6l-6 6 6 6" /></svg>
            <span>{BACK_LABELS[sub.origin]}</span>
          </button>
        ) : null}
        <h1 className="page-title">{SUB_PAGE_TITLES[page]}</h1>
        {line !== undefined ? <p className="account-page-line">{line}</p> : null}
      </header>
      {value.profileError !== "" ? (
        <div className="account-alert" role="alert">
          <span>{value.profileError}</span>
          <button type="button" className="button button-secondary" onClick={() => void state.refreshProfile()}>重试</button>
        </div>
      ) : null}
      {page === "profile" ? (
        <>
          {hidden ? null : profile === null ? <PlaceholderGroup label="正在获取个人资料">{blocks}</PlaceholderGroup> : blocks}
          <button type="button" className="button button-secondary account-sign-out" onClick={() => setDialog("sign-out")}>退出登录</button>
        </>
      ) : page === "usage" ? <UsagePage key={accountId} accountId={accountId} /> : (
        <CommercePage key={`${accountId}:${page}`} page={page} accountId={accountId} onOpen={sub.open} />
      )}
      {dialog === "name" && profile !== null ? <NameDialog profile={profile} state={state} onClose={() => setDialog(null)} /> : null}
      {dialog === "phone" ? <PhoneBindingDialog onDone={bound} onClose={() => setDialog(null)} /> : null}
      {dialog === "wechat" ? <WechatBindingDialog onDone={bound} onClose={() => setDialog(null)} /> : null}
      {dialog === "sign-out" ? <SignOutDialog everywhere={{ value: allSessions, set: setAllSessions }} onClose={() => setDialog(null)} /> : null}
    </div>
  );
}
