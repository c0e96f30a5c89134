import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import unittest

from halcyra import db
from tests.support import module_env, run_module

ALL_VERSIONS = [version for version, _ in db.MIGRATIONS]


class DatabaseTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.home = os.path.join(tmp.name, "data")
        self.path = os.path.join(self.home, "halcyra.sqlite")

    def open(self):
        conn = db.connect(self.home)
        self.addCleanup(conn.close)
        return conn

    def test_migrating_a_new_database_records_every_version(self):
        conn = self.open()
        self.assertEqual(db.migrate(conn), ALL_VERSIONS)
        columns = {row[1]: row[2] for row in conn.execute("PRAGMA table_info(schema_migrations)")}
        self.assertEqual(columns["version"], "INTEGER")
        self.assertEqual(db.schema_version(conn), db.LATEST_VERSION)
        session_columns = [row[1] for row in conn.execute("PRAGMA table_info(worker_sessions)")]
        self.assertIn("stop_signal", session_columns)

    def test_migrating_again_changes_nothing(self):
        conn = self.open()
        db.migrate(conn)
        before = conn.execute("SELECT version, applied_at FROM schema_migrations ORDER BY version").fetchall()
        self.assertEqual(db.migrate(conn), [])
        after = conn.execute("SELECT version, applied_at FROM schema_migrations ORDER BY version").fetchall()
        self.assertEqual(after, before)

    def test_an_older_database_gets_only_the_missing_migrations(self):
        conn = self.open()
        self.assertEqual(db.migrate(conn, target=1), [1])
        conn.execute("INSERT INTO worker_sessions (pid, repo, started_at) VALUES (1, '/r', 'then')")
        self.assertEqual(db.schema_version(conn), 1)
        self.assertEqual(db.migrate(conn), ALL_VERSIONS[1:])
        # Data written under the old schema survives the migration.
        self.assertEqual(conn.execute("SELECT pid, stop_signal FROM worker_sessions").fetchall(), [(1, None)])

    def test_a_failing_migration_leaves_the_database_as_it_was(self):
        conn = self.open()
        db.migrate(conn, target=1)
        conn.execute("ALTER TABLE worker_sessions ADD COLUMN stop_signal TEXT")  # collides with migration 2
        with self.assertRaises(sqlite3.OperationalError):
            db.migrate(conn)
        self.assertFalse(conn.in_transaction)
        self.assertEqual(db.schema_version(conn), 1)

    def test_processes_migrating_at_once_apply_each_migration_once(self):
        # The web server and the worker can both migrate at start, on a new
        # database or on one that an older copy of Halcyra left behind.
        for start_at in (0, 1):
            with self.subTest(start_at=start_at):
                home = os.path.join(self.home, f"from-{start_at}")
                if start_at:
                    conn = db.connect(home)
                    db.migrate(conn, target=start_at)
                    conn.close()
                self.assertEqual(self.migrate_at_once(home, 8), ALL_VERSIONS[start_at:])

    def migrate_at_once(self, home, workers):
        barrier = threading.Barrier(workers)
        results, errors = [], []

        def migrate():
            conn = db.connect(home)
            try:
                barrier.wait()
                results.append(db.migrate(conn))
            except Exception as error:  # noqa: BLE001 - reported below
                errors.append(error)
            finally:
                conn.close()

        threads = [threading.Thread(target=migrate) for _ in range(workers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        return sorted(v for applied in results for v in applied)

    def test_reading_the_version_never_creates_or_changes_a_database(self):
        self.assertIsNone(db.read_version(self.home))
        self.assertFalse(os.path.exists(self.home))
        os.makedirs(self.home)
        sqlite3.connect(self.path).close()  # an empty database: no migrations table
        self.assertIsNone(db.read_version(self.home))
        self.assertEqual(os.path.getsize(self.path), 0)

    def test_command_line(self):
        env = module_env(HALCYRA_HOME=self.home)
        cases = [
            # (arguments, exit status, schemaVersion, database file exists afterwards)
            (["version"], 0, None, False),
            (["migrate"], 0, db.LATEST_VERSION, True),
            (["version"], 0, db.LATEST_VERSION, True),
            (["migrate"], 0, db.LATEST_VERSION, True),
        ]
        for args, status, version, exists in cases:
            with self.subTest(args=args, version=version):
                result = run_module("halcyra.db", *args, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                answer = json.loads(result.stdout)
                self.assertEqual(answer["database"], self.path)
                self.assertEqual(answer["schemaVersion"], version)
                self.assertEqual(os.path.exists(self.path), exists)

    def test_command_line_without_a_data_folder(self):
        result = run_module("halcyra.db", "migrate", env=module_env())
        self.assertEqual(result.returncode, 2)
        self.assertIn("HALCYRA_HOME", result.stderr)

    def test_command_line_reports_an_unusable_database(self):
        os.makedirs(self.path)  # a folder in place of the file
        result = run_module("halcyra.db", "--home", self.home, "migrate", env=module_env())
        self.assertEqual(result.returncode, 1)
        self.assertIn(self.path, result.stderr)
        self.assertEqual(result.stdout, "")

    @unittest.skipUnless(shutil.which("sqlite3", path="/usr/bin"), "needs the sqlite3 tool")
    def test_the_sqlite3_tool_reads_the_schema_version(self):
        # The shell's diagnostics read the version this way.
        db.migrate(self.open())
        out = subprocess.run(
            ["/usr/bin/sqlite3", "-readonly", self.path, "SELECT MAX(version) FROM schema_migrations;"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout
        self.assertEqual(out.strip(), str(db.LATEST_VERSION))


if __name__ == "__main__":
    unittest.main()
