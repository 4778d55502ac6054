"""`kelvane`: pvAccess from the command line.

    kelvane get NAME...                 values of PVs (fetched concurrently)
    kelvane put NAME VALUE...           write a PV
    kelvane monitor NAME...             follow PVs until Ctrl-C (or -n COUNT)
    kelvane call NAME [KEY=VALUE...]    call an RPC PV
    kelvane list [SERVER]               PV names of one server, or of all found
    kelvane discover                    servers as they come and go
    kelvane serve PV... | -f FILE       serve PVs: a soft IOC for testing

Exit status: 0 success, 1 a PV failed or did not answer in time (each named
on standard error), 2 a usage error.  Ctrl-C ends monitor, discover and
serve normally (status 0 unless a PV failed before); it interrupts the
other commands with status 130.  Network settings come from the EPICS_PVA_*
environment variables, as for any kelvane Context or Server.
"""
from __future__ import annotations

from collections.abc import Sequence

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Run `kelvane` with `argv` (default: the command line); returns the
    exit status."""
    try:
        # Imported here, so that a Ctrl-C while the tool is still loading
        # ends it as quietly as one later on.
        from .tool import run
    except KeyboardInterrupt:
        return 130
    return run(argv)
