"""`python -m kelvane`: the command-line tool (see `kelvane --help`)."""
import sys

from kelvane.cli import main

if __name__ == "__main__":
    sys.exit(main())
