// The preparation screen "准备初始行情": the account dialog's content while a
// signed-in (or still restoring) account has no usable market data yet. It
// cannot be closed (the window's own buttons stay at the top right), plays
// the demonstrations, shows the download progress and, when the preparation
// failed, the reason with "重试", "更改行情位置" and "重新登录".

import { useState } from "react";
import { LoadingIndicator } from "../common/elements";
import { Dialog } from "../common/Dialog";
import type { AccountState, AccountStateValue } from "../account/accountState";
import type { AccountGate } from "../account/AccountProvider";
import { WindowControls } from "../common/WindowControls";
import { LocationDialog } from "./LocationDialog";
import { useDerivedStatus, useInitialReady, useMarketControls } from "./MarketProvider";
import { Demonstrations } from "./Scenes";
import { megabytes } from "./status";

export const PREPARATION_TITLE = "准备初始行情";
export const PREPARATION_DESCRIPTION = "首次准备可能需要几分钟，完成后即可开始使用 Kestrova。";

// The screen applies while the first data are not ready and either someone
// is signed in, or the sign-in is still being restored for a known account
// scope. Until the first status is read (`initialReady` null) it waits, so
// that a window whose data are ready does not flash it at every start; a
// status that cannot be read counts as not ready.
// The account dialog's gate: the window is held while the first market data are prepared.
export const preparationGate: AccountGate = {
  useHolds: (account, scope) => preparationApplies(account, useInitialReady(), scope),
  Screen: Preparation,
};

export function preparationApplies(account: Pick<AccountStateValue, "session" | "loading">, initialReady: boolean | null, scope: string): boolean {
  if (initialReady !== false) return false;
  if (account.session !== null) return true;
  return account.loading && scope !== "" && scope !== "guest" && scope !== "fixture";
}

// The download's bar with its percentage and amounts.
export function PreparationProgress({ percentage, completed, total }: { percentage: number; completed: number; total: number }) {
  return (
    <div className="preparation-progress">
      <progress aria-label="初始行情下载进度" max={total} value={completed} />
      <div className="preparation-amounts">
        <span>{percentage}%</span>
        <span>{megabytes(completed)} / {megabytes(total)}</span>
      </div>
    </div>
  );
}

export function PreparationFooter({ account, state, onMove }: { account: AccountStateValue; state: AccountState; onMove: () => void }) {
  const derived = useDerivedStatus();
  const controls = useMarketControls();
  const { value } = derived;
  const working = derived.busy || account.loading;
  const failure = account.error !== "" ? account.error : derived.failure;
  const failed = failure !== "" && !working;
  const status = value.state;
  const label = derived.busy ? (derived.phase === "downloading" ? "正在下载基础行情" : derived.label) : "正在检查本地行情";
  const signInAgain = async () => {
    if (await state.logout(false)) void state.show();
  };
  return (
    <footer className="preparation-footer">
      {failed ? <p className="preparation-failed"><strong>行情准备未完成</strong></p> : <LoadingIndicator label={label} />}
      {derived.percentage !== null && status !== null ? (
        <PreparationProgress percentage={derived.percentage} completed={status.completed_bytes} total={status.total_bytes} />
      ) : null}
      {failed ? (
        <>
          <p className="form-error" role="alert">{failure}</p>
          <div className="preparation-actions">
            <button type="button" className="button button-primary" disabled={value.pending !== null} onClick={() => void controls.sync()}>重试</button>
            <button type="button" className="button button-secondary" disabled={value.pending !== null || status?.running === true}
              onClick={onMove}>更改行情位置</button>
            <button type="button" className="button button-secondary" disabled={account.loading} onClick={() => void signInAgain()}>重新登录</button>
          </div>
        </>
      ) : null}
    </footer>
  );
}

export function Preparation({ account, state }: { account: AccountStateValue; state: AccountState }) {
  const controls = useMarketControls();
  const [moving, setMoving] = useState(false);
  return (
    <Dialog title={PREPARATION_TITLE} description={PREPARATION_DESCRIPTION} onClose={() => {}} blocked width={576}
      className="preparation-dialog">
      <div className="preparation-window-buttons"><WindowControls /></div>
      <div className="preparation-body">
        <Demonstrations />
        <PreparationFooter account={account} state={state} onMove={() => setMoving(true)} />
      </div>
      {moving ? <LocationDialog onClose={() => setMoving(false)} afterMove={() => {
        if (!controls.initialReady()) void controls.sync();
      }} /> : null}
    </Dialog>
  );
}
