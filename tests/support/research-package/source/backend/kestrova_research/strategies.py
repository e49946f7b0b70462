"""The seeded strategy: a publication of kind "strategy" with a backtest
definition, a Markdown body with a metrics group, a served data table and a
chart, and its files (data/result.csv, data/prices.parquet, notes.md).
`seed` writes its files into the library; `content` answers its record, and
the records of the backtest runs that `jobs` saved, each naming the strategy
it was started from, dated when it was saved, and with the data/result.csv of
the trading days of its range that `save_run_result` wrote; `with_status`
their status (archived as the library's archive says), as the catalog does
for its own publications. The result tables carry the Chinese headers the
strategy's own table shows (日期, 净值, 基准, 仓位)."""

import csv
import io
from datetime import date, timedelta
from pathlib import Path

from . import archives, market

STRATEGY_ID = "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30"
REFERENCE = {"kind": "strategy", "id": STRATEGY_ID, "version": "1"}
TITLE = "双均线动量策略"
SUMMARY = "以 5 日与 20 日均线交叉决定持仓的示例策略。"

# The strategy's fixed registration time, and its result rows: the trading
# days of January 2024 (weekdays after New Year's Day).
REGISTERED_AT = "2024-07-01T00:00:00Z"
RESULT_COLUMNS = ["日期", "净值", "基准", "仓位"]
CALENDAR = "raw/market/calendar"


def _weekdays(first: date, last: date) -> list:
    return [first + timedelta(days=n) for n in range((last - first).days + 1) if (first + timedelta(days=n)).weekday() < 5]


def _result_row(number: int, day: date, equity_step: float, benchmark_step: float) -> dict:
    return {"日期": day.isoformat(), "净值": round(1.0 + equity_step * number - 0.0015 * (number % 4), 4),
            "基准": round(1.0 + benchmark_step * number, 4), "仓位": "多头" if number % 5 else "空仓"}


RESULT_ROWS = [_result_row(number, day, 0.004, 0.002)
               for number, day in enumerate(_weekdays(date(2024, 1, 2), date(2024, 1, 31)), start=1)]

BODY = """# 双均线动量策略

策略在 5 日均线上穿 20 日均线时买入，下穿时卖出。

```metrics
[{"label": "年化收益", "value": 18.34, "unit": "%", "description": "回测区间内的年化收益率"},
 {"label": "最大回撤", "value": -7.21, "unit": "%"},
 {"label": "夏普比率", "value": 1.42}]
```

## 回测结果

```datatable
{"src": "data/result.csv"}
```

## 净值曲线

```echarts
{"option": {"title": {"text": "策略净值"}, "tooltip": {"trigger": "axis"}, "legend": {},
            "xAxis": {"type": "category"}, "yAxis": {"type": "value", "scale": true},
            "series": [{"type": "line", "name": "策略", "encode": {"x": "日期", "y": "净值"}},
                       {"type": "line", "name": "基准", "encode": {"x": "日期", "y": "基准"}}]},
 "data": "data/result.csv", "columns": ["日期", "净值", "基准"]}
```

明细见 [结果表](./data/result.csv)。
"""

CONFIG = {
    "backtest": {
        "date_range": {"start": "2024-01-01", "end": "2024-06-30"},
        "parameters": [
            {"name": "fast", "label": "短期均线", "unit": "日", "type": "number", "min": 2, "max": 30, "step": 1,
             "default": 5},
            {"name": "slow", "label": "长期均线", "unit": "日", "type": "number", "min": 10, "max": 120, "step": 1,
             "default": 20},
        ],
    },
    "parameters": {"start": "2024-01-01", "end": "2024-06-30", "fast": 5, "slow": 20},
}

SHORT_NOT_SHORTER = "短期均线须小于长期均线"

NOTES = "# 策略说明\n\n均线窗口可在回测面板中调整。\n"


def parameters_refusal(reference: dict, parameters: dict):
    """Why the strategy cannot be backtested with `parameters`, or None: its
    short average must be shorter than its long one (the form's bounds let
    30 and 20 through)."""
    if reference != REFERENCE:
        return None
    fast, slow = parameters.get("fast"), parameters.get("slow")
    numbers = all(isinstance(value, (int, float)) and not isinstance(value, bool) for value in (fast, slow))
    return SHORT_NOT_SHORTER if numbers and fast >= slow else None


def parameters_text(parameters: dict, reference: dict = REFERENCE) -> str:
    """The parameters as a reader reads them: "短期均线 10 日，长期均线 20 日" by
    the strategy's own labels and units, in its order; a parameter it does not
    define by its name."""
    defined = CONFIG["backtest"]["parameters"] if reference == REFERENCE else []
    known = {entry["name"]: entry for entry in defined}
    names = [entry["name"] for entry in defined if entry["name"] in parameters]
    names += sorted(name for name in parameters if name not in known)
    parts = []
    for name in names:
        entry = known.get(name, {})
        value = parameters[name]
        text = str(value).lower() if isinstance(value, bool) else str(value)
        unit = f" {entry['unit']}" if entry.get("unit") else ""
        parts.append(f"{entry.get('label', name)} {text}{unit}")
    return "，".join(parts)


def folder(data: Path, reference: dict = REFERENCE) -> Path:
    return data / "files" / reference["kind"] / reference["id"] / reference["version"]


def result_csv(rows: list = RESULT_ROWS) -> str:
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=RESULT_COLUMNS, lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return out.getvalue()


def _day(text, fallback: date) -> date:
    try:
        return date.fromisoformat(text)
    except (TypeError, ValueError):
        return fallback


def trading_days(data: Path, first: date, last: date) -> list:
    """The days from `first` to `last` on which the market trades: those of the
    local store's trading calendar in the months it covers (a month's closing
    days before its first or after its last trading day included), weekdays
    elsewhere (and everywhere when the store has no calendar)."""
    try:
        calendar = {day for table in market.read_dataset(data, CALENDAR) for day in table.column("date").to_pylist()}
    except (market.MarketDataError, OSError, ValueError, KeyError):
        calendar = set()
    if not calendar:
        return _weekdays(first, last)
    covered = {(day.year, day.month) for day in calendar}
    return [day for day in _weekdays(first, last) if day in calendar or (day.year, day.month) not in covered]


def save_run_result(data: Path, reference: dict, start, end) -> None:
    """Writes the run's data/result.csv: one row a trading day from `start` to
    `end` (the strategy's range when either is missing or not a date)."""
    first = _day(start, date(2024, 1, 1))
    last = max(first, _day(end, date(2024, 6, 30)))
    rows = [_result_row(number, day, 0.0012, 0.0008) for number, day in enumerate(trading_days(data, first, last))]
    base = folder(data, reference)
    (base / "data").mkdir(parents=True, exist_ok=True)
    (base / "data" / "result.csv").write_text(result_csv(rows), encoding="utf-8")


def seed(data: Path) -> None:
    """Writes the strategy's files; a second seed writes the same bytes."""
    import pyarrow
    import pyarrow.parquet as parquet

    base = folder(data)
    (base / "data").mkdir(parents=True, exist_ok=True)
    (base / "data" / "result.csv").write_text(result_csv(), encoding="utf-8")
    (base / "notes.md").write_text(NOTES, encoding="utf-8")
    prices = pyarrow.table({
        "day": list(range(1, 251)),
        "close": [round(10 + index * 0.05, 2) for index in range(250)],
        "volume": [1000 + index for index in range(250)],
    })
    parquet.write_table(prices, base / "data" / "prices.parquet")


def summary_item(reference: dict, title: str, summary: str, origin="example", registered_at: str = REGISTERED_AT) -> dict:
    return {"reference": reference, "title": title, "summary": summary, "registered_at": registered_at,
            "cover": None, "origin": origin, "data_nature": "synthetic", "references": []}


def _files(data: Path, reference: dict) -> list:
    base = folder(data, reference)
    if not base.is_dir():
        return []
    found = []
    for path in sorted(p for p in base.rglob("*") if p.is_file()):
        found.append({"path": path.relative_to(base).as_posix(), "media_type": _media_type(path),
                      "bytes": path.stat().st_size})
    return found


def _media_type(path: Path) -> str:
    return {".csv": "text/csv", ".md": "text/markdown", ".parquet": "application/vnd.apache.parquet",
            ".json": "application/json"}.get(path.suffix.lower(), "application/octet-stream")


def content(data: Path, reference: dict):
    """The record of the strategy or of a saved backtest run, or None for any other reference."""
    if reference == REFERENCE:
        return {"item": summary_item(REFERENCE, TITLE, SUMMARY), "body": BODY, "files": _files(data, REFERENCE),
                "references": [], "related": [], "config": CONFIG}
    from . import jobs
    run = jobs.saved_run(data, reference)
    if run is None:
        return None
    parameters = parameters_text(run["parameters"], run["strategy"])
    body = (f"# {run['title']}\n\n区间 {run['start']} 至 {run['end']}" + (f"，参数：{parameters}" if parameters else "") + "。\n\n"
            "逐日明细见 [结果表](./data/result.csv)。\n")
    return {"item": summary_item(run["reference"], run["title"], run["summary"], None, saved_at(run)), "body": body,
            "files": _files(data, run["reference"]),
            "references": [run["strategy"]], "related": [], "config": {}}


def saved_at(run: dict) -> str:
    """When the run was saved (runs saved before the fixture kept it: the strategy's time)."""
    return run.get("registered_at") or REGISTERED_AT


def records(data: Path) -> list:
    """The strategy and the saved backtest runs as catalog records, so that the
    catalog lists, pages and finds them beside the library's own."""
    from . import jobs
    found = [_record(REFERENCE, TITLE, SUMMARY, "example", BODY, [], CONFIG)]
    for run in jobs.saved_runs(data):
        found.append(_record(run["reference"], run["title"], run["summary"], None, "", [run["strategy"]], {}, saved_at(run)))
    return found


def _record(reference: dict, title: str, summary: str, origin, body: str, refs: list, config,
            registered_at: str = REGISTERED_AT) -> dict:
    item = summary_item(reference, title, summary, origin, registered_at)
    return {**reference, "title": title, "summary": summary, "body": body, "registered_at": item["registered_at"],
            "cover": None, "origin": origin, "data_nature": item["data_nature"], "refs": refs, "files": [],
            "revision_note": None, "config": config, "deleted_at": None}


def with_strategies(handler):
    """`handler` (the "content" operation) answering the strategy and saved runs first."""
    def answer(data: Path, args):
        reference = args.get("reference") if isinstance(args, dict) else None
        if isinstance(reference, dict):
            found = content(data, reference)
            if found is not None:
                return found
        return handler(data, args)
    return answer


def with_status(handler):
    """`handler` (the "status" operation) answering the strategy and saved runs first:
    neither is ever deleted; either is archived as the library's archive says."""
    def answer(data: Path, args):
        reference = args.get("reference") if isinstance(args, dict) else None
        if isinstance(reference, dict):
            found = content(data, reference)
            if found is not None:
                item = found["item"]
                key = (item["reference"]["kind"], item["reference"]["id"], item["reference"]["version"])
                return {"archived_at": archives.archived_at(data).get(key), "deleted_at": None,
                        "summary": item["summary"], "title": item["title"]}
        return handler(data, args)
    return answer
