# Helpers shared by the scripts of tests/ops (sourced, not run).
#
# Each script registers what it creates with on_exit, so that one EXIT trap
# undoes exactly that, in reverse order, however the script ends.

OPS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

ops_cleanups=()
on_exit() { ops_cleanups+=("$1"); }
ops_run_cleanups() {
    local rc=$? i
    set +e
    for ((i = ${#ops_cleanups[@]} - 1; i >= 0; i--)); do
        eval "${ops_cleanups[i]}" >/dev/null 2>&1
    done
    exit "$rc"
}
trap ops_run_cleanups EXIT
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

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

require_root() {
    [[ $(id -u) -eq 0 ]] || die "needs root (it installs packages and makes network namespaces)"
}

# shellcheck source=tests/need_packages.sh
source "$OPS_ROOT/tests/need_packages.sh"

# free_port [NETNS]: a TCP port nobody listens on now, found by binding port 0.
# shellcheck disable=SC2120 # the namespace is optional
free_port() {
    local run=()
    [[ -z ${1:-} ]] || run=(ip netns exec "$1")
    "${run[@]}" python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# wait_until SECONDS COMMAND...: polls COMMAND every 0.1 s until it succeeds.
wait_until() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# shellcheck disable=SC2034 # read by the scripts after wait_exit
exit_status=0
# wait_exit PID SECONDS: waits for a child of this shell to end and sets
# exit_status (not a command substitution: a subshell cannot wait for it).
# A child still running at the deadline is killed and reported as 124.
wait_exit() {
    local pid=$1 deadline=$((SECONDS + $2))
    while [[ -e /proc/$pid && $(ps -o stat= -p "$pid" 2>/dev/null) != Z* ]]; do
        if ((SECONDS >= deadline)); then
            kill -KILL "$pid" 2>/dev/null
            wait "$pid" 2>/dev/null
            exit_status=124
            return
        fi
        sleep 0.1
    done
    # shellcheck disable=SC2034
    wait "$pid" 2>/dev/null && exit_status=0 || exit_status=$?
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

# kill_ours PID COMM [SIGNAL]: signals PID (KILL by default) only while it is
# still the program we started: a reaped PID may belong to somebody else now.
kill_ours() {
    [[ $(cat "/proc/$1/comm" 2>/dev/null) == "$2" ]] && kill "-${3:-KILL}" "$1" 2>/dev/null
    return 0
}
