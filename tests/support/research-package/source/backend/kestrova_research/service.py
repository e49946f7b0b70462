"""The research service and the library commands.

    python -m kestrova_research.service migrate --data L
    python -m kestrova_research.service seed    --data L
    python -m kestrova_research.service check   --data L
    python -m kestrova_research.service restore --data L --backup B
    python -m kestrova_research.service verify  --data D
    python -m kestrova_research.service serve   --data L --cache Q

L is the library folder. `serve` needs MIRVRESEARCH_TOKEN (64 lower-case
hexadecimal characters) and MIRVRESEARCH_DATA (exactly L), else it exits
with 2. It listens on 127.0.0.1, prints {"port": N} as its first and only
line of standard output, answers POST /rpc with the bearer token (any other
request is refused) and ends when its standard input ends. Every request
is journaled in Q/requests.jsonl (the token never; standard error names
its port and the first 16 hex digits of the token's SHA-256). Failures of the other
commands go to standard error, with exit code 1.
"""

import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

from . import SCHEMA_VERSION, archives, catalog, faults, jobs, library, market, strategies, tables

UNSUPPORTED = "研究服务不支持此操作"
TOKEN = re.compile(r"[0-9a-f]{64}")
JOURNAL = "requests.jsonl"


class OperationError(Exception):
    """An operation that fails with a text for the caller."""


# ---- operations -------------------------------------------------------------

def health(data: Path, args) -> dict:
    """The service's state; `active_jobs` is true while a backtest (or any
    other job of the service) is queued or running, so that the desktop does
    not move the market data beneath it."""
    return {"status": "ok", "schema_version": SCHEMA_VERSION, "python": sys.executable,
            "active_jobs": jobs.active(data)}


def content(data: Path, args) -> dict:
    reference = args.get("reference") if isinstance(args, dict) else None
    if not isinstance(reference, dict):
        raise OperationError("研究内容引用无效")
    kind, item_id, version = reference.get("kind"), reference.get("id"), reference.get("version")
    if kind == "run" and item_id in faults.runs(data):
        item = {"kind": kind, "id": item_id, "version": version, "title": f"回测记录 {item_id}"}
        return {"item": item, "config": faults.runs(data)[item_id]}
    if kind != "study" or item_id != "market-overview":
        return catalog.content(data, args)
    overview = market.daily_overview(data)
    item = {"kind": kind, "id": item_id, "version": version, "title": market.overview_title(overview)}
    return {"item": item, "config": overview}


def freeze(data: Path, args) -> dict:
    marker = {"frozen_at_ms": int(time.time() * 1000), "args": args}
    (data / "maintenance.json").write_text(json.dumps(marker, ensure_ascii=False), encoding="utf-8")
    return {"frozen": True}


def backup(data: Path, args) -> dict:
    path = args.get("path") if isinstance(args, dict) else None
    if not isinstance(path, str) or not path:
        raise OperationError("备份路径无效")
    library.backup(data, Path(path))
    return {"path": path}


def page(data: Path, args) -> dict:
    return catalog.page(data, args)


SEARCH_PAGE = 25


def _search_documents(data: Path) -> list:
    """The documents of the search feed: every listed publication, its summary
    item handed back on a match and its title and summary searched."""
    documents = []
    for entry in catalog.listed(data):
        item = {key: value for key, value in entry.items() if key != "archived_at"}
        reference = item["reference"]
        text = "\n".join(part for part in (item["title"], item["summary"]) if part)
        documents.append({"id": f"{reference['kind']}/{reference['id']}", "item": item, "text": text})
    documents.sort(key=lambda document: document["id"])
    return documents


def search_changes(data: Path, args) -> dict:
    """The search feed, SEARCH_PAGE documents a page. Its generation names the
    library's current documents, so a request of another generation (the
    library changed since, or a first request) starts it afresh (reset). A page
    scripted under "search_changes" of the faults file, keyed
    "<generation>:<cursor>", answers that request instead."""
    if not isinstance(args, dict) or not isinstance(args.get("generation"), str) or not isinstance(args.get("cursor"), int):
        raise OperationError("研究搜索位置无效")
    scripted = faults.read(data).get("search_changes", {})
    key = f"{args['generation']}:{args['cursor']}"
    if key in scripted:
        return scripted[key]
    documents = _search_documents(data)
    digest = hashlib.sha256(json.dumps(documents, ensure_ascii=False, sort_keys=True).encode("utf-8")).hexdigest()
    generation = f"library-{digest[:16]}"
    reset = args["generation"] != generation or not 0 <= args["cursor"] <= len(documents)
    cursor = 0 if reset else args["cursor"]
    page = documents[cursor:cursor + SEARCH_PAGE]
    cursor += len(page)
    return {"generation": generation, "cursor": cursor, "reset": reset,
            "has_more": cursor < len(documents), "documents": page}


FILES = "files"
MEDIA_TYPES = {".png": "image/png", ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".webp": "image/webp", ".gif": "image/gif",
               ".svg": "image/svg+xml", ".csv": "text/csv", ".json": "application/json", ".md": "text/markdown",
               ".txt": "text/plain"}


def _publication_file(data: Path, args) -> Path:
    """The file `path` of the publication `reference`: files/<kind>/<id>/<version>/<path> of the library.
    A path that is absolute or leaves the publication's folder is refused."""
    reference = args.get("reference") if isinstance(args, dict) else None
    path = args.get("path") if isinstance(args, dict) else None
    if not isinstance(reference, dict) or not all(isinstance(reference.get(k), str) and reference.get(k)
                                                  for k in ("kind", "id", "version")):
        raise OperationError("研究内容引用无效")
    if not isinstance(path, str) or not path:
        raise OperationError("研究文件路径无效")
    parts = path.replace("\\", "/").split("/")
    if path.startswith("/") or any(part in ("", ".", "..") for part in parts):
        raise OperationError("研究文件路径无效")
    for name in (reference["kind"], reference["id"], reference["version"]):
        if "/" in name or "\\" in name or name in (".", ".."):
            raise OperationError("研究内容引用无效")
    file = data / FILES / reference["kind"] / reference["id"] / reference["version"] / Path(*parts)
    if not file.is_file():
        raise OperationError("研究文件不存在")
    return file


def file_chunk(data: Path, args) -> dict:
    """Up to `length` bytes from `offset`, of the version `revision` (the SHA-256 of the content) when given."""
    file = _publication_file(data, args)
    offset, length = args.get("offset"), args.get("length")
    if not isinstance(offset, int) or isinstance(offset, bool) or offset < 0 or \
            not isinstance(length, int) or isinstance(length, bool) or length < 0:
        raise OperationError("文件片段范围无效")
    content = file.read_bytes()
    revision = hashlib.sha256(content).hexdigest()
    if "revision" in args and args["revision"] != revision:
        raise OperationError("文件已变化，请重新读取")
    piece = content[offset:offset + length]
    return {"bytes": base64.b64encode(piece).decode("ascii"), "size": len(content), "revision": revision}


def file(data: Path, args) -> dict:
    """The whole file, with its media type when the file's suffix names one."""
    path = _publication_file(data, args)
    reply = {"bytes": base64.b64encode(path.read_bytes()).decode("ascii")}
    mime = MEDIA_TYPES.get(path.suffix.lower())
    if mime is not None:
        reply["mime"] = mime
    return reply


def publications(data: Path, args) -> dict:
    """The catalog: every publication not deleted, each with its archive time (null while not archived)."""
    return {"items": catalog.listed(data)}


def status(data: Path, args) -> dict:
    return catalog.status(data, args)


def text(data: Path, args) -> str:
    """The file as text; a file that is not UTF-8 is refused."""
    try:
        return _publication_file(data, args).read_bytes().decode("utf-8")
    except UnicodeDecodeError:
        raise OperationError("文件不是 UTF-8 文本")


def archive(data: Path, args) -> dict:
    """Archives (`archived` true) or restores (false) a publication."""
    return catalog.archive(data, args)


OPERATIONS = {"health": health, "content": content, "freeze": freeze, "backup": backup,
              "page": page, "search_changes": search_changes, "file_chunk": file_chunk, "file": file,
              "archives": archives.archives, "delete": archives.delete, "expire": archives.expire,
              "list": publications, "status": status, "text": text, "archive": archive}


def _refusing(handler):
    """`handler` with the refusals of the table and job modules as OperationError."""
    def run(data: Path, args):
        if not isinstance(args, dict):
            raise OperationError("研究操作参数无效")
        try:
            return handler(data, args)
        except (tables.TableError, jobs.JobError) as error:
            raise OperationError(str(error)) from error
    return run


def _located(handler):
    """A table operation on the publication file that `args` names."""
    return _refusing(lambda data, args: handler(data, args, _publication_file))


# The publication files, tables and backtests (tables.py, jobs.py); the seeded
# strategy and the saved runs answer "content" and "status" before the library does.
OPERATIONS.update({
    "file_path": _located(tables.file_path), "rows": _located(tables.rows), "table": _located(tables.table),
    "table_preview": _located(tables.table_preview), "local_table_preview": _refusing(tables.local_table_preview),
    "backtest": _refusing(jobs.backtest), "job": _refusing(jobs.job), "cancel_job": _refusing(jobs.cancel_job),
    "results": _refusing(jobs.results),
})
OPERATIONS["content"] = strategies.with_strategies(OPERATIONS["content"])
OPERATIONS["status"] = strategies.with_status(OPERATIONS["status"])


def run_operation(data: Path, operation: str, args) -> dict:
    """The reply object of one operation: {"result": ...} or {"error": text}."""
    handler = OPERATIONS.get(operation)
    if handler is None:
        return {"error": UNSUPPORTED}
    try:
        return {"result": handler(data, args)}
    except (OperationError, library.LibraryError, market.MarketDataError, archives.ArchiveError,
            catalog.CatalogError) as error:
        return {"error": str(error)}
    except Exception as error:  # a fault of the package itself, reported, not fatal
        return {"error": f"研究服务内部错误：{type(error).__name__}: {error}"}


# ---- the server -------------------------------------------------------------

class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "KestrovaResearch/1"

    def _answer(self, status: int, body: bytes) -> None:
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _answer_json(self, status: int, value) -> None:
        self._answer(status, json.dumps(value, ensure_ascii=False).encode("utf-8"))

    def do_POST(self):
        if self.path != "/rpc":
            return self._answer_json(404, {"error": "not found"})
        if self.headers.get("Authorization") != "Bearer " + self.server.token:
            return self._answer_json(401, {"error": "unauthorized"})
        length = int(self.headers.get("Content-Length") or 0)
        try:
            request = json.loads(self.rfile.read(length))
        except ValueError:
            return self._answer_json(400, {"error": "请求不是 JSON"})
        if not isinstance(request, dict) or not isinstance(request.get("operation"), str):
            return self._answer_json(400, {"error": "请求缺少操作名称"})
        operation, args = request["operation"], request.get("args")
        self.server.journal({"operation": operation, "args": args})

        fault = faults.operation(self.server.data, operation)
        if fault.get("delay"):
            time.sleep(fault["delay"])
        if fault.get("death"):
            os._exit(70)
        status = fault.get("status", 200)
        if "body" in fault:
            return self._answer(status, fault["body"].encode("utf-8"))
        reply = {"error": fault["error"]} if "error" in fault else run_operation(self.server.data, operation, args)
        self._answer_json(status, reply)

    def _refuse(self):
        self._answer_json(405, {"error": "method not allowed"})

    do_GET = do_PUT = do_DELETE = do_PATCH = _refuse


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, data: Path, cache: Path, token: str):
        super().__init__(("127.0.0.1", 0), Handler)
        self.data, self.cache, self.token = data, cache, token
        self._journal_lock = threading.Lock()

    def journal(self, entry: dict) -> None:
        entry = {"at_ms": int(time.time() * 1000), "pid": os.getpid(), **entry}
        with self._journal_lock, open(self.cache / JOURNAL, "a", encoding="utf-8") as file:
            file.write(json.dumps(entry, ensure_ascii=False) + "\n")


def serve(data: Path, cache: Path) -> int:
    token = os.environ.get("MIRVRESEARCH_TOKEN", "")
    if not TOKEN.fullmatch(token):
        print("MIRVRESEARCH_TOKEN 缺失或格式无效", file=sys.stderr)
        return 2
    if os.environ.get("MIRVRESEARCH_DATA") != str(data):
        print("MIRVRESEARCH_DATA 与 --data 不一致", file=sys.stderr)
        return 2
    cache.mkdir(parents=True, exist_ok=True)
    server = Server(data, cache, token)
    fault = faults.command(data, "serve")
    if fault.get("grandchild"):
        grandchild = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL)
        (cache / "grandchild.pid").write_text(str(grandchild.pid), encoding="utf-8")

    # The service lives as long as its standard input: the desktop closes it to stop it.
    def watch_input():
        while sys.stdin.buffer.read(65536):
            pass
        if fault.get("ignore_input"):
            print("研究服务忽略输入结束", file=sys.stderr, flush=True)
            return
        server.shutdown()

    threading.Thread(target=watch_input, daemon=True).start()
    announcement = faults.announcement(data)
    if announcement is None:
        announcement = json.dumps({"port": server.server_address[1]})
    if announcement != "silence":
        sys.stdout.write(announcement + "\n")
        sys.stdout.flush()
    digest = hashlib.sha256(token.encode("ascii")).hexdigest()[:16]
    print(f"研究服务在 127.0.0.1:{server.server_address[1]} 上运行（资料库版本 {SCHEMA_VERSION}，令牌摘要 {digest}）",
          file=sys.stderr, flush=True)
    server.serve_forever()
    server.server_close()
    print("研究服务已停止", file=sys.stderr, flush=True)
    return 0


# ---- the library commands ---------------------------------------------------

def verify(data: Path) -> None:
    """Everything a new version of the package must manage: a library made, seeded and checked."""
    library.migrate(data)
    for _ in range(2):
        library.seed(data)
        catalog.seed(data)
    library.check(data)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="kestrova_research.service")
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("migrate", "seed", "check", "verify", "restore", "serve"):
        command = commands.add_parser(name)
        command.add_argument("--data", required=True)
        if name == "restore":
            command.add_argument("--backup", required=True)
        if name == "serve":
            command.add_argument("--cache", required=True)
    arguments = parser.parse_args(argv)
    data = Path(arguments.data)

    fault = faults.command(data, arguments.command)
    if fault.get("sleep"):
        time.sleep(fault["sleep"])
    if "exit" in fault:
        print(f"{arguments.command}: 按测试要求以 {fault['exit']} 退出", file=sys.stderr, flush=True)
        return fault["exit"]

    try:
        if arguments.command == "serve":
            return serve(data, Path(arguments.cache))
        if arguments.command == "migrate":
            found = library.migrate(data)
            print(f"研究资料库已从版本 {found} 迁移到 {SCHEMA_VERSION}", file=sys.stderr)
        elif arguments.command == "seed":
            library.seed(data)
            catalog.seed(data)
            strategies.seed(data)
            print("研究资料库已填充初始内容", file=sys.stderr)
        elif arguments.command == "check":
            library.check(data)
            print("研究资料库检查通过", file=sys.stderr)
        elif arguments.command == "restore":
            library.restore(data, Path(arguments.backup))
            print("研究资料库已从备份恢复", file=sys.stderr)
        elif arguments.command == "verify":
            verify(data)
            print("研究包验证通过", file=sys.stderr)
    except (library.LibraryError, OSError, ValueError) as error:
        print(f"{arguments.command} 失败：{error}", file=sys.stderr)
        return 1
    except Exception as error:  # sqlite3 errors of a damaged library among them
        print(f"{arguments.command} 失败：{type(error).__name__}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
