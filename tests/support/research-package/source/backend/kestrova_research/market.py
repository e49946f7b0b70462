"""The local market-data store as the research package reads it.

The application root is the nearest folder at or above the library that
holds "config/market.json"; that record names the market-data root, whose
"index.json" maps each selection to a manifest "manifests/<digest>.json"
listing the objects "objects/<sha256>.parquet" of every dataset. Every
manifest and object is checked against the digest it is named by before it
is read.
"""

import hashlib
import io
import json
from pathlib import Path

import pyarrow.parquet as parquet

DAILY_BARS = "raw/market/bars_1d_equity"


class MarketDataError(Exception):
    """Market data that is missing or fails its check, with the text to report."""


def market_root(library: Path) -> Path:
    for folder in [library, *library.parents]:
        record = folder / "config" / "market.json"
        if record.is_file():
            location = json.loads(record.read_text(encoding="utf-8"))
            return Path(location["path"])
    raise MarketDataError("本机行情数据尚未就绪")


def _checked_bytes(path: Path, digest: str) -> bytes:
    try:
        content = path.read_bytes()
    except OSError as error:
        raise MarketDataError(f"无法读取行情文件 {path.name}：{error.strerror}") from error
    if hashlib.sha256(content).hexdigest() != digest:
        raise MarketDataError(f"行情文件校验失败：{path.name}")
    return content


def dataset_files(root: Path, dataset_id: str) -> list:
    """The object digests of `dataset_id` in the first selection (by key) that holds it."""
    index_path = root / "index.json"
    if not index_path.is_file():
        raise MarketDataError("本机行情数据尚未就绪")
    index = json.loads(index_path.read_text(encoding="utf-8"))
    for _, digest in sorted(index.get("selections", {}).items()):
        plan = json.loads(_checked_bytes(root / "manifests" / f"{digest}.json", digest))
        for dataset in plan["datasets"]:
            if dataset["view"]["dataset_id"] == dataset_id:
                return [entry["sha256"] for entry in dataset["files"]]
    raise MarketDataError(f"本机行情数据不含 {dataset_id}")


def read_dataset(library: Path, dataset_id: str):
    """Every object of the dataset, checked and read, as one list of tables."""
    root = market_root(library)
    return [parquet.read_table(io.BytesIO(_checked_bytes(root / "objects" / f"{sha}.parquet", sha)))
            for sha in dataset_files(root, dataset_id)]


def daily_overview(library: Path) -> dict:
    """The first and last trading day and the number of daily bars of the daily equity bars."""
    dates = []
    for table in read_dataset(library, DAILY_BARS):
        dates.extend(day.isoformat() for day in table.column("date").to_pylist())
    if not dates:
        raise MarketDataError(f"本机行情数据 {DAILY_BARS} 为空")
    return {"dataset": DAILY_BARS, "first": min(dates), "last": max(dates), "bars": len(dates)}


def overview_title(overview: dict) -> str:
    return f"市场概览：{overview['first']} 至 {overview['last']}，共 {overview['bars']} 条日线"
