"""A perovskite-on-silicon tandem module with luminescent coupling.

Each cell is two junctions in series: the perovskite top cell re-emits part of
its recombination as light, and a share of that (``coupling``) is absorbed in
the silicon bottom cell as extra light current. The parameters are
illustrative (devices.PEROVSKITE_TOP, devices.SILICON_BOTTOM).

Run with the package installed: python examples/tandem_module.py
"""

import numpy as np

from Orrelum import devices, simulation

# A top cell that emits most of its recombination as light, so that the coupling shows.
bright_top = devices.PEROVSKITE_TOP.replace(J01=2e-23, J_rad=2e-22)

for coupling in (0.0, 0.9):
    cell = devices.tandem_cell(bright_top, coupling=coupling)
    fom = simulation.compute_IV(cell).figures_of_merit()
    print(
        f"tandem cell, coupling {coupling:.0%}: Pmp {fom.Pmp:.3f} W, Voc {fom.Voc:.3f} V, Isc {fom.Isc:.3f} A"
    )

# Where the two junctions sit at the maximum power point: the bottom cell carries the terminal
# current plus the current coupled into it, and the junction voltages add up to the cell's.
simulation.set_operating_point_at_mpp(cell)
for part in cell.subgroups:
    print(
        f"  {part.name:>6}: {part.V:7.4f} V, {part.terminal_I * cell.area:7.4f} A through it, "
        f"{part.coupled_I * cell.area:6.4f} A coupled in"
    )
report = simulation.kirchhoff_report(cell)
print(f"  voltages add up to within {report.V_error:.1e} V")

# A module of 60 such cells with one cell at 40 % light: with 20 tandem cells per substring the
# shaded cell reaches its breakdown before the bypass diode takes over.
irradiance = np.ones(60)
irradiance[5] = 0.4
params = devices.TandemParameters(top=bright_top, coupling=0.9)
module = devices.module(params, irradiance=irradiance, name="tandem module")
fom = simulation.compute_IV(module).figures_of_merit()
print(f"tandem module: Pmp {fom.Pmp:.1f} W at {fom.Vmp:.1f} V, FF {fom.FF:.3f}")
simulation.set_operating_point_at_mpp(module)
for state in simulation.bypass_diodes(module):
    print(f"  bypass across {state.path}: {'conducting' if state.conducting else 'blocking'}")
for hot in simulation.hot_spots(module)[:3]:
    print(f"  hot cell {hot.path}: {hot.power_W:.1f} W at {hot.V:.2f} V")
