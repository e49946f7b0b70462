"""Archived publications of the library: listed, deleted on request and
expired after a retention time. They live in the table "archived_publications"
of the library database, made when first needed:

    id TEXT PRIMARY KEY     the archive entry's id (what "delete" names)
    workspace_id, kind      shown by the desktop as they are
    item_id, version        the publication's reference (kind, item_id, version)
    summary, title          texts
    archived_at INTEGER     ms since the Unix epoch
"""

import json
import time

from . import library

TABLE = (
    "CREATE TABLE IF NOT EXISTS archived_publications (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, "
    "kind TEXT NOT NULL, item_id TEXT NOT NULL, version TEXT NOT NULL, summary TEXT NOT NULL, "
    "title TEXT NOT NULL, archived_at INTEGER NOT NULL)"
)

# How long an archived publication is kept before "expire" removes it.
RETENTION_MS = 30 * 24 * 60 * 60 * 1000


class ArchiveError(Exception):
    """A refused archive request, with the text for the caller."""


def archives(data, args) -> list:
    """Every archived publication, newest first."""
    with library._connect(data) as connection:
        connection.execute(TABLE)
        rows = connection.execute(
            "SELECT id, workspace_id, kind, item_id, version, summary, title, archived_at "
            "FROM archived_publications ORDER BY archived_at DESC, id").fetchall()
    return [{"id": row[0], "workspace_id": row[1], "kind": row[2],
             "reference": {"kind": row[2], "id": row[3], "version": row[4]},
             "summary": row[5], "title": row[6], "archived_at": row[7], "deleting": False, "error": None}
            for row in rows]


def delete(data, args) -> dict:
    """Removes the archived publications named by args.ids, all or none."""
    ids = args.get("ids") if isinstance(args, dict) else None
    if not isinstance(ids, list) or not ids or not all(isinstance(item, str) for item in ids):
        raise ArchiveError("归档成果编号无效")
    with library._connect(data) as connection:
        connection.execute(TABLE)
        found = {row[0] for row in connection.execute(
            "SELECT id FROM archived_publications WHERE id IN (SELECT value FROM json_each(?))",
            (json.dumps(ids),))}
        missing = [item for item in ids if item not in found]
        if missing:
            raise ArchiveError("归档成果不存在：" + missing[0])
        connection.executemany("DELETE FROM archived_publications WHERE id = ?", [(item,) for item in ids])
    return {"deleted": len(ids)}


def expire(data, args) -> dict:
    """Removes the archived publications kept longer than RETENTION_MS."""
    cutoff = int(time.time() * 1000) - RETENTION_MS
    with library._connect(data) as connection:
        connection.execute(TABLE)
        removed = connection.execute("DELETE FROM archived_publications WHERE archived_at <= ?", (cutoff,)).rowcount
    return {"expired": removed}


def archived_at(data) -> dict:
    """The archive time of every archived publication, by (kind, item_id, version)."""
    with library._connect(data) as connection:
        connection.execute(TABLE)
        rows = connection.execute("SELECT kind, item_id, version, archived_at FROM archived_publications").fetchall()
    return {(row[0], row[1], row[2]): row[3] for row in rows}


def set_archived(data, reference, title: str, archived: bool) -> None:
    """Archives the publication `reference` (kind, item_id, version) now, or restores it."""
    kind, item_id, version = reference
    entry = f"{kind}:{item_id}:{version}"
    with library._connect(data) as connection:
        connection.execute(TABLE)
        if archived:
            connection.execute(
                "INSERT OR IGNORE INTO archived_publications (id, workspace_id, kind, item_id, version, summary, "
                "title, archived_at) VALUES (?, 'workspace-default', ?, ?, ?, '', ?, ?)",
                (entry, kind, item_id, version, title, int(time.time() * 1000)))
        else:
            connection.execute("DELETE FROM archived_publications WHERE id = ?", (entry,))
