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

# Hosts in network namespaces -------------------------------------------------

# make_hosts N: the namespace $lb, with a bridge at 10.231.0.254/24, and N
# host namespaces $(ns_of I) at $(addr_of I), each linked to the bridge by a
# veth; all of them go at the end. Names carry this run's PID and a random
# tag, so that runs side by side never meet.
ops_tag=wsops$$x$RANDOM
lb=${ops_tag}lb
ns_of() { echo "${ops_tag}h$1"; }
addr_of() { echo "10.231.0.$1"; }
in_lb() { ip netns exec "$lb" "$@"; }
make_hosts() {
    local i ns
    ip netns add "$lb"
    on_exit "ip netns del '$lb'"
    ip -n "$lb" link set lo up
    ip -n "$lb" link add br0 type bridge
    ip -n "$lb" addr add 10.231.0.254/24 dev br0
    ip -n "$lb" link set br0 up
    for ((i = 1; i <= $1; i++)); do
        ns=$(ns_of "$i")
        ip netns add "$ns"
        on_exit "ip netns del '$ns'"
        ip -n "$ns" link set lo up
        ip -n "$lb" link add "h$i" type veth peer name eth0 netns "$ns"
        ip -n "$lb" link set "h$i" master br0 up
        ip -n "$ns" addr add "$(addr_of "$i")/24" dev eth0
        ip -n "$ns" link set eth0 up
    done
}

# start_server I: $server (extra environment in $server_env) on $port in host
# I, its working folder $work/hI; its PID in server_pid[I]. host_answers I:
# the server of host I answers a page, seen from $lb.
declare -A server_pid=()
server_env=()
# shellcheck disable=SC2154 # work, server and port are the calling script's
start_server() {
    local i=$1 dir=$work/h$1
    mkdir -p "$dir"
    (cd "$dir" && exec ip netns exec "$(ns_of "$i")" env "${server_env[@]}" "$server" "$port" \
        >>"$dir/stdout" 2>>"$dir/stderr") &
    server_pid[$i]=$!
    on_exit "kill_ours ${server_pid[$i]} server"
}
host_answers() { in_lb curl -s -o /dev/null --max-time 1 "http://$(addr_of "$1"):$port/index.html"; }

# start_hosts N: make_hosts N, then a server in each on a port free in all of
# them ($port; the namespaces are new, so one free port is free in every
# host), answering; $front is a port free in $lb for the proxy.
# shellcheck disable=SC2034 # front is the calling script's
start_hosts() {
    local i
    make_hosts "$1"
    port=$(free_port "$(ns_of 1)")
    front=$(free_port "$lb")
    for ((i = 1; i <= $1; i++)); do start_server "$i"; done
    for ((i = 1; i <= $1; i++)); do
        wait_until 10 host_answers "$i" || die "the server of host $i did not answer"
    done
}

# backend_servers N: HAProxy's server lines for the N hosts, checked.
backend_servers() {
    local i
    for ((i = 1; i <= $1; i++)); do echo "    server h$i $(addr_of "$i"):$port check"; done
}

# start_haproxy N: HAProxy in $lb on $work/haproxy.cfg, which has a stats
# socket at $work/stats.sock and a backend "hosts"; returns once it sees the
# N hosts up. Its PID in haproxy_pid, its log in $work/haproxy.log.
start_haproxy() {
    local i
    in_lb haproxy -c -q -f "$work/haproxy.cfg" || die "HAProxy refuses its configuration"
    (exec ip netns exec "$lb" haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1) &
    haproxy_pid=$!
    on_exit "kill_ours $haproxy_pid haproxy"
    for ((i = 1; i <= $1; i++)); do
        wait_until 10 host_status_is "$i" UP ||
            die "HAProxy did not see host $i up: $(cat "$work/haproxy.log")"
    done
}
# host_status_is I STATUS: HAProxy reports host I in STATUS (UP, DOWN, ...).
host_status_is() { [[ $(ops_hastat "$work/stats.sock" hosts "h$1" status 2>/dev/null) == "$2" ]]; }

# ops_hastat SOCKET BACKEND SERVER FIELD: one field of HAProxy's "show stat" line
# for a server of a backend (status is UP, DOWN, ...; stot counts the
# sessions it took, connect the connections HAProxy opened to it, reuse the
# requests it sent down one already open; health checks count in none).
ops_hastat() {
    python3 - "$@" <<'PY'
import csv, socket, sys
sock = socket.socket(socket.AF_UNIX)
sock.settimeout(2)
sock.connect(sys.argv[1])
sock.sendall(b"show stat\n")
data = b""
while chunk := sock.recv(65536):
    data += chunk
rows = csv.DictReader(data.decode().lstrip("# ").splitlines())
for row in rows:
    if row["pxname"] == sys.argv[2] and row["svname"] == sys.argv[3]:
        print(row[sys.argv[4]].split()[0])
PY
}
