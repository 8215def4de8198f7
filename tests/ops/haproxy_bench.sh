#!/usr/bin/env bash
# One machine, several event loops: N instances of the quiet Release server on
# N loopback ports behind HAProxy, against one instance alone and against
# nginx with worker_processes auto, all serving the same files. wrk is pinned
# to CPUs of its own, apart from the servers'; the rounds are interleaved and
# the median of each is reported with the ratios.
#
#   bash tests/ops/haproxy_bench.sh     (as root for the installs; INSTANCES=3 ROUNDS=3
#                         SECONDS_PER_RUN=3 CONNECTIONS=64 PAGE=index.html SERVER_MAXCONN=32
#                         MODE=keep-alive or close)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
need_packages g++ cmake make haproxy nginx wrk curl python3 util-linux

instances=${INSTANCES:-3}
rounds=${ROUNDS:-3}
run_seconds=${SECONDS_PER_RUN:-3}
connections=${CONNECTIONS:-64}
page=${PAGE:-index.html}
server_maxconn=${SERVER_MAXCONN:-32}
mode=${MODE:-keep-alive}
case $mode in
keep-alive) wrk_header=(-H 'Connection: keep-alive') ;;
close) wrk_header=(-H 'Connection: close') ;;
*) die "MODE is keep-alive or close, not $mode" ;;
esac
build=$OPS_ROOT/${BUILD_DIR:-build-ops}
site=$OPS_ROOT/resources

echo "== build the quiet Release server"
build_quiet_server "$build" -DWERROR=ON
work=$(mktemp -d)
on_exit "rm -rf '$work'"

# CPUs: the top quarter (at least 2) for wrk, then a share for HAProxy, the
# rest split among the instances. nginx gets the servers' and HAProxy's CPUs
# together, and so does the lone instance: each side has the same machine.
ncpu=$(nproc)
if ((ncpu < 4)); then
    echo "warning: $ncpu CPUs; load and servers share them, so the figures say little"
    wrk_cpus=0-$((ncpu - 1))
    haproxy_cpus=$wrk_cpus
    all_cpus=$wrk_cpus
    for ((i = 0; i < instances; i++)); do inst_cpus[i]=$wrk_cpus; done
    haproxy_threads=1
    wrk_threads=1
else
    wrk_n=$((ncpu / 4 > 2 ? ncpu / 4 : 2))
    rest=$((ncpu - wrk_n))
    haproxy_threads=$((rest * 4 / 10 > 1 ? rest * 4 / 10 : 1))
    server_n=$((rest - haproxy_threads))
    wrk_cpus=$rest-$((ncpu - 1))
    haproxy_cpus=$server_n-$((rest - 1))
    all_cpus=0-$((rest - 1))
    wrk_threads=$wrk_n
    for ((i = 0; i < instances; i++)); do
        first=$((i * server_n / instances))
        last=$(((i + 1) * server_n / instances - 1))
        ((last >= first)) || last=$first
        inst_cpus[i]=$first-$last
    done
fi

start_pinned() { # start_pinned CPUS DIR COMMAND...: a server in its own folder
    local cpus=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    (cd "$dir" && exec taskset -c "$cpus" "$@" >"$dir/stdout" 2>"$dir/stderr") &
    # TERM: the servers stop cleanly, and nginx's master takes its workers along.
    on_exit "kill_ours $! $(basename "$1") TERM"
}
answers() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/$page"; }

echo "== start the instances, HAProxy and nginx"
single_port=$(free_port)
start_pinned "$all_cpus" "$work/single" "$build/server" "$single_port"
ports=()
for ((i = 0; i < instances; i++)); do
    ports[i]=$(free_port)
    start_pinned "${inst_cpus[i]}" "$work/inst$i" "$build/server" "${ports[i]}"
done

# HAProxy never asks an HTTP/1.1 server for keep-alive, and this server keeps
# a connection only when asked, so every request is a new connection to an
# instance. maxconn bounds the connects in flight per instance and lets
# HAProxy queue the rest.
front=$(free_port)
{
    cat <<EOF
global
    maxconn 4000
    nbthread $haproxy_threads
defaults
    mode http
    timeout connect 1s
    timeout client 10s
    timeout server 10s
    timeout queue 5s
frontend web
    bind 127.0.0.1:$front
    default_backend instances
backend instances
    balance roundrobin
EOF
    for ((i = 0; i < instances; i++)); do
        echo "    server i$i 127.0.0.1:${ports[i]} maxconn $server_maxconn"
    done
} >"$work/haproxy.cfg"
haproxy -c -q -f "$work/haproxy.cfg"
start_pinned "$haproxy_cpus" "$work/haproxy" haproxy -db -f "$work/haproxy.cfg"

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    default_type text/html;
    sendfile on;
    keepalive_requests 1000000;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $site;
    }
}
EOF
start_pinned "$all_cpus" "$work/nginx" nginx -p "$work/nginx" -e "$work/nginx/error.log" \
    -c "$work/nginx/nginx.conf" -g 'daemon off;'

for p in "$single_port" "${ports[@]}" "$front" "$nginx_port"; do
    wait_until 10 answers "$p" || die "nothing answers on port $p"
done
for p in "$single_port" "$front" "$nginx_port"; do
    curl -s --max-time 2 "http://127.0.0.1:$p/$page" | cmp -s - "$site/$page" || die "port $p serves another $page"
done
nginx_workers=$(pgrep -c -P "$(cat "$work/nginx/nginx.pid")")

echo "CPUs: wrk $wrk_cpus ($wrk_threads threads), instances ${inst_cpus[*]}, HAProxy $haproxy_cpus" \
    "($haproxy_threads threads), lone instance and nginx $all_cpus ($nginx_workers workers)"
echo "load: $connections connections, $run_seconds s a run, $rounds rounds, GET /$page, Connection: $mode"

# measure PORT: "REQUESTS/S ERRORS" of one wrk run (errors: non-2xx answers,
# connect, read and write errors and time-outs).
measure() {
    local out
    out=$(taskset -c "$wrk_cpus" wrk -t "$wrk_threads" -c "$connections" -d "${run_seconds}s" \
        "${wrk_header[@]}" "http://127.0.0.1:$1/$page")
    grep -E 'Non-2xx|Socket errors' <<<"$out" | sed "s/^ */port $1: /" >&2 || true
    awk '/^Requests\/sec:/ { rps = int($2) }
         /Non-2xx/ { err += $NF }
         /Socket errors/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
         END { print rps, err + 0 }' <<<"$out"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

names=("one instance" "$instances instances + HAProxy" "nginx, $nginx_workers workers")
targets=("$single_port" "$front" "$nginx_port")
runs=("" "" "") # requests/s of each round, per target
errors=(0 0 0)
for ((r = 1; r <= rounds; r++)); do
    line="round $r:"
    for k in 0 1 2; do
        read -r v e < <(measure "${targets[k]}")
        runs[k]+=" $v"
        errors[k]=$((errors[k] + e))
        line+=" $v"
    done
    echo "$line requests/s"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
med=()
for k in 0 1 2; do
    read -ra values <<<"${runs[k]}"
    med[k]=$(median "${values[@]}")
done
echo
printf '%-32s %12s %14s %8s %7s\n' "median of $rounds rounds" "requests/s" "/ one instance" "/ nginx" "errors"
for k in 0 1 2; do
    printf '%-32s %12s %14s %8s %7s\n' "${names[k]}" "${med[k]}" "$(ratio "${med[k]}" "${med[0]}")" \
        "$(ratio "${med[k]}" "${med[2]}")" "${errors[k]}"
done
