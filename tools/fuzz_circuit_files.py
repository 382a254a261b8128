"""Long fuzz campaign over malformed circuit files.

Mutates the valid JSON and TOML files of tests/reliability/circuit_file_fuzz.py (wrong types,
missing and unknown keys, huge and non-finite numbers, deep nesting, huge lists) and runs
``orrelum run`` on each in this process. A file is a finding when the answer is anything but
exit status 0, or 2 with one line naming the file: a traceback, more lines, a warning, a hang.

    python tools/fuzz_circuit_files.py --examples 2000            # a fresh random campaign
    python tools/fuzz_circuit_files.py --examples 500 --seed 7    # a reproducible one

Prints each kind of finding once (with the smallest file that showed it) and a summary of
answers; exits 1 when there were findings.
"""

from __future__ import annotations

import argparse
import collections
import sys
import tempfile
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reliability"))

from circuit_file_fuzz import exercise, mutated_files, write  # noqa: E402
from hypothesis import HealthCheck, given, seed, settings  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=int, default=2000, help="number of files (default 2000)")
    parser.add_argument("--seed", type=int, default=None, help="random seed (default: a fresh one)")
    args = parser.parse_args(argv)

    findings: dict[str, tuple[int, str, str]] = {}
    answers: collections.Counter[str] = collections.Counter()

    @settings(
        max_examples=args.examples,
        deadline=None,
        database=None,
        derandomize=False,
        suppress_health_check=list(HealthCheck),
    )
    @given(case=mutated_files())
    def campaign(case):
        fmt, doc = case
        with tempfile.TemporaryDirectory(prefix="orrelum-fuzz-") as folder:
            try:
                code, err = exercise(fmt, doc, Path(folder))
            except Exception as exc:  # noqa: BLE001 - every failure is a finding to report
                tb = traceback.extract_tb(exc.__traceback__)
                where = next(
                    (
                        f"{Path(f.filename).name}:{f.lineno}"
                        for f in reversed(tb)
                        if "Orrelum" in f.filename
                    ),
                    "",
                )
                key = f"{type(exc).__name__} {where} {str(exc).splitlines()[0][:120] if str(exc) else ''}"
                text = write(doc, fmt)
                if key not in findings:
                    print(
                        f"finding: {key}", flush=True
                    )  # as it happens: a campaign may be cut short
                if key not in findings or len(text) < findings[key][0]:
                    findings[key] = (
                        len(text),
                        fmt,
                        text if len(text) < 2000 else text[:2000] + " ...",
                    )
                answers["finding"] += 1
                return
        answers["status 0" if code == 0 else "status 2: " + err.split(":", 3)[-1].strip()[:60]] += 1

    if args.seed is not None:
        campaign = seed(args.seed)(campaign)
    start = time.perf_counter()
    campaign()
    elapsed = time.perf_counter() - start

    for key, (_, fmt, text) in findings.items():
        print(f"\nfinding: {key}; the shortest file that showed it:\n    {fmt}: {text}", flush=True)
    print(f"{sum(answers.values())} files in {elapsed:.1f} s; kinds of findings: {len(findings)}")
    for answer, n in answers.most_common(25):
        print(f"  {n:7d}  {answer}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
