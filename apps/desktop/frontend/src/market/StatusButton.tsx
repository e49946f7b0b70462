// The market-data status in the title bar: a button toned by the derived
// status with its summary, and the popover "行情状态" with the daily date,
// the fetched range, the failure, the download progress, the action and
// "数据设置" (which raises "kestrova-open-data").

import { useLayoutEffect, useRef, useState, type CSSProperties } from "react";
import { createPortal } from "react-dom";
import { Spinner, Tooltip } from "../common/elements";
import { Icon } from "../common/icons";
import { useDismiss } from "../common/layers";
import { useAccount, useAccountState } from "../account/AccountProvider";
import { useDerivedStatus, useMarketControls } from "./MarketProvider";
import { OPEN_DATA_EVENT } from "./events";
import "./market.css";

const GAP = 8;
const EDGE = 12;

export function MarketStatusButton() {
  const derived = useDerivedStatus();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  return (
    <>
      <Tooltip content={derived.tooltip} disabled={open} side="bottom">
        <button ref={button} type="button" className={`market-status market-tone-${derived.tone}`} aria-label={`行情状态：${derived.label}`}
          aria-haspopup="dialog" aria-expanded={open} onClick={() => setOpen((now) => !now)}>
          {derived.busy ? <Spinner size={14} /> : <Icon name="database" size={14} />}
          <span className="market-status-summary">{derived.summary}</span>
        </button>
      </Tooltip>
      {open ? <StatusPopover anchor={button} onClose={() => setOpen(false)} /> : null}
    </>
  );
}

function StatusPopover({ anchor, onClose }: { anchor: React.RefObject<HTMLButtonElement | null>; onClose: () => void }) {
  const derived = useDerivedStatus();
  const { value } = derived;
  const controls = useMarketControls();
  const account = useAccount();
  const accountState = useAccountState();
  const box = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<CSSProperties>({ visibility: "hidden" });
  useLayoutEffect(() => {
    if (!anchor.current || !box.current) return;
    const at = anchor.current.getBoundingClientRect();
    const width = box.current.getBoundingClientRect().width;
    setPlace({ left: Math.max(EDGE, Math.min(at.left, innerWidth - EDGE - width)), top: at.bottom + GAP });
  }, [anchor]);
  useDismiss(true, [box, anchor], (restoreFocus) => {
    onClose();
    if (restoreFocus) anchor.current?.focus();
  });
  const status = value.state;
  const first = status?.installed[0]?.request.dates;
  const signedIn = account.session !== null;
  const running = status?.running === true;
  return createPortal(
    <div ref={box} className="market-popover" role="dialog" aria-label="行情状态" style={place}>
      <p className="market-popover-label"><strong>{derived.label}</strong></p>
      <dl className="market-facts">
        <div><dt>A 股日线</dt><dd>{status?.local_daily_date ?? "尚未就绪"}</dd></div>
        <div><dt>已获取范围</dt><dd>{first && first.start !== "" ? `${first.start} 至 ${first.end}` : "尚未获取"}</dd></div>
      </dl>
      {derived.failure !== "" ? <p className="form-error" role="alert">{derived.failure}</p> : null}
      {running && derived.percentage !== null && status !== null ? (
        <progress className="market-progress" aria-label="行情下载进度" max={status.total_bytes} value={status.completed_bytes} />
      ) : null}
      <div className="market-popover-actions">
        {derived.busy ? null : signedIn ? (
          <button type="button" className="button button-primary" disabled={value.pending !== null} onClick={() => void controls.sync()}>
            {derived.failure !== "" ? "重试" : "检查并同步"}
          </button>
        ) : (
          <button type="button" className="button button-primary" disabled={value.pending !== null} onClick={() => {
            onClose();
            void accountState.show();
          }}>登录后准备行情</button>
        )}
        <button type="button" className="button button-secondary" onClick={() => {
          onClose();
          window.dispatchEvent(new CustomEvent(OPEN_DATA_EVENT));
        }}>数据设置</button>
      </div>
    </div>,
    document.body,
  );
}
