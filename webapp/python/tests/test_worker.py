import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from tests.support import LineReader, PATIENCE_SECONDS, module_env, run_module, stop


class WorkerTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.repo = os.path.join(tmp.name, "data")
        # The worker's working folder and home are elsewhere, to see that it
        # leaves them alone.
        self.cwd = os.path.join(tmp.name, "cwd")
        self.home = os.path.join(tmp.name, "home")
        for folder in (self.repo, self.cwd, self.home):
            os.mkdir(folder)

    def start(self, *extra):
        proc = subprocess.Popen(
            [sys.executable, "-m", "halcyra.worker", "--repo", self.repo, *extra],
            cwd=self.cwd,
            env=module_env(HOME=self.home, TMPDIR=self.home),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.addCleanup(stop, proc)
        return proc, LineReader(proc.stdout)

    def sessions(self):
        conn = sqlite3.connect(os.path.join(self.repo, "halcyra.sqlite"))
        try:
            return conn.execute("SELECT pid, repo, stopped_at, stop_signal FROM worker_sessions").fetchall()
        finally:
            conn.close()

    def test_runs_until_signalled_then_exits_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                proc, out = self.start()
                out.wait_for(f"worker pid {proc.pid} started")
                self.assertIsNone(proc.poll(), "the worker must keep running until it is signalled")
                proc.send_signal(sig)
                self.assertEqual(proc.wait(timeout=PATIENCE_SECONDS), 0)
                out.wait_for(f"worker stopping ({sig.name})")
                pid, repo, stopped_at, stop_signal = self.sessions()[-1]
                self.assertEqual((pid, repo, stop_signal), (proc.pid, self.repo, sig.name))
                self.assertIsNotNone(stopped_at)

    def test_heartbeat_lines_until_stopped(self):
        proc, out = self.start("--heartbeat", "0.1")
        out.wait_for("started")
        out.wait_for("worker alive, up ")
        out.wait_for("worker alive, up ")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=PATIENCE_SECONDS), 0)

    def test_writes_only_its_database_in_the_repo(self):
        proc, out = self.start()
        out.wait_for("started")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=PATIENCE_SECONDS), 0)
        self.assertEqual(os.listdir(self.cwd), [])
        self.assertEqual(os.listdir(self.home), [])
        self.assertEqual(os.listdir(self.repo), ["halcyra.sqlite"])

    def test_keeps_running_when_the_database_is_unusable(self):
        # A folder where the database file should be: sqlite cannot open it.
        os.mkdir(os.path.join(self.repo, "halcyra.sqlite"))
        proc, out = self.start()
        out.wait_for("started")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=PATIENCE_SECONDS), 0)
        self.assertIn("database unavailable", proc.stderr.read())

    def test_refuses_a_repo_that_is_not_a_folder(self):
        a_file = os.path.join(self.cwd, "file")
        with open(a_file, "w"):
            pass
        cases = [
            ("missing folder", ["--repo", os.path.join(self.repo, "missing")], "is not a folder"),
            ("a file", ["--repo", a_file], "is not a folder"),
            ("no --repo", [], "--repo"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                result = run_module("halcyra.worker", *args, env=module_env(), cwd=self.cwd)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
