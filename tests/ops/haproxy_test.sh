#!/usr/bin/env bash
# Several hosts behind HAProxy, each host a network namespace of this run:
#
#   namespace LB: HAProxy on 127.0.0.1, the client (curl), a bridge 10.231.0.254/24
#   namespace H1..H3: one server each, on 10.231.0.1 .. 10.231.0.3, linked by veth
#
# All traffic stays inside these namespaces; the run removes them on exit.
# It shows every file byte-exact through HAProxy; a host cut off by an
# nftables drop, and separately a host whose server was killed, taken out by
# the health check with no failed request after that; and each host joining
# again when it comes back (HAProxy's stats socket and its log tell). The
# hosts run the site build, which keeps HTTP/1.1 connections open, so HAProxy
# (http-reuse always) sends many requests down each backend connection: its
# stats show far fewer connections than requests, and the servers' access
# logs show each request as it arrived from HAProxy.
#
#   bash tests/ops/haproxy_test.sh      (as root; BUILD_DIR, default build-site-quiet: the site-quiet preset's folder)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
require_root
need_packages g++ cmake make haproxy iproute2 nftables curl python3

hosts=3
requests=30 # per phase, after a state change
build=$OPS_ROOT/${BUILD_DIR:-build-site-quiet}
site=$OPS_ROOT/resources
files=()
for f in "$site"/*; do files+=("$(basename "$f")"); done

echo "== build the quiet site server"
build_quiet_server "$build" -DWERROR=ON -DSITE=ON
server=$build/server

work=$(mktemp -d)
on_exit "rm -rf '$work'"

# Namespace names carry this run's PID and a random tag, so that runs side by
# side never meet.
tag=wsops$$x$RANDOM
lb=${tag}lb
ns_of() { echo "${tag}h$1"; }
addr_of() { echo "10.231.0.$1"; }

echo "== make the hosts"
ip netns add "$lb"
on_exit "ip netns del '$lb'"
ip -n "$lb" link set lo up
ip -n "$lb" link add br0 type bridge
ip -n "$lb" addr add 10.231.0.254/24 dev br0
ip -n "$lb" link set br0 up
for ((i = 1; i <= hosts; i++)); do
    ns=$(ns_of "$i")
    ip netns add "$ns"
    on_exit "ip netns del '$ns'"
    ip -n "$ns" link set lo up
    ip -n "$lb" link add "h$i" type veth peer name eth0 netns "$ns"
    ip -n "$lb" link set "h$i" master br0 up
    ip -n "$ns" addr add "$(addr_of "$i")/24" dev eth0
    ip -n "$ns" link set eth0 up
done

# The namespaces are new, so one free port is free in every host.
port=$(free_port "$(ns_of 1)")
front=$(free_port "$lb")
declare -A server_pid=()
start_server() {
    local i=$1 dir=$work/h$1
    mkdir -p "$dir"
    (cd "$dir" && exec ip netns exec "$(ns_of "$i")" "$server" "$port" >>"$dir/stdout" 2>>"$dir/stderr") &
    server_pid[$i]=$!
    on_exit "kill_ours ${server_pid[$i]} server"
}
in_lb() { ip netns exec "$lb" "$@"; }
host_answers() { in_lb curl -s -o /dev/null --max-time 1 "http://$(addr_of "$1"):$port/index.html"; }
for ((i = 1; i <= hosts; i++)); do start_server "$i"; done
for ((i = 1; i <= hosts; i++)); do
    wait_until 10 host_answers "$i" || die "the server of host $i did not answer"
done

echo "== start HAProxy"
backends=""
for ((i = 1; i <= hosts; i++)); do
    backends+="    server h$i $(addr_of "$i"):$port check"$'\n'
done
# The check asks for a real file in HTTP/1.1, which both builds serve. Short
# check intervals keep the test brief; retries with redispatch carry a request
# that meets a dead host over to another one. "http-reuse always" lets each
# request, even a client's first, go down an idle backend connection; a
# request already sent down one to a host that just went silent or died is
# retried elsewhere too (retry-on), once the short server timeout ends it.
cat >"$work/haproxy.cfg" <<EOF
global
    maxconn 1000
    stats socket $work/stats.sock mode 600 level admin
    log stdout format raw local0 info

defaults
    mode http
    log global
    timeout connect 300ms
    timeout client 5s
    timeout server 1s
    retries 2
    retry-on conn-failure empty-response response-timeout
    option redispatch 1

frontend web
    bind 127.0.0.1:$front
    default_backend hosts

backend hosts
    balance roundrobin
    http-reuse always
    option httpchk GET /index.html HTTP/1.1
    http-check send hdr Host webserverd
    http-check expect status 200
    default-server inter 200ms fastinter 100ms downinter 200ms fall 2 rise 2
$backends
EOF
in_lb haproxy -c -q -f "$work/haproxy.cfg" || die "HAProxy refuses its configuration"
(exec ip netns exec "$lb" haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1) &
haproxy_pid=$!
on_exit "kill_ours $haproxy_pid haproxy"

# hastat SERVER FIELD: one field of HAProxy's "show stat" line for a server of
# the backend (status is UP, DOWN, ...; stot counts the sessions it took,
# connect the connections HAProxy opened to it, reuse the requests it sent
# down one already open; health checks count in none of them).
hastat() {
    python3 - "$work/stats.sock" "$1" "$2" <<'EOF'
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
    if row["pxname"] == "hosts" and row["svname"] == sys.argv[2]:
        print(row[sys.argv[3]].split()[0])
EOF
}
status_is() { [[ $(hastat "h$1" status 2>/dev/null) == "$2" ]]; }
all_up() {
    local i
    for ((i = 1; i <= hosts; i++)); do status_is "$i" UP || return 1; done
}
sessions() { hastat "h$1" stot; }
connects() { hastat "h$1" connect; }
reuses() { hastat "h$1" reuse; }

# get N: N requests through HAProxy, cycling over the files; sets ok and
# bad (not 200, or not the file byte for byte).
get() {
    local n=$1 k f code
    ok=0
    bad=0
    for ((k = 0; k < n; k++)); do
        f=${files[k % ${#files[@]}]}
        code=$(in_lb curl -s --max-time 5 -o "$work/got" -w '%{http_code}' "http://127.0.0.1:$front/$f") || true
        if [[ $code == 200 ]] && cmp -s "$site/$f" "$work/got"; then
            ok=$((ok + 1))
        else
            bad=$((bad + 1))
        fi
    done
}
# until_status HOST STATUS: requests go on, one after another, until HAProxy
# reports HOST in STATUS; sets during_bad to the requests that failed meanwhile.
until_status() {
    local deadline=$((SECONDS + 15))
    during_bad=0
    during=0
    until status_is "$1" "$2"; do
        ((SECONDS < deadline)) || return 1
        get 1
        during=$((during + 1))
        during_bad=$((during_bad + bad))
    done
}

wait_until 10 all_up || die "HAProxy did not see every host up: $(cat "$work/haproxy.log")"

echo "== every file through HAProxy"
declare -A before=() before_connects=() before_reuses=()
for ((i = 1; i <= hosts; i++)); do
    before[$i]=$(sessions "$i")
    before_connects[$i]=$(connects "$i")
    before_reuses[$i]=$(reuses "$i")
done
get $((${#files[@]} * hosts * 4))
check "all $ok requests gave 200 and the file byte for byte ($bad did not)" test "$bad" = 0
for ((i = 1; i <= hosts; i++)); do
    served=$(($(sessions "$i") - before[$i]))
    opened=$(($(connects "$i") - before_connects[$i]))
    reused=$(($(reuses "$i") - before_reuses[$i]))
    check "host $i served its share ($served requests)" test "$served" -gt 0
    # The requests come one after another, so one open connection would do;
    # a quarter leaves room for one lost to a timeout.
    check "HAProxy reused its connections to host $i: $served requests, $opened connections opened, $reused reused" \
        test "$served" -ge 8 -a $((opened * 4)) -le "$served" -a "$reused" -ge $((served - opened))
done

# phase HOST WHAT: after WHAT cut the host off, the others carry on alone;
# rejoin HOST: the host that came back serves again.
phase() {
    local i=$1 what=$2 j
    if ! until_status "$i" DOWN; then
        fail "HAProxy marked host $i down after $what"
        return
    fi
    pass "HAProxy marked host $i down after $what ($during requests meanwhile, $during_bad failed)"
    for ((j = 1; j <= hosts; j++)); do before[$j]=$(sessions "$j"); done
    get "$requests"
    check "with host $i down all $requests requests succeed ($bad failed)" test "$bad" = 0
    check "with host $i down it gets no requests" test "$(sessions "$i")" = "${before[$i]}"
    for ((j = 1; j <= hosts; j++)); do
        ((j == i)) || check "with host $i down host $j carries on" test "$(sessions "$j")" -gt "${before[$j]}"
    done
}
rejoin() {
    local i=$1
    if ! until_status "$i" UP; then
        fail "host $i rejoined"
        return
    fi
    before[$i]=$(sessions "$i")
    get "$requests"
    check "host $i rejoined and serves again ($bad of $requests failed)" \
        test "$bad" = 0 -a "$(sessions "$i")" -gt "${before[$i]}"
}

echo "== host 2 cut off by an nftables drop"
ip netns exec "$(ns_of 2)" nft -f - <<'EOF'
table inet cutoff {
    chain input { type filter hook input priority 0; policy drop; }
}
EOF
phase 2 "the drop rule"
ip netns exec "$(ns_of 2)" nft delete table inet cutoff
rejoin 2

echo "== host 3's server killed"
kill -KILL "${server_pid[3]}"
wait "${server_pid[3]}" 2>/dev/null || true
phase 3 "its server died"
start_server 3
rejoin 3

check "HAProxy's log tells both hosts down and up again" bash -c "
    grep -q 'hosts/h2 is DOWN' '$work/haproxy.log' && grep -q 'hosts/h2 is UP' '$work/haproxy.log' &&
    grep -q 'hosts/h3 is DOWN' '$work/haproxy.log' && grep -q 'hosts/h3 is UP' '$work/haproxy.log'"
grep -E '^Server hosts/h[0-9] is (UP|DOWN)' "$work/haproxy.log" | cut -d, -f1-2 | sed 's/^/    /' || true

echo "== stop"
for ((i = 1; i <= hosts; i++)); do
    kill -TERM "${server_pid[$i]}"
    wait_exit "${server_pid[$i]}" 20
    check "SIGTERM stops the server of host $i with exit status 0" test "$exit_status" = 0
done

# The servers' own account, from their access logs (nginx's combined format:
# "PEER - - [TIME] "GET /f HTTP/1.1" 200 BYTES ..."), one line per response,
# every one from HAProxy's address. The health checks ask for /index.html,
# so the lines for the other files are the clients' requests.
for ((i = 1; i <= hosts; i++)); do
    read -r lines ok_lines < <(awk '$6 == "\"GET" && $7 != "/index.html" && $1 == "10.231.0.254" {
            n++; if ($9 == 200) ok++ }
        END { print n + 0, ok + 0 }' "$work/h$i/log/access.log" 2>/dev/null)
    check "host $i's access log: $lines requests for the other files from HAProxy, $ok_lines of them 200" \
        test "$lines" -ge 8 -a "$ok_lines" = "$lines"
done
kill -TERM "$haproxy_pid"
wait_exit "$haproxy_pid" 10

finish
