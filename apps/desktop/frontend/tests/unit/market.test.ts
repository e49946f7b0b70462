// The market-data screens' pure parts: the readiness rule, the subscribed
// test, the derived status, the amounts, the dataset table with its filter,
// downloaded ranges and permission, the controls' rules, the sign-in return
// record and the scene clock.

process.env.TZ = "UTC";

import { describe, expect, it } from "vitest";
import { createMarketControls, NOT_CURRENT_NOTICE, SYNC_NOT_STARTED } from "../../src/market/controls";
import {
  ALL_CATEGORIES, CATEGORIES, DATASET_DESCRIPTIONS, datasetPermission, datasetRows, descriptionText, downloadedRanges, rowMatches,
  UNKNOWN_DESCRIPTION,
} from "../../src/market/datasets";
import { applyReturnRecord, takeReturnRecord, writeReturnRecord } from "../../src/market/returnRecord";
import { createSceneClock, goalPointer, sceneAt, themeDark, themeTime, typed, type FrameSource } from "../../src/market/sceneClock";
import { GOAL_TEXT } from "../../src/market/Scenes";
import { deriveStatus, downloadText, isCurrent, isSubscribed, megabytes, readStatus, type DataStatus } from "../../src/market/status";
import type { AccountProfile } from "../../src/account/records";

const RANGE = { start: "2020-01-01", end: "2025-06-30" };
const dataset = (dataset_id: string, dates = RANGE, date_mode = "daily", snapshot_at: string | null = null, files = 1) =>
  ({ view: { dataset_id, name: dataset_id, date_mode, dates, snapshot_at }, files: Array.from({ length: files }, () => ({})) });
const status = (fields: Record<string, unknown> = {}): DataStatus => readStatus({
  initial_ready: true, phase: "ready", location: "D:\\market", local_daily_date: "2025-06-30", subscription_preview: "actual",
  preview_available: false, auto_sync: true,
  catalog: { release_id: "r1", access: { tier: "regular", dates: RANGE, expires_at: null, minute_available: false },
    datasets: [{ dataset_id: "raw/market/bars_1d_equity", name: "A 股日线", date_mode: "daily", published_dates: RANGE },
      { dataset_id: "raw/reference/trade_calendar", name: "交易日历", date_mode: "daily", published_dates: RANGE }] },
  installed: [{ request: { release_id: "r1", dataset_ids: [], dates: RANGE },
    datasets: [dataset("raw/market/bars_1d_equity"), dataset("raw/reference/trade_calendar")] }],
  running: false, completed_bytes: 0, total_bytes: 0, error: null, ...fields,
})!;
const installedWith = (fields: { release_id?: string; dates?: typeof RANGE; datasets?: ReturnType<typeof dataset>[] }) => [{
  request: { release_id: fields.release_id ?? "r1", dataset_ids: [], dates: fields.dates ?? RANGE },
  datasets: fields.datasets ?? [dataset("raw/market/bars_1d_equity"), dataset("raw/reference/trade_calendar")],
}];

describe("readiness", () => {
  it.each<[string, Record<string, unknown>, boolean]>([
    ["the installed release covers the catalog", {}, true],
    ["installed dates reaching past the access dates", { installed: installedWith({ dates: { start: "2019-01-01", end: "2025-12-31" } }) }, true],
    ["installed dates ending one day before the access end", { installed: installedWith({ dates: { start: "2020-01-01", end: "2025-06-29" } }) }, false],
    ["installed dates starting one day after the access start", { installed: installedWith({ dates: { start: "2020-01-02", end: "2025-06-30" } }) }, false],
    ["another release", { installed: installedWith({ release_id: "r0" }) }, false],
    ["a catalog dataset missing", { installed: installedWith({ datasets: [dataset("raw/market/bars_1d_equity")] }) }, false],
    ["running", { running: true }, false],
    ["an error", { error: "下载失败" }, false],
    ["no catalog", { catalog: null }, false],
    ["first data not ready", { initial_ready: false }, false],
  ])("%s", (_, fields, current) => expect(isCurrent(status(fields))).toBe(current));
  it("an empty error counts as none; an answer without initial_ready is no status", () => {
    expect(isCurrent(status({ error: "" }))).toBe(true);
    expect(readStatus({ phase: "ready" })).toBeNull();
    expect(readStatus(null)).toBeNull();
  });
});

describe("subscribed", () => {
  it.each<[string, string, Record<string, unknown>, boolean | null]>([
    ["regular tier", "actual", {}, true],
    ["minute tier", "actual", { catalog: { ...status().catalog, access: { ...status().catalog!.access, tier: "minute" } } }, true],
    ["free tier", "actual", { catalog: { ...status().catalog, access: { ...status().catalog!.access, tier: "free" } } }, false],
    ["no catalog", "actual", { catalog: null }, null],
    ["preview free over a regular tier", "free", {}, false],
    ["preview subscribed without a catalog", "subscribed", { catalog: null }, true],
  ])("%s", (_, mode, fields, expected) => expect(isSubscribed(status(fields), mode as "actual")).toBe(expected));
});

describe("derived status", () => {
  const download = (completed: number, total: number) => status({ initial_ready: false, running: true, phase: "downloading", completed_bytes: completed, total_bytes: total, installed: [], local_daily_date: null });
  it.each<[string, DataStatus | null, "sync" | "location" | null, string, Partial<ReturnType<typeof deriveStatus>>]>([
    ["current", status(), null, "", { tone: "ready", label: "已同步当前可用行情", summary: "2025-06-30", tooltip: "已同步当前可用行情 · A 股日线 2025-06-30" }],
    ["current without a daily date", status({ local_daily_date: null }), null, "", { tone: "ready", summary: "已就绪", tooltip: "已同步当前可用行情" }],
    ["downloading 28 %", download(28, 100), null, "", { busy: true, tone: "busy", label: "正在下载行情", summary: "下载 28%", percentage: 28, tooltip: "正在下载行情 28%" }],
    ["downloading, total unknown", download(5, 0), null, "", { label: "正在下载行情", summary: "下载中", percentage: null }],
    ["verifying", status({ running: true, phase: "verifying" }), null, "", { label: "正在校验行情", summary: "校验中" }],
    ["activating", status({ running: true, phase: "activating" }), null, "", { label: "正在启用行情", summary: "启用中" }],
    ["checking", status({ running: true, phase: "checking" }), null, "", { label: "正在检查可用行情", summary: "检查中" }],
    ["a move pending", status(), "location", "", { phase: "moving", busy: true, label: "正在移动行情", summary: "移动中" }],
    ["a sync pending over an idle status", status({ phase: "idle" }), "sync", "", { busy: true, label: "正在检查可用行情", summary: "检查中" }],
    ["an error", status({ error: "对象校验失败" }), null, "对象校验失败", { tone: "error", failure: "对象校验失败", label: "行情需要处理", summary: "同步失败" }],
    ["not current, ready before", status({ catalog: null }), null, "", { tone: "neutral", label: "行情待检查", summary: "待检查" }],
    ["nothing yet", null, null, "", { tone: "neutral", label: "等待行情数据就绪", summary: "尚未准备", busy: false }],
  ])("%s", (_, value, pending, shown, expected) => expect(deriveStatus(value, pending, shown)).toMatchObject(expected));
  it("the percentage is capped at 100 and cut down", () => {
    expect(deriveStatus(download(1048575, 1048577), null, "").percentage).toBe(99);
    expect(deriveStatus(download(300, 100), null, "").percentage).toBe(100);
  });
});

describe("amounts", () => {
  it("1,048,575 of 1,048,577 bytes: completed cut down, total raised", () => expect(downloadText(1048575, 1048577)).toBe("正在下载 0 / 2 MB"));
  it("160 MiB at 28 %", () => {
    const total = 160 * 1048576;
    const completed = Math.ceil(total * 0.28);
    expect(deriveStatus(status({ running: true, phase: "downloading", completed_bytes: completed, total_bytes: total }), null, "").percentage).toBe(28);
    expect(`${megabytes(completed)} / ${megabytes(total)}`).toBe("44.8 MB / 160.0 MB");
  });
});

describe("dataset table", () => {
  const BY_CATEGORY: Record<string, string[]> = {
    equity: ["curated/market/bars_1d_adj_front_equity", "raw/market/adj_factor", "raw/market/bars_1d_equity", "raw/market/daily_basic", "raw/market/index_daily"],
    etf: ["curated/fund/etf_flow_daily", "curated/market/bars_1d_adj_front_etf", "raw/fund/etf_share_size", "raw/fund/fund_nav", "raw/fund/fund_share",
      "raw/market/bars_1d_etf", "raw/market/etf_divid_factor", "raw/reference/etf_basic", "raw/reference/etf_index"],
    global: ["raw/global/commodity_futures_daily", "raw/global/dollar_index_daily", "raw/global/fx_daily", "raw/global/hk_equity_index_daily",
      "raw/global/jp_equity_index_daily", "raw/global/kr_equity_index_daily", "raw/global/us_equity_index_daily", "raw/global/us_treasury_yield_daily"],
    funding: ["raw/bond/repo_daily", "raw/funding/margin", "raw/funding/moneyflow_hsgt", "raw/market/moneyflow", "raw/macro/shibor", "raw/funding/stock_connect_daily"],
    themes: ["raw/funding/board_moneyflow", "raw/market/board_daily", "raw/reference/board_index", "raw/reference/board_member",
      "raw/reference/index_classify", "raw/reference/index_member", "raw/reference/index_weight"],
    earnings: ["raw/research/report_rc"],
    holdings: ["curated/state_team/equity_disclosed_holding_snapshot", "curated/state_team/etf_disclosed_holding_snapshot",
      "raw/disclosure/equity_top_float_holder_snapshot", "raw/disclosure/equity_top_holder_snapshot"],
    reference: ["raw/reference/hk_trade_calendar", "raw/reference/jp_trade_calendar", "raw/reference/kr_trade_calendar", "raw/reference/trade_calendar",
      "raw/reference/us_trade_calendar", "raw/reference/stock_basic", "raw/reference/stock_st_status", "raw/reference/stock_universe",
      "raw/reference/index_basic", "raw/reference/stock_connect_calendar"],
  };
  it("holds the 50 ids in their categories, each with a description, granularity and scope", () => {
    const held: Record<string, string[]> = {};
    for (const row of DATASET_DESCRIPTIONS.values()) {
      (held[row.category] ??= []).push(row.id);
      expect(row.description && row.granularity && row.scope, row.id).toBeTruthy();
    }
    expect(held).toEqual(BY_CATEGORY);
    expect(DATASET_DESCRIPTIONS.size).toBe(50);
    expect(CATEGORIES.map((entry) => entry.label)).toEqual(["A股行情与指标", "ETF与基金", "全球市场", "资金与利率", "行业与主题", "盈利预期", "股东与机构持仓", "基础资料与日历", "其他数据"]);
  });
  it("only the three known rows carry fields and notes; the description text lists distinct labels", () => {
    expect([...DATASET_DESCRIPTIONS.values()].filter((row) => Object.keys(row.fields).length > 0 || row.notes.length > 0).map((row) => row.id))
      .toEqual(["curated/market/bars_1d_adj_front_equity", "raw/funding/stock_connect_daily", "raw/reference/index_member"]);
    expect(descriptionText(DATASET_DESCRIPTIONS.get("curated/market/bars_1d_adj_front_equity")!))
      .toBe("覆盖沪深北 A 股，提供考虑分红送转调整的股票历史价格。主要字段包括标的代码、日期、前复权开高低收、成交量、成交额。");
    expect(descriptionText({ ...DATASET_DESCRIPTIONS.get("raw/market/adj_factor")!, scope: "" })).toBe("提供股票复权因子，用于换算复权价格。");
  });
  it("a catalog dataset unknown to the table falls under 其他数据; without a catalog the installed views are the rows", () => {
    const rows = datasetRows(status({ catalog: { release_id: "r1", access: {}, datasets: [{ dataset_id: "new/x", name: "新数据", date_mode: "snapshot" }] } }));
    expect(rows).toMatchObject([{ id: "new/x", category: "other", description: UNKNOWN_DESCRIPTION, granularity: "参考快照", scope: "", name: "新数据" }]);
    expect(datasetRows(status({ catalog: null })).map((row) => row.id)).toEqual(["raw/market/bars_1d_equity", "raw/reference/trade_calendar"]);
  });
  it("\"etf\" matches name, description or id in any case; \"ETF 份额\" only as a sequence", () => {
    const names: Record<string, string> = { "raw/fund/etf_share_size": "ETF 份额规模", "raw/fund/fund_share": "基金份额" };
    const rows = [...DATASET_DESCRIPTIONS.values()].map((row) => ({ ...row, name: names[row.id] ?? "数据", date_mode: "daily", published_dates: null }));
    const found = (query: string) => rows.filter((row) => rowMatches(row, query, ALL_CATEGORIES)).map((row) => row.id);
    const etf = found("etf");
    expect(etf).toEqual(rows.filter((row) => /etf/i.test(`${row.name} ${row.description} ${row.id}`)).map((row) => row.id));
    expect(etf).toEqual(expect.arrayContaining(["raw/market/bars_1d_etf", "raw/reference/etf_basic", "curated/state_team/etf_disclosed_holding_snapshot"]));
    expect(found("EtF")).toEqual(etf);
    expect(found(" ETF 份额 ")).toEqual(["raw/fund/etf_share_size"]);
    expect(found("ETF份额")).toEqual([]);
    expect(rows.filter((row) => rowMatches(row, "etf", "funding"))).toEqual([]);
  });
});

describe("downloaded ranges", () => {
  const withViews = (...views: ReturnType<typeof dataset>[]) => status({ installed: [{ request: { release_id: "r1", dataset_ids: [], dates: RANGE }, datasets: views }] });
  const ID = "raw/market/bars_1d_equity";
  it.each<[string, ReturnType<typeof dataset>[], string[]]>([
    ["ranges meeting on a day merge", [dataset(ID, { start: "2023-12-31", end: "2025-06-30" }), dataset(ID, { start: "2020-01-01", end: "2023-12-31" })],
      ["2020-01-01 至 2025-06-30"]],
    ["a gap keeps two lines", [dataset(ID, { start: "2020-01-01", end: "2022-12-31" }), dataset(ID, { start: "2023-01-02", end: "2025-06-30" })],
      ["2020-01-01 至 2022-12-31", "2023-01-02 至 2025-06-30"]],
    ["a range inside another adds nothing", [dataset(ID, { start: "2020-01-01", end: "2025-06-30" }), dataset(ID, { start: "2021-01-01", end: "2022-01-01" })],
      ["2020-01-01 至 2025-06-30"]],
    ["an entry without files is left out", [dataset(ID, RANGE, "daily", null, 0)], []],
    ["snapshots show their date", [dataset(ID, null as never, "snapshot", "2025-06-30T10:00:00Z"), dataset(ID, null as never, "snapshot", null)],
      ["2025-06-30（参考快照）", "参考快照"]],
    ["no dates", [dataset(ID, null as never)], ["日期范围未提供"]],
  ])("%s", (_, views, texts) => expect(downloadedRanges(withViews(...views), ID)).toEqual(texts));
});

describe("dataset permission", () => {
  const profile = (grants: { status: string; expires_at: string }[]): AccountProfile => ({ account_id: "a", display_name: "", avatar: "", identities: [],
    grants: grants.map((grant, index) => ({ id: `g${index}`, product_id: "basic", starts_at: "2025-01-01T00:00:00Z", name: "", ...grant })) });
  it.each<[string, boolean | null, "actual" | "free", AccountProfile | null, Record<string, unknown>, string, string]>([
    ["subscribed, the active grant's end", true, "actual", profile([{ status: "active", expires_at: "2026-06-30T16:30:00Z" }]), {}, "已订阅",
      "此数据集包含在数据订阅中。有效至 2026年7月1日 00:30。"],
    ["subscribed, the catalog's end", true, "actual", null, { catalog: { ...status().catalog, access: { ...status().catalog!.access, expires_at: "2026-01-01T00:00:00Z" } } },
      "已订阅", "此数据集包含在数据订阅中。有效至 2026年1月1日 08:00。"],
    ["subscribed, no end known", true, "actual", null, {}, "已订阅", "此数据集包含在数据订阅中。"],
    ["unknown", null, "actual", null, {}, "权限待确认", "联网后可确认此数据集的在线下载权限。"],
    ["expired", false, "actual", profile([{ status: "expired", expires_at: "2025-01-01T00:00:00Z" }]), {}, "已到期", "到期时间：2025年1月1日 08:00。续订后可恢复在线下载与更新。"],
    ["expired but previewing free", false, "free", profile([{ status: "expired", expires_at: "2025-01-01T00:00:00Z" }]), {}, "未订阅",
      "本机预设及已下载数据可继续使用，在线下载与更新需要数据订阅。"],
    ["never subscribed", false, "actual", profile([]), {}, "未订阅", "本机预设及已下载数据可继续使用，在线下载与更新需要数据订阅。"],
  ])("%s", (_, subscribed, mode, grants, fields, label, tooltip) => {
    expect(datasetPermission(subscribed, mode, grants, status(fields))).toMatchObject({ label, tooltip });
  });
});

describe("controls", () => {
  type Script = Record<string, (args?: Record<string, unknown>) => unknown>;
  const scripted = (script: Script) => {
    const log: string[] = [];
    const invoke = async <T,>(command: string, args?: Record<string, unknown>): Promise<T> => {
      log.push(command);
      const answer = script[command]?.(args);
      if (answer instanceof Error) throw answer.message;
      return (await answer) as T;
    };
    return { controls: createMarketControls(invoke), log };
  };
  const raw = (fields: Record<string, unknown> = {}) => ({ ...JSON.parse(JSON.stringify(status())), ...fields });
  it("a poll answer arriving after an action began is dropped", async () => {
    let release: (value: unknown) => void = () => {};
    const answers = [new Promise((resolve) => (release = resolve)), raw({ location: "E:\\new" })];
    const { controls } = scripted({ data_status: () => answers.shift(), data_location: () => null });
    const polled = controls.poll();
    const moved = controls.move("E:\\new");
    release(raw({ location: "D:\\old" }));
    await Promise.all([polled, moved]);
    expect(controls.get().state?.location).toBe("E:\\new");
  });
  it("a refused move is the dialog's answer: the sync's state shows no failure", async () => {
    const refusal = "程序、资料和行情目录不能互相覆盖；资料内仅允许默认行情子目录";
    const { controls } = scripted({ data_status: () => raw(), data_location: () => new Error(refusal) });
    await controls.poll();
    expect(await controls.move("/data/inside")).toBe(false);
    expect(controls.get().moveError).toBe(refusal);
    expect(controls.get().error).toBe("");
    expect(deriveStatus(controls.get().state, controls.get().pending, controls.get().error).tone).not.toBe("error");
    expect(await controls.sync()).toBe(false);
    expect(controls.get().moveError).toBe("");
  });
  it.each<[string, string | null, string]>([["with the status's error", "X", "X"], ["without one", null, SYNC_NOT_STARTED]])(
    "a sync that does not start while idle, %s", async (_, error, shown) => {
      const { controls } = scripted({ data_sync: () => false, data_status: () => raw({ error }) });
      expect(await controls.sync()).toBe(false);
      expect(controls.get().error).toBe(shown);
    });
  it("a sync that ends not current leaves the notice; a failure its fallback", async () => {
    const answers = [raw({ running: true, phase: "checking" }), raw({ catalog: null })];
    const { controls } = scripted({ data_sync: () => true, data_status: () => answers.shift() });
    expect(await controls.sync()).toBe(true);
    expect(controls.get().notice).toBe("");
    await controls.poll();
    expect(controls.get().notice).toBe(NOT_CURRENT_NOTICE);
    const failing = scripted({ data_sync: () => new Error("") });
    expect(await failing.controls.sync()).toBe(false);
    expect(failing.controls.get().error).toBe("同步失败，请重试。");
  });
  it("switching automatic sync on: preferences, reconcile, status; off: no reconcile; one action at a time", async () => {
    const { controls, log } = scripted({ data_status: () => raw() });
    const first = controls.autoSync(true);
    expect(await controls.autoSync(false)).toBe(false);
    await first;
    await controls.autoSync(false);
    expect(log).toEqual(["data_preferences", "data_reconcile", "data_status", "data_preferences", "data_status"]);
  });
});

describe("sign-in return record", () => {
  const storages = () => {
    const plain = new Map<string, string>();
    const profile = new Map<string, string>();
    const store = (map: Map<string, string>) => ({ getItem: (key: string) => map.get(key) ?? null, setItem: (key: string, value: string) => void map.set(key, value),
      removeItem: (key: string) => void map.delete(key) });
    return { plain: store(plain), profile: store(profile), maps: { plain, profile } };
  };
  it("carries the page memory and the filters to the new profile, once", () => {
    const before = storages();
    before.profile.setItem("kestrova.data-catalog.query.v1", "etf");
    before.profile.setItem("kestrova.data-catalog.category.v1", "etf");
    writeReturnRecord("data", "data", 1000, before);
    const after = { plain: before.plain, profile: storages().profile };
    const record = takeReturnRecord(2000, after);
    expect(record).not.toBeNull();
    expect(applyReturnRecord(record!, "acct-1", after)).toBe("data");
    expect(after.profile.getItem("kestrova.data-catalog.query.v1")).toBe("etf");
    expect(takeReturnRecord(2000, after)).toBeNull();
  });
  it.each<[string, Record<string, unknown> | string]>([
    ["older than 15 minutes", { page: "data", origin: "data", context: [], expires: 1000 + 900000 }],
    ["with origin account", { page: "plans", origin: "account", context: [], expires: 1e15 }],
    ["with an unknown page", { page: "orders", origin: "data", context: [], expires: 1e15 }],
    ["unreadable", "{"],
  ])("a record %s is discarded and removed", (_, record) => {
    const held = storages();
    held.plain.setItem("kestrova.commerce-login.v1", typeof record === "string" ? record : JSON.stringify(record));
    expect(takeReturnRecord(1000 + 900000, held)).toBeNull();
    expect(held.maps.plain.size).toBe(0);
  });
  it("plans: the commerce origin and the account page for the account; foreign keys are not written", () => {
    const held = storages();
    held.plain.setItem("kestrova.commerce-login.v1", JSON.stringify({ page: "plans", origin: "models", context: [["kestrova.other", "x"]], expires: 1e15 }));
    expect(applyReturnRecord(takeReturnRecord(0, held)!, "acct-1", held)).toBe("account");
    expect(Object.fromEntries(held.maps.profile)).toEqual({ "kestrova.commerce-origin.v1:acct-1": "models", "kestrova.account-page.v1:acct-1": "plans" });
  });
});

describe("scene clock", () => {
  it.each<[number, string]>([[0, "research"], [6999, "research"], [7000, "strategy"], [23199, "strategy"], [23200, "goal"], [37699, "goal"],
    [37700, "theme"], [53199, "theme"], [53200, "research"]])("at %i ms: %s", (elapsed, key) => expect(sceneAt(elapsed).key).toBe(key));
  it("the goal text at 4650 ms has 14 of its 29 characters; the pointer at 400 ms is at (66.5, 269.2)", () => {
    expect(Array.from(GOAL_TEXT)).toHaveLength(29);
    expect(typed(GOAL_TEXT, 4650, 2900, 6400)).toHaveLength(14);
    const [x, y] = goalPointer(400);
    expect(x).toBeCloseTo(66.5, 1);
    expect(y).toBeCloseTo(269.2, 1);
  });
  it("the theme is dark from 9250 to 12049 ms of scene time", () => {
    const dark = (t: number) => themeDark(themeTime(t));
    expect([9249, 9250, 12049, 12050].map(dark)).toEqual([false, true, true, false]);
    expect([2300, 3000, 4300, 4301].map(themeTime)).toEqual([2300, 2300, 2300, 2301]);
  });
  it("frames advance it; a hidden page freezes it and the gap is dropped", () => {
    let frame: ((time: number) => void) | null = null;
    let hidden = false;
    let visibility = () => {};
    const frames: FrameSource = {
      request: (callback) => ((frame = callback), 1), cancel: () => {}, hidden: () => hidden,
      onVisibility: (listener) => ((visibility = listener), () => {}),
    };
    const clock = createSceneClock(frames);
    clock.start();
    const run = (time: number) => frame?.(time);
    run(1000);
    run(7500);
    expect(clock.get()).toMatchObject({ key: "research", t: 6500 });
    hidden = true;
    visibility();
    run(30000);
    run(67500);
    hidden = false;
    visibility();
    run(67600);
    run(68100);
    expect(clock.get()).toMatchObject({ key: "strategy", t: 0 });
  });
});
