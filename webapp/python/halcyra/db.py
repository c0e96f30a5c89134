"""The database in the data folder: ``halcyra.sqlite`` and its migrations.

Every applied migration is a row of ``schema_migrations`` (``version``,
``applied_at``); the schema version is the largest ``version``. The web server runs
``python -m halcyra.db migrate`` once at start and reports the version in its health
answer; the shell's diagnostics read ``MAX(version)`` with the sqlite3 tool.

The web server keeps its projects, with their app platforms, in ``projects`` and
``platforms``: it reads them at start and stores the whole list after each change.

Command line::

    python -m halcyra.db [--home DIR] migrate         # apply what is missing, then report
    python -m halcyra.db [--home DIR] version         # report only; never creates the file
    python -m halcyra.db [--home DIR] projects        # migrate, then add "projects"
    python -m halcyra.db [--home DIR] save-projects   # migrate, then store the list on stdin

Each prints one JSON object: ``{"database": path, "schemaVersion": n or null, ...}``.
A project is ``{"slug", "name", "folder" (or null), "platforms": [{"id", "kind",
"label"}]}``, in the list's order.
"""

import argparse
import datetime
import json
import os
import sqlite3
import sys
import urllib.parse

DATABASE_NAME = "halcyra.sqlite"

# (version, statements). Append only: a released migration never changes, since
# databases that already recorded it will not run it again.
MIGRATIONS = (
    (
        1,
        (
            "CREATE TABLE worker_sessions ("
            " id INTEGER PRIMARY KEY,"
            " pid INTEGER NOT NULL,"
            " repo TEXT NOT NULL,"
            " started_at TEXT NOT NULL,"
            " stopped_at TEXT)",
        ),
    ),
    (2, ("ALTER TABLE worker_sessions ADD COLUMN stop_signal TEXT",)),
    (
        3,
        (
            "CREATE TABLE projects ("
            " slug TEXT PRIMARY KEY,"
            " name TEXT NOT NULL,"
            " folder TEXT,"
            " position INTEGER NOT NULL)",
            "CREATE TABLE platforms ("
            " id TEXT PRIMARY KEY,"
            " project TEXT NOT NULL REFERENCES projects (slug),"
            " kind TEXT NOT NULL,"
            " label TEXT NOT NULL,"
            " position INTEGER NOT NULL)",
        ),
    ),
)
LATEST_VERSION = MIGRATIONS[-1][0]

# Long enough for the worker and the web server migrating at the same moment.
BUSY_TIMEOUT_SECONDS = 10


def database_path(home: str) -> str:
    return os.path.join(home, DATABASE_NAME)


def now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def connect(home: str, *, read_only: bool = False) -> sqlite3.Connection:
    """Opens the database in ``home``; creates folder and file unless ``read_only``.

    The connection is in autocommit mode: writers open their own transactions.
    """
    path = database_path(home)
    if not read_only:
        os.makedirs(home, exist_ok=True)
    mode = "ro" if read_only else "rwc"
    uri = f"file:{urllib.parse.quote(path)}?mode={mode}"
    return sqlite3.connect(uri, uri=True, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)


def schema_version(conn: sqlite3.Connection):
    """The largest applied migration, or None for a database without migrations."""
    try:
        row = conn.execute("SELECT MAX(version) FROM schema_migrations").fetchone()
    except sqlite3.OperationalError:
        return None  # no schema_migrations table: not one of our databases yet
    return row[0]


def migrate(conn: sqlite3.Connection, target: int = LATEST_VERSION) -> list:
    """Applies the missing migrations up to ``target``; returns the versions applied.

    The whole run is one immediate transaction, so two processes migrating at once
    take turns instead of both applying the same migration.
    """
    conn.execute("BEGIN IMMEDIATE")
    try:
        conn.execute(
            "CREATE TABLE IF NOT EXISTS schema_migrations ("
            " version INTEGER PRIMARY KEY,"
            " applied_at TEXT NOT NULL)"
        )
        done = {row[0] for row in conn.execute("SELECT version FROM schema_migrations")}
        applied = []
        for version, statements in MIGRATIONS:
            if version > target or version in done:
                continue
            for statement in statements:
                conn.execute(statement)
            conn.execute(
                "INSERT INTO schema_migrations (version, applied_at) VALUES (?, ?)",
                (version, now()),
            )
            applied.append(version)
        conn.execute("COMMIT")
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise
    return applied


def read_version(home: str):
    """The schema version of the database in ``home`` without changing anything."""
    if not os.path.exists(database_path(home)):
        return None
    conn = connect(home, read_only=True)
    try:
        return schema_version(conn)
    finally:
        conn.close()


def load_projects(conn: sqlite3.Connection) -> list:
    """The stored projects in their order, each with its platforms in theirs."""
    projects = [
        {"slug": slug, "name": name, "folder": folder, "platforms": []}
        for slug, name, folder in conn.execute("SELECT slug, name, folder FROM projects ORDER BY position")
    ]
    by_slug = {project["slug"]: project for project in projects}
    rows = conn.execute("SELECT id, project, kind, label FROM platforms ORDER BY position")
    for platform_id, slug, kind, label in rows:
        if slug in by_slug:
            by_slug[slug]["platforms"].append({"id": platform_id, "kind": kind, "label": label})
    return projects


def save_projects(conn: sqlite3.Connection, projects: list) -> None:
    """Replaces the stored projects with ``projects`` in one transaction."""
    conn.execute("BEGIN IMMEDIATE")
    try:
        conn.execute("DELETE FROM platforms")
        conn.execute("DELETE FROM projects")
        position = 0
        for index, project in enumerate(projects):
            conn.execute(
                "INSERT INTO projects (slug, name, folder, position) VALUES (?, ?, ?, ?)",
                (str(project["slug"]), str(project["name"]), project.get("folder"), index),
            )
            for platform in project.get("platforms", []):
                conn.execute(
                    "INSERT INTO platforms (id, project, kind, label, position) VALUES (?, ?, ?, ?, ?)",
                    (str(platform["id"]), str(project["slug"]), str(platform["kind"]), str(platform["label"]), position),
                )
                position += 1
        conn.execute("COMMIT")
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="halcyra.db", description="The Halcyra database in the data folder.")
    parser.add_argument("--home", default=os.environ.get("HALCYRA_HOME"), help="data folder (default: $HALCYRA_HOME)")
    parser.add_argument("action", choices=("migrate", "version", "projects", "save-projects"))
    args = parser.parse_args(argv)
    if not args.home:
        parser.error("no data folder: pass --home or set HALCYRA_HOME")
    home = os.path.abspath(args.home)
    answer = {"database": database_path(home)}
    try:
        if args.action == "version":
            answer["schemaVersion"] = read_version(home)
        else:
            to_save = None
            if args.action == "save-projects":
                to_save = json.load(sys.stdin)
                if not isinstance(to_save, list):
                    raise ValueError("the projects to save are not a list")
            conn = connect(home)
            try:
                answer["applied"] = migrate(conn)
                answer["schemaVersion"] = schema_version(conn)
                if to_save is not None:
                    save_projects(conn, to_save)
                if args.action == "projects":
                    answer["projects"] = load_projects(conn)
            finally:
                conn.close()
    except (sqlite3.Error, OSError, ValueError, KeyError, TypeError) as error:
        sys.stderr.write(f"halcyra.db: {answer['database']}: {error}\n")
        return 1
    sys.stdout.write(json.dumps(answer) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
