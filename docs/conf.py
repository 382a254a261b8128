"""Sphinx configuration of Orrelum's documentation (``make docs``).

The pages are Markdown (MyST): the guides in this folder, and pieces of the README and of
benchmarks/ pulled in with ``include`` so that each text has one home. The API reference is
generated from the NumPy-style docstrings of the installed package (autodoc, napoleon) by the
local extension ``_ext/orrelum_api.py``.
"""

from __future__ import annotations

import sys
from pathlib import Path

import Orrelum
from sphinx.ext.napoleon.docstring import GoogleDocstring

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

# Every cross-reference must resolve. The inventories of Python, NumPy and the optional
# packages are not reachable from CI (no network but package registries), so references into
# those projects cannot resolve: only they are exempt, our own names never are.
nitpicky = True
nitpick_ignore_regex = [
    (r"py:.*", r"(numpy|np|npt|numpy\.typing)(\..*)?"),
    (r"py:.*", r"(pandas|pd|matplotlib|dask|distributed|pvlib|tqdm)(\..*)?"),
    (r"py:.*", r"(pathlib|os|collections\.abc|concurrent\.futures|argparse|csv|io|types)(\..*)?"),
    (r"py:class", r"(Path|ArrayLike|NDArray|Mapping|Sequence|Iterable|Iterator|Callable|Hashable)"),
    # What csv_writer returns: a csv.writer look-alike that untrusted keeps out of its __all__.
    ("py:class", "Orrelum.untrusted.SafeCSVWriter"),
]

html_theme = "furo"
html_title = f"Orrelum {release}"
html_static_path: list[str] = []
