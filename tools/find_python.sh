#!/bin/sh
# Print the interpreter to build and test with, in this order of preference:
#   $PYTHON if set; python3.14t; python3.14; otherwise the newest CPython
#   >= 3.11 found on PATH or among pyenv's versions.
set -u

works() { # prints "major minor" for a working CPython >= 3.11
    "$1" -c 'import sys, platform
assert platform.python_implementation() == "CPython" and sys.version_info >= (3, 11)
import venv, ensurepip
print(sys.version_info[0], sys.version_info[1])' 2>/dev/null
}

if [ -n "${PYTHON:-}" ]; then
    command -v "$PYTHON" || { echo "find_python: PYTHON=$PYTHON not found" >&2; exit 1; }
    exit 0
fi

for cand in python3.14t python3.14; do
    p=$(command -v "$cand" 2>/dev/null) && works "$p" >/dev/null && { echo "$p"; exit 0; }
done

best=""; best_ver=0
root=${PYENV_ROOT:-$HOME/.pyenv}
for p in $(for n in python3.13 python3.12 python3.11 python3; do command -v "$n" 2>/dev/null; done) \
         "$root"/versions/*/bin/python3; do
    [ -x "$p" ] || continue
    v=$(works "$p") || continue
    set -- $v
    score=$(( $1 * 100 + $2 ))
    if [ "$score" -gt "$best_ver" ]; then best=$p; best_ver=$score; fi
done
[ -n "$best" ] || { echo "find_python: no CPython >= 3.11 found" >&2; exit 1; }
echo "$best"
