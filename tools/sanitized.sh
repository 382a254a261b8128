#!/usr/bin/env bash
# Runs a command (normally the sanitizer venv's python) with the AddressSanitizer and
# UndefinedBehaviorSanitizer runtimes preloaded, as the sanitized extension modules need when
# the interpreter itself is not instrumented.
#
#   tools/sanitized.sh build/venv-asan/bin/python -m pytest -q
#
# The runtimes are the very ones the sanitized curvecore module links against (read from it
# with ldd), so the preload always matches the compiler that built it.
#
# Settings, and why:
#   PYTHONMALLOC=malloc        every Python object comes from malloc, not from pymalloc's
#                              arenas, so that a use after free or an overrun on an object the
#                              bindings or the scheduler touch is seen by ASan.
#   detect_leaks=1             LeakSanitizer checks every allocation left at exit; what the
#                              interpreter and NumPy keep for the life of the process is
#                              suppressed in tools/lsan.supp (which says why).
#   allocator_may_return_null  a failed allocation becomes std::bad_alloc / MemoryError, which is
#                              the behaviour under test, instead of an ASan abort.
#   halt_on_error (UBSan)      undefined behaviour stops the run with a stack trace.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 PYTHON [ARGS...]" >&2
  exit 2
fi
python=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

platlib=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
module=$(ls "$platlib"/Orrelum/curvecore*.so 2>/dev/null | head -n 1 || true)
if [ -z "$module" ]; then
  echo "$0: no compiled Orrelum.curvecore under $platlib" >&2
  exit 2
fi
asan=$(ldd "$module" | awk '/libasan\.so/ {print $3}')
ubsan=$(ldd "$module" | awk '/libubsan\.so/ {print $3}')
if [ -z "$asan" ]; then
  echo "$0: $module is not built with AddressSanitizer (ORRELUM_SANITIZE=ON)" >&2
  exit 2
fi

export LD_PRELOAD="$asan${ubsan:+:$ubsan}${LD_PRELOAD:+:$LD_PRELOAD}"
export PYTHONMALLOC=malloc
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:abort_on_error=0:halt_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
exec "$@"
