"""Sphinx configuration of Orrelum's documentation (``make docs``).

The pages are Markdown (MyST): the guides in this folder, and pieces of the README and of
benchmarks/ pulled in with ``include`` so that each text has one home. The API reference is
generated from the NumPy-style docstrings of the installed package (autodoc, napoleon) by the
local extension ``_ext/orrelum_api.py``.
"""

from __future__ import annotations

import sys
from pathlib import Path

import numpy.typing as npt
from sphinx.ext.napoleon.docstring import GoogleDocstring
from sphinx.util.typing import stringify_annotation

import Orrelum

sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "Orrelum"
author = "the Orrelum developers"
copyright = "the Orrelum developers"
release = Orrelum.__version__
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.napoleon",
    "sphinx.ext.mathjax",
    "orrelum_api",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "Thumbs.db", ".DS_Store"]
templates_path: list[str] = []

# Markdown: heading anchors make the README's and the guides' "#section" links resolve.
myst_enable_extensions = ["colon_fence", "deflist", "dollarmath"]
myst_heading_anchors = 3

# API reference.
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_preserve_defaults = True
autosummary_generate = False
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_rtype = False
napoleon_preprocess_types = True
add_module_names = False
python_use_unqualified_type_names = True

# NumPy's vocabulary of types, which names no class: linked to the classes it means.
napoleon_type_aliases = {
    "array_like": "~numpy.typing.ArrayLike",
    "array": "~numpy.ndarray",
    "callable": "~collections.abc.Callable",
    "mapping": "~collections.abc.Mapping",
    "iterable": "~collections.abc.Iterable",
    "sequence": "~collections.abc.Sequence",
    "DataFrame": "~pandas.DataFrame",
    "Path": "~pathlib.Path",
}


def _consume_attribute_docstring(self):  # type: ignore[no-untyped-def]
    # An attribute's or constant's docstring ("#:" comment) is prose here. Napoleon reads a first
    # line "X: Y" as Google style's "type: description" even in NumPy mode, which turns
    # "Standard test conditions temperature: 25 °C" into a type; NumPy style has no such form.
    lines = [self._lines.next(), *self._dedent(self._consume_to_end())]
    return "", self.__class__(lines, self._config).lines()


GoogleDocstring._consume_inline_attribute = _consume_attribute_docstring

# NumPy's ArrayLike is a long union; a signature names it, as the source does, instead of
# spelling the union out six times over. (autodoc_type_aliases would do it, but Sphinx 9.0 then
# prints "TypeAliasForwardRef(...)" where the alias sits in a union with None.)
_ARRAY_LIKE = [
    stringify_annotation(npt.ArrayLike, mode) for mode in ("smart", "fully-qualified-except-typing")
]


def _name_array_like(app, what, name, obj, options, signature, return_annotation):  # type: ignore[no-untyped-def]
    for spelled_out in _ARRAY_LIKE:
        if signature:
            signature = signature.replace(spelled_out, "~numpy.typing.ArrayLike")
    return signature, return_annotation


def setup(app):  # type: ignore[no-untyped-def]
    app.connect("autodoc-process-signature", _name_array_like)


# Every cross-reference must resolve. The inventories of Python, NumPy and the optional
# packages are not reachable from CI (no network but package registries), so references into
# those projects cannot resolve: only they are exempt, our own names never are.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:(class|func|data|obj)", r"(numpy|np|npt)\..+"),
    (r"py:(class|func)", r"(collections\.abc|pathlib|os|argparse|csv)\..+"),
    (r"py:class", r"(pandas|dask\.distributed|matplotlib\.figure)\..+"),
    # pathlib's Path as written, where autodoc cannot evaluate a signature's annotations (names
    # imported only for type checkers, as in plotting.plot_iv) and leaves them as text.
    ("py:class", "Path"),
    # Sphinx 9 wraps an annotation it could not evaluate in the namespace it documents a
    # re-exported name under (the rows subpackage's names) in TypeAliasForwardRef and then looks
    # the wrapper's own name up; the names inside are ours and resolve where they are defined.
    ("py:class", "TypeAliasForwardRef"),
    # What csv_writer returns: a csv.writer look-alike that untrusted keeps out of its __all__.
    ("py:class", "Orrelum.untrusted.SafeCSVWriter"),
]

html_theme = "furo"
html_title = f"Orrelum {release}"
html_static_path: list[str] = []
