"""Test-wide settings."""

import os

from hypothesis import settings

# CI runs the property tests on a fixed sequence of examples, so that a run is
# reproducible; developers' runs keep exploring new ones.
settings.register_profile("ci", derandomize=True, deadline=None, print_blob=True)
settings.register_profile("dev", deadline=None, print_blob=True)
settings.load_profile("ci" if os.environ.get("CI") else "dev")
