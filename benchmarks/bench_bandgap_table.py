"""Cost of computing the silicon bandgap-narrowing table at import.

Runs fresh interpreters with NumPy, numpy.typing and the Orrelum package already imported, so
that the timed import of Orrelum.utilities_silicon is its module body (dominated by the first
computation of the table), and reports that plus the steady-state cost of
`make_bandgap_narrowing_table`, in ms.
Usage: python benchmarks/bench_bandgap_table.py [runs]
"""

import statistics
import subprocess
import sys

PROBE = r"""
import time
import numpy
import numpy.typing
import Orrelum
t0 = time.perf_counter()
import Orrelum.utilities_silicon as us
t1 = time.perf_counter()
us.make_bandgap_narrowing_table()
t2 = time.perf_counter()
runs = 200
for _ in range(runs):
    us.make_bandgap_narrowing_table()
t3 = time.perf_counter()
print((t1 - t0) * 1e3, (t2 - t1) * 1e3, (t3 - t2) / runs * 1e3)
"""


def main(runs: int = 10) -> None:
    rows = []
    for _ in range(runs):
        out = subprocess.run(
            [sys.executable, "-c", PROBE], capture_output=True, text=True, check=True
        ).stdout
        rows.append([float(v) for v in out.split()])
    imports, seconds, steadies = zip(*rows)
    print(f"module body incl. first table (median of {runs}): {statistics.median(imports):.2f} ms")
    print(f"table, second call in a fresh process: {statistics.median(seconds):.3f} ms")
    print(f"table, steady state: {statistics.median(steadies):.3f} ms")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 10)
