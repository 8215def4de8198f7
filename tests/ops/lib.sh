# shellcheck shell=bash
# Helpers of the tests/ops scripts (sourced, not run), on top of the shared
# library of tests/lib.sh.
#
# Each script registers what it creates with on_exit, so that one EXIT trap
# undoes exactly that, in reverse order, however the script ends.

OPS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# shellcheck source=tests/lib.sh
source "$OPS_ROOT/tests/lib.sh"
# A script that registers nothing still reports its exit status as it is.
trap 'exit 130' INT
trap 'exit 143' TERM

passes=0
failures=0
pass() {
    echo "ok   - $*"
    passes=$((passes + 1))
}
fail() {
    echo "FAIL - $*"
    failures=$((failures + 1))
}
# check NAME COMMAND...: one assertion, named for what it shows.
check() {
    local name=$1
    shift
    if "$@"; then pass "$name"; else fail "$name"; fi
}
# The closing line CI reads; the exit status follows the failures.
finish() {
    echo "$(basename "$0"): $passes passed, $failures failed"
    ((failures == 0))
}

require_root() {
    [[ $(id -u) -eq 0 ]] || die "needs root (it installs packages and makes network namespaces)"
}

# build_quiet_server DIR [CMAKE ARGS...]: the quiet Release build of the
# programs, which is what is installed and measured.
build_quiet_server() {
    local dir=$1
    shift
    cmake -S "$OPS_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTRACE=OFF -DBUILD_TESTING=OFF "$@" >/dev/null
    cmake --build "$dir" -j "$(nproc)" --target server client >/dev/null
}

# unit_value UNIT KEY: the value a unit file gives KEY (the last one wins, as
# for most of systemd's settings).
unit_value() {
    sed -n "s/^$2=//p" "$1" | tail -n 1
}
