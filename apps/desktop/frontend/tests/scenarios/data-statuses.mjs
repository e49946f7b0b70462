// Market-data statuses for the scenarios, in the written form of
// `data_status` (status_text: every member, absent ones as null, the records
// in their declaration order). The base is the desktop's recorded answer
// (contract/golden/data_status.json) once the command test records one;
// until then it is the sample below, written to the same form.

import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const recorded = fileURLToPath(new URL("../../contract/golden/data_status.json", import.meta.url));

const view = (dataset_id, name, date_mode, dates) => ({
  dataset_id, name, date_mode, dates, published_dates: dates, snapshot_at: null, limitations: [], warnings: [], dependencies: [], size_bytes: 1048576,
});
export const RANGE = { start: "2020-01-01", end: "2025-06-30" };
const DATASETS = [
  view("raw/market/bars_1d_equity", "A 股日线", "daily", RANGE),
  view("raw/reference/trade_calendar", "交易日历", "daily", RANGE),
];

const SAMPLE = {
  initial_ready: true,
  phase: "ready",
  location: "C:\\Users\\研究员\\AppData\\Local\\Kestrova\\market",
  local_daily_date: "2025-06-30",
  subscription_preview: "actual",
  preview_available: false,
  auto_sync: true,
  catalog: { release_id: "2025-06-30.1", access: { tier: "free", dates: RANGE, expires_at: null, minute_available: false }, datasets: DATASETS },
  installed: [{
    request: { release_id: "2025-06-30.1", dataset_ids: DATASETS.map((entry) => entry.dataset_id), dates: RANGE },
    datasets: DATASETS.map((entry) => ({
      view: entry, manifest_sha256: "a".repeat(64), spec: {},
      files: [{ sha256: "b".repeat(64), size_bytes: 1048576, partition: "2025", dates: RANGE }],
    })),
  }],
  running: false,
  completed_bytes: 0,
  total_bytes: 0,
  error: null,
};

const base = existsSync(recorded) ? JSON.parse(readFileSync(recorded, "utf8")) : SAMPLE;

// The ready status with `fields` over it.
export const readyStatus = (fields = {}) => ({ ...structuredClone(base), ...fields });

// No data yet: nothing installed, not ready.
export const emptyStatus = (fields = {}) => readyStatus({ initial_ready: false, phase: "idle", local_daily_date: null, installed: [], ...fields });

// A download under way.
export const downloading = (completed, total, fields = {}) =>
  emptyStatus({ running: true, phase: "downloading", completed_bytes: completed, total_bytes: total, ...fields });

export const catalogDataset = view;
