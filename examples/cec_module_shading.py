"""A module from pvlib's CEC table under a shadow drawn on its rows and columns:
every cell at the maximum power point, as a table and as a picture.

Needs pvlib and matplotlib: in a checkout, pip install '.[pvlib,plot]' (make test puts both in .venv)
Run with the package installed: python examples/cec_module_shading.py
"""

import numpy as np
import pvlib

from Orrelum import devices, plotting, simulation

record = pvlib.pvsystem.retrieve_sam("CECMod")["Canadian_Solar_Inc__CS6K_275M"]  # 60 cells

# W/m², 10 rows × 6 columns seen from the front: a pole's shadow down the third column.
irradiance = np.full((10, 6), 900.0)
irradiance[2:8, 2] = 250.0
temperature = np.full((10, 6), 45.0)  # °C

module = devices.module_from_cec(record, effective_irradiance=irradiance, temp_cell=temperature)
fom = simulation.set_operating_point_at_mpp(module)
print(f"Pmp {fom.Pmp:.1f} W at {fom.Vmp:.2f} V")

table = simulation.cell_table(module)
for k in np.flatnonzero(table["reverse_biased"]):
    print(
        f"row {table['row'][k]}, column {table['column'][k]}: {table['P_dissipated'][k]:.1f} W dissipated"
    )
table.to_csv("cec_module_cells.csv")
plotting.plot_cells(module, "P", "cec_module_cells.png")
print("written cec_module_cells.csv and cec_module_cells.png")
