"""The table and file operations of publications: the local path of a file
("file_path"), rows of a data file for charts ("rows"), filtered, sorted
pages of 20 rows for data tables ("table"), and pages of 100 rows as texts
with cursors for the reading pane ("table_preview" for a publication's
file, "local_table_preview" for a Parquet file at a local path).

Cursors of the 100-row pages are {offset, row, revision}: `offset` the
index of the page's first data row, `row` its number (the first row after
the header is 1), `revision` the file's version; a cursor of another
version is refused."""

import csv
import hashlib
import io
import math
from pathlib import Path

PAGE_ROWS = 20
PREVIEW_ROWS = 100


class TableError(Exception):
    """A refused table request, with the text to report."""


def _number(text):
    try:
        value = float(text)
    except (TypeError, ValueError):
        return text
    if math.isnan(value) or math.isinf(value):
        return text
    return int(value) if value.is_integer() and "." not in text and "e" not in text.lower() else value


def _table_of(file: Path):
    """(columns, rows as lists of texts) of a CSV, TSV or Parquet file."""
    suffix = file.suffix.lower()
    if suffix == ".parquet":
        import pyarrow.parquet as parquet
        table = parquet.read_table(file)
        columns = table.column_names
        rows = [["" if value is None else str(value) for value in row.values()] for row in table.to_pylist()]
        return columns, rows
    if suffix not in (".csv", ".tsv"):
        raise TableError("不支持此表格格式")
    try:
        text = file.read_bytes().decode("utf-8-sig")
    except UnicodeDecodeError:
        raise TableError("表格文件不是 UTF-8 文本")
    records = [record for record in csv.reader(io.StringIO(text), delimiter="\t" if suffix == ".tsv" else ",") if record]
    if not records:
        return [], []
    return records[0], records[1:]


def _objects(columns, rows, wanted=None):
    names = columns if wanted is None else [c for c in wanted if c in columns]
    at = [columns.index(name) for name in names]
    return [{name: _number(row[i]) if i < len(row) else None for name, i in zip(names, at)} for row in rows]


def file_path(data: Path, args, locate) -> str:
    return str(locate(data, args))


def rows(data: Path, args, locate) -> list:
    columns, body = _table_of(locate(data, args))
    wanted = args.get("columns")
    if wanted is not None and (not isinstance(wanted, list) or not all(isinstance(c, str) for c in wanted)):
        raise TableError("列名无效")
    offset, limit = args.get("offset") or 0, args.get("limit")
    if not isinstance(offset, int) or offset < 0 or (limit is not None and (not isinstance(limit, int) or limit < 0)):
        raise TableError("行范围无效")
    body = body[offset:] if limit is None else body[offset:offset + limit]
    return _objects(columns, body, wanted)


def table(data: Path, args, locate) -> dict:
    columns, body = _table_of(locate(data, args))
    query = args.get("query") or ""
    page, sort, descending = args.get("page") or 1, args.get("sort") or "", bool(args.get("descending"))
    if not isinstance(query, str) or not isinstance(page, int) or page < 1 or not isinstance(sort, str):
        raise TableError("表格参数无效")
    if query:
        needle = query.casefold()
        body = [row for row in body if any(needle in cell.casefold() for cell in row)]
    if sort in columns:
        at = columns.index(sort)

        def key(row):
            value = _number(row[at]) if at < len(row) else ""
            return (0, value, "") if isinstance(value, (int, float)) else (1, 0, value)
        body = sorted(body, key=key, reverse=descending)
    total = len(body)
    pages = max(1, math.ceil(total / PAGE_ROWS))
    page = min(page, pages)
    shown = body[(page - 1) * PAGE_ROWS:page * PAGE_ROWS]
    return {"columns": columns, "rows": _objects(columns, shown), "total": total, "page": page}


def _page(columns, body, cursor, revision) -> dict:
    offset = 0
    if cursor is not None:
        if not isinstance(cursor, dict) or not isinstance(cursor.get("offset"), int) or \
                not isinstance(cursor.get("row"), int) or cursor.get("revision") != revision or \
                cursor["offset"] < 0 or cursor["offset"] > len(body):
            raise TableError("文件已改变，请重新载入表格")
        offset = cursor["offset"]
    shown = body[offset:offset + PREVIEW_ROWS]
    end = offset + len(shown)
    following = {"offset": end, "row": end + 1, "revision": revision} if end < len(body) else None
    width = len(columns)
    return {"headers": columns, "rows": [(row + [""] * width)[:width] for row in shown], "start": offset + 1,
            "next": following}


def table_preview(data: Path, args, locate) -> dict:
    file = locate(data, args)
    columns, body = _table_of(file)
    return _page(columns, body, args.get("cursor"), hashlib.sha256(file.read_bytes()).hexdigest())


def local_table_preview(data: Path, args) -> dict:
    path = args.get("path") if isinstance(args, dict) else None
    if not isinstance(path, str) or not Path(path).is_absolute():
        raise TableError("表格路径无效")
    file = Path(path)
    if file.suffix.lower() != ".parquet" or not file.is_file():
        raise TableError("表格文件无法打开")
    status = file.stat()
    columns, body = _table_of(file)
    return _page(columns, body, args.get("cursor"), f"{status.st_size}:{status.st_mtime_ns}")
