"""The research library: the database "library.sqlite" in the service's data folder."""

import contextlib
import os
import sqlite3
from pathlib import Path

from . import SCHEMA_VERSION

DATABASE = "library.sqlite"

# The statements that bring a library from the version before each key to
# that version. A library is at version `PRAGMA user_version`.
MIGRATIONS = {
    1: [
        "CREATE TABLE studies (id TEXT PRIMARY KEY, version INTEGER NOT NULL, title TEXT NOT NULL)",
        "CREATE TABLE runs (id TEXT PRIMARY KEY, study_id TEXT NOT NULL, config TEXT NOT NULL, created_at TEXT NOT NULL)",
    ],
    # A candidate that raises SCHEMA_VERSION to 2 brings this column.
    2: ["ALTER TABLE studies ADD COLUMN note TEXT"],
}

# What every library starts with after a seed.
SEED_STUDIES = [("market-overview", 1, "市场概览")]


class LibraryError(Exception):
    """A failure of a library operation, with the text to report."""


def database_path(data: Path) -> Path:
    return data / DATABASE


@contextlib.contextmanager
def _database(path: Path):
    """A connection that commits when the block ends normally and is closed in every case."""
    connection = sqlite3.connect(path)
    try:
        with connection:
            yield connection
    finally:
        connection.close()


def _connect(data: Path):
    path = database_path(data)
    if not path.is_file():
        raise LibraryError("研究资料库尚未创建")
    return _database(path)


def migrate(data: Path) -> int:
    """Creates the library or brings it to SCHEMA_VERSION; answers the version it had."""
    data.mkdir(parents=True, exist_ok=True)
    with _database(database_path(data)) as connection:
        found = connection.execute("PRAGMA user_version").fetchone()[0]
        if found > SCHEMA_VERSION:
            raise LibraryError(f"研究资料库版本 {found} 高于研究包支持的 {SCHEMA_VERSION}")
        for version in range(found + 1, SCHEMA_VERSION + 1):
            for statement in MIGRATIONS[version]:
                connection.execute(statement)
        connection.execute(f"PRAGMA user_version = {SCHEMA_VERSION}")
    return found


def seed(data: Path) -> None:
    """Adds what a library starts with; a second seed changes nothing."""
    with _connect(data) as connection:
        connection.executemany("INSERT OR IGNORE INTO studies (id, version, title) VALUES (?, ?, ?)", SEED_STUDIES)


def check(data: Path) -> None:
    """Fails unless the library is whole and at SCHEMA_VERSION."""
    with _connect(data) as connection:
        found = connection.execute("PRAGMA user_version").fetchone()[0]
        if found != SCHEMA_VERSION:
            raise LibraryError(f"研究资料库版本 {found} 与研究包的 {SCHEMA_VERSION} 不一致")
        integrity = connection.execute("PRAGMA integrity_check").fetchone()[0]
        if integrity != "ok":
            raise LibraryError("研究资料库已损坏：" + integrity)


def backup(data: Path, target: Path) -> None:
    """Copies the library to `target` (its folder made), as one consistent snapshot."""
    target.parent.mkdir(parents=True, exist_ok=True)
    partial = target.with_name(target.name + ".tmp")
    with _connect(data) as source, _database(partial) as copy:
        source.backup(copy)
    os.replace(partial, target)


def restore(data: Path, backup_path: Path) -> None:
    """Replaces the library by the backup at `backup_path`, whole or not at all."""
    if not backup_path.is_file():
        raise LibraryError("研究资料库备份不存在：" + str(backup_path))
    data.mkdir(parents=True, exist_ok=True)
    partial = data / (DATABASE + ".restore")
    with _database(backup_path) as source, _database(partial) as copy:
        source.backup(copy)
    os.replace(partial, database_path(data))


def studies(data: Path) -> list:
    """Every stored study (id, version, title), by id."""
    with _connect(data) as connection:
        return connection.execute("SELECT id, version, title FROM studies ORDER BY id").fetchall()


def study(data: Path, study_id: str):
    """The stored study (id, version, title), or None."""
    with _connect(data) as connection:
        return connection.execute("SELECT id, version, title FROM studies WHERE id = ?", (study_id,)).fetchone()
