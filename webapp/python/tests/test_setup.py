import json
import os
import sqlite3
import sys
import tempfile
import unittest

from halcyra import db
from tests.support import module_env, run_module


def write_script(path, body):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)


class SetupCheckTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.home = os.path.join(self.tmp, "data")
        os.mkdir(self.home)
        # Stand-ins for Node.js, so the check's outcome does not depend on this machine.
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        write_script(os.path.join(self.bin, "node"), "echo v99.1.0")
        self.resources = os.path.join(self.tmp, "Resources")
        os.mkdir(self.resources)
        self.empty = os.path.join(self.tmp, "empty")
        os.mkdir(self.empty)

    def env(self, **changes):
        env = module_env(HALCYRA_HOME=self.home, PATH=f"{self.bin}:/usr/bin:/bin")
        for key, value in changes.items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        return env

    def check(self, env, *args):
        result = run_module("halcyra.setup", "--check", *args, env=env, cwd=self.tmp)
        return result

    def report(self, env):
        result = self.check(env, "--json")
        report = json.loads(result.stdout)
        return result.returncode, report, {c["name"]: c for c in report["checks"]}

    def test_a_good_environment_passes(self):
        status, report, checks = self.report(self.env())
        self.assertEqual(status, 0)
        self.assertIs(report["ok"], True)
        self.assertEqual(list(checks), ["python", "node", "dataFolder", "database"])
        self.assertEqual(checks["python"]["executable"], sys.executable)
        self.assertEqual(checks["node"]["version"], "v99.1.0")
        self.assertEqual(checks["node"]["path"], os.path.join(self.bin, "node"))
        self.assertTrue(all(isinstance(c["detail"], str) and c["detail"] for c in report["checks"]))
        # Looking changes nothing: the data folder is still empty.
        self.assertEqual(os.listdir(self.home), [])

    def test_the_bundled_node_comes_before_the_one_on_path(self):
        bundled = os.path.join(self.resources, "node")
        write_script(bundled, "echo v18.0.0")
        _, _, checks = self.report(self.env(HALCYRA_APP_RESOURCES=self.resources))
        self.assertEqual((checks["node"]["path"], checks["node"]["version"]), (bundled, "v18.0.0"))

    def test_each_problem_fails_its_check(self):
        a_file = os.path.join(self.tmp, "file")
        with open(a_file, "w"):
            pass
        broken_bin = os.path.join(self.tmp, "broken")
        os.mkdir(broken_bin)
        write_script(os.path.join(broken_bin, "node"), "exit 3")
        cases = [
            ("HALCYRA_HOME unset", {"HALCYRA_HOME": None}, "dataFolder"),
            ("data folder missing", {"HALCYRA_HOME": os.path.join(self.tmp, "nowhere")}, "dataFolder"),
            ("data folder is a file", {"HALCYRA_HOME": a_file}, "dataFolder"),
            ("no node anywhere", {"PATH": self.empty}, "node"),
            ("node fails", {"PATH": broken_bin}, "node"),
        ]
        for name, changes, failing in cases:
            with self.subTest(name):
                status, report, checks = self.report(self.env(**changes))
                self.assertEqual(status, 1)
                self.assertIs(report["ok"], False)
                self.assertIs(checks[failing]["ok"], False)
                self.assertIs(checks["python"]["ok"], True)

    def test_database_states(self):
        def make(versions):
            conn = sqlite3.connect(os.path.join(self.home, "halcyra.sqlite"))
            conn.execute("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT)")
            conn.executemany("INSERT INTO schema_migrations VALUES (?, 'then')", [(v,) for v in versions])
            conn.commit()
            conn.close()

        cases = [
            # (versions recorded or None for no file, check passes, schemaVersion)
            (None, True, None),
            ([1], True, 1),
            (list(range(1, db.LATEST_VERSION + 1)), True, db.LATEST_VERSION),
            ([db.LATEST_VERSION + 1], False, db.LATEST_VERSION + 1),
        ]
        for versions, ok, version in cases:
            with self.subTest(versions=versions):
                path = os.path.join(self.home, "halcyra.sqlite")
                if os.path.exists(path):
                    os.remove(path)
                if versions is not None:
                    make(versions)
                status, _, checks = self.report(self.env())
                self.assertEqual(status, 0 if ok else 1)
                self.assertIs(checks["database"]["ok"], ok)
                self.assertEqual(checks["database"]["schemaVersion"], version)
                self.assertEqual(os.path.exists(path), versions is not None)

    def test_a_corrupt_database_fails(self):
        with open(os.path.join(self.home, "halcyra.sqlite"), "wb") as f:
            f.write(b"this is not a database, not even a small one" * 100)
        status, _, checks = self.report(self.env())
        self.assertEqual(status, 1)
        self.assertIn("cannot be read", checks["database"]["detail"])

    def test_plain_text_report(self):
        result = self.check(self.env(PATH=self.empty))
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 4)
        self.assertTrue(lines[0].startswith("ok   python: "))
        self.assertTrue(lines[1].startswith("FAIL node: "))

    def test_needs_check(self):
        result = run_module("halcyra.setup", "--json", env=self.env())
        self.assertEqual(result.returncode, 2)
        self.assertIn("--check", result.stderr)


if __name__ == "__main__":
    unittest.main()
