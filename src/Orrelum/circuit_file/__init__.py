"""Circuit files: a device or a generic component tree in JSON or TOML.

A file holds exactly one of two top-level tables:

``device``
    A built device: ``kind`` is "cell", "module", "string" or "array", and the
    other keys are the builder's arguments (see :mod:`Orrelum.devices`)::

        [device]
        kind = "module"
        cell = "PERC"                 # or "TOPCON", "TANDEM", or a table of CellParameters fields,
                                      # or a tandem table: top = {TopCellParameters fields},
                                      # bottom = "TOPCON" or a table, coupling = 0.3
        cells_per_substring = 20      # or one count per substring: [24, 48, 24]
        substrings = 3
        half_cut = false
        mismatch = { Jsc = 0.05 }     # relative spread per cell, seeded
        seed = 1
        [device.irradiance]           # suns (1.0 = 1000 W/m²): one number,
        default = 1.0                 # a list (one per cell), or this table
        cells = { "6" = 0.2, "26" = 0.6 }   # 1-based cell numbers
        [device.temperature_C]        # °C, given like the irradiance
        default = 45.0
        cells = { "6" = 70.0 }

    A map may also be drawn as the module is seen from the front: a list of
    rows (top row first), each a list of values from left to right (see
    :mod:`Orrelum.layout` for where each cell sits). ``layout`` gives a custom
    wiring order the same way: rows of 1-based cell numbers, 0 where there is
    no cell.

    Cell parameters are at 25 °C; ``temperature_C`` is the cells' operating
    temperature and ``bypass_temperature_C`` (one number, or one per
    substring) that of the bypass diodes (default: the mean of their
    substring's cells). A string takes ``modules`` (a count), ``module`` (a
    table of module arguments), and ``irradiance`` and ``temperature_C`` (one
    value or a list of per-module values or tables); an array takes
    ``strings`` and ``string`` likewise.

    Each cell is one cell element (its whole law computed by the core);
    ``detailed = true`` on a cell or module builds each cell as the tree of
    elements instead (the same curve; needed for an intrinsic-silicon base).
    Bishop's breakdown is chosen in the cell table: ``breakdown = "bishop"``
    with ``a_breakdown``, ``m_breakdown`` and ``V_br`` (negative, V).

    ``kind = "cec_module"`` builds a module from pvlib's CEC table (the
    ``pvlib`` extra): ``record`` names a module of the table (or is a table of
    its values: alpha_sc, a_ref, I_L_ref, I_o_ref, R_sh_ref, R_s, Adjust,
    N_s), ``effective_irradiance`` (W/m²) and ``temp_cell`` (°C) are given like
    the maps above, with ``substrings``, ``cells_per_substring``, ``half_cut``,
    ``layout``, ``bypass``, ``bypass_temperature_C``, ``detailed`` and ``name``.

``tree``
    A generic tree of nodes. Each node has a ``type``: "series", "parallel"
    (groups, with ``children``), "cell" (a cell group with ``area`` and
    ``connection``, with ``children``), "current_source" (``IL``), "resistor"
    (``cond`` or ``R``), "forward_diode", "reverse_diode" (``I0``, ``n``,
    ``V_shift``, ``VT`` or ``T_K`` in kelvin), "intrinsic_diode" (``base_doping``,
    ``base_thickness``, ``base_type``), "cell_element" (a whole cell in
    absolute units: ``IL``, ``I01``, ``I02``, ``n1``, ``n2``, ``VT`` or ``T_K``,
    ``G_sh``, ``Rs``, ``breakdown`` "exponential" with ``I0_breakdown``,
    ``n_breakdown``, ``V_breakdown`` or "bishop" with ``a``, ``m``, ``V_br``;
    see :class:`~Orrelum.components.CellElement`). A child of a "cell" node marked
    ``photon_coupling = true`` is the cell's photon-coupling diode: in a series
    group its current is coupled as light into the preceding subgroup. Any node may have a ``name`` and a
    ``tag`` ("cell" or "bypass" mark nodes for the hot-spot and bypass reports).
    Groups nest at most :data:`MAX_DEPTH` levels deep.

Names and tags are free text (spaces, any printable Unicode) but hold no
control characters: no line breaks, tabs, NUL or escape sequences.

An optional ``analysis`` table sets the defaults of the command line:
``operating_point`` ("mpp", or a table with ``V`` or ``I``), ``refine``
(bool), ``uncertainty`` (bool).

Every mistake is reported as :class:`CircuitFileError` with the file, the
place in it (a dotted path such as ``device.irradiance.cells.61``) and what is
wrong, in one line (control characters of the file's text written as
escapes, long values cut).
"""

# Besides the public names: the reader (the sweep command checks a file's analysis table with it)
# and its tables of keys (the circuit-file reference is checked against them), at this address.
from .cells import _CELL_PRESETS as _CELL_PRESETS
from .cells import _TANDEM_KEYS as _TANDEM_KEYS
from .document import MAX_DEPTH, CircuitFileError, read_document
from .maps import _MAP_DEFAULTS as _MAP_DEFAULTS
from .reader import _Context as _Context
from .reader import build_circuit, load_circuit
from .tree import _ELEMENT_TYPES as _ELEMENT_TYPES

__all__ = [
    "MAX_DEPTH",
    "CircuitFileError",
    "build_circuit",
    "load_circuit",
    "read_document",
]
