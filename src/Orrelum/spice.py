"""Export of a component hierarchy to an ngspice netlist, and a runner for it.

The exported circuit is an independent reference for the IV curves that the
compiled core computes: ngspice solves the same laws with Newton's method on
the full nodal equations instead of combining sampled curves.

Mapping of the laws (element terminals ``a`` = +, ``b`` = -; every current
counted positive from ``a`` through the element to ``b``, as in the host):

- current source, I = -IL: ``I<id> b a DC IL``;
- resistor, I = cond·V: ``R<id> a b 1/cond``; a zero conductance is an open
  circuit and emits no element;
- forward diode, I = I0·(exp((V - V_shift)/(n·VT)) - 1): a voltage source of
  V_shift from ``a`` to an inner node, then a SPICE diode (IS = I0) from the
  inner node to ``b``;
- reverse diode, I = -I0·exp((-V - V_shift)/(n·VT)): an opposed diode (anode
  at ``b``) behind a voltage source of V_shift, plus a constant current source
  of IS in parallel that cancels the diode's "-1" term, which the reverse law
  does not have (for a bypass diode that term is 70 µA);
- cell element (a whole cell): the cards of its tree of elements, a junction
  of light source, two diodes, shunt resistor and breakdown branch from ``a``
  to the inner node ``n<path>x1``, and R_s from there to ``b``, named as the
  tree's elements would be (``<path>_0_k`` for the junction's, ``<path>_1``
  for R_s), per unit of the cell's ``area`` as in a cell group, so that the
  diodes get IS = I0/area and that area (times the enclosing cell groups')
  as SPICE's area factor, and equal cells of either form share models. Bishop's breakdown
  is a behavioural current source, ``B<path>_0_4 a x1 I = {G·V·a·(1 -
  V/V_br)^(-m)}``, with 1 - V/V_br held at 1e-9 or more, so that Newton's
  steps beyond the pole (where the law has no value) meet a steep but finite
  current instead of a complex power;
- a CellGroup of area A multiplies every current below it by A: its light
  currents and conductances are scaled by the product of the areas of the
  enclosing cell groups, and its diodes get that product as SPICE's area factor
  (which multiplies IS);
- photon coupling in a series group (subgroup k a cell listing a
  photon-coupling diode, which must be a forward diode directly inside that
  parallel cell): a zero-volt source in series with the diode measures its
  current, which already carries the scale of the subgroup, and a behavioural
  source ``B<id>c b a I=i(V<diode id>c)`` across subgroup k-1 drives it as extra
  light current there, as the core shifts subgroup k-1's current by it.

Thermal voltage: ngspice computes VT = k·T/q from its own constants (CODATA
2014 in ngspice 39) and the circuit temperature. The netlist fixes TEMP = TNOM
= 27 °C, so no temperature correction of IS takes place, and each diode model
gets the emission coefficient N = n·VT/VT_ngspice. N·VT_ngspice then equals
the element's n·VT exactly whatever its temperature, and diodes of different
temperatures can share one circuit: each cell is written with its parameters
already scaled to its own temperature. :func:`run_ngspice` reads k/q back from
ngspice and reruns with the constant it reports should a version differ.

A :class:`~Orrelum.components.SchottkyDiode` (the bypass diode) is the
exception: it is written with its 25 °C saturation current and SPICE's own
temperature law, ``EG``, ``XTI`` and ``TNOM = 25`` in its model and its
temperature as the instance parameter ``temp``, so that ngspice applies the law
itself and checks the host's independently (N = n·(k/q)/(k/q)_ngspice keeps the
thermal voltage the host's at that temperature).

Differences that remain, all negligible for PV circuits:

- the host cuts the forward law to exactly 0 more than 10 V below V_shift,
  where SPICE keeps -IS (1e-6 A for a full-size cell's ideality-2 diode);
  the reverse law's cut is below exp(-10/(n·VT)) < 1e-80 of I0 and invisible;
- more than 3·N·VT into reverse bias ngspice replaces IS·(exp(x) - 1) by
  -IS·(1 + (3·N·VT/(e·x))³), off by less than 0.005·IS: at most 1.6 µA for a
  full-size cell's breakdown branch, 0.3 µA for a bypass diode;
- ngspice puts GMIN in parallel with every junction: the default options set it
  to 1e-15 S (1e-14 A at 10 V).

Elements carry traceable names: the path of child indices from the root, e.g.
``Dr_0_2_1_0_1`` is the diode at root.subgroups[0].subgroups[2]...; a comment
line above each element gives the path of component names. Names are other
people's text: they appear only inside those comment lines, after a fixed
``* <id>:`` prefix and with every control character written as its escape
(``_comment_text``), so no name can end a line or begin a card. Inner nodes of a
series group are ``n<path>x<k>`` (k = 1 .. children - 1) and the inner node of
a diode's shift source ``n<path>s``. The root's terminals are node ``tp`` (+)
and ground (-), driven by the source ``vterm``.

Typical use::

    from Orrelum import devices, spice
    V, I = spice.run_ngspice(devices.module(), -1.5, 42.0, 401)
"""

from __future__ import annotations

import math
import os
import re
import shutil
import subprocess
import tempfile
from collections.abc import Mapping, Sequence
from pathlib import Path

import numpy as np

from .components import (
    CellElement,
    CellGroup,
    CellString,
    CircuitComponent,
    CircuitGroup,
    CurrentSource,
    CustomElement,
    ForwardDiode,
    IntrinsicSiDiode,
    Resistor,
    ReverseDiode,
    SchottkyDiode,
)
from .constants import K_OVER_Q, T_STC
from .untrusted import escape_controls

#: k/q of ngspice 39 (CODATA 2014: k = 1.38064852e-23 J/K, q = 1.6021766208e-19 C), V/K.
NGSPICE_K_OVER_Q = 1.38064852e-23 / 1.6021766208e-19
#: Circuit and nominal temperature of the exported netlist, °C (ngspice's default).
SPICE_TEMP_C = 27.0
#: ngspice's Celsius-to-kelvin offset.
_C_TO_K = 273.15

#: Solver options of the exported netlist. Newton's last step makes the result
#: far more accurate than reltol: with 1e-6 cell curves agree with a direct
#: solution to about 3e-7 of Isc, and a rerun with 1e-7 moves no point of the
#: reference curves by more than 5e-7 of Isc. 1e-7 itself fails to converge at
#: the first point of a 2400-cell array, so 1e-6 is the default. GMIN is tiny so
#: that it does not bend the curves.
DEFAULT_OPTIONS: dict[str, float | int] = {
    "reltol": 1e-6,
    "abstol": 1e-12,
    "vntol": 1e-9,
    "gmin": 1e-15,
    "itl1": 1000,
    "itl2": 500,
}

#: Name of the source that drives the root's terminals.
SWEEP_SOURCE = "vterm"
#: The root's positive terminal node (its negative terminal is ground, node 0).
TERMINAL_NODE = "tp"


class SpiceExportError(ValueError):
    """The hierarchy holds a component that has no SPICE equivalent."""


class NgspiceError(RuntimeError):
    """ngspice is missing, failed, or produced no usable result."""


class NgspiceNotFoundError(NgspiceError):
    """The ngspice executable cannot be found."""


Sweep = tuple[float, float, float]

# What may stand in an option card and a wrdata command: nothing that could end the line.
_OPTION_NAME = re.compile(r"[A-Za-z]\w*", re.ASCII)
_FILE_NAME = re.compile(r"\w[\w.-]*", re.ASCII)


def _path_id(indices: Sequence[int]) -> str:
    return "r" + "".join(f"_{i}" for i in indices)


def _fmt(x: float) -> str:
    # repr is the shortest string that reads back as the same double
    return repr(float(x))


def _comment_text(text: str) -> str:
    """User text made fit for the middle of a comment line: one line, every
    control character (line breaks above all) written as its escape."""
    return escape_controls(text)


def _label(comp: CircuitComponent, index: int | None) -> str:
    if comp.name:
        # A name set after construction escaped the constructor's check.
        return _comment_text(str(comp.name))
    return comp.kind if index is None else f"{comp.kind}[{index}]"


class _Netlist:
    """Accumulates element cards and deduplicated diode models."""

    def __init__(self, k_over_q: float) -> None:
        self.VT_spice = k_over_q * (SPICE_TEMP_C + _C_TO_K)
        self.lines: list[str] = []
        self.k_ratio = K_OVER_Q / k_over_q
        self.models: dict[tuple[float, float, tuple[tuple[str, float], ...]], str] = {}
        # ids of the photon-coupling diodes whose current a behavioural source reads
        self.sensed: set[int] = set()

    def card(self, line: str) -> None:
        self.lines.append(line)

    def model(self, IS: float, n: float, VT: float) -> str:
        return self._named((IS, n * VT / self.VT_spice, ()))

    def schottky_model(self, diode: SchottkyDiode) -> str:
        """A model with SPICE's temperature law, for an instance at the diode's temperature."""
        extra = (("EG", diode.EG), ("XTI", diode.XTI), ("TNOM", T_STC - _C_TO_K))
        return self._named((diode.I0_ref, diode.n * self.k_ratio, extra))

    def _named(self, key: tuple[float, float, tuple[tuple[str, float], ...]]) -> str:
        name = self.models.get(key)
        if name is None:
            name = f"dmod{len(self.models) + 1}"
            self.models[key] = name
        return name

    def model_cards(self) -> list[str]:
        return [
            f".model {name} D(IS={_fmt(IS)} N={_fmt(N)}"
            + "".join(f" {k}={_fmt(v)}" for k, v in extra)
            + ")"
            for (IS, N, extra), name in self.models.items()
        ]


def _emit_element(
    out: _Netlist, comp: CircuitComponent, a: str, b: str, pid: str, scale: float, where: str
) -> None:
    out.lines.append(f"* {pid}: {where} ({comp.kind})")
    if isinstance(comp, CurrentSource):
        # The source pushes IL out of the element's + terminal: I = -IL.
        out.card(f"I{pid} {b} {a} DC {_fmt(comp.IL * scale)}")
    elif isinstance(comp, Resistor):
        g = comp.cond * scale
        if g == 0.0:
            out.lines.append(f"* {pid}: zero conductance, left open")
        else:
            out.card(f"R{pid} {a} {b} {_fmt(1.0 / g)}")
    elif isinstance(comp, ForwardDiode):
        if comp.I0 == 0.0:
            out.lines.append(f"* {pid}: I0 = 0, left open")
            return
        model = out.model(comp.I0, comp.n, comp.VT)
        anode = a
        if comp.V_shift != 0.0:
            anode = f"n{pid}s"
            out.card(f"V{pid} {a} {anode} DC {_fmt(comp.V_shift)}")
        if id(comp) in out.sensed:
            # A zero-volt source whose current is this diode's: it drives the coupled light.
            out.card(f"V{pid}c {anode} n{pid}c DC 0")
            anode = f"n{pid}c"
        out.card(f"D{pid} {anode} {b} {model} area={_fmt(scale)}")
    elif isinstance(comp, ReverseDiode):
        if comp.I0 == 0.0:
            out.lines.append(f"* {pid}: I0 = 0, left open")
            return
        instance = ""
        if isinstance(comp, SchottkyDiode) and comp.I0_ref > 0.0:
            model = out.schottky_model(comp)
            instance = f" temp={_fmt(comp.T_K - _C_TO_K)}"
        else:
            model = out.model(comp.I0, comp.n, comp.VT)
        cathode = a
        if comp.V_shift != 0.0:
            cathode = f"n{pid}s"
            out.card(f"V{pid} {cathode} {a} DC {_fmt(comp.V_shift)}")
        out.card(f"D{pid} {b} {cathode} {model} area={_fmt(scale)}{instance}")
        # The diode carries IS·(exp(x) - 1) from b to a; the reverse law has no
        # "-1", so return IS from b to a as well.
        out.card(f"I{pid} {b} {a} DC {_fmt(comp.I0 * scale)}")
    else:
        raise SpiceExportError(_unexportable(comp, where))


def _emit_cell_element(
    out: _Netlist,
    cell: CellElement,
    a: str,
    b: str,
    path: tuple[int, ...],
    scale: float,
    where: str,
) -> None:
    """A cell element as the cards of its tree of elements (see the module docstring)."""
    pid = _path_id(path)
    p = cell.parameters()
    A = p["area"]
    out.lines.append(
        f"* {pid}: {where} (cell element: junction {pid}_0, series resistance {pid}_1, current scale {_fmt(scale * A)})"
    )
    j = f"n{pid}x1" if p["Rs"] > 0.0 else b
    parts = [
        (CurrentSource(p["IL"] / A), "light"),
        (ForwardDiode(p["I01"] / A, p["n1"], VT=p["VT"]), "D1"),
        (ForwardDiode(p["I02"] / A, p["n2"], VT=p["VT"]), "D2"),
        (Resistor(cond=p["G_sh"] / A), "shunt"),
    ]
    if cell.breakdown == "exponential":
        bd = ReverseDiode(p["I0_breakdown"] / A, p["n_breakdown"], p["V_breakdown"], VT=p["VT"])
        parts.append((bd, "breakdown"))
    for k, (part, label) in enumerate(parts):
        _emit_element(out, part, a, j, _path_id(path + (0, k)), scale * A, f"{where}/{label}")
    if cell.breakdown == "bishop":
        bid = _path_id(path + (0, 4))
        g = p["G_sh"] * scale
        out.lines.append(
            f"* {bid}: {where}/breakdown (Bishop's avalanche multiplication of the shunt current)"
        )
        if g == 0.0 or p["a"] == 0.0:
            out.lines.append(f"* {bid}: no shunt current to multiply, left open")
        else:
            v = f"v({a},{j})"
            out.card(
                f"B{bid} {a} {j} I={{{_fmt(g * p['a'])}*{v}*pow(max(1-{v}/({_fmt(p['V_br'])}),1e-9),{_fmt(-p['m'])})}}"
            )
    if p["Rs"] > 0.0:
        _emit_element(
            out, Resistor(R=p["Rs"] * A), j, b, _path_id(path + (1,)), scale * A, f"{where}/Rs"
        )


def _emit_cell_string(
    out: _Netlist,
    string: CellString,
    a: str,
    b: str,
    path: tuple[int, ...],
    scale: float,
    where: str,
) -> None:
    """A cell string as the series group of cell elements it stands for, card for card."""
    pid = _path_id(path)
    cells = string.cell_views()
    out.lines.append(
        f"* {pid}: {where} (series group of {len(cells)}"
        + (f", current scale {_fmt(scale)})" if scale != 1.0 else ")")
    )
    nodes = [a] + [f"n{pid}x{k}" for k in range(1, len(cells))] + [b]
    for k, cell in enumerate(cells):
        label = f"{where}/{_label(cell, k)}"  # type: ignore[arg-type]
        _emit_cell_element(out, cell, nodes[k], nodes[k + 1], path + (k,), scale, label)  # type: ignore[arg-type]


def _unexportable(comp: CircuitComponent, where: str) -> str:
    if isinstance(comp, CustomElement) or getattr(comp, "_type_number", None) == -1:
        why = "its law is a Python function that SPICE cannot evaluate"
    elif isinstance(comp, IntrinsicSiDiode):
        why = (
            "the intrinsic-silicon recombination law (with bandgap narrowing) has no SPICE element"
        )
    else:
        why = f"{type(comp).__name__} is not a known circuit element"
    return f"cannot export {comp.describe()} at {where!r} to SPICE: {why}"


def _emit_tree(out: _Netlist, root: CircuitComponent) -> None:
    if not isinstance(root, CircuitComponent):
        raise TypeError(f"root must be a circuit component, got {type(root).__name__}")
    # (component, + node, - node, child-index path, current scale, readable path)
    stack: list[tuple[CircuitComponent, str, str, tuple[int, ...], float, str]] = [
        (root, TERMINAL_NODE, "0", (), 1.0, _label(root, None))
    ]
    seen: set[int] = set()
    while stack:
        comp, a, b, path, scale, where = stack.pop()
        pid = _path_id(path)
        if id(comp) in seen:
            # One object in two places (or a loop) has no single pair of nodes.
            raise SpiceExportError(
                f"{comp.describe()} at {where!r} appears more than once in the hierarchy"
            )
        seen.add(id(comp))
        if isinstance(comp, CellElement):
            _emit_cell_element(out, comp, a, b, path, scale, where)
            continue
        if isinstance(comp, CellString):
            _emit_cell_string(out, comp, a, b, path, scale, where)
            continue
        if not isinstance(comp, CircuitGroup):
            _emit_element(out, comp, a, b, pid, scale, where)
            continue
        if isinstance(comp, CellGroup):
            scale *= comp.area
        kids = list(comp.subgroups)
        out.lines.append(
            f"* {pid}: {where} ({comp.connection} {comp.kind} of {len(kids)}"
            + (f", current scale {_fmt(scale)})" if scale != 1.0 else ")")
        )
        if comp.connection == "series":
            nodes = [a] + [f"n{pid}x{k}" for k in range(1, len(kids))] + [b]
            ends = [(nodes[k], nodes[k + 1]) for k in range(len(kids))]
            _emit_coupling(out, kids, ends, path, where)
        else:
            ends = [(a, b)] * len(kids)
        # Push in reverse so that the cards come out in child order.
        for k in reversed(range(len(kids))):
            child = kids[k]
            stack.append(
                (child, ends[k][0], ends[k][1], path + (k,), scale, f"{where}/{_label(child, k)}")
            )


def _emit_coupling(
    out: _Netlist,
    kids: list[CircuitComponent],
    ends: list[tuple[str, str]],
    path: tuple[int, ...],
    where: str,
) -> None:
    """Behavioural sources for the light that subgroup k of a series group
    couples into subgroup k-1 (only the first listed diode couples, as in the core)."""
    for k in range(1, len(kids)):
        emitter = kids[k]
        if not isinstance(emitter, CellGroup) or not emitter.photon_coupling_diodes:
            continue
        diode = emitter.photon_coupling_diodes[0]
        inner = [j for j, d in enumerate(emitter.subgroups) if d is diode]
        if emitter.connection != "parallel" or not inner or not isinstance(diode, ForwardDiode):
            raise SpiceExportError(
                f"cannot export {emitter.describe()} at {where + '/' + _label(emitter, k)!r} to SPICE: its "
                "photon-coupling diode must be a forward diode directly inside the parallel cell group, so that "
                "the coupled current is the current of a SPICE diode at the cell's voltage"
            )
        if diode.I0 == 0.0:
            continue  # emits nothing (and the diode is left out of the netlist)
        diode_pid = _path_id(path + (k, inner[0]))
        out.sensed.add(id(diode))
        pid = _path_id(path + (k - 1,))
        a, b = ends[k - 1]
        out.lines.append(f"* {pid}c: light coupled in from {diode_pid}")
        out.card(f"B{pid}c {b} {a} I=i(V{diode_pid}c)")


def _check_sweep(sweep: Sequence[float]) -> Sweep:
    if len(sweep) != 3:
        raise ValueError(f"a sweep is (V_start, V_stop, V_step), got {sweep!r}")
    start, stop, step = (float(x) for x in sweep)
    if not all(math.isfinite(x) for x in (start, stop, step)):
        raise ValueError(f"sweep values must be finite, got {sweep!r}")
    if stop == start or not (stop - start) * step > 0.0:
        raise ValueError(
            f"a sweep needs V_stop != V_start and a step of the same sign as V_stop - V_start, got {sweep!r}"
        )
    return start, stop, step


def _sweeps(sweep: Sweep | Sequence[Sweep] | None) -> list[Sweep]:
    if sweep is None:
        return []
    if len(sweep) and isinstance(sweep[0], (int, float, np.integer, np.floating)):
        return [_check_sweep(sweep)]  # type: ignore[arg-type]
    return [_check_sweep(s) for s in sweep]  # type: ignore[union-attr]


def _solver_options(options: Mapping[str, float | int] | None) -> dict[str, float | int]:
    """:data:`DEFAULT_OPTIONS` with ``options`` over them, each checked to be a name and a finite
    number (nothing that could smuggle text into the netlist)."""
    opts = dict(DEFAULT_OPTIONS)
    if options:
        opts.update(options)
    for key, value in opts.items():
        if (
            not (isinstance(key, str) and _OPTION_NAME.fullmatch(key))
            or isinstance(value, bool)
            or not isinstance(value, (int, float, np.integer, np.floating))
            or not math.isfinite(value)
        ):
            raise ValueError(f"solver options are names and finite numbers, got {key!r}: {value!r}")
    return opts


def _check_data_files(data_files: Sequence[str]) -> None:
    """Refuse data file names that are not plain names (they are written into the netlist)."""
    for fname in data_files:
        if not (isinstance(fname, str) and _FILE_NAME.fullmatch(fname)):
            raise ValueError(
                f"data files are plain file names (letters, digits, '.', '_', '-'), got {fname!r}"
            )


def _control_block(sweeps: list[Sweep], data_files: Sequence[str]) -> list[str]:
    """The ``.control`` block: each sweep of the terminal source written to its data file at
    full precision, then ngspice's own k/q."""
    lines = [".control", "set numdgt=17", "set wr_singlescale", "set wr_vecnames"]
    for (start, stop, step), fname in zip(sweeps, data_files):
        lines.append(f"dc {SWEEP_SOURCE} {_fmt(start)} {_fmt(stop)} {_fmt(step)}")
        lines.append(f"wrdata {fname} i({SWEEP_SOURCE})")
    # Report ngspice's own k/q so that the runner can check the N scaling.
    lines.append("let kq_check = const.boltz / const.echarge")
    lines.append("print kq_check")
    lines.append("quit")
    lines.append(".endc")
    return lines


def to_netlist(
    root: CircuitComponent,
    *,
    sweep: Sweep | Sequence[Sweep] | None = None,
    title: str | None = None,
    options: Mapping[str, float | int] | None = None,
    k_over_q: float = NGSPICE_K_OVER_Q,
    data_files: Sequence[str] | None = None,
) -> str:
    """The ngspice netlist of the hierarchy below ``root``.

    Parameters
    ----------
    root : CircuitComponent
        The hierarchy; its + terminal is node ``tp``, its - terminal ground.
    sweep : tuple of float or list of tuple, optional
        DC sweeps ``(V_start, V_stop, V_step)`` of the terminal source ``vterm``, one or a
        list. Each one runs in the
        ``.control`` block and writes the sweep voltage and the current
        i(vterm) with ``wrdata`` to ``iv<k>.dat`` (or ``data_files[k]``). The
        root's own current (passive convention) is -i(vterm). Without a sweep
        the netlist holds the circuit and the source only.
    title : str, optional
        The netlist's title line.
    options : mapping, optional
        Solver options that replace or extend :data:`DEFAULT_OPTIONS`: names
        (letters, digits, "_") and finite numbers, nothing else.
    k_over_q : float
        The Boltzmann constant over the elementary charge that ngspice uses
        (V/K), for matching the thermal voltages.

    Raises
    ------
    ValueError
        For options or data file names that could smuggle text into the netlist.
    SpiceExportError
        For a component without a SPICE equivalent: a custom element (type -1),
        an intrinsic-silicon diode, or a photon-coupling diode that is not a
        forward diode directly inside its parallel cell group.

    Notes
    -----
    Component names appear only in comment lines, escaped (see the module's notes).
    """
    sweeps = _sweeps(sweep)
    if data_files is None:
        data_files = [f"iv{k}.dat" for k in range(len(sweeps))]
    elif len(data_files) != len(sweeps):
        raise ValueError(f"{len(data_files)} data files for {len(sweeps)} sweeps")
    k_over_q = float(k_over_q)
    if not (math.isfinite(k_over_q) and k_over_q > 0.0):
        raise ValueError(f"k_over_q must be a positive number, got {k_over_q!r}")
    opts = _solver_options(options)
    _check_data_files(data_files)

    out = _Netlist(k_over_q)
    _emit_tree(out, root)

    head = _comment_text(" ".join((title or f"Orrelum export of {root.describe()}").split()))
    lines = [head]
    lines.append(
        f"* N of each diode model = n*VT/VT_ngspice, VT_ngspice = {_fmt(out.VT_spice)} V "
        f"(k/q = {_fmt(k_over_q)} V/K at {SPICE_TEMP_C:g} C)"
    )
    opt_text = " ".join(f"{k}={_fmt(v) if isinstance(v, float) else v}" for k, v in opts.items())
    lines.append(f".options temp={SPICE_TEMP_C:g} tnom={SPICE_TEMP_C:g} {opt_text}")
    lines.append(f"{SWEEP_SOURCE} {TERMINAL_NODE} 0 DC 0")
    lines.extend(out.lines)
    lines.extend(out.model_cards())
    if sweeps:
        lines.extend(_control_block(sweeps, data_files))
    lines.append(".end")
    return "\n".join(lines) + "\n"


def netlist_element_counts(netlist: str) -> dict[str, int]:
    """Number of current sources, resistors, diodes and voltage sources (the
    terminal source included) in a netlist made by :func:`to_netlist`."""
    counts = {"I": 0, "R": 0, "D": 0, "V": 0}
    in_control = False
    for line in netlist.splitlines()[1:]:
        s = line.strip()
        low = s.lower()
        if low.startswith(".control"):
            in_control = True
        elif low.startswith(".endc"):
            in_control = False
        elif s and not in_control and s[0].upper() in counts:
            counts[s[0].upper()] += 1
    return counts


def find_ngspice(ngspice: str | os.PathLike | None = None) -> str:
    """Path of the ngspice executable (``ngspice`` on PATH unless given)."""
    exe = shutil.which(str(ngspice) if ngspice is not None else "ngspice")
    if exe is None:
        raise NgspiceNotFoundError(
            f"ngspice executable {str(ngspice or 'ngspice')!r} not found: install ngspice "
            "(Debian/Ubuntu: apt-get install ngspice) or pass its path as ngspice=..."
        )
    return exe


def ngspice_version(ngspice: str | os.PathLike | None = None) -> str:
    """The version tag of ngspice, e.g. "ngspice-39"."""
    exe = find_ngspice(ngspice)
    res = subprocess.run([exe, "--version"], capture_output=True, text=True, timeout=60)
    m = re.search(r"ngspice-[\w.+-]+", res.stdout + res.stderr)
    return m.group(0) if m else "ngspice (unknown version)"


_KQ_LINE = re.compile(r"^\s*kq_check\s*=\s*(\S+)", re.MULTILINE)
# Decisive failure reports only: ngspice also prints warnings of gmin or source
# steps that failed on its way to a converged point.
_FAILURE = re.compile(
    r"^\s*(error\b.*|.*simulation\(s\) aborted.*|.*simulation interrupted.*|doanalyses:.*)$",
    re.IGNORECASE | re.MULTILINE,
)


def _read_wrdata(path: Path) -> tuple[np.ndarray, np.ndarray]:
    rows = []
    with open(path, encoding="ascii", errors="replace") as fh:
        for line in fh:
            parts = line.split()
            if len(parts) != 2:
                continue
            try:
                rows.append((float(parts[0]), float(parts[1])))
            except ValueError:
                continue  # the vector-name header
    data = np.array(rows, dtype=np.float64).reshape(-1, 2)
    return data[:, 0].copy(), data[:, 1].copy()


def _tail(text: str, n: int = 25) -> str:
    return "\n".join(text.strip().splitlines()[-n:])


def run_ngspice(
    root: CircuitComponent,
    V_start: float,
    V_stop: float,
    num_points: int,
    *,
    ngspice: str | os.PathLike | None = None,
    options: Mapping[str, float | int] | None = None,
    timeout: float | None = 1800.0,
    workdir: str | os.PathLike | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """Solve the hierarchy with ngspice on a DC sweep of its terminal voltage.

    Runs ``ngspice -b`` on the exported netlist in a temporary directory (or in
    ``workdir``, which is kept, netlist and log included) and returns the
    voltages (V, ascending, ``num_points`` of them from ``V_start`` to
    ``V_stop``) and the root's currents (A, passive convention: positive into
    its + terminal).

    Raises
    ------
    NgspiceNotFoundError
        When ngspice is not installed.
    NgspiceError
        When ngspice fails, does not converge or writes no complete sweep.
    SpiceExportError
        For a hierarchy that cannot be exported (see :func:`to_netlist`).
    """
    if (
        isinstance(num_points, bool)
        or not isinstance(num_points, (int, np.integer))
        or num_points < 2
    ):
        raise ValueError(f"num_points must be an integer of at least 2, got {num_points!r}")
    start, stop = float(V_start), float(V_stop)
    if not (math.isfinite(start) and math.isfinite(stop) and stop > start):
        raise ValueError(
            f"run_ngspice needs finite voltages with V_stop > V_start, got {V_start!r} and {V_stop!r}"
        )
    step = (stop - start) / (num_points - 1)
    # ngspice steps by accumulation; half a step of slack keeps the last point.
    sweep = (start, stop + 0.5 * step, step)
    k_over_q = NGSPICE_K_OVER_Q
    netlist = to_netlist(root, sweep=sweep, options=options, k_over_q=k_over_q)
    exe = find_ngspice(ngspice)

    for attempt in range(2):
        if attempt:
            netlist = to_netlist(root, sweep=sweep, options=options, k_over_q=k_over_q)
        if workdir is not None:
            wd = Path(workdir)
            wd.mkdir(parents=True, exist_ok=True)
            V, I, kq = _run_in(exe, netlist, wd, timeout)
        else:
            with tempfile.TemporaryDirectory(prefix="orrelum-ngspice-") as tmp:
                V, I, kq = _run_in(exe, netlist, Path(tmp), timeout)
        if abs(kq / k_over_q - 1.0) < 1e-14:
            break
        k_over_q = kq  # this ngspice uses other constants: match them and solve again
    if V.size < num_points:
        raise NgspiceError(f"ngspice returned {V.size} of {num_points} sweep points")
    V, I = V[:num_points], I[:num_points]
    # i(vterm) flows into the source's + node, i.e. out of the root's + terminal
    # (0.0 - I keeps a zero current +0.0).
    return V, 0.0 - I


def _run_in(
    exe: str, netlist: str, wd: Path, timeout: float | None
) -> tuple[np.ndarray, np.ndarray, float]:
    cir = wd / "circuit.cir"
    cir.write_text(netlist, encoding="utf-8")
    data = wd / "iv0.dat"
    if data.exists():
        data.unlink()
    try:
        res = subprocess.run(
            [exe, "-b", cir.name],
            cwd=wd,
            capture_output=True,
            text=True,
            timeout=timeout,
            stdin=subprocess.DEVNULL,
        )
    except subprocess.TimeoutExpired:
        raise NgspiceError(f"ngspice did not finish within {timeout} s") from None
    log = res.stdout + "\n" + res.stderr
    (wd / "ngspice.log").write_text(log, encoding="utf-8")
    failure = _FAILURE.search(log)
    if res.returncode != 0 or failure or not data.exists():
        why = f"exit status {res.returncode}" if res.returncode != 0 else "no result"
        if failure:
            why = f"ngspice reported {failure.group(0).strip()!r}"
        raise NgspiceError(f"ngspice failed ({why}); last lines of its output:\n{_tail(log)}")
    V, I = _read_wrdata(data)
    m = _KQ_LINE.search(res.stdout)
    if m is None:
        raise NgspiceError(f"could not read ngspice's k/q from its output:\n{_tail(log)}")
    return V, I, float(m.group(1))


__all__ = [
    "DEFAULT_OPTIONS",
    "NGSPICE_K_OVER_Q",
    "NgspiceError",
    "NgspiceNotFoundError",
    "SpiceExportError",
    "find_ngspice",
    "netlist_element_counts",
    "ngspice_version",
    "run_ngspice",
    "to_netlist",
]
