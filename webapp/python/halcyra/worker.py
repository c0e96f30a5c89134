"""The worker the shell supervises: ``python -m halcyra.worker --repo DIR``.

The shell relies only on it running: it starts the worker after the web server is
healthy and treats the worker's exit as the worker going offline. This stand-in
records each of its sessions in the database in DIR (the data folder), logs a line
at start, a heartbeat now and then, and a line when it is told to stop. It runs
until SIGTERM or SIGINT and then exits with status 0. It writes nothing outside DIR.
"""

import argparse
import os
import platform
import signal
import sqlite3
import sys
import time

from halcyra import db, log

STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}
DEFAULT_HEARTBEAT_SECONDS = 600


def record_start(repo: str):
    """Adds this session to the database; returns its row id, or None when the
    database cannot be used (the worker keeps running without it)."""
    try:
        conn = db.connect(repo)
        try:
            db.migrate(conn)
            cursor = conn.execute(
                "INSERT INTO worker_sessions (pid, repo, started_at) VALUES (?, ?, ?)",
                (os.getpid(), repo, db.now()),
            )
            return cursor.lastrowid
        finally:
            conn.close()
    except (sqlite3.Error, OSError) as error:
        log(f"worker: database unavailable, sessions are not recorded: {error}", sys.stderr)
        return None


def record_stop(repo: str, session, signal_name: str) -> None:
    if session is None:
        return
    try:
        conn = db.connect(repo)
        try:
            conn.execute(
                "UPDATE worker_sessions SET stopped_at = ?, stop_signal = ? WHERE id = ?",
                (db.now(), signal_name, session),
            )
        finally:
            conn.close()
    except (sqlite3.Error, OSError) as error:
        log(f"worker: could not record the end of session {session}: {error}", sys.stderr)


def format_uptime(seconds: float) -> str:
    minutes, secs = divmod(int(seconds), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{hours}h{minutes:02d}m{secs:02d}s"


def main(argv=None) -> int:
    # Block the stop signals before anything else and take them with sigtimedwait:
    # a stop that arrives during start-up is then handled, not fatal, and the wait
    # for the next heartbeat is also the wait for a stop.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    parser = argparse.ArgumentParser(prog="halcyra.worker", description="The Halcyra worker.")
    parser.add_argument("--repo", required=True, help="the data folder the worker works in")
    parser.add_argument(
        "--heartbeat",
        type=float,
        default=DEFAULT_HEARTBEAT_SECONDS,
        help=f"seconds between heartbeat lines (default {DEFAULT_HEARTBEAT_SECONDS})",
    )
    args = parser.parse_args(argv)
    repo = os.path.abspath(args.repo)
    if not os.path.isdir(repo):
        log(f"worker: {repo} is not a folder", sys.stderr)
        return 2
    if args.heartbeat <= 0:
        parser.error("--heartbeat must be a positive number of seconds")

    log(
        f"worker pid {os.getpid()} started (repo {repo}, python {platform.python_version()}, "
        f"parent pid {os.getppid()})"
    )
    session = record_start(repo)
    started = time.monotonic()
    while True:
        info = signal.sigtimedwait(STOP_SIGNALS, args.heartbeat)
        if info is None:
            log(f"worker alive, up {format_uptime(time.monotonic() - started)}")
            continue
        name = signal.Signals(info.si_signo).name
        log(f"worker stopping ({name})")
        record_stop(repo, session, name)
        return 0


if __name__ == "__main__":
    sys.exit(main())
