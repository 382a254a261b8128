"""Plots of IV and PV curves (matplotlib is an optional extra: ``pip install Orrelum[plot]``)."""

from __future__ import annotations

import warnings
from pathlib import Path
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # pragma: no cover
    from .analysis import FiguresOfMerit
    from .simulation import IVCurve, UncertaintyBand

INSTALL_HINT = "plots need matplotlib: pip install 'Orrelum[plot]' (or pip install matplotlib)"


def have_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def plot_iv(
    curve: IVCurve,
    fom: FiguresOfMerit | None,
    path: str | Path,
    *,
    title: str = "",
    band: UncertaintyBand | None = None,
    operating_point: tuple[float, float] | None = None,
) -> Path:
    """Write a two-panel PNG: current and power against voltage, with the
    maximum power point marked and, when given, the uncertainty band."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as exc:  # pragma: no cover - exercised without the extra
        raise ImportError(INSTALL_HINT) from exc

    V = curve.V
    I_gen = -curve.I  # generator convention reads naturally on a PV plot
    fig, (ax_i, ax_p) = plt.subplots(2, 1, figsize=(7.5, 7.0), sharex=True)
    if fom is not None:
        lo, hi = min(-0.05 * fom.Voc, V[0] if V[0] > -0.2 * fom.Voc else -0.05 * fom.Voc), 1.05 * fom.Voc
        ax_i.set_xlim(lo, hi)
        ax_i.set_ylim(0.0, 1.15 * fom.Isc)
        ax_p.set_ylim(0.0, 1.15 * fom.Pmp)
    if band is not None:
        ax_i.fill_between(band.upper.V, -band.upper.I, -band.lower.I, color="tab:orange", alpha=0.35,
                          label="uncertainty band", step=None)
        ax_i.plot(band.upper.V, -band.upper.I, color="tab:orange", lw=0.8)
        ax_i.plot(band.lower.V, -band.lower.I, color="tab:orange", lw=0.8)
    ax_i.plot(V, I_gen, color="tab:blue", lw=1.6, label="current")
    ax_p.plot(V, V * I_gen, color="tab:green", lw=1.6, label="power")
    if fom is not None:
        ax_i.plot([fom.Vmp], [fom.Imp], "o", color="tab:red", label=f"MPP {fom.Pmp:.2f} W")
        ax_p.plot([fom.Vmp], [fom.Pmp], "o", color="tab:red")
        ax_p.annotate(f"{fom.Pmp:.2f} W at {fom.Vmp:.2f} V", (fom.Vmp, fom.Pmp), textcoords="offset points",
                      xytext=(-10, 8), ha="right")
    if operating_point is not None:
        ax_i.plot([operating_point[0]], [-operating_point[1]], "s", color="k", ms=5, label="operating point")
    ax_i.set_ylabel("current delivered (A)")
    ax_p.set_ylabel("power delivered (W)")
    ax_p.set_xlabel("voltage (V)")
    for ax in (ax_i, ax_p):
        ax.grid(True, alpha=0.3)
    ax_i.legend(loc="lower left")
    if title:
        # A title is often a component's name: show its "$" and "\\" as they are, not as math.
        ax_i.set_title(title, parse_math=False)
    path = Path(path)
    with warnings.catch_warnings():
        # A name in a script the font lacks is drawn as boxes: no reason for a page of warnings.
        warnings.filterwarnings("ignore", message="Glyph .* missing from", category=UserWarning)
        fig.tight_layout()
        fig.savefig(path, dpi=120)
    plt.close(fig)
    return path
