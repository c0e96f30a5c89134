"""The setup check: ``python -m halcyra.setup --check [--json]``.

Looks at the environment the shell gives its children (the diagnostics archive
runs this check in the worker's environment) and reports each finding. With
``--json`` the report is one JSON object::

    {"ok": true, "checks": [{"name": "python", "ok": true, "detail": "...", ...}, ...]}

The exit status is 0 when every check passes and 1 otherwise. The check only
looks: it creates nothing that outlives it.
"""

import argparse
import json
import os
import platform
import shutil
import sqlite3
import subprocess
import sys
import tempfile

from halcyra import db

MINIMUM_PYTHON = (3, 11)
NODE_TIMEOUT_SECONDS = 10


def check_python() -> dict:
    version = platform.python_version()
    ok = sys.version_info[:2] >= MINIMUM_PYTHON
    wanted = ".".join(map(str, MINIMUM_PYTHON))
    detail = f"Python {version} at {sys.executable}" + ("" if ok else f"; Halcyra needs {wanted} or later")
    return {"name": "python", "ok": ok, "detail": detail, "version": version, "executable": sys.executable}


def find_node(env: dict):
    """The bundle's runtime when there is one, else the first node on PATH."""
    resources = env.get("HALCYRA_APP_RESOURCES")
    if resources:
        bundled = os.path.join(resources, "node")
        if os.access(bundled, os.X_OK) and os.path.isfile(bundled):
            return bundled
    return shutil.which("node", path=env.get("PATH", ""))


def check_node(env: dict) -> dict:
    result = {"name": "node", "ok": False, "path": None, "version": None}
    node = find_node(env)
    if node is None:
        result["detail"] = "no Node.js runtime in the bundle's resources or on PATH"
        return result
    result["path"] = node
    try:
        run = subprocess.run(
            [node, "--version"],
            capture_output=True,
            text=True,
            timeout=NODE_TIMEOUT_SECONDS,
            stdin=subprocess.DEVNULL,
        )
    except (OSError, subprocess.TimeoutExpired) as error:
        result["detail"] = f"{node} could not run: {error}"
        return result
    if run.returncode != 0:
        result["detail"] = f"{node} --version exited with status {run.returncode}"
        return result
    result.update(ok=True, version=run.stdout.strip(), detail=f"Node.js {run.stdout.strip()} at {node}")
    return result


def check_data_folder(home) -> dict:
    result = {"name": "dataFolder", "ok": False, "path": home}
    if not home:
        result["detail"] = "HALCYRA_HOME is not set"
    elif not os.path.isdir(home):
        result["detail"] = f"{home} is not a folder"
    else:
        try:
            # Removed as soon as it is closed: nothing is left in the data folder.
            with tempfile.TemporaryFile(dir=home):
                pass
        except OSError as error:
            result["detail"] = f"{home} is not writable: {error.strerror or error}"
        else:
            result.update(ok=True, detail=f"{home} is writable")
    return result


def check_database(home) -> dict:
    path = db.database_path(home) if home else None
    result = {"name": "database", "ok": False, "path": path, "schemaVersion": None, "latest": db.LATEST_VERSION}
    if not home or not os.path.isdir(home):
        result["detail"] = "no data folder to look in"
        return result
    if not os.path.exists(path):
        result.update(ok=True, detail=f"{path} is not created yet; the web server creates it at start")
        return result
    try:
        version = db.read_version(home)
    except sqlite3.Error as error:
        result["detail"] = f"{path} cannot be read: {error}"
        return result
    result["schemaVersion"] = version
    if version is None:
        result.update(ok=True, detail=f"{path} has no migrations yet")
    elif version > db.LATEST_VERSION:
        result["detail"] = f"{path} has schema version {version}, newer than this copy of Halcyra knows ({db.LATEST_VERSION})"
    else:
        pending = db.LATEST_VERSION - version
        note = f"; {pending} migration(s) apply at the next start" if pending else ""
        result.update(ok=True, detail=f"schema version {version}{note}")
    return result


def run_checks(env: dict) -> dict:
    home = env.get("HALCYRA_HOME") or None
    if home:
        home = os.path.abspath(home)
    checks = [check_python(), check_node(env), check_data_folder(home), check_database(home)]
    return {"ok": all(c["ok"] for c in checks), "checks": checks}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="halcyra.setup", description="Checks Halcyra's environment.")
    parser.add_argument("--check", action="store_true", help="run the checks")
    parser.add_argument("--json", action="store_true", help="print the result as one JSON object")
    args = parser.parse_args(argv)
    if not args.check:
        parser.error("nothing to do: pass --check")
    report = run_checks(dict(os.environ))
    if args.json:
        sys.stdout.write(json.dumps(report, indent=2) + "\n")
    else:
        for check in report["checks"]:
            sys.stdout.write(f"{'ok  ' if check['ok'] else 'FAIL'} {check['name']}: {check['detail']}\n")
    return 0 if report["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
