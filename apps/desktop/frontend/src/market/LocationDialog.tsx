// The dialog "更改行情数据位置": a path field filled with the current
// location, "浏览" (the desktop's folder chooser), "移动行情" and "取消".
// While the move runs it cannot be closed. `afterMove` runs after a
// successful move (the preparation screen syncs then).

import { useState } from "react";
import { call, isCancelled } from "../common/commands";
import { BusyLabel } from "../common/elements";
import { Dialog } from "../common/Dialog";
import { useMarket, useMarketControls } from "./MarketProvider";

export const PICKER_FAILED = "无法打开文件夹选择器，请直接输入完整路径。";

export function LocationDialog({ onClose, afterMove }: { onClose: () => void; afterMove?: () => void }) {
  const value = useMarket();
  const controls = useMarketControls();
  const [path, setPath] = useState(value.state?.location ?? "");
  const [error, setError] = useState("");
  const [moving, setMoving] = useState(false);
  const browse = async () => {
    try {
      const picked = await call("data_pick_location");
      if (typeof picked === "string" && picked !== "") {
        setPath(picked);
        setError("");
      }
    } catch (failure) {
      if (!isCancelled(failure)) setError(PICKER_FAILED);
    }
  };
  const move = async () => {
    const target = path.trim();
    if (target === "" || moving) return;
    setMoving(true);
    setError("");
    const moved = await controls.move(target);
    setMoving(false);
    if (!moved) return;
    onClose();
    afterMove?.();
  };
  const shown = error !== "" ? error : value.moveError !== "" ? value.moveError : value.error;
  return (
    <Dialog title="更改行情数据位置" description="已有行情将移动到新位置。请先结束对话、回测并关闭集成终端。" closeLabel="关闭行情位置"
      onClose={onClose} blocked={moving} width={520} className="market-location-dialog">
      <form className="market-location-form" onSubmit={(event) => {
        event.preventDefault();
        void move();
      }}>
        <div className="market-location-field">
          <input type="text" className="settings-input" aria-label="行情数据位置" value={path} disabled={moving}
            onChange={(event) => setPath(event.target.value)} />
          <button type="button" className="button button-secondary" disabled={moving} onClick={() => void browse()}>浏览</button>
        </div>
        {shown !== "" ? <p className="form-error" role="alert">{shown}</p> : null}
        <div className="dialog-actions">
          <button type="button" className="button button-secondary" disabled={moving} onClick={onClose}>取消</button>
          <button type="submit" className="button button-primary" disabled={moving || path.trim() === ""}>
            <BusyLabel busy={moving}>移动行情</BusyLabel>
          </button>
        </div>
      </form>
    </Dialog>
  );
}
