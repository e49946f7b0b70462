"""The seeded strategy: a publication of kind "strategy" with a backtest
definition, a Markdown body with a metrics group, a served data table and a
chart, and its files (data/result.csv, data/prices.parquet, notes.md).
`seed` writes its files into the library; `content` answers its record, and
the records of the backtest runs that `jobs` saved, each naming the strategy
it was started from and with the daily data/result.csv of its range that
`save_run_result` wrote; `with_status` their status (archived as the
library's archive says), as the catalog does for its own publications."""

import csv
import io
import json
from datetime import date, timedelta
from pathlib import Path

from . import archives

STRATEGY_ID = "5b0f3c8e-6d2a-4c1e-9a57-2f4e8d9b1a30"
REFERENCE = {"kind": "strategy", "id": STRATEGY_ID, "version": "1"}
TITLE = "双均线动量策略"
SUMMARY = "以 5 日与 20 日均线交叉决定持仓的示例策略。"

RESULT_ROWS = [
    {"date": f"2024-01-{day:02d}", "equity": round(1.0 + 0.004 * day - 0.0015 * (day % 4), 4),
     "benchmark": round(1.0 + 0.002 * day, 4), "position": "多头" if day % 5 else "空仓"}
    for day in range(1, 31)
]

BODY = """# 双均线动量策略

策略在 5 日均线上穿 20 日均线时买入，下穿时卖出。

```metrics
[{"label": "年化收益", "value": 18.34, "unit": "%", "description": "回测区间内的年化收益率"},
 {"label": "最大回撤", "value": -7.21, "unit": "%"},
 {"label": "夏普比率", "value": 1.42}]
```

## 回测结果

```datatable
{"src": "data/result.csv", "labels": {"date": "日期", "equity": "净值", "benchmark": "基准", "position": "仓位"}}
```

## 净值曲线

```echarts
{"option": {"title": {"text": "策略净值"}, "tooltip": {"trigger": "axis"}, "legend": {},
            "xAxis": {"type": "category"}, "yAxis": {"type": "value", "scale": true},
            "series": [{"type": "line", "name": "策略", "encode": {"x": "date", "y": "equity"}},
                       {"type": "line", "name": "基准", "encode": {"x": "date", "y": "benchmark"}}]},
 "data": "data/result.csv", "columns": ["date", "equity", "benchmark"]}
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


def folder(data: Path, reference: dict = REFERENCE) -> Path:
    return data / "files" / reference["kind"] / reference["id"] / reference["version"]


def result_csv(rows: list = RESULT_ROWS) -> str:
    out = io.StringIO()
    writer = csv.DictWriter(out, fieldnames=["date", "equity", "benchmark", "position"], lineterminator="\n")
    writer.writeheader()
    writer.writerows(rows)
    return out.getvalue()


def _day(text, fallback: date) -> date:
    try:
        return date.fromisoformat(text)
    except (TypeError, ValueError):
        return fallback


def save_run_result(data: Path, reference: dict, start, end) -> None:
    """Writes the run's data/result.csv: one row a day from `start` to `end`
    (the strategy's range when either is missing or not a date)."""
    first = _day(start, date(2024, 1, 1))
    last = max(first, _day(end, date(2024, 6, 30)))
    rows = []
    for number in range((last - first).days + 1):
        rows.append({"date": (first + timedelta(days=number)).isoformat(),
                     "equity": round(1.0 + 0.0012 * number - 0.0015 * (number % 4), 4),
                     "benchmark": round(1.0 + 0.0008 * number, 4), "position": "多头" if number % 5 else "空仓"})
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


def summary_item(reference: dict, title: str, summary: str, origin="example") -> dict:
    return {"reference": reference, "title": title, "summary": summary, "registered_at": "2024-07-01T00:00:00Z",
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
    body = (f"# {run['title']}\n\n区间 {run['start']} 至 {run['end']}，参数 {json.dumps(run['parameters'], ensure_ascii=False)}。\n\n"
            "逐日明细见 [结果表](./data/result.csv)。\n")
    return {"item": summary_item(run["reference"], run["title"], run["summary"], None), "body": body,
            "files": _files(data, run["reference"]),
            "references": [run["strategy"]], "related": [], "config": {}}


def records(data: Path) -> list:
    """The strategy and the saved backtest runs as catalog records, so that the
    catalog lists, pages and finds them beside the library's own."""
    from . import jobs
    found = [_record(REFERENCE, TITLE, SUMMARY, "example", BODY, [], CONFIG)]
    for run in jobs.saved_runs(data):
        found.append(_record(run["reference"], run["title"], run["summary"], None, "", [run["strategy"]], {}))
    return found


def _record(reference: dict, title: str, summary: str, origin, body: str, refs: list, config) -> dict:
    item = summary_item(reference, title, summary, origin)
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
