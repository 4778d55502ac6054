#!/usr/bin/env bash
# make sanitize: run the test suite with the AddressSanitizer + UBSan build
# of the extension.   usage: tools/sanitize/run.sh VENV_PYTHON [pytest args]
#
# The interpreter itself is not instrumented, so the sanitizer runtime is
# preloaded; CPython's own allocator is switched off (PYTHONMALLOC=malloc) so
# that every Python object is an ASan-tracked heap block.  libstdc++ is
# preloaded with libasan: with libasan alone, its __cxa_throw interceptor
# finds no real __cxa_throw at startup and the first C++ throw aborts.
# Every process the tests start (Python children, native peers) inherits
# these settings.
set -euo pipefail

py=${1:?usage: $0 VENV_PYTHON [pytest args]}
shift
here=$(cd "$(dirname "$0")" && pwd)

module=$("$py" -c 'import importlib.util; print(importlib.util.find_spec("_kelvane").origin)')
# The runtimes the module was linked against, so they match its compiler.
lib() { ldd "$module" | awk -v n="$1.so" 'index($1, n) == 1 { print $3; exit }'; }
asan=$(lib libasan)
stdcxx=$(lib libstdc++)
if [ -z "$asan" ] || [ -z "$stdcxx" ]; then
    echo "sanitize: $module is not linked against libasan and libstdc++;" \
         "is it the sanitizer build?" >&2
    exit 1
fi

export LD_PRELOAD="$asan $stdcxx${LD_PRELOAD:+ $LD_PRELOAD}"
export PYTHONMALLOC=malloc
# allocator_may_return_null: a failed allocation becomes MemoryError, as in
# a normal run, instead of a sanitizer abort.
asan_options="halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:strict_init_order=1:suppressions=$here/asan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$here/ubsan.supp"
export LSAN_OPTIONS="suppressions=$here/lsan.supp"

# Leaks are not looked for by default: CPython leaves thousands of
# unreachable blocks at every exit, and the exit codes the tests check
# would change.  SANITIZE_LEAKS=1 collects the reports of every process into
# build/sanitize/logs/ (exit codes untouched) and lists those that pass
# through the extension module (tools/sanitize/leaks.py).
logs=""
if [ "${SANITIZE_LEAKS:-0}" = 1 ]; then
    logs="$(cd "$(dirname "$py")/../.." && pwd)/logs"
    rm -rf "$logs" && mkdir -p "$logs"
    asan_options="$asan_options:detect_leaks=1:log_path=$logs/asan"
    LSAN_OPTIONS="$LSAN_OPTIONS:exitcode=0"
else
    asan_options="$asan_options:detect_leaks=0"
fi
export ASAN_OPTIONS="$asan_options"

echo "sanitize: $module"
echo "sanitize: LD_PRELOAD=$LD_PRELOAD"
echo "sanitize: ASAN_OPTIONS=$ASAN_OPTIONS"
# UBSan reports go to stderr (log_path is not honoured for them) and halt
# the process: -s keeps pytest from capturing them away, -v names the test
# that was running.
rc=0
"$py" -m pytest -s -v "$@" || rc=$?
if [ -n "$logs" ]; then
    if ! env -u LD_PRELOAD -u PYTHONMALLOC "$py" "$here/leaks.py" "$logs"; then
        [ "$rc" -ne 0 ] || rc=1
    fi
fi
exit "$rc"
