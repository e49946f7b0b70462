// The section "数据同步" of the data page: the data location with "更改",
// the automatic-sync switch (only for subscribers) and the sync status with
// "检查并同步".

import { useState } from "react";
import { LoadingIndicator } from "../common/elements";
import { Icon } from "../common/icons";
import { Section, SettingRow, Switch } from "../common/settingRows";
import { LocationDialog } from "./LocationDialog";
import { useDerivedStatus, useMarketControls } from "./MarketProvider";
import { downloadText, isCurrent, type DataStatus } from "./status";

export function statusText(status: DataStatus | null, label: string): string {
  if (status === null) return "正在读取本机数据…";
  if (status.running && status.phase === "downloading" && status.total_bytes > 0) return downloadText(status.completed_bytes, status.total_bytes);
  if (status.running) return label;
  if (isCurrent(status)) return "已同步至当前可用的最新版本";
  if (status.installed.length > 0) return "本机已有数据，点击“检查并同步”获取当前可用的最新版本。";
  return "尚未获取数据，点击“检查并同步”开始下载。";
}

export function SyncPanel({ subscribed }: { subscribed: boolean | null }) {
  const derived = useDerivedStatus();
  const { value } = derived;
  const controls = useMarketControls();
  const [moving, setMoving] = useState(false);
  const status = value.state;
  const syncPending = value.pending === "sync";
  const running = status?.running === true;
  const unknownTotal = running && (status?.total_bytes ?? 0) === 0;
  const current = isCurrent(status);
  const error = syncPending ? "" : value.error;
  const line = syncPending ? "正在检查可用数据…" : running || current ? statusText(status, derived.label) : value.notice || statusText(status, derived.label);
  const downloading = running && status?.phase === "downloading" && (status?.total_bytes ?? 0) > 0;
  const moveDisabled = value.pending !== null || running;
  return (
    <Section title="数据同步">
      <SettingRow label="行情数据位置" description={status?.location ?? "位置暂不可用"}
        control={<button type="button" className="button button-secondary" disabled={moveDisabled} onClick={() => setMoving(true)}>更改</button>} />
      {subscribed === true ? (
        <SettingRow label="自动同步数据" description="关闭后仅手动同步；首次行情准备和已开始的同步会继续完成。"
          control={<Switch label="自动同步数据" value={status?.auto_sync !== false} disabled={status === null || value.pending !== null}
            onChange={(next) => void controls.autoSync(next)} />} />
      ) : null}
      <SettingRow label="同步状态"
        description={
          <span className="market-sync-line" data-market-sync-line="">
            {syncPending || unknownTotal ? <LoadingIndicator label={line} showLabel={false} /> : null}
            {!syncPending && current && error === "" ? <Icon name="check-circle" size={14} className="market-ok" /> : null}
            <span>{line}</span>
          </span>
        }
        control={
          <button type="button" className="button button-secondary" disabled={status === null || value.pending !== null || running}
            onClick={() => void controls.sync()}>
            {syncPending || unknownTotal ? "正在检查…" : running ? "正在同步…" : "检查并同步"}
          </button>
        }>
        {error !== "" ? <p className="form-error" role="alert">{error}</p> : null}
        {downloading && status !== null ? (
          <progress className="market-progress" aria-label="数据下载进度" max={status.total_bytes} value={status.completed_bytes} />
        ) : null}
      </SettingRow>
      {moving ? <LocationDialog onClose={() => setMoving(false)} /> : null}
    </Section>
  );
}
