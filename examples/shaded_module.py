"""A partially shaded module: its curve, its maximum power point and its hot cell.

Run with the package installed: python examples/shaded_module.py
"""

import numpy as np

from Orrelum import devices, simulation

irradiance = np.ones(60)
irradiance[5] = 0.2  # one cell of the first substring at 20 % light

module = devices.module(devices.PERC, irradiance=irradiance)
curve = simulation.compute_IV(module)  # V in volts, I in amperes (passive convention)
fom = curve.figures_of_merit()
print(
    f"Isc {fom.Isc:.3f} A, Voc {fom.Voc:.3f} V, Pmp {fom.Pmp:.2f} W at {fom.Vmp:.2f} V, FF {fom.FF:.3f}"
)

simulation.set_operating_point_at_mpp(module)  # also refines the curves around it
for state in simulation.bypass_diodes(module):
    # A blocking diode leaks a few nanoamperes backwards: "blocking", not "-0.000 A".
    print(
        f"{state.path}: conducting {state.forward_current_A:.3f} A"
        if state.conducting
        else f"{state.path}: blocking"
    )
for hot in simulation.hot_spots(module):
    print(f"hot cell {hot.path}: {hot.power_W:.1f} W at {hot.V:.2f} V")
