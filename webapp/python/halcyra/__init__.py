"""The worker side of the stand-in Halcyra web application.

Modules, each run with ``python -m``:

- ``halcyra.worker --repo DIR``: the background worker the shell supervises.
- ``halcyra.setup --check [--json]``: checks the environment the shell gives its children.
- ``halcyra.db [--home DIR] migrate|version``: the database in the data folder.

Only the standard library is used, so the package runs from a virtual environment
made without pip.
"""

import datetime
import sys

__version__ = "0.1.0"


def log(line: str, stream=None) -> None:
    """Writes one time-stamped line; the shell copies our output into worker.log."""
    # The same form as the web server's lines, so the two logs read alike.
    now = datetime.datetime.now(datetime.timezone.utc)
    stamp = now.isoformat(timespec="milliseconds").replace("+00:00", "Z")
    out = stream if stream is not None else sys.stdout
    out.write(f"{stamp} {line}\n")
    out.flush()
