"""Long fuzz campaign over random circuit hierarchies.

Every seed builds one hierarchy (tests/reliability/hierarchy_fuzz.py: depth up to 6, up to a few
hundred components, every element kind, series and parallel, cell groups with area and photon
coupling, host-computed elements, and in about a third of the seeds degenerate parameters) and
runs the heap's passes over it: run_IV, set_operating_point, refine_IV, calc_uncertainty and
calc_Kirchoff_law_errors. A seed is a finding when a pass leaves a malformed curve or stops with
anything but the status or exception documented for its input.

    python tools/fuzz_campaign.py --count 20000            # seeds 0..19999
    tools/sanitized.sh build/venv-asan/bin/python tools/fuzz_campaign.py --count 2000

Prints one line per finding and a summary of outcomes; exits 1 when there were findings.
"""

from __future__ import annotations

import argparse
import collections
import sys
import time
import warnings
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "reliability"))

from hierarchy_fuzz import exercise  # noqa: E402


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--start", type=int, default=0, help="first seed (default 0)")
    parser.add_argument("--count", type=int, default=5000, help="number of seeds (default 5000)")
    parser.add_argument(
        "--max-components",
        type=int,
        default=300,
        help="component budget of one hierarchy (default 300)",
    )
    args = parser.parse_args(argv)

    # Degenerate parameters make NumPy warn (sqrt of a negative element count, overflow in the
    # host's own checks); the outcome is what is judged, not the warnings.
    warnings.simplefilter("ignore")
    outcomes: collections.Counter[str] = collections.Counter()
    kinds: collections.Counter[str] = collections.Counter()
    components = 0
    findings = 0
    start = time.perf_counter()
    for seed in range(args.start, args.start + args.count):
        out = exercise(seed, args.max_components)
        components += out.components
        kinds["degenerate" if out.degenerate else "ordinary"] += 1
        last = next(reversed(out.steps)) if out.steps else "none"
        outcomes[
            f"{'degenerate' if out.degenerate else 'ordinary'}: "
            f"{'all passes' if out.steps.get('calc_Kirchoff_law_errors') == 'ok' else last + ' -> ' + out.steps.get(last, '?')}"
        ] += 1
        if out.findings:
            findings += 1
            print(
                f"seed {seed} ({out.components} components, injected {out.injected}):", flush=True
            )
            for f in out.findings[:5]:
                print(f"    {f}", flush=True)
    elapsed = time.perf_counter() - start

    print(
        f"\n{args.count} hierarchies (seeds {args.start}..{args.start + args.count - 1}), "
        f"{components} components in all, {elapsed:.1f} s"
    )
    print(
        f"ordinary {kinds['ordinary']}, degenerate {kinds['degenerate']}; seeds with findings: {findings}"
    )
    for outcome, n in sorted(outcomes.items(), key=lambda kv: -kv[1]):
        print(f"  {n:7d}  {outcome}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
