"""``python -m halcyra COMMAND ...``: one entry for the bundle's ``halcyra`` command."""

import sys

USAGE = "usage: halcyra {worker,setup,db} [arguments]\n"


def main(argv=None) -> int:
    args = sys.argv[1:] if argv is None else argv
    if not args or args[0] in ("-h", "--help"):
        sys.stdout.write(USAGE)
        return 0 if args else 2
    command, rest = args[0], args[1:]
    if command == "worker":
        from halcyra import worker as module
    elif command == "setup":
        from halcyra import setup as module
    elif command == "db":
        from halcyra import db as module
    else:
        sys.stderr.write(f"halcyra: unknown command {command!r}\n{USAGE}")
        return 2
    return module.main(rest)


if __name__ == "__main__":
    sys.exit(main())
