"""The command line's user-mistake exception, shared by ``cli`` and its subcommands
(``cli.sweep``, ``cli.energy``) so that none of them imports another for it."""

from __future__ import annotations

__all__ = ["EXIT_USAGE", "UsageError"]

#: Exit status of a usage mistake.
EXIT_USAGE = 2


class UsageError(Exception):
    """A mistake of the user's: reported in one line, exit status 2."""

    __module__ = "Orrelum.cli"
