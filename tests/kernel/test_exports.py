"""The built module exports exactly the kernel's C functions."""

import subprocess

import pytest

import Orrelum.curvecore as curvecore

KERNEL_EXPORTS = {
    "build_current_source_iv",
    "build_resistor_iv",
    "build_diode_iv",
    "get_V_range",
    "interp_monotonic_inc",
    "merge_children_kway_ptr",
    "combine_iv_job",
    "combine_curvetasks_batch",
    "interp_monotonic_inc_scalar",
    "remesh_IV",
    "calc_intrinsic_Si_I",
    "build_Si_intrinsic_diode_iv",
    "curvecore_set_q",
    "curvecore_set_bandgap_table",
    "curvecore_has_openmp",
    "cell_element_num_points",
    "build_cell_element_iv",
    "calc_cell_element_I",
    "cell_string_num_points",
    "build_cell_string_iv",
    "cell_string_operating_point",
}


def _defined_dynamic_symbols(path: str) -> set[str]:
    try:
        out = subprocess.run(
            ["nm", "-D", "--defined-only", path], check=True, capture_output=True, text=True
        ).stdout
    except FileNotFoundError:  # pragma: no cover - binutils is part of the toolchain
        pytest.skip("nm is not available")
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def test_kernel_functions_are_exported_and_nothing_else_of_ours():
    symbols = _defined_dynamic_symbols(curvecore.__file__)
    assert KERNEL_EXPORTS <= symbols
    # Besides the kernel, only the interpreter's module entry point is public.
    extra = {s for s in symbols if not s.startswith("_")} - KERNEL_EXPORTS - {"PyInit_curvecore"}
    assert extra == set()
    assert "calc_forward_diode_I" not in symbols and "calc_reverse_diode_I" not in symbols
