"""The folders the README's commands write into are not committed by accident."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_output_folders_are_ignored():
    ignored = set((ROOT / ".gitignore").read_text().split())
    assert {"demo-output/", "energy-output/"} <= ignored  # make demo, examples/energy_year.py
