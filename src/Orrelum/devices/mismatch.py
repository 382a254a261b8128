"""Mismatch draws: a seeded relative spread of cell parameters over the cells of a module."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import fields

import numpy as np

from ..components.base import _real
from .parameters import _TEXT_FIELDS, CellParameters


def _mismatched(
    base: CellParameters,
    count: int,
    mismatch: Mapping[str, float] | None,
    distribution: str,
    rng: np.random.Generator,
) -> list[CellParameters]:
    draws = _mismatch_draws(base, count, mismatch, distribution, rng)
    if not draws:
        return [base] * count
    return [base.replace(**{k: float(v[i]) for k, v in draws.items()}) for i in range(count)]


def _mismatch_draws(
    base: CellParameters,
    count: int,
    mismatch: Mapping[str, float] | None,
    distribution: str,
    rng: np.random.Generator,
) -> dict[str, np.ndarray]:
    """Each spread parameter's value per cell (arrays of ``count``), drawn in the order given."""
    if not mismatch:
        return {}
    if distribution not in ("uniform", "normal"):
        raise ValueError(
            f"mismatch distribution must be 'uniform' or 'normal', got {distribution!r}"
        )
    numeric = {f.name for f in fields(CellParameters)} - _TEXT_FIELDS
    draws: dict[str, np.ndarray] = {}
    for key, rel in mismatch.items():
        if key not in numeric:
            raise ValueError(f"cannot spread cell parameter {key!r}; choose from {sorted(numeric)}")
        rel = _real(f"mismatch[{key!r}]", rel, nonnegative=True)
        if rel >= 1.0:
            # A spread of 100 % or more reaches zero or flips the sign: a percent was meant.
            raise ValueError(
                f"mismatch[{key!r}] = {rel:g} is a fraction of the value: {rel:g} means "
                f"{100 * rel:g} %; give {rel / 100:g} for {rel:g} %"
            )
        if distribution == "uniform":
            factors = 1.0 + rng.uniform(-rel, rel, count)
        else:
            factors = 1.0 + rng.normal(0.0, rel, count)
            if np.any(factors <= 0.0):
                k = int(np.argmax(factors <= 0.0))
                raise ValueError(
                    f"mismatch[{key!r}] = {rel:g} (normal) drew a factor {factors[k]:.3g} for "
                    f"cell {k + 1}, which would make {key} zero or negative; give a smaller "
                    "spread or the uniform distribution"
                )
        draws[key] = factors * getattr(base, key)
    return draws


__all__ = []  # the draws are the builders' own
