"""Helpers for running the package's modules as the shell does: as child processes."""

import os
import queue
import subprocess
import sys
import threading

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# A guard against a hung child, not a measure of speed.
PATIENCE_SECONDS = 60


def module_env(**extra) -> dict:
    """A small, explicit environment like the shell's, with the package importable."""
    env = {
        "PATH": "/usr/bin:/bin",
        "PYTHONPATH": PACKAGE_ROOT,
        "PYTHONDONTWRITEBYTECODE": "1",
        "PYTHONUNBUFFERED": "1",
        "LANG": "C.UTF-8",
    }
    env.update(extra)
    return env


def run_module(module: str, *args, env: dict, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", module, *args],
        env=env,
        cwd=cwd,
        capture_output=True,
        text=True,
        stdin=subprocess.DEVNULL,
        timeout=PATIENCE_SECONDS,
    )


def stop(proc: subprocess.Popen) -> None:
    """Leaves no process behind, whatever the test did."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


class LineReader:
    """Reads a child's output lines on a thread, so a test can wait for one line
    without blocking forever when the child never writes it."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        thread.start()

    def _pump(self, stream):
        for line in stream:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def wait_for(self, text: str) -> str:
        """The first line containing ``text``; fails at end of output."""
        while True:
            try:
                line = self.lines.get(timeout=PATIENCE_SECONDS)
            except queue.Empty:
                raise AssertionError(f"no line containing {text!r}; output so far: {self.seen}") from None
            if line is None:
                raise AssertionError(f"output ended without {text!r}; output: {self.seen}")
            self.seen.append(line)
            if text in line:
                return line
