// The balance blocks: the account overview's (with this month's spending
// and expiring credit), the top-up page's and the account menu's.

import { Placeholder, PlaceholderGroup } from "../common/elements";
import { localDate } from "./dates";
import { moneyText } from "./money";
import type { MonthUsage, Wallet } from "./store";
import type { StoreView } from "./useStore";

export function AccountBalance({ wallet, month }: { wallet: StoreView<Wallet>; month: StoreView<MonthUsage> }) {
  const retry = () => {
    void wallet.refresh();
    void month.refresh();
  };
  const retryButton = <button type="button" className="text-button" onClick={retry}>重试</button>;
  if (wallet.value === null) {
    if (wallet.error !== "") return <span className="wallet-balance wallet-balance-error">额度暂时无法获取 {retryButton}</span>;
    return <PlaceholderGroup label="正在获取额度"><Placeholder kind="text" width="10em" /></PlaceholderGroup>;
  }
  const expiring = wallet.value.expiring;
  return (
    <span className="wallet-balance">
      {wallet.error !== "" ? <span className="wallet-balance-error" role="alert">{wallet.error}，仍显示上次结果。 {retryButton}</span> : null}
      <span className="wallet-balance-line">
        <span>可用 <strong className="wallet-amount">{moneyText(wallet.value.available_micro_cny)}</strong></span>
        <span>本月已用 {month.value !== null ? moneyText(month.value.charged_micro_cny) : month.error !== "" ? "—" : (
          <PlaceholderGroup label="正在获取本月用量"><Placeholder kind="text" width="3em" /></PlaceholderGroup>
        )}</span>
      </span>
      {expiring !== null && expiring.amount_micro_cny > 0 ? (
        <span className="wallet-expiring">{moneyText(expiring.amount_micro_cny)} 将于 {localDate(expiring.expires_at)} 到期</span>
      ) : null}
    </span>
  );
}

export function TopUpBalance({ wallet }: { wallet: StoreView<Wallet> }) {
  return (
    <div className="wallet-top-up-balance">
      <span className="wallet-caption">可用余额</span>
      <strong className="wallet-figure">
        {wallet.value !== null ? moneyText(wallet.value.available_micro_cny) : wallet.error !== "" ? "—" : (
          <PlaceholderGroup label="正在获取余额"><Placeholder kind="text" width="5em" /></PlaceholderGroup>
        )}
      </strong>
      {wallet.error !== "" ? <p className="form-error" role="alert">{wallet.error}</p> : null}
    </div>
  );
}

export function MenuBalance({ wallet }: { wallet: StoreView<Wallet> }) {
  const failed = wallet.error !== "";
  return (
    <div className="menu-balance" role="group" aria-label="账户模型余额">
      <span className="menu-balance-line">
        <span className="menu-balance-caption">模型余额</span>
        <strong className="menu-balance-amount">
          {wallet.value !== null ? moneyText(wallet.value.available_micro_cny) : failed ? "暂不可用" : <Placeholder kind="text" width="4em" />}
        </strong>
      </span>
      {failed ? (
        <span className="menu-balance-note">
          <small>{wallet.value !== null ? "上次余额，待刷新" : "无法获取余额"}</small>
          <button type="button" className="text-button" onClick={() => void wallet.refresh()}>重试</button>
        </span>
      ) : null}
    </div>
  );
}
