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
need_packages g++ cmake make pkg-config zlib1g-dev libbrotli-dev haproxy iproute2 nftables curl python3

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

echo "== make the hosts"
start_hosts "$hosts"

echo "== start HAProxy"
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
$(backend_servers "$hosts")
EOF
start_haproxy "$hosts"

# hastat SERVER FIELD: the field of the backend's SERVER in HAProxy's stats.
hastat() { ops_hastat "$work/stats.sock" hosts "$@"; }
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
    until host_status_is "$1" "$2"; do
        ((SECONDS < deadline)) || return 1
        get 1
        during=$((during + 1))
        during_bad=$((during_bad + bad))
    done
}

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
