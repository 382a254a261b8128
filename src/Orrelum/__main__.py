"""``python -m Orrelum``: the orrelum command line."""

import sys

from .cli import main

sys.exit(main())
