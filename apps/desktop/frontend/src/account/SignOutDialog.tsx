// The sign-out confirmation "退出登录？". From the account page it offers
// "同时退出所有设备"; from the title-bar menu it signs out of this device only.

import { BusyLabel } from "../common/elements";
import { Dialog } from "../common/Dialog";
import { useAccount, useAccountState } from "./AccountProvider";

export function SignOutDialog({ everywhere, onClose }: {
  everywhere?: { value: boolean; set: (value: boolean) => void };
  onClose: () => void;
}) {
  const value = useAccount();
  const state = useAccountState();
  const confirm = async () => {
    if (await state.logout(everywhere?.value ?? false)) onClose();
  };
  return (
    <Dialog title="退出登录？" description="退出后将停止访问账户服务，本地对话与文件会保留。" closeLabel="关闭退出确认" onClose={onClose}
      blocked={value.loading}>
      {everywhere ? (
        <label className="check-field">
          <input type="checkbox" checked={everywhere.value} disabled={value.loading} onChange={(event) => everywhere.set(event.target.checked)} />
          <span>同时退出所有设备</span>
        </label>
      ) : null}
      {value.error !== "" ? <p className="form-error" role="alert">{value.error}</p> : null}
      <div className="dialog-actions">
        <button type="button" className="button button-secondary" disabled={value.loading} onClick={onClose}>取消</button>
        <button type="button" className="button button-danger" disabled={value.loading} onClick={() => void confirm()}>
          <BusyLabel busy={value.leaving}>确认退出</BusyLabel>
        </button>
      </div>
    </Dialog>
  );
}
