"""The publications of the library: studies, series, strategies and runs
with their summaries, bodies and files, as the research room lists and reads
them. They live in the table "publications" of the library database, made and
filled by the seed (`seed`), and their files under files/<kind>/<id>/<version>/
of the library:

    kind, id, version       the reference ("study", "strategy", "run", "series")
    title, summary, body    texts (the body is Markdown)
    registered_at           ISO time text of the last save
    cover                   a file path of the publication, or NULL
    origin, data_nature     "example" marks an example; "synthetic" or "mixed" simulated data
    refs                    JSON list of the publications it names
    files                   JSON list of {path, media_type, bytes}
    revision_note, config   optional text and JSON
    deleted_at              ms since the Unix epoch when deleted, else NULL

A study of the older table "studies" without a row here is listed too, with
empty texts, and so are the seeded strategy of strategies.py and the runs its
backtests saved. The seeded library holds 44 studies (with "market-overview"
of "studies", 45), 3 series, 6 strategies (the seeded one, one naming two
versions of one study, one deleted) and 6 runs.
"""

import json
import math
import struct
import uuid
import zlib
from datetime import datetime, timedelta, timezone
from pathlib import Path

from . import archives, library, strategies

TABLE = (
    "CREATE TABLE IF NOT EXISTS publications (kind TEXT NOT NULL, id TEXT NOT NULL, version TEXT NOT NULL, "
    "title TEXT NOT NULL, summary TEXT NOT NULL, body TEXT NOT NULL, registered_at TEXT NOT NULL, cover TEXT, "
    "origin TEXT NOT NULL, data_nature TEXT NOT NULL, refs TEXT NOT NULL, files TEXT NOT NULL, "
    "revision_note TEXT, config TEXT, deleted_at INTEGER, PRIMARY KEY (kind, id, version))"
)
COLUMNS = ("kind, id, version, title, summary, body, registered_at, cover, origin, data_nature, refs, files, "
           "revision_note, config, deleted_at")
KINDS = ("study", "strategy", "run", "series")
SORTS = ("newest", "oldest", "title")
PAGE_SIZE = 20
FILES = "files"
NAMESPACE = uuid.UUID("6f1d9c2e-4b7a-4e35-9a61-0c8d2f4b7e10")


class CatalogError(Exception):
    """A refused catalog request, with the text for the caller."""


# ---- the seed ---------------------------------------------------------------

FACTORS = ["动量", "反转", "价值", "成长", "质量", "低波动", "红利", "小市值", "流动性", "行业轮动", "情绪"]
ANGLES = ["因子检验", "分组回测", "稳健性分析", "换手与成本"]


def _id(name: str) -> str:
    return str(uuid.uuid5(NAMESPACE, name))


def _ref(kind: str, item_id: str, version: str) -> dict:
    return {"kind": kind, "id": item_id, "version": version}


def _png(width: int, height: int, shade: int) -> bytes:
    """A small gradient picture, so that covers and charts show something."""
    rows = b"".join(b"\x00" + b"".join(bytes(((x * 255 // width + shade) % 256, y * 255 // height, 160))
                                        for x in range(width)) for y in range(height))

    def chunk(tag: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def _svg(values: list) -> bytes:
    bars = "".join(f'<rect x="{8 + i * 16}" y="{80 - v}" width="12" height="{v}" fill="#86622c"/>'
                   for i, v in enumerate(values))
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{16 + 16 * len(values)}" height="88" '
            f'viewBox="0 0 {16 + 16 * len(values)} 88">{bars}</svg>').encode("utf-8")


def _study(n: int, start: datetime) -> dict:
    factor, angle = FACTORS[n % len(FACTORS)], ANGLES[n // len(FACTORS) % len(ANGLES)]
    item_id = _id(f"study-{n}")
    title = f"{factor}{angle}（第 {n + 1} 号）"
    returns = "\n".join(f"2024-{month:02d}-28,{math.sin(n + month) / 20:.4f}" for month in range(1, 13))
    files = {
        "report.md": f"# 研究笔记\n\n{factor}因子在 {angle} 下的观察。\n".encode("utf-8"),
        "data/returns.csv": ("date,return\n" + returns + "\n").encode("utf-8"),
        "metrics.json": json.dumps({"sharpe": round(0.4 + n % 7 / 10, 2), "turnover": round(0.1 + n % 5 / 20, 2)},
                                   ensure_ascii=False).encode("utf-8"),
    }
    cover = None
    if n % 3 == 0:
        cover = "cover.png"
        files[cover] = _png(48, 27, n * 9)
    elif n % 3 == 1:
        cover = "charts/cover.svg"
        files[cover] = _svg([10 + (n * k) % 60 for k in range(1, 7)])
    body = (f"# {title}\n\n## 结论\n\n{factor}因子的{angle}结果见下表与图。\n\n"
            f"| 指标 | 数值 |\n|---|---|\n| 夏普 | {0.4 + n % 7 / 10:.2f} |\n\n"
            f"数据文件 `data/returns.csv`，笔记见 [研究笔记](report.md)。\n")
    if cover is not None:
        body += f"\n![{factor}走势]({cover})\n"
    return {
        "kind": "study", "id": item_id, "version": "1", "title": title,
        "summary": f"检验{factor}因子在 A 股中的{angle}表现。" if n % 9 != 4 else "",
        "body": body, "registered_at": (start + timedelta(hours=7 * n)).isoformat(), "cover": cover,
        "origin": "example" if n % 5 == 0 else "", "data_nature": "synthetic" if n % 4 == 0 else "mixed" if n % 7 == 0 else "",
        "refs": [], "files": files, "revision_note": "补充了成本假设。" if n % 6 == 0 else None, "config": None,
        "deleted_at": None,
    }


def seeded() -> list:
    """Every publication of the seeded library, each with its files' bytes under "files"."""
    start = datetime(2025, 1, 6, 1, 30, tzinfo=timezone.utc)
    studies = [_study(n, start) for n in range(44)]
    # The last study has a second version; its first one is no longer listed.
    studies[-1]["version"] = "2"
    later = start + timedelta(days=20)
    series = []
    for number, (title, members) in enumerate([("因子基础系列", range(0, 6)), ("组合构建系列", range(10, 14)),
                                               ("交易成本系列", range(30, 33))]):
        item_id = _id(f"series-{number}")
        refs = [_ref("study", studies[m]["id"], studies[m]["version"]) for m in members]
        series.append({"kind": "series", "id": item_id, "version": "1", "title": title,
                       "summary": f"收录 {len(refs)} 篇相关研究。", "body": f"# {title}\n",
                       "registered_at": (later + timedelta(hours=number)).isoformat(), "cover": None,
                       "origin": "", "data_nature": "", "refs": refs, "files": {}, "revision_note": None,
                       "config": None, "deleted_at": None})
    # A study that names its series itself.
    studies[20]["refs"] = [_ref("series", series[1]["id"], "1")]
    two_versions = studies[-1]
    strategies = []
    for number, (title, study_refs) in enumerate([
            ("动量轮动策略", [_ref("study", studies[0]["id"], "1")]),
            ("价值增强策略", [_ref("study", two_versions["id"], "1"), _ref("study", two_versions["id"], "2")]),
            ("低波红利组合", [_ref("study", studies[5]["id"], "1"), _ref("study", studies[6]["id"], "1")]),
            ("情绪择时策略", []),
            ("已弃用的反转策略", [_ref("study", studies[1]["id"], "1")])]):
        item_id = _id(f"strategy-{number}")
        strategies.append({
            "kind": "strategy", "id": item_id, "version": "1", "title": title,
            "summary": f"{title}的调仓规则与风控设定。" if number != 3 else "",
            "body": f"# {title}\n\n规则见 `rules.json`。\n", "registered_at": (later + timedelta(days=1, hours=number)).isoformat(),
            "cover": None, "origin": "example" if number == 0 else "", "data_nature": "synthetic" if number == 2 else "",
            "refs": study_refs,
            "files": {"rules.json": json.dumps({"rebalance": "monthly", "holdings": 20 + number}).encode("utf-8")},
            "revision_note": None,
            "config": {"backtest": {"date_range": {"start": "2020-01-01", "end": "2024-12-31"}, "parameters": []},
                       "parameters": {}},
            "deleted_at": 1735689600000 if number == 4 else None})
    runs = []
    for number in range(6):
        owner = strategies[number % 3]
        item_id = _id(f"run-{number}")
        runs.append({"kind": "run", "id": item_id, "version": "1", "title": f"{owner['title']} 回测 {number + 1}",
                     "summary": "2020 年至 2024 年的日频回测。", "body": f"# {owner['title']} 回测 {number + 1}\n",
                     "registered_at": (later + timedelta(days=2, hours=number)).isoformat(), "cover": None,
                     "origin": "", "data_nature": "", "refs": [_ref("strategy", owner["id"], "1")],
                     "files": {"equity.csv": b"date,equity\n2024-01-02,1.0\n2024-12-31,1.12\n"},
                     "revision_note": None, "config": None, "deleted_at": None})
    return studies + series + strategies + runs


def _media_type(path: str) -> str:
    from .service import MEDIA_TYPES  # one table of types for the file operations and the catalog
    return MEDIA_TYPES.get(Path(path).suffix.lower(), "application/octet-stream")


def seed(data: Path) -> None:
    """Fills the table and writes the files, once: a second seed changes nothing."""
    with library._connect(data) as connection:
        connection.execute(TABLE)
        if connection.execute("SELECT 1 FROM publications LIMIT 1").fetchone() is not None:
            return
        rows = []
        for entry in seeded():
            folder = data / FILES / entry["kind"] / entry["id"] / entry["version"]
            listed = []
            for path, content in entry["files"].items():
                target = folder / path
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_bytes(content)
                listed.append({"path": path, "media_type": _media_type(path), "bytes": len(content)})
            rows.append((entry["kind"], entry["id"], entry["version"], entry["title"], entry["summary"], entry["body"],
                         entry["registered_at"], entry["cover"], entry["origin"], entry["data_nature"],
                         json.dumps(entry["refs"]), json.dumps(listed, ensure_ascii=False), entry["revision_note"],
                         None if entry["config"] is None else json.dumps(entry["config"]), entry["deleted_at"]))
        connection.executemany(f"INSERT OR IGNORE INTO publications ({COLUMNS}) VALUES "
                               "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


# ---- reading ----------------------------------------------------------------

def _record(row) -> dict:
    keys = [name.strip() for name in COLUMNS.split(",")]
    record = dict(zip(keys, row))
    record["refs"] = json.loads(record["refs"])
    record["files"] = json.loads(record["files"])
    record["config"] = None if record["config"] is None else json.loads(record["config"])
    return record


def records(data: Path) -> list:
    """Every publication, deleted ones included, with the plain studies of "studies",
    the seeded strategy and the saved backtest runs."""
    with library._connect(data) as connection:
        connection.execute(TABLE)
        found = [_record(row) for row in connection.execute(f"SELECT {COLUMNS} FROM publications")]
    found += strategies.records(data)
    known = {(entry["kind"], entry["id"]) for entry in found}
    for study_id, version, title in library.studies(data):
        if ("study", study_id) in known:
            continue
        found.append({"kind": "study", "id": study_id, "version": str(version), "title": title, "summary": "",
                      "body": f"# {title}\n", "registered_at": "", "cover": None, "origin": "", "data_nature": "",
                      "refs": [], "files": [], "revision_note": None, "config": None, "deleted_at": None})
    return found


def summary_item(record: dict) -> dict:
    return {"reference": _ref(record["kind"], record["id"], record["version"]), "title": record["title"],
            "summary": record["summary"], "registered_at": record["registered_at"], "cover": record["cover"],
            "origin": record["origin"], "data_nature": record["data_nature"], "references": record["refs"]}


def _reference(args) -> tuple:
    reference = args.get("reference") if isinstance(args, dict) else None
    if not isinstance(reference, dict) or not all(isinstance(reference.get(key), str) for key in ("kind", "id", "version")):
        raise CatalogError("研究内容引用无效")
    return reference["kind"], reference["id"], reference["version"]


def find(data: Path, args) -> dict:
    """The publication (deleted or not) that `args.reference` names exactly."""
    wanted = _reference(args)
    for record in records(data):
        if (record["kind"], record["id"], record["version"]) == wanted:
            return record
    raise CatalogError("研究内容不存在")


def listed(data: Path) -> list:
    """The catalog: every publication not deleted, newest first, each with its archive time."""
    archived = archives.archived_at(data)
    entries = [entry for entry in records(data) if entry["deleted_at"] is None]
    entries.sort(key=lambda entry: (entry["registered_at"], entry["kind"], entry["id"]), reverse=True)
    return [{**summary_item(entry), "archived_at": archived.get((entry["kind"], entry["id"], entry["version"]))}
            for entry in entries]


def page(data: Path, args) -> dict:
    """One page of 20 of the studies or strategies matching `query` (title or summary, case-insensitive) and,
    for studies, the series `series` (an unknown series counts as none); past the end, the last page."""
    if not isinstance(args, dict):
        raise CatalogError("页面参数无效")
    kind, number = args.get("kind"), args.get("page")
    query, series, sort = args.get("query", ""), args.get("series", ""), args.get("sort", "newest")
    if kind not in ("study", "strategy") or not isinstance(number, int) or isinstance(number, bool) or number < 1 \
            or not isinstance(query, str) or not isinstance(series, str) or sort not in SORTS:
        raise CatalogError("页面参数无效")
    entries = [entry for entry in records(data) if entry["deleted_at"] is None]
    matches = [entry for entry in entries if entry["kind"] == kind]
    folded = query.strip().casefold()
    if folded:
        matches = [entry for entry in matches
                   if folded in entry["title"].casefold() or folded in entry["summary"].casefold()]
    chosen = [entry for entry in entries if entry["kind"] == "series" and entry["id"] == series]
    if kind == "study" and series and chosen:
        members = {ref.get("id") for entry in chosen for ref in entry["refs"] if ref.get("kind") == "study"}
        matches = [entry for entry in matches if entry["id"] in members or
                   any(ref.get("kind") == "series" and ref.get("id") == series for ref in entry["refs"])]
    if sort == "title":
        matches.sort(key=lambda entry: (entry["title"], entry["id"]))
    else:
        matches.sort(key=lambda entry: (entry["registered_at"], entry["id"]), reverse=sort == "newest")
    total = len(matches)
    number = min(number, max(1, -(-total // PAGE_SIZE)))
    shown = matches[(number - 1) * PAGE_SIZE:number * PAGE_SIZE]
    return {"items": [summary_item(entry) for entry in shown], "total": total, "page": number}


def content(data: Path, args) -> dict:
    """The publication record of a catalog entry; a deleted one is refused."""
    record = find(data, args)
    if record["deleted_at"] is not None:
        raise CatalogError("研究内容已删除")
    reply = {"item": summary_item(record), "body": record["body"], "files": record["files"],
             "references": record["refs"], "related": []}
    if record["revision_note"]:
        reply["revision_note"] = record["revision_note"]
    if record["config"] is not None:
        reply["config"] = record["config"]
    return reply


def status(data: Path, args) -> dict:
    record = find(data, args)
    archived = archives.archived_at(data).get((record["kind"], record["id"], record["version"]))
    return {"archived_at": archived, "deleted_at": record["deleted_at"], "summary": record["summary"],
            "title": record["title"]}


def archive(data: Path, args) -> dict:
    """Archives (`archived` true) or restores (false) a publication that is not deleted."""
    wanted = args.get("archived") if isinstance(args, dict) else None
    if not isinstance(wanted, bool):
        raise CatalogError("归档状态无效")
    record = find(data, args)
    if record["deleted_at"] is not None:
        raise CatalogError("研究内容已删除")
    archives.set_archived(data, (record["kind"], record["id"], record["version"]), record["title"], wanted)
    return {"archived": wanted}
