#!/usr/bin/env bash
# make test-py314: the whole test suite on CPython 3.14 from Debian sid.
#
#   tools/test_py314.sh ROOT [pytest args]     (as root)
#   tools/test_py314.sh --check-unmounted ROOT (used by make clean)
#
# ROOT is a Debian sid root made once with debootstrap (python3.14, a C++
# compiler, CMake) and reused afterwards; delete it (make clean-py314) to
# start over.  Each run copies the working tree (the files git tracks or
# would track) into ROOT/kelvane, whose own .venv and build/ stay there
# between runs, so the tree's .venv and build/ are never touched; then it
# runs `make setup PYTHON=python3.14` and the suite inside the root.
#
# The root reaches the same package registries as this machine: debootstrap
# uses this machine's Debian mirror; pip inside gets this machine's pip
# configuration files, the PIP_* and proxy environment, the files they name
# (certificates, constraints) copied to the same paths, and the local folders
# they name (wheel folders, file:// indexes) bound read-only at the same
# paths.  Every mount is made in a mount namespace of this run's own and
# also undone by a trap, so none outlives the run on any exit path.
# Nothing here runs or changes this machine's own Python.
set -euo pipefail

SUITE=sid
PACKAGES=python3.14,python3.14-venv,python3.14-dev,g++,cmake,make,ca-certificates
READY=.kelvane-root # written into the root once debootstrap has succeeded

die() { echo "test-py314: $*" >&2; exit 1; }
say() { echo "test-py314: $*"; }

repo=$(cd "$(dirname "$0")/.." && pwd)

# Mount points at or below the root (a partial root included).
mounts_under() {
    awk -v r="$1" 'index($5, r) == 1 { print $5 }' /proc/self/mountinfo
}

if [ "${1:-}" = --check-unmounted ]; then
    root=$(realpath -m "${2:?usage: $0 --check-unmounted ROOT}")
    left=$(mounts_under "$root")
    [ -z "$left" ] || die "mounts remain under $root; unmount them first (umount -R):
$left"
    exit 0
fi

# ---------------------------------------------------------------------------
# Inside the run's own mount namespace: mount, copy, chroot, test.
# ---------------------------------------------------------------------------
if [ "${1:-}" = --inside ]; then
    root=$2
    shift 2
    # Only in a mount namespace of its own (made by the code at the end).
    [ "$(readlink /proc/self/ns/mnt)" != "$(readlink "/proc/$PPID/ns/mnt")" ] ||
        die "--inside runs only in a mount namespace of its own"
    mounted=()
    unmount_all() {
        local i
        for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
            umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" || true
        done
        mounted=()
    }
    trap unmount_all EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP

    mnt() { # mnt TARGET mount-arguments...
        local target=$1
        shift
        mount "$@" "$target"
        mounted+=("$target")
    }
    bind_ro() { # bind_ro HOST_DIR: the same path inside the root, read-only
        mkdir -p "$root$1"
        mnt "$root$1" --bind "$1"
        mount -o remount,bind,ro "$root$1"
    }
    copy_in() { # copy_in HOST_FILE [PATH_IN_ROOT]
        local to=$root${2:-$1}
        mkdir -p "$(dirname "$to")"
        cp -L "$1" "$to"
    }

    mnt "$root/proc" -t proc proc
    mnt "$root/sys" -t sysfs -o ro sysfs
    # A /dev of its own holding only the usual character devices, so that
    # nothing done inside can reach the machine's /dev.
    mnt "$root/dev" -t tmpfs -o mode=0755,nosuid dev
    for node in null zero full random urandom tty; do
        : >"$root/dev/$node"
        mnt "$root/dev/$node" --bind "/dev/$node"
    done
    mkdir -p "$root/dev/shm"
    mnt "$root/dev/shm" -t tmpfs -o mode=1777,nosuid,nodev shm
    ln -s /proc/self/fd "$root/dev/fd"
    ln -s /proc/self/fd/0 "$root/dev/stdin"
    ln -s /proc/self/fd/1 "$root/dev/stdout"
    ln -s /proc/self/fd/2 "$root/dev/stderr"

    for f in /etc/resolv.conf /etc/hosts; do
        [ -e "$f" ] && copy_in "$f"
    done

    # pip's configuration, at the places pip looks for it (the user's file
    # goes to root's home, the HOME inside).
    confs=()
    [ -f /etc/pip.conf ] && confs+=(/etc/pip.conf:/etc/pip.conf)
    IFS=: read -r -a xdg_dirs <<<"${XDG_CONFIG_DIRS:-/etc/xdg}"
    for d in "${xdg_dirs[@]}"; do
        [ -f "$d/pip/pip.conf" ] && confs+=("$d/pip/pip.conf:$d/pip/pip.conf")
    done
    for f in "${XDG_CONFIG_HOME:-$HOME/.config}/pip/pip.conf" "$HOME/.pip/pip.conf"; do
        [ -f "$f" ] && confs+=("$f:/root/${f#"$HOME"/}")
    done
    if [ -n "${PIP_CONFIG_FILE:-}" ] && [ -f "$PIP_CONFIG_FILE" ]; then
        confs+=("$PIP_CONFIG_FILE:$PIP_CONFIG_FILE")
    fi
    for c in "${confs[@]}"; do
        copy_in "${c%%:*}" "${c#*:}"
        say "pip configuration: ${c%%:*}"
    done

    # The environment inside: a clean one, plus pip's and the proxies'.
    env_in=(HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}"
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
    pip_values=()
    for v in $(compgen -e); do
        case $v in
        PIP_*) env_in+=("$v=${!v}"); pip_values+=("${!v}") ;;
        http_proxy | https_proxy | no_proxy | all_proxy | HTTP_PROXY | HTTPS_PROXY | NO_PROXY | ALL_PROXY)
            env_in+=("$v=${!v}") ;;
        esac
    done

    # Local paths named by the configuration or PIP_*: files (certificates,
    # constraints) are copied, folders (find-links, file:// indexes) bound.
    # A PEP 503 index folder "…/simple" links to its files through "../",
    # so its parent is bound.
    paths=$( { for c in "${confs[@]}"; do cat "${c%%:*}"; echo; done
               printf '%s\n' "${pip_values[@]}"; } |
             grep -oE '(^|[[:space:]=])(file://)?/[^[:space:]]+' |
             sed -E 's|^[[:space:]=]||; s|^file://||; s|/+$||' | sort -u)
    binds=()
    for p in $paths; do
        if [ -f "$p" ]; then
            copy_in "$p"
        elif [ -d "$p" ]; then
            [ "$(basename "$p")" = simple ] && p=$(dirname "$p")
            case $p in
            / | /etc | /usr | /bin | /sbin | /lib* | /root | /home | /var | /tmp | /proc | /dev | /sys | /run)
                say "not binding $p (a system folder) into the root" >&2; continue ;;
            esac
            binds+=("$p")
        fi
    done
    # Bind each folder once, skipping folders inside one already bound.
    last=""
    for p in $(printf '%s\n' "${binds[@]}" | sort -u); do
        if [ -n "$last" ] && [ "${p#"$last"/}" != "$p" ]; then continue; fi
        bind_ro "$p"
        say "bound read-only: $p"
        last=$p
    done

    # The working tree, copied over the last run's copy; the copy's .venv
    # and build/ stay, so the build inside is incremental.
    tree=$root/kelvane
    mkdir -p "$tree"
    find "$tree" -mindepth 1 -maxdepth 1 ! -name .venv ! -name build -exec rm -rf {} +
    if git -C "$repo" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
            tar --null -T - --ignore-failed-read -cf -) | tar -C "$tree" -xf -
    else
        tar -C "$repo" --exclude=./.venv --exclude=./build --exclude=./.git -cf - . |
            tar -C "$tree" -xf -
    fi

    set +e
    chroot "$root" /usr/bin/env -i "${env_in[@]}" /bin/bash -c '
        set -e
        cd /kelvane
        start=$(date +%s)
        make setup PYTHON=python3.14
        echo "test-py314: make setup took $(( $(date +%s) - start ))s"
        info=$(.venv/bin/python -c "import sys, sysconfig, kelvane
free = bool(sysconfig.get_config_var(\"Py_GIL_DISABLED\"))
print(\"CPython\", sys.version.replace(chr(10), \" \"))
print(\"build:\", \"free-threaded\" if free else \"with the GIL\", \"| GIL enabled (kelvane imported):\", sys._is_gil_enabled())")
        echo "$info" | sed "s/^/test-py314: /"
        start=$(date +%s)
        rc=0
        make test PYTHON=python3.14 PYTEST_ARGS="$*" || rc=$?
        echo "test-py314: the suite took $(( $(date +%s) - start ))s and exited $rc on:"
        echo "$info" | sed "s/^/test-py314:   /"
        exit $rc
    ' test-py314 "$@"
    rc=$?
    set -e
    exit $rc
fi

# ---------------------------------------------------------------------------
# Outside: check, make the root if needed, then enter a mount namespace.
# ---------------------------------------------------------------------------
root=$(realpath -m "${1:?usage: $0 ROOT [pytest args]}")
shift

[ "$(id -u)" = 0 ] || die "needs root (debootstrap, chroot and mounts); run: sudo make test-py314"
unshare --mount --propagation private true 2>/dev/null ||
    die "cannot make a mount namespace (unshare --mount failed): this machine or container does not let root mount"

mkdir -p "$(dirname "$root")"
exec 9>"$root.lock"
flock -n 9 || die "another make test-py314 is using $root"

# The host's Debian mirror: the first apt source of the main archive (not
# the security archive), in deb822 (*.sources) or one-line (*.list) form.
debian_mirror() {
    if [ -n "${DEBIAN_MIRROR:-}" ]; then echo "$DEBIAN_MIRROR"; return; fi
    local f found=""
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        found=$(awk '
            function flush() {
                if (!done && deb && enabled && uri ~ /debian/ && uri !~ /security/ && suites !~ /^ *$/) {
                    print uri; done = 1; exit
                }
                deb = 0; enabled = 1; uri = ""; suites = ""
            }
            BEGIN { enabled = 1 }
            /^[[:space:]]*$/ { flush(); next }
            /^Types:/ { deb = ($0 ~ /[[:space:]]deb([[:space:]]|$)/) }
            /^Enabled:/ { enabled = ($2 !~ /^no$/) }
            /^URIs:/ { uri = $2 }
            /^Suites:/ { suites = $0; sub(/^Suites:/, "", suites); gsub(/[^[:space:]]*-security/, "", suites) }
            END { flush() }' "$f")
        [ -n "$found" ] && { echo "$found"; return; }
    done
    found=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" { u = ($2 ~ /^\[/) ? $3 : $2; s = ($2 ~ /^\[/) ? $4 : $3
             if (u ~ /debian/ && u !~ /security/ && s !~ /-security$/) { print u; exit } }')
    echo "${found:-http://deb.debian.org/debian}"
}

make_root() {
    if ! command -v debootstrap >/dev/null; then
        command -v apt-get >/dev/null ||
            die "debootstrap is missing and this machine has no apt-get to install it"
        say "installing debootstrap"
        apt-get install -y -q debootstrap >/dev/null ||
            { apt-get update -q >/dev/null && apt-get install -y -q debootstrap >/dev/null; } ||
            die "debootstrap is missing and apt-get could not install it"
    fi
    local mirror partial=$root.partial start
    mirror=$(debian_mirror)
    # debootstrap fetches with wget: give it apt's proxy, if apt has one.
    if [ -z "${http_proxy:-}" ] && command -v apt-config >/dev/null; then
        eval "$(apt-config shell http_proxy Acquire::http::Proxy)"
        [ -n "${http_proxy:-}" ] && export http_proxy
    fi
    [ -z "$(mounts_under "$partial")" ] || die "mounts remain under $partial"
    rm -rf "$partial"
    say "making a Debian $SUITE root in $root from $mirror"
    start=$(date +%s)
    # In a mount namespace of its own, so its /proc and /sys mounts cannot
    # outlive it.
    if ! unshare --mount --propagation private \
        debootstrap --variant=minbase --include="$PACKAGES" "$SUITE" "$partial" "$mirror" \
        >"$root.debootstrap.log" 2>&1; then
        tail -n 20 "$root.debootstrap.log" >&2
        die "debootstrap of $SUITE from $mirror failed; see $root.debootstrap.log" \
            "and $partial/debootstrap/debootstrap.log"
    fi
    [ -x "$partial/usr/bin/python3.14" ] || die "the $SUITE root has no python3.14"
    echo "debootstrap $SUITE $mirror $(date -u +%FT%TZ)" >"$partial/$READY"
    mv "$partial" "$root"
    say "root made in $(( $(date +%s) - start ))s"
}

if [ ! -f "$root/$READY" ]; then
    [ ! -e "$root" ] || die "$root exists but was not made by make test-py314;" \
        "remove it or choose another PY314_ROOT"
    make_root
else
    say "reusing the root $root ($(cat "$root/$READY"))"
fi

exec unshare --mount --propagation private "$0" --inside "$root" "$@"
