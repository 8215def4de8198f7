# shellcheck shell=bash
# shellcheck disable=SC2034,SC2153 # the names are bench/run.sh's, which sources this
# The --haproxy mode of bench/run.sh (sourced by it once the quiet server is
# built): one machine, several event loops. N instances of the quiet server
# (with --site, the quiet site build) on N loopback ports behind HAProxy, against one instance alone and against
# nginx with worker_processes auto, all serving the same file. wrk has CPUs
# of its own; the lone instance and nginx get the CPUs that the instances and
# HAProxy share out. The rounds are interleaved; the medians and the ratios
# go to haproxy.txt (haproxy-site.txt with --site; -close before .txt with
# --mode close).

case $HAPROXY_MODE in
    keep-alive | close) ;;
    *) echo "bench: --mode is keep-alive or close, not $HAPROXY_MODE" >&2; exit 2 ;;
esac
page=1k.html
flavour=quiet
if ((SITE)); then flavour=site; fi
result=haproxy
if ((SITE)); then result+=-site; fi
if [[ $HAPROXY_MODE == close ]]; then result+=-close; fi

# CPUs: the top quarter (at least 2) for wrk, then a share for HAProxy, the
# rest split among the instances.
inst_cpus=()
if ((NCPU < 4)); then
    say "warning: $NCPU CPUs; load and servers share them, so the figures say little"
    all=$(IFS=,; echo "${CPUS[*]}")
    wrk_cpus=$all haproxy_cpus=$all all_cpus=$all haproxy_threads=1 wrk_threads=1
    for ((i = 0; i < INSTANCES; i++)); do inst_cpus[i]=$all; done
else
    wrk_n=$((NCPU / 4 > 2 ? NCPU / 4 : 2))
    rest=$((NCPU - wrk_n))
    haproxy_threads=$((rest * 4 / 10 > 1 ? rest * 4 / 10 : 1))
    server_n=$((rest - haproxy_threads))
    wrk_cpus=$(IFS=,; echo "${CPUS[*]:rest:wrk_n}")
    haproxy_cpus=$(IFS=,; echo "${CPUS[*]:server_n:haproxy_threads}")
    all_cpus=$(IFS=,; echo "${CPUS[*]:0:rest}")
    wrk_threads=$wrk_n
    for ((i = 0; i < INSTANCES; i++)); do
        first=$((i * server_n / INSTANCES))
        last=$(((i + 1) * server_n / INSTANCES - 1))
        ((last >= first)) || last=$first
        inst_cpus[i]=$(IFS=,; echo "${CPUS[*]:first:last - first + 1}")
    done
fi

start_pinned() {  # CPUS DIR COMMAND...: a server in a folder of its own
    local cpus=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    (cd "$dir" && exec taskset -c "$cpus" "$@") >"$dir/stdout" 2>"$dir/stderr" </dev/null &
    STARTED+=("$!")
}
answers() { curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/$page"; }

single_port=$(free_port)
start_pinned "$all_cpus" "$TMP/single" "$BUILD/$flavour/server" "$single_port"
ports=()
for ((i = 0; i < INSTANCES; i++)); do
    ports[i]=$(free_port)
    start_pinned "${inst_cpus[i]}" "$TMP/inst$i" "$BUILD/$flavour/server" "${ports[i]}"
done

# HAProxy never asks an HTTP/1.1 server for keep-alive, and the default build
# keeps a connection only when asked, so there every request is a new
# connection to an instance. The site build keeps it, and "http-reuse always"
# sends the next request, whichever client's, down an idle one. maxconn bounds
# the connections in use per instance and lets HAProxy queue the rest.
front=$(free_port)
mkdir -p "$TMP/haproxy"
{
    cat <<CFG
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
    http-reuse always
CFG
    for ((i = 0; i < INSTANCES; i++)); do
        echo "    server i$i 127.0.0.1:${ports[i]} maxconn $MAXCONN"
    done
} >"$TMP/haproxy/haproxy.cfg"
haproxy -c -q -f "$TMP/haproxy/haproxy.cfg"
start_pinned "$haproxy_cpus" "$TMP/haproxy" haproxy -db -f "$TMP/haproxy/haproxy.cfg"

nginx_port=$(free_port)
mkdir -p "$TMP/nginx"
write_nginx_conf "$TMP/nginx" "$nginx_port" auto
start_pinned "$all_cpus" "$TMP/nginx" nginx -e "$TMP/nginx/error.log" -p "$TMP/nginx/" \
    -c "$TMP/nginx/nginx.conf"

for p in "$single_port" "${ports[@]}" "$front" "$nginx_port"; do
    wait_until 10 answers "$p" || { echo "bench: nothing answers on port $p" >&2; exit 1; }
done
for p in "$single_port" "$front" "$nginx_port"; do
    curl -s --max-time 2 "http://127.0.0.1:$p/$page" | cmp -s - "$DOCROOT/$page" ||
        { echo "bench: port $p serves another $page" >&2; exit 1; }
done
nginx_workers=$(pgrep -c -P "$(cat "$TMP/nginx/nginx.pid")")

say "CPUs: wrk $wrk_cpus ($wrk_threads threads), instances ${inst_cpus[*]}, HAProxy $haproxy_cpus" \
    "($haproxy_threads threads), lone instance and nginx $all_cpus ($nginx_workers workers)"
say "instances: the $flavour build"
say "load: $CONNECTIONS connections, $DURATION s a run, $ROUNDS rounds, GET /$page," \
    "Connection: $HAPROXY_MODE, HAProxy maxconn $MAXCONN an instance"

# measure PORT: "REQUESTS/S ERRORS" of one wrk run (errors: non-2xx answers,
# connect, read and write errors and time-outs).
measure() {
    local out="$TMP/haproxy-wrk.out"
    run_step "$out" timeout -k 5 $((DURATION + 30)) taskset -c "$wrk_cpus" wrk -t "$wrk_threads" \
        -c "$CONNECTIONS" -d "${DURATION}s" -H "Connection: $HAPROXY_MODE" "http://127.0.0.1:$1/$page" ||
        { echo "bench: wrk failed on port $1" >&2; exit 1; }
    awk '/^Requests\/sec:/ { rps = int($2) }
         /Non-2xx/ { err += $NF }
         /Socket errors/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
         END { print rps, err + 0 }' "$out"
}
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

names=("one instance" "$INSTANCES instances + HAProxy" "nginx, $nginx_workers workers")
targets=("$single_port" "$front" "$nginx_port")
runs=("" "" "")  # requests/s of each round, per target
errors=(0 0 0)
for ((r = 1; r <= ROUNDS; r++)); do
    line="round $r:"
    for k in 0 1 2; do
        read -r v e < <(measure "${targets[k]}")
        runs[k]+=" $v"
        errors[k]=$((errors[k] + e))
        line+=" $v"
    done
    say "$line requests/s"
done
med=()
for k in 0 1 2; do
    read -ra values <<<"${runs[k]}"
    med[k]=$(median "${values[@]}")
done
say ""
say "$(printf '%-32s %12s %14s %8s %7s' "median of $ROUNDS rounds" "requests/s" "/ one instance" "/ nginx" "errors")"
for k in 0 1 2; do
    say "$(printf '%-32s %12s %14s %8s %7s' "${names[k]}" "${med[k]}" "$(ratio "${med[k]}" "${med[0]}")" \
        "$(ratio "${med[k]}" "${med[2]}")" "${errors[k]}")"
done
cp "$REPORT" "$OUT/$result.txt"
echo "bench: results in ${OUT#"$ROOT"/}/$result.txt" >&2
if ((errors[0] + errors[1] + errors[2] > 0)); then
    echo "bench: some requests failed" >&2
    exit 1
fi
