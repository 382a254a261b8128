"""Energy over time: a table of weather steps, one circuit per step, energy and mismatch losses.

``energy_yield(make_circuit, weather)`` walks a time series (hourly shading
maps and temperatures over a year, say): ``make_circuit(row)`` builds the
circuit of one step from that step's row of the table, every step is operated
at its maximum power point, and the step's figures are kept:

- ``Pmp_W``, ``Vmp_V``, ``Imp_A``: the circuit's maximum power point;
- ``P_no_mismatch_W``: the power the same modules would give if each one ran
  at its own maximum power point (computed on the worker from each module's
  own curve of the same pass), and ``mismatch_loss_W`` the difference;
- ``bypass_conducting``: bypass diodes conducting at the operating point;
- ``hottest_cell`` and ``hottest_cell_W``: the cell dissipating the most
  power (reverse biased) and that power.

The modules are the groups tagged "module" (what :func:`devices.module` and
the circuit files build), outermost first: a module inside a module counts
once. A circuit without any such group counts as one module, so its mismatch
loss is zero: the mismatch inside one module (its shaded cells, its bypass
diodes) is part of that module's own curve, and the loss reported here is the
loss between modules.

Energy is the sum of each step's ``Pmp`` times its duration. A step lasts
until the next one (the spacing of the time index); the last step lasts as
long as the one before it (or ``step_hours`` when given, which then sets the
duration of every step). A gap in the data therefore lengthens the step
before it.

The weather table is a pandas DataFrame (a ``time`` column, or a
DatetimeIndex; what ``pvlib.iotools`` readers return goes in as it comes), a
CSV file (commas, semicolons or tabs; a byte-order mark is fine), or a list of
mappings. Columns the module knows:

``time``
    Timestamps (ISO 8601 text, datetimes) or numbers of hours.
``irradiance`` (suns, 1.0 = 1000 W/m²) and ``temperature_C`` (°C)
    One value, one per module, or a per-cell map (an array; in a CSV file the
    numbers of one cell separated by spaces): as ``make_circuit`` takes them.
    A row's ``irradiance`` is the light of that step, absolute.
``poa_global`` (W/m²), ``temp_air`` (°C), ``wind_speed`` (m/s, default 1)
    Plane-of-array irradiance and ambient conditions. A row without
    ``irradiance`` gets ``poa_global / 1000`` suns; a row without
    ``temperature_C`` gets the cell temperature of pvlib's SAPM model
    (``temperature_model`` names its parameter set; needs pvlib). A lit row
    with ``poa_global`` and no temperature at all is refused (add
    ``temp_air`` or ``temperature_C``, or pass ``temperature_C=``).
``shade`` (0 to 1)
    Shading relative to ``poa_global``: the share of the plane-of-array light
    each cell (module, string) receives, one number or a map. The row's light
    is then ``poa_global / 1000 * shade``: one rule combines a time-varying
    irradiance and a shading pattern. (An absolute per-cell map cannot follow
    ``poa_global``; give it as ``shade``.)

Units are checked once, at the column, before any step runs
(:func:`check_weather`): kW/m² in ``poa_global``, kelvin in ``temp_air``,
W/m² in ``irradiance`` are refused with the file, the column and the row.
Horizontal weather (``ghi``, ``dni``, ``dhi``: TMY3, EPW) becomes
plane-of-array weather through :func:`pvlib_weather`.

Any other column is passed to ``make_circuit`` as it is. A step whose
``irradiance`` and ``poa_global`` are all zero (or below) is dark: it gives no
power and is not solved. Steps whose rows agree in every column but ``time``
are computed once (``dedupe=False`` turns that off, for a ``make_circuit``
that reads the time). A step that fails is reported with its time and its
error; the totals cover the others, with a warning (:class:`StepsFailedWarning`);
when no step could be solved, :func:`energy_yield` raises RuntimeError.

Besides the energy, the totals give the system's STC power (``kWp``), the
plane-of-array insolation, the specific yield (kWh/kWp) and the performance
ratio (specific yield over the insolation in kWh/m²). Every solved step can
be kept in a checkpoint file as it arrives (``checkpoint=``), from which a
stopped run goes on.

Where each part lives: ``weather`` reads the table and completes its rows,
``units`` checks its columns' units, ``transposition`` turns horizontal
weather into plane-of-array weather, ``run`` walks the steps,
``measures`` is what a step reads off its circuit on the worker,
``steps`` holds the steps and their totals (CSV, text), ``pictures``
draws them; ``inverter`` operates a curve as an inverter would, and
``rows`` puts rows of modules shading each other in front of it.
"""

from .measures import module_powers, modules_of, step_measures
from .pictures import plot_energy
from .run import energy_yield, run_energy, stc_row
from .steps import EnergyStep, EnergyYield, StepsFailedWarning, format_totals, write_steps_csv
from .transposition import pvlib_weather
from .units import check_weather
from .weather import complete_rows, is_dark, read_weather, row_key, step_hours_of

__all__ = [
    "EnergyStep",
    "EnergyYield",
    "StepsFailedWarning",
    "check_weather",
    "complete_rows",
    "energy_yield",
    "format_totals",
    "is_dark",
    "module_powers",
    "modules_of",
    "plot_energy",
    "pvlib_weather",
    "read_weather",
    "row_key",
    "run_energy",
    "stc_row",
    "step_hours_of",
    "step_measures",
    "write_steps_csv",
]

# The weather's limits and the outputs' settings, at the package's address as before.
from .pictures import DAILY_PLOT_HOURS  # noqa: E402, F401
from .steps import CSV_COLUMNS  # noqa: E402, F401
from .units import (  # noqa: E402, F401
    IRRADIANCE_MAX_SUNS,
    KELVIN_FROM,
    POA_LOOKS_LIKE_KW,
    POA_MAX_W_M2,
    TEMP_AIR_RANGE_C,
    WIND_MAX_M_S,
)
from .weather import DEFAULT_WIND_SPEED, LIGHT_COLUMNS, POA_COMPONENTS  # noqa: E402, F401
