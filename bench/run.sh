#!/usr/bin/env bash
# Benchmark of this server, quiet (TRACE=OFF), with its trace on and, with
# --site, its site build, against nginx, lighttpd and h2o, all serving the
# same files on loopback in one run. For every server and cell it reports
# requests/s, p50 and p99 latency, MiB/s and the server's CPU time per
# request (from /proc, over the cell's run), and for every server the memory
# of idle kept-alive clients and what thousands of them cost the others.
#
# It builds the Release binaries with a document root of their own, starts
# every server on a free port with a configuration in a temporary directory
# (never a system service or its configuration), pins servers and load to
# disjoint CPUs when there are 4 or more, and measures with wrk (keep-alive
# and Connection: close, 1 KiB, 16 KiB and 256 KiB) and with bench/connprobe
# (memory while idle connections are held, close-mode throughput beside
# thousands of them, a burst of connections). It stops what it started on
# exit, Ctrl-C included.
#
# Every load step is bounded: wrk by its duration and a timeout around it,
# connprobe by its own deadlines.
set -euo pipefail
export LC_ALL=C
PATH="$PATH:/usr/sbin:/sbin"

usage() {
    cat <<'EOF'
usage: bench/run.sh [--smoke] [--site] [--cores] [--duration SECONDS] [--rounds N]
                    [--servers LIST] [--cpus N] [--idle N] [--idle-beside N] [--burst N]
                    [--out DIR]
       bench/run.sh --haproxy [--instances N] [--maxconn N] [--mode keep-alive|close]
                    [--duration SECONDS] [--rounds N] [--out DIR]

  --smoke           1 s per cell, one round, 100 idle (200 beside the load) and
                    6 burst connections, every answer checked (status 200, exact
                    length); exits non-zero when one is wrong. Results go to
                    build-bench/smoke.
  --site            add the site build (-DSITE=ON, quiet) beside the default build,
                    and its coding row: kept-alive 16 KiB of CSS with
                    Accept-Encoding: gzip, br against the same file as it is
                    (results: PREFIX-coding.tsv and a line of PREFIX.txt)
  --cores           every server gets the same N CPUs (--cpus) and wrk N others:
                    this server with SERVER_LOOPS=N in its environment, nginx with
                    worker_processes N and reuseport, nginx-auto with
                    worker_processes auto, h2o with N threads, lighttpd as in the
                    one-loop run (one process); results are cores.*
  --haproxy         N instances of the quiet server behind HAProxy, against one
                    instance alone and nginx with worker_processes auto; results
                    are haproxy.txt (with --site the site build, haproxy-site.txt;
                    --mode close adds -close)
  --duration S      seconds of wrk per cell and round (default 5; --haproxy 3)
  --rounds N        rounds; the table shows the median (default 3)
  --servers LIST    comma-separated subset of
                    quiet,trace,site,nginx,nginx-auto,lighttpd,h2o
  --cpus N          CPUs for the servers, and as many others for the load,
                    when pinning (default 4)
  --idle N          idle connections held while memory is read (default 10000)
  --idle-beside N   idle connections held open while the close-mode 1 KiB cell
                    runs again beside its plain run (default 18000; 0: no such cell)
  --burst N         connections of the burst (default 5000)
  --instances N     --haproxy: instances behind HAProxy (default 3)
  --maxconn N       --haproxy: connections HAProxy opens to an instance at once
                    (default 32)
  --mode M          --haproxy: what the clients ask for, keep-alive (default) or close
  --out DIR         where the results go (default bench/results)

As root it installs what is missing with apt-get; otherwise it names it and exits 1.
EOF
}

SMOKE=0
SITE=0
CORES=0
HAPROXY=0
DURATION=""
ROUNDS=""
SERVERS=""
INSTANCES=3
MAXCONN=32
HAPROXY_MODE=keep-alive
SIDE_CPUS=4
IDLE=""
IDLE_BESIDE=""
BURST=""
OUT=""
CONNECTIONS=64
# wrk's own default, named so the table's timeouts have a stated meaning.
WRK_TIMEOUT=2s
# Seconds a burst may take: past it the clients still unanswered are counted
# (a short listen backlog leaves some waiting for minutes).
BURST_LIMIT=30

positive() {  # NAME VALUE MAX
    if ! [[ "$2" =~ ^[0-9]+$ ]] || (("$2" < 1 || "$2" > "$3")); then
        echo "bench: $1 must be a whole number from 1 to $3, not '$2'" >&2
        exit 2
    fi
}

while (($# > 0)); do
    case "$1" in
        --smoke) SMOKE=1 ;;
        --site) SITE=1 ;;
        --cores) CORES=1 ;;
        --haproxy) HAPROXY=1 ;;
        --instances) INSTANCES="${2-}"; positive --instances "$INSTANCES" 64; shift ;;
        --maxconn) MAXCONN="${2-}"; positive --maxconn "$MAXCONN" 10000; shift ;;
        --mode) HAPROXY_MODE="${2-}"; shift ;;
        --duration) DURATION="${2-}"; positive --duration "$DURATION" 300; shift ;;
        --rounds) ROUNDS="${2-}"; positive --rounds "$ROUNDS" 20; shift ;;
        --servers) SERVERS="${2-}"; shift ;;
        --cpus) SIDE_CPUS="${2-}"; positive --cpus "$SIDE_CPUS" 256; shift ;;
        --idle) IDLE="${2-}"; positive --idle "$IDLE" 15000; shift ;;
        --idle-beside)
            IDLE_BESIDE="${2-}"
            [ "$IDLE_BESIDE" = 0 ] || positive --idle-beside "$IDLE_BESIDE" 19000
            shift
            ;;
        --burst) BURST="${2-}"; positive --burst "$BURST" 15000; shift ;;
        --out) OUT="${2-}"; [ -n "$OUT" ] || { usage >&2; exit 2; }; shift ;;
        -h | --help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
    shift
done
if ((HAPROXY)); then
    : "${DURATION:=3}" "${ROUNDS:=3}" "${OUT:=bench/results}"
elif ((SMOKE)); then
    # A small burst: the smoke run checks the answers, not the accept queue,
    # which the full run measures.
    : "${DURATION:=1}" "${ROUNDS:=1}" "${IDLE:=100}" "${IDLE_BESIDE:=200}" "${BURST:=6}"
    : "${OUT:=build-bench/smoke}"
else
    : "${DURATION:=5}" "${ROUNDS:=3}" "${IDLE:=10000}" "${IDLE_BESIDE:=18000}" "${BURST:=5000}"
    : "${OUT:=bench/results}"
fi

# One loop a server by default; --cores gives each the same N CPUs, and nginx
# twice: as many workers as CPUs, and as many as it counts itself (auto). The
# trace build (its output is the cost) is left out of --cores; lighttpd, one
# process, stays as the one-loop run starts it.
if [ -z "$SERVERS" ]; then
    if ((CORES)); then
        SERVERS="quiet,nginx,nginx-auto,h2o,lighttpd"
    else
        SERVERS="quiet,trace,nginx,lighttpd,h2o"
    fi
    if ((SITE)); then SERVERS="quiet,site,${SERVERS#quiet,}"; fi
fi
IFS=, read -r -a SERVER_LIST <<<"$SERVERS"
for s in "${SERVER_LIST[@]}"; do
    case "$s" in
        quiet | trace | site | nginx | nginx-auto | lighttpd | h2o) ;;
        *)
            echo "bench: unknown server '$s' (quiet, trace, site, nginx, nginx-auto, lighttpd, h2o)" >&2
            exit 2
            ;;
    esac
done
has_server() { [[ ",$SERVERS," == *",$1,"* ]]; }
# The results of a --cores run sit beside the one-loop run's, not over them.
PREFIX=latest
if ((CORES)); then PREFIX=cores; fi

cd "$(dirname "$0")/.."
ROOT="$(pwd)"
BUILD="$ROOT/build-bench"
DOCROOT="$BUILD/docroot"
mkdir -p "$BUILD" "$OUT"
OUT="$(cd "$OUT" && pwd)"
# shellcheck source=tests/lib.sh
source "$ROOT/tests/lib.sh"

# ---------------------------------------------------------------- clean-up
STARTED=()  # PIDs of everything this script started and still owns
TMP=""
stop_started() {
    ((${#STARTED[@]} == 0)) || stop_ours "${STARTED[@]}"
    STARTED=()
}
# shellcheck disable=SC2016 # expanded when the script ends
on_exit 'stop_started; [ -z "$TMP" ] || rm -rf "$TMP"'
trap 'echo "bench: interrupted" >&2; exit 130' INT

forget() {  # PID: it has ended and been waited for
    local kept=() pid
    for pid in "${STARTED[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    STARTED=("${kept[@]}")
}

# A load step runs in the background and is waited for: bash runs a trap
# only between commands, so a signal would otherwise wait for the step.
run_step() {  # OUTPUT COMMAND... (standard output and error go to OUTPUT)
    local out=$1 pid rc=0
    shift
    "$@" >"$out" 2>&1 </dev/null &
    pid=$!
    STARTED+=("$pid")
    wait "$pid" || rc=$?
    forget "$pid"
    return "$rc"
}

# ---------------------------------------------------------------- packages
# nginx comes from nginx-light unless an nginx is there already.
need_commands wrk:wrk nginx:nginx-light lighttpd:lighttpd h2o:h2o gnuplot:gnuplot-nox g++:g++ \
    make:make cmake:cmake taskset:util-linux timeout:coreutils
if ((HAPROXY)); then need_commands haproxy:haproxy curl:curl; fi
# The site build compresses with zlib and Brotli; their headers come with
# the -dev packages, which no command names.
if has_server site || ((HAPROXY && SITE)); then
    need_commands pkg-config:pkg-config curl:curl
    if ! pkg-config --exists zlib libbrotlienc; then
        if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
            apt-get install -y -q zlib1g-dev libbrotli-dev >/dev/null
        else
            echo "bench: the site build needs zlib1g-dev and libbrotli-dev; install them with: sudo apt-get install zlib1g-dev libbrotli-dev" >&2
            exit 1
        fi
    fi
fi

# ---------------------------------------------------------------- CPUs
expand_cpus() {  # "0-3,8,10-11" -> one id a line
    local part
    IFS=, read -r -a parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ "$part" == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "$part"; fi
    done
}
mapfile -t CPUS < <(expand_cpus "$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)")
NCPU=${#CPUS[@]}
SRV_PREFIX=()
LOAD_PREFIX=()
if ((NCPU >= 4)); then
    side=$((NCPU / 2 < SIDE_CPUS ? NCPU / 2 : SIDE_CPUS))
    SRV_CPUS="$(IFS=,; echo "${CPUS[*]:0:side}")"
    LOAD_CPUS="$(IFS=,; echo "${CPUS[*]:side:side}")"
    SRV_PREFIX=(taskset -c "$SRV_CPUS")
    LOAD_PREFIX=(taskset -c "$LOAD_CPUS")
    WRK_THREADS=$side
    PINNING="servers pinned to CPUs $SRV_CPUS, wrk -t$WRK_THREADS and connprobe to CPUs $LOAD_CPUS"
else
    side=$((NCPU < SIDE_CPUS ? NCPU : SIDE_CPUS))
    WRK_THREADS=2
    PINNING="not pinned: only $NCPU CPUs (pinning needs 4), servers and wrk -t$WRK_THREADS share them"
fi
# With --cores every server may use all of its CPUs: this server is told the
# number of event loops through SERVER_LOOPS (a build that does not read it
# runs its one loop), nginx gets one worker a CPU, each with a listening
# socket of its own (reuseport), h2o as many threads; nginx-auto counts the
# machine's CPUs itself, not the ones it may use.
LOOPS=1
NGINX_WORKERS=1
SERVER_ENV=()
if ((CORES)); then
    LOOPS=$side
    NGINX_WORKERS=$LOOPS
    SERVER_ENV=(SERVER_LOOPS="$LOOPS")
    PINNING+="; $LOOPS CPUs each: SERVER_LOOPS=$LOOPS, nginx worker_processes $LOOPS with reuseport,"
    PINNING+=" nginx-auto worker_processes auto, h2o $LOOPS threads, lighttpd one process"
fi
CLK_TCK=$(getconf CLK_TCK)

# ---------------------------------------------------------------- builds
# Each file is made anew on every run, readable by others (the server
# refuses any other), under a root that the builds name at configure time.
# It is put in place by a rename: a server of another run from this checkout
# may have the old one mapped, and a truncated mapping kills it.
SIZES=(1k 16k 256k)
declare -A BYTES=([1k]=1024 [16k]=16384 [256k]=262144)
make_docroot() {
    local size file
    mkdir -p "$DOCROOT"
    chmod 755 "$DOCROOT"
    for size in "${SIZES[@]}"; do
        file="$DOCROOT/$size.html"
        awk -v n="${BYTES[$size]}" 'BEGIN {
            line = "benchmark document, the same bytes for every server under test.\n"
            s = line
            while (length(s) < n) s = s s
            printf "%s", substr(s, 1, n)
        }' >"$file.new.$$"
        chmod 644 "$file.new.$$"
        mv -f "$file.new.$$" "$file"
    done
    # 16 KiB of stylesheet rules for the site build's coding row.
    file="$DOCROOT/16k.css"
    awk 'BEGIN {
        for (i = 0; length(s) < 16384; i++) s = s sprintf(".item-%d { padding: %dpx; color: #%03x; }\n", i, i % 17, i % 4096)
        printf "%s", substr(s, 1, 16384)
    }' >"$file.new.$$"
    chmod 644 "$file.new.$$"
    mv -f "$file.new.$$" "$file"
}

build_server() {  # NAME TRACE SITE
    local dir="$BUILD/$1" log="$BUILD/$1.log"
    echo "bench: building $1 (Release, TRACE=$2, SITE=$3) in build-bench/$1"
    if ! { cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DTRACE="$2" -DSITE="$3" \
               -DBUILD_TESTING=OFF -DDOC_ROOT="$DOCROOT" &&
           cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$NCPU}" --target server; } >"$log" 2>&1; then
        tail -n 30 "$log" >&2
        echo "bench: build of $1 failed (log: build-bench/$1.log)" >&2
        exit 1
    fi
}

# The probe is the load suite's generator behind a command line of its own.
build_probe() {
    local bin="$BUILD/connprobe" src
    local sources=("$ROOT/bench/connprobe.cpp" "$ROOT/tests/load/load_client.cpp"
                   "$ROOT/tests/load/load_client.h")
    for src in "${sources[@]}"; do
        if [ ! -x "$bin" ] || [ "$src" -nt "$bin" ]; then
            g++ -std=c++17 -O2 -Wall -Wextra -I"$ROOT" -o "$bin.new.$$" "${sources[@]:0:2}"
            mv -f "$bin.new.$$" "$bin"
            break
        fi
    done
    PROBE="$bin"
}

make_docroot
build_probe
if has_server quiet || ((HAPROXY)); then build_server quiet OFF OFF; fi
if has_server trace; then build_server trace ON OFF; fi
if has_server site; then build_server site OFF ON; fi

TMP="$(mktemp -d "${TMPDIR:-/tmp}/bench.XXXXXX")"
# The servers hold 18 000 clients beside wrk's, connprobe as many: take the
# whole hard limit, and hold no more idle clients beside the load than it
# leaves room for (wrk's connections, the servers' own descriptors).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FD_LIMIT="$(ulimit -n)"
if [ "$FD_LIMIT" != unlimited ] && ((IDLE_BESIDE + 1000 > FD_LIMIT)); then
    echo "bench: $IDLE_BESIDE idle connections beside the load do not fit $FD_LIMIT descriptors;" \
        "holding $((FD_LIMIT - 1000))" >&2
    IDLE_BESIDE=$((FD_LIMIT > 1000 ? FD_LIMIT - 1000 : 0))
fi

# ---------------------------------------------------------------- servers
write_nginx_conf() {  # DIR PORT WORKERS [reuseport]
    local user="" mod built
    built="$(nginx -V 2>&1)"
    # Workers read the files as this user instead of nobody.
    if [ "$(id -u)" = 0 ]; then user="user $(id -un);"; fi
    {
        cat <<EOF
$user
worker_processes $3;
worker_rlimit_nofile 20000;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events {
    worker_connections 19500;
}
http {
    access_log off;
    sendfile on;
    keepalive_requests 1000000000;
    types { }
    default_type text/html;
    client_body_temp_path $1/client_body;
EOF
        # The compiled-in temporary folders are the system's: point every one
        # this build has a module for into our own directory.
        for mod in proxy fastcgi uwsgi scgi; do
            if [[ "$built" != *"--without-http_${mod}_module"* ]]; then
                echo "    ${mod}_temp_path $1/$mod;"
            fi
        done
        cat <<EOF
    server {
        listen 127.0.0.1:$2${4:+ $4};
        root $DOCROOT;
    }
}
EOF
    } >"$1/nginx.conf"
}

write_lighttpd_conf() {  # DIR PORT
    cat >"$1/lighttpd.conf" <<EOF
server.document-root = "$DOCROOT"
server.bind = "127.0.0.1"
server.port = $2
server.errorlog = "$1/error.log"
server.upload-dirs = ( "$1" )
server.max-fds = 20000
server.max-connections = 19500
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 60
mimetype.assign = ( "" => "text/html" )
EOF
}

# h2o as it comes, with no access log; one thread, or N with --cores. Its
# request timeout is nginx's 60 s instead of 10, so that it holds the idle
# clients as long as the others do (lighttpd's keep-alive idle time is 60 s
# instead of 5 for the same reason).
write_h2o_conf() {  # DIR PORT
    local user=""
    if [ "$(id -u)" = 0 ]; then user="user: $(id -un)"; fi
    cat >"$1/h2o.conf" <<EOF
$user
listen:
  host: 127.0.0.1
  port: $2
num-threads: $LOOPS
max-connections: 19500
http1-request-timeout: 60
pid-file: $1/h2o.pid
error-log: $1/error.log
hosts:
  default:
    paths:
      /:
        file.dir: $DOCROOT
EOF
}

declare -A PID PORT

# The listening socket on PORT must be one of PID's or its children's:
# another developer's server may have taken the port between our probe and
# our bind, and a connect alone would find that one.
owns_port() {  # PID PORT
    local hex inode p
    hex="$(printf '%04X' "$2")"
    while read -r inode; do
        for p in $(tree_pids "$1" | tr , ' '); do
            if [ -n "$(find "/proc/$p/fd" -lname "socket:\[$inode\]" -print -quit 2>/dev/null)" ]; then
                return 0
            fi
        done
    done < <(awk -v p=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == p {print $10}' /proc/net/tcp)
    return 1
}

listening() {  # PORT
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_server() {  # NAME
    local name=$1 dir="$TMP/$1" attempt port pid
    mkdir -p "$dir"
    for attempt in 1 2 3 4 5; do
        port="$(free_port)"
        case "$name" in
            quiet | trace | site)
                (cd "$dir" && exec env "${SERVER_ENV[@]}" "${SRV_PREFIX[@]}" "$BUILD/$name/server" \
                    "$port") >/dev/null 2>>"$dir/stderr" </dev/null &
                ;;
            h2o)
                write_h2o_conf "$dir" "$port"
                (cd "$dir" && exec "${SRV_PREFIX[@]}" h2o -c "$dir/h2o.conf") \
                    >>"$dir/stdout" 2>>"$dir/stderr" </dev/null &
                ;;
            nginx | nginx-auto)
                if [ "$name" = nginx ] && ((CORES)); then
                    write_nginx_conf "$dir" "$port" "$NGINX_WORKERS" reuseport
                elif [ "$name" = nginx ]; then
                    write_nginx_conf "$dir" "$port" "$NGINX_WORKERS"
                else
                    write_nginx_conf "$dir" "$port" auto
                fi
                (cd "$dir" && exec "${SRV_PREFIX[@]}" nginx -e "$dir/error.log" -p "$dir/" \
                    -c "$dir/nginx.conf") >>"$dir/stdout" 2>>"$dir/stderr" </dev/null &
                ;;
            lighttpd)
                write_lighttpd_conf "$dir" "$port"
                (cd "$dir" && exec "${SRV_PREFIX[@]}" lighttpd -D -f "$dir/lighttpd.conf") \
                    >>"$dir/stdout" 2>>"$dir/stderr" </dev/null &
                ;;
        esac
        pid=$!
        STARTED+=("$pid")
        if wait_until 10 listening "$port" && sleep 0.2 && ours "$pid" &&
            owns_port "$pid" "$port"; then
            PID[$name]=$pid PORT[$name]=$port
            return 0
        fi
        stop_ours "$pid"
        forget "$pid"
        echo "bench: $name did not start on port $port (attempt $attempt)" >&2
    done
    cat "$dir"/stderr "$dir"/error.log 2>/dev/null | tail -n 20 >&2
    echo "bench: could not start $name" >&2
    exit 1
}

status_kib() {  # PIDS(csv) FIELD
    local p total=0 v
    for p in ${1//,/ }; do
        v="$(awk -v f="$2:" '$1 == f {print $2}' "/proc/$p/status" 2>/dev/null || true)"
        total=$((total + ${v:-0}))
    done
    echo "$total"
}

# Our server writes a log line per request under ./log of its directory;
# between cells the files go, so a long run does not fill the disk.
drop_logs() {
    find "$TMP" -path '*/log/*.log' -type f -delete 2>/dev/null || true
}

# ---------------------------------------------------------------- machine
COMMIT="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [ -n "$(git -C "$ROOT" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    COMMIT="$COMMIT+changes"
fi
CPU_MODEL="$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
REPORT="$TMP/report.txt"
say() { echo "$*" | tee -a "$REPORT"; }
say "benchmark of $COMMIT, $(date -u '+%Y-%m-%d %H:%M UTC')"
say "machine: $NCPU CPUs, ${CPU_MODEL:-unknown CPU}, kernel $(uname -r)"
if ((!HAPROXY)); then say "$PINNING"; fi
VERSIONS="wrk $(wrk -v 2>&1 | awk 'NR == 1 {print $2}'), nginx $(nginx -v 2>&1 | sed 's|.*/||')"
VERSIONS+=", lighttpd $(lighttpd -v 2>&1 | awk -F'[/ ]' 'NR == 1 {print $2}')"
VERSIONS+=", h2o $(h2o -v 2>&1 | awk 'NR == 1 {print $3}')"
say "$VERSIONS"
if ((HAPROXY)); then
    # shellcheck source=bench/haproxy.sh
    source "$ROOT/bench/haproxy.sh"
    exit 0
fi
SETUP="wrk -c$CONNECTIONS -d${DURATION}s --timeout $WRK_TIMEOUT, $ROUNDS round(s)"
SETUP+="; $IDLE idle connections, $IDLE_BESIDE beside the close-mode 1 KiB cell, a burst of $BURST"
if ((SMOKE)); then SETUP+="; smoke: every answer checked"; fi
say "$SETUP"

for s in "${SERVER_LIST[@]}"; do start_server "$s"; done
for s in nginx nginx-auto; do
    if has_server "$s"; then say "$s: $(pgrep -c -P "${PID[$s]}") worker(s)"; fi
done
sleep 1
declare -A MEM
for s in "${SERVER_LIST[@]}"; do
    pids="$(tree_pids "${PID[$s]}")"
    MEM[$s]="$(status_kib "$pids" VmRSS)	$(status_kib "$pids" VmHWM)"
done

# FAULTS leave the table incomplete and fail every run; SHORTFALLS are what
# a server did not manage (an unanswered burst), figures of a full run that
# fail only a smoke run.
FAULTS=()
SHORTFALLS=()

# ---------------------------------------------------------------- connections
# A hold runs beside the script: connprobe opens COUNT connections, each
# asks for the 1 KiB file once, kept alive, and then stays silent (the state
# a server keeps after an answer is what an idle client costs). Its first
# line comes once all are answered; it holds them until it is stopped or
# its limit. Our server closes a client 15 s after its last activity, so
# every measurement beside a hold ends well within that.
HOLD_LIMIT=12
HOLDER=""
# A small hold is answered in milliseconds: polled finer than wait_until.
wait_first_line() {  # FILE PID SECONDS
    local deadline=$((SECONDS + $3))
    until { [ -f "$1" ] && (($(wc -l <"$1") >= 1)); } || ! ours "$2"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.02
    done
}
start_hold() {  # SERVER COUNT SECONDS OUTPUT
    # The child truncates OUTPUT only once it runs: a line left by the last
    # hold must not pass for its first.
    rm -f "$4" "$4.err"
    "${LOAD_PREFIX[@]}" "$PROBE" hold "${PORT[$1]}" "$2" /1k.html 1024 "$3" \
        "$(tree_pids "${PID[$1]}")" >"$4" 2>"$4.err" </dev/null &
    HOLDER=$!
    STARTED+=("$HOLDER")
    wait_first_line "$4" "$HOLDER" $(($3 + 2)) || true
}
# The holder ends at once on SIGTERM, and by itself at its limit.
end_hold() {  # sets exit_status to the holder's
    if ours "$HOLDER"; then kill -TERM "$HOLDER" 2>/dev/null || true; fi
    exit_status=0
    wait "$HOLDER" || exit_status=$?
    forget "$HOLDER"
    HOLDER=""
}
# The server closes what the hold reset: give it a moment before the next
# measurement.
settle() {
    if ((SMOKE)); then sleep 0.1; else sleep 1; fi
}

# Memory while IDLE clients are held, and the server's CPU time over a few
# seconds of that (an idle server sleeps: the default build's timer wakes it
# every 5 s), then a burst: BURST clients connect at once and each asks for
# the 1 KiB file with Connection: close.
IDLE_CPU_SECONDS=5
if ((SMOKE)); then IDLE_CPU_SECONDS=0.5; fi
CONN_TSV="$TMP/conn.tsv"
printf 'server\trss_start_kib\thwm_start_kib\tidle_held\tidle_answered\tidle_answer_ms\tidle_rss_kib\tidle_hwm_kib\tidle_closed\tidle_cpu_ms_s\tburst_ok\tburst_failed\tburst_unanswered\tconnect_p50_ms\tconnect_p99_ms\tconnect_max_ms\tall_answered_ms\tpeak_hwm_kib\n' \
    >"$CONN_TSV"
declare -A HOLD IDLE_AFTER BURSTED
for s in "${SERVER_LIST[@]}"; do
    echo "bench: $s: holding $IDLE idle connections, then a burst of $BURST" >&2
    start_hold "$s" "$IDLE" "$HOLD_LIMIT" "$TMP/hold.out"
    HOLD[$s]="$(head -n 1 "$TMP/hold.out")"
    idle_cpu=-1
    if [ -n "${HOLD[$s]}" ] && ours "$HOLDER"; then
        pids="$(tree_pids "${PID[$s]}")"
        before="$(cpu_ticks "$pids")"
        sleep "$IDLE_CPU_SECONDS"
        after="$(cpu_ticks "$pids")"
        idle_cpu="$(awk -v t=$((after - before)) -v hz="$CLK_TCK" -v s="$IDLE_CPU_SECONDS" \
            'BEGIN { printf "%.1f", t / hz * 1000 / s }')"
    fi
    end_hold
    if ((exit_status != 0)); then
        SHORTFALLS+=("$s: idle hold incomplete (exit $exit_status): $(head -c 200 "$TMP/hold.out.err")")
    fi
    [ -n "${HOLD[$s]}" ] || HOLD[$s]="0	0	-1	0	0"
    closed="$(sed -n 2p "$TMP/hold.out" | cut -f 2)"
    IDLE_AFTER[$s]="${closed:--1}	$idle_cpu"
    settle
    rc=0
    run_step "$TMP/burst.out" "${LOAD_PREFIX[@]}" "$PROBE" burst "${PORT[$s]}" "$BURST" /1k.html \
        1024 "$BURST_LIMIT" || rc=$?
    if ((rc != 0)); then SHORTFALLS+=("$s: burst not fully answered within ${BURST_LIMIT}s (exit $rc)"); fi
    BURSTED[$s]="$(head -n 1 "$TMP/burst.out")"
    [ -n "${BURSTED[$s]}" ] || BURSTED[$s]="0	0	$BURST	-1	-1	-1	-1"
    drop_logs
done

# ---------------------------------------------------------------- wrk
RAW="$TMP/raw.tsv"
# One line per wrk run; right and wrong are -1 unless answers were checked.
# cpu_ticks is the server's CPU time (user and system, every thread and
# worker) over the run, in ticks of CLK_TCK a second. The mode close+idle is
# the close-mode cell run while IDLE_BESIDE idle clients are held open:
# idle_held of them when wrk started, idle_closed by the server by the end.
printf 'server\tmode\tsize\tround\trequests\tduration_us\tbytes\tconnect_errors\tread_errors\twrite_errors\tnon_2xx\ttimeouts\tp50_us\tp99_us\tright\twrong\tcpu_ticks\tidle_held\tidle_closed\n' >"$RAW"
MODES=(keep-alive close)
CELL=""
run_cell() {  # SERVER MODE SIZE ROUND: sets CELL to the line of RAW but the idle fields
    local out="$TMP/wrk.out" rc=0 line pids before after
    local url="http://127.0.0.1:${PORT[$1]}/$3.html"
    local check=()
    if ((SMOKE)); then check=(BENCH_CHECK_LENGTH="${BYTES[$3]}"); fi
    pids="$(tree_pids "${PID[$1]}")"
    before="$(cpu_ticks "$pids")"
    run_step "$out" env "${check[@]}" timeout -k 5 $((DURATION + 30)) "${LOAD_PREFIX[@]}" \
        wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout "$WRK_TIMEOUT" \
        -H "Connection: ${2%+idle}" -s "$ROOT/bench/wrk.lua" "$url" || rc=$?
    after="$(cpu_ticks "$pids")"
    line="$(grep '^wrk-result' "$out" | head -n 1 || true)"
    if ((rc != 0)) || [ -z "$line" ]; then
        FAULTS+=("$1 $2 $3 round $4: wrk failed (exit $rc): $(tr '\n' ' ' <"$out" | cut -c1-200)")
        return 1
    fi
    CELL="$(printf '%s\t%s\t%s\t%s\t%s\t%s' "$1" "$2" "$3" "$4" "${line#wrk-result	}" \
        $((after - before)))"
}

run_plain() {  # SERVER MODE SIZE ROUND
    if run_cell "$@"; then printf '%s\t0\t0\n' "$CELL" >>"$RAW"; fi
}

# The close-mode 1 KiB cell again, beside IDLE_BESIDE idle clients: what a
# server's bookkeeping of idle clients (its timers above all) costs the
# busy ones. The holder is a process of its own, so that wrk and it each
# have a descriptor limit of their own.
BESIDE_LIMIT=$((DURATION + 15 > HOLD_LIMIT ? DURATION + 15 : HOLD_LIMIT))
run_beside() {  # SERVER ROUND
    local first held answered closed measured=0
    start_hold "$1" "$IDLE_BESIDE" "$BESIDE_LIMIT" "$TMP/beside.out"
    first="$(head -n 1 "$TMP/beside.out")"
    IFS=$'\t' read -r held answered _ <<<"${first:-0	0}"
    if [ -n "$first" ] && ours "$HOLDER" && run_cell "$1" close+idle 1k "$2"; then measured=1; fi
    end_hold
    closed="$(sed -n 2p "$TMP/beside.out" | cut -f 2)"
    if ((measured)); then printf '%s\t%s\t%s\n' "$CELL" "$held" "${closed:--1}" >>"$RAW"; fi
    if ((exit_status != 0 || held < IDLE_BESIDE)); then
        SHORTFALLS+=("$1 close+idle round $2: $held of $IDLE_BESIDE idle clients held ($answered answered), ${closed:-?} closed by the server (exit $exit_status): $(head -c 200 "$TMP/beside.out.err")")
    fi
    settle
}

beside=0
if ((IDLE_BESIDE > 0)); then beside=${#SERVER_LIST[@]}; fi
cells=$(((${#MODES[@]} * ${#SIZES[@]} * ${#SERVER_LIST[@]} + beside) * ROUNDS))
echo "bench: $cells wrk runs of ${DURATION}s" >&2
for ((round = 1; round <= ROUNDS; round++)); do
    for mode in "${MODES[@]}"; do
        for size in "${SIZES[@]}"; do
            # Each round starts with another server, so none is always the
            # first after a pause or always the one after the heaviest.
            n=${#SERVER_LIST[@]}
            for ((i = 0; i < n; i++)); do
                s="${SERVER_LIST[$(((i + round - 1) % n))]}"
                if [ "$mode" != close ] || [ "$size" != 1k ] || ((IDLE_BESIDE == 0)); then
                    run_plain "$s" "$mode" "$size" "$round"
                # The cell beside idle clients sits next to the plain one,
                # before it in one round and after it in the next.
                elif ((round % 2)); then
                    run_plain "$s" close 1k "$round"
                    run_beside "$s" "$round"
                else
                    run_beside "$s" "$round"
                    run_plain "$s" close 1k "$round"
                fi
            done
            drop_logs
        done
    done
done

# ---------------------------------------------------------------- coding
# The site build's compressed forms cost nothing on a hit: kept-alive 16 KiB
# of CSS asked for with "Accept-Encoding: gzip, br" against the same file
# asked for as it is, alternating in the same rounds. The first request
# makes the form; every measured one finds it made.
CODING_TSV="$TMP/coding.tsv"
if has_server site; then
    printf 'accept\tround\trequests_s\tbytes_request\n' >"$CODING_TSV"
    url="http://127.0.0.1:${PORT[site]}/16k.css"
    curl -s -o /dev/null --max-time 5 -H "Accept-Encoding: gzip, br" "$url" || true
    for ((round = 1; round <= ROUNDS; round++)); do
        for accept in identity "gzip, br"; do
            rc=0
            run_step "$TMP/wrk.out" timeout -k 5 $((DURATION + 30)) "${LOAD_PREFIX[@]}" \
                wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --timeout "$WRK_TIMEOUT" \
                -H "Connection: keep-alive" -H "Accept-Encoding: $accept" \
                -s "$ROOT/bench/wrk.lua" "$url" || rc=$?
            line="$(grep '^wrk-result' "$TMP/wrk.out" | head -n 1 || true)"
            if ((rc != 0)) || [ -z "$line" ]; then
                FAULTS+=("site coding '$accept' round $round: wrk failed (exit $rc)")
                continue
            fi
            awk -F'\t' -v OFS='\t' -v a="$accept" -v r="$round" \
                '{ print a, r, sprintf("%.0f", $2 * 1e6 / $3), sprintf("%.0f", $2 ? $4 / $2 : 0) }' \
                <<<"$line" >>"$CODING_TSV"
        done
        drop_logs
    done
    coding="$(awk -F'\t' 'NR > 1 { v[$1] = v[$1] " " $3; b[$1] = $4 }
        function median(list,   n, a, i, j, t) {
            n = split(list, a, " ")
            for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
            return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
        }
        END {
            p = median(v["identity"]); c = median(v["gzip, br"])
            printf "%.0f\t%s\t%.0f\t%s\t%.3f\n", p, b["identity"], c, b["gzip, br"], p ? c / p : 0
        }' "$CODING_TSV")"
    IFS=$'\t' read -r plain_rps plain_bytes coded_rps coded_bytes coding_ratio <<<"$coding"
    say "site coding, 16 KiB CSS kept alive, median of $ROUNDS: as it is $plain_rps req/s" \
        "($plain_bytes bytes a response), gzip, br $coded_rps req/s ($coded_bytes bytes): x$coding_ratio"
    # A smoke run checks that the form went out; one short round says
    # nothing of its speed, which a full run reports.
    if ((SMOKE)); then
        if ! awk -v c="$coded_bytes" -v p="$plain_bytes" 'BEGIN { exit !(c > 0 && c < p / 4) }'; then
            FAULTS+=("site coding: $coded_bytes bytes a compressed response against $plain_bytes")
        fi
    elif awk -v r="$coding_ratio" 'BEGIN { exit !(r < 0.9) }'; then
        SHORTFALLS+=("site coding: gzip, br at x$coding_ratio of the file as it is (below 0.9)")
    fi
fi

for s in "${SERVER_LIST[@]}"; do
    if ! ours "${PID[$s]}"; then FAULTS+=("$s exited during the run: $(tail -c 300 "$TMP/$s/stderr")"); fi
    peak="$(status_kib "$(tree_pids "${PID[$s]}")" VmHWM)"
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$s" "${MEM[$s]}" "${HOLD[$s]}" "${IDLE_AFTER[$s]}" "${BURSTED[$s]}" \
        "$peak" >>"$CONN_TSV"
done
stop_started

# ---------------------------------------------------------------- results
# Per server, mode and size: the median of the rounds for each figure, the
# errors summed over the rounds, and the ratios of the median requests/s,
# p99 and CPU time a request to the peers' medians of the same cell (nginx
# is the one with a worker a CPU; nginx-auto is a row of its own).
TSV="$TMP/latest.tsv"
awk -F'\t' -v OFS='\t' -v servers="$SERVERS" -v modes="${MODES[*]} close+idle" -v sizes="${SIZES[*]}" \
    -v hz="$CLK_TCK" '
function median(list,    n, a, i, j, t) {
    n = split(list, a, ",")
    for (i = 1; i <= n; i++) a[i] += 0
    for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
# The test comes first: a reference to v[key, field] would create it.
function add(key, field, value) {
    if ((key, field) in v) v[key, field] = v[key, field] "," value
    else v[key, field] = value
}
function peer(name, cell, field) {
    return ((name SUBSEP cell) in seen) ? median(v[name SUBSEP cell, field]) : 0
}
function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
NR > 1 {
    key = $1 SUBSEP $2 SUBSEP $3
    seconds = $6 / 1e6
    add(key, "rps", $5 / seconds)
    add(key, "p50", $13 / 1000)
    add(key, "p99", $14 / 1000)
    add(key, "mib", $7 / seconds / 1048576)
    # CPU microseconds a request, and CPUs busy over the run.
    add(key, "cpu", $5 > 0 ? $17 / hz * 1e6 / $5 : 0)
    add(key, "cpus", $17 / hz / seconds)
    sock[key] += $8 + $9 + $10 + $12
    non2xx[key] += $11
    wrong[key] = ($16 < 0) ? "-" : wrong[key] + $16
    # Beside idle clients: the fewest held in a round, the closes summed.
    if (!(key in held) || $18 < held[key]) held[key] = $18
    closed[key] += ($19 > 0 ? $19 : 0)
    seen[key] = 1
}
END {
    print "server", "mode", "size", "requests_s", "p50_ms", "p99_ms", "mib_s", "socket_errors", "non_2xx",
        "wrong_answers", "x_nginx", "x_lighttpd", "rounds_requests_s", "cpu_us_request", "cpus", "p99_x_nginx",
        "cpu_x_nginx", "x_h2o", "cpu_x_lighttpd", "cpu_x_h2o", "p99_x_peer", "idle_held", "idle_closed"
    ns = split(servers, S, ","); nm = split(modes, M, " "); nz = split(sizes, Z, " ")
    for (m = 1; m <= nm; m++) for (z = 1; z <= nz; z++) {
        ng = M[m] SUBSEP Z[z]
        nginx = peer("nginx", ng, "rps"); light = peer("lighttpd", ng, "rps"); h2o = peer("h2o", ng, "rps")
        nginx_cpu = peer("nginx", ng, "cpu"); light_cpu = peer("lighttpd", ng, "cpu")
        h2o_cpu = peer("h2o", ng, "cpu")
        # The better peer has the lowest p99 of those that ran.
        nginx_p99 = peer("nginx", ng, "p99"); best_p99 = 0
        split("nginx lighttpd h2o", P, " ")
        for (q = 1; q <= 3; q++) {
            t = peer(P[q], ng, "p99")
            if (t > 0 && (best_p99 == 0 || t < best_p99)) best_p99 = t
        }
        for (s = 1; s <= ns; s++) {
            key = S[s] SUBSEP ng
            if (!(key in seen)) continue
            rps = median(v[key, "rps"])
            p99 = median(v[key, "p99"])
            cpu = median(v[key, "cpu"])
            n = split(v[key, "rps"], each, ",")
            rounds = ""
            for (i = 1; i <= n; i++) rounds = rounds (i > 1 ? "," : "") sprintf("%.0f", each[i])
            print S[s], M[m], Z[z], sprintf("%.0f", rps), sprintf("%.2f", median(v[key, "p50"])),
                sprintf("%.2f", p99), sprintf("%.1f", median(v[key, "mib"])),
                sock[key], non2xx[key], wrong[key], ratio(rps, nginx), ratio(rps, light),
                rounds, sprintf("%.1f", cpu), sprintf("%.2f", median(v[key, "cpus"])),
                ratio(p99, nginx_p99), ratio(cpu, nginx_cpu), ratio(rps, h2o), ratio(cpu, light_cpu),
                ratio(cpu, h2o_cpu), ratio(p99, best_p99), held[key], closed[key]
        }
    }
}' "$RAW" >"$TSV"

# The idle row: memory of IDLE idle clients against each server's start and
# nginx's, and the close-mode 1 KiB cell beside IDLE_BESIDE of them against
# the same cell alone.
IDLE_TSV="$TMP/idle.tsv"
awk -F'\t' -v OFS='\t' -v idle="$IDLE" -v beside="$IDLE_BESIDE" '
function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
FNR == NR {
    if (FNR > 1 && $3 == "1k") { rps[$1, $2] = $4; cpu[$1, $2] = $14; p99[$1, $2] = $6 }
    if (FNR > 1 && $2 == "close+idle") { held[$1] = $22; closed[$1] = $23 }
    next
}
FNR == 1 {
    print "server", "idle", "rss_start_kib", "idle_rss_kib", "kib_per_idle", "idle_rss_x_nginx", "idle_held",
        "idle_closed", "idle_cpu_ms_s", "idle_beside", "close_requests_s", "beside_requests_s", "beside_x_alone",
        "close_cpu_us_request", "beside_cpu_us_request", "close_p99_ms", "beside_p99_ms", "beside_held",
        "beside_closed"
    next
}
{ line[FNR] = $0; name[FNR] = $1; if ($1 == "nginx") nginx_rss = $7 }
END {
    for (i = 2; i in line; i++) {
        split(line[i], f, "\t"); s = f[1]
        # A cell beside idle clients that a server could not serve at all
        # is a figure too (0 req/s); one that never ran is none.
        alone = (s SUBSEP "close") in rps
        with = (s SUBSEP "close+idle") in rps
        print s, idle, f[2], f[7], (f[4] > 0 ? sprintf("%.1f", (f[7] - f[2]) / f[4]) : "-"),
            ratio(f[7], nginx_rss), f[4], f[9], f[10], beside, (alone ? rps[s, "close"] : "-"),
            (with ? rps[s, "close+idle"] : "-"), (alone && with ? ratio(rps[s, "close+idle"], rps[s, "close"]) : "-"),
            (alone ? cpu[s, "close"] : "-"), (with ? cpu[s, "close+idle"] : "-"),
            (alone ? p99[s, "close"] : "-"), (with ? p99[s, "close+idle"] : "-"),
            (with ? held[s] : "-"), (with ? closed[s] : "-")
    }
}' "$TSV" "$CONN_TSV" >"$IDLE_TSV"

{
    echo
    echo "Throughput (median of $ROUNDS round(s); errors summed over the rounds); close+idle is the close"
    echo "cell beside $IDLE_BESIDE idle clients held open"
    echo "CPU us/req: the server's CPU time over the run per request; CPUs: that time over the run's"
    awk -F'\t' 'NR == 1 {
        printf "%-10s %-10s %-5s %9s %8s %9s %8s %10s %5s %8s %8s %6s\n", "server", "mode", "size",
            "req/s", "p50 ms", "p99 ms", "MiB/s", "CPU us/req", "CPUs", "sockerr", "non-2xx", "wrong"
        next
    }
    { printf "%-10s %-10s %-5s %9s %8s %9s %8s %10s %5s %8s %8s %6s\n", $1, $2, $3, $4, $5, $6, $7,
          $14, $15, $8, $9, $10 }' "$TSV"
    echo
    echo "Ratios to the peers in the same cell: req/s, p99 (peer: the lowest p99 of nginx, lighttpd, h2o), CPU us/req"
    awk -F'\t' 'NR == 1 {
        printf "%-10s %-10s %-5s %7s %9s %6s %9s %8s %9s %12s %7s\n", "server", "mode", "size", "xnginx",
            "xlighttpd", "xh2o", "p99xnginx", "p99xpeer", "CPUxnginx", "CPUxlighttpd", "CPUxh2o"
        next
    }
    { printf "%-10s %-10s %-5s %7s %9s %6s %9s %8s %9s %12s %7s\n", $1, $2, $3, $11, $12, $18, $16, $21,
          $17, $19, $20 }' "$TSV"
    echo
    echo "Idle clients, each answered once and kept alive (MiB, every process of a server together): RSS at"
    echo "start and holding $IDLE, the server's CPU ms a second while it holds them; close-mode 1 KiB req/s"
    echo "alone and beside $IDLE_BESIDE idle clients (held: the fewest at a start, closed: by the server meanwhile)"
    awk -F'\t' 'NR == 1 {
        printf "%-10s %9s %9s %8s %6s %12s %8s %10s %11s %8s %11s %12s %14s\n", "server", "RSS start",
            "RSS idle", "KiB/idle", "xnginx", "idle held", "CPU ms/s", "close req/s", "beside req/s",
            "xalone", "CPU us/req", "beside CPUus", "held/closed"
        next
    }
    function mib(k) { return sprintf("%.1f", k / 1024) }
    { printf "%-10s %9s %9s %8s %6s %12s %8s %10s %11s %8s %11s %12s %14s\n", $1, mib($3), mib($4), $5, $6,
          $7 "/" $2, $9, $11, $12, $13, $14, $15, $18 "/" $19 }' "$IDLE_TSV"
    echo
    echo "A burst of $BURST connections at once (MiB; nginx: master and workers together)"
    awk -F'\t' 'NR == 1 {
        printf "%-10s %10s %11s %11s %12s %9s %9s %10s\n", "server", "burst ok", "conn p50ms", "conn p99ms",
            "answered ms", "HWM start", "HWM idle", "peak HWM"
        next
    }
    function mib(k) { return sprintf("%.1f", k / 1024) }
    { printf "%-10s %10s %11s %11s %12s %9s %9s %10s\n", $1, $11 "/" burst, $14, $15,
          ($17 < 0 ? ">" limit * 1000 : $17), mib($3), mib($8), mib($18) }' \
        burst="$BURST" limit="$BURST_LIMIT" "$CONN_TSV"
} | tee -a "$REPORT"

# ---------------------------------------------------------------- charts
chart() {  # COLUMN OF latest.tsv, Y LABEL, FILE, TITLE
    local pivot="$TMP/pivot-$1.tsv"
    awk -F'\t' -v OFS='\t' -v servers="$SERVERS" -v col="$1" '
    NR > 1 { cell = $2 " " $3; if (!(cell in order)) { order[cell] = ++ncells; name[ncells] = cell } r[cell, $1] = $col }
    END {
        ns = split(servers, S, ",")
        line = "cell"; for (s = 1; s <= ns; s++) line = line OFS S[s]; print line
        for (c = 1; c <= ncells; c++) {
            line = "\"" name[c] "\""
            for (s = 1; s <= ns; s++) line = line OFS (((name[c], S[s]) in r) ? r[name[c], S[s]] : 0)
            print line
        }
    }' "$TSV" >"$pivot"
    gnuplot <<EOF >"$TMP/gnuplot.log" 2>&1 || FAULTS+=("gnuplot failed: $(head -c 300 "$TMP/gnuplot.log")")
set terminal svg size 960,520 dynamic enhanced font "sans,12" background rgb "white"
set output "$TMP/$3"
set title "$4, median of $ROUNDS round(s): wrk -c$CONNECTIONS, ${DURATION}s a cell, $NCPU CPUs ($COMMIT)"
set datafile separator "\t"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border -1
set boxwidth 0.9
set key top right autotitle columnheader
set grid ytics
set yrange [0:*]
set ylabel "$2"
set format y "%.0s%c"
plot for [i=2:$((${#SERVER_LIST[@]} + 1))] "$pivot" using i:xtic(1)
EOF
}
WHAT="one loop"
if ((CORES)); then WHAT="$LOOPS CPUs each"; fi
chart 4 "requests/s" "$PREFIX.svg" "Requests/s ($WHAT)"
chart 14 "server CPU µs a request" "$PREFIX-cpu.svg" "Server CPU time a request ($WHAT)"

cp "$TSV" "$OUT/$PREFIX.tsv"
cp "$CONN_TSV" "$OUT/$PREFIX-conn.tsv"
cp "$IDLE_TSV" "$OUT/$PREFIX-idle.tsv"
cp "$RAW" "$OUT/$PREFIX-rounds.tsv"
cp "$REPORT" "$OUT/$PREFIX.txt"
if [ -f "$CODING_TSV" ]; then cp "$CODING_TSV" "$OUT/$PREFIX-coding.tsv"; fi
for f in "$PREFIX.svg" "$PREFIX-cpu.svg"; do
    if [ -f "$TMP/$f" ]; then cp "$TMP/$f" "$OUT/$f"; fi
done
echo "bench: results in ${OUT#"$ROOT"/}/ ($PREFIX.tsv, $PREFIX-conn.tsv, $PREFIX-idle.tsv," \
    "$PREFIX-rounds.tsv, $PREFIX.txt, $PREFIX.svg, $PREFIX-cpu.svg)" >&2

# ---------------------------------------------------------------- verdict
if ((SMOKE)); then
    # Every cell must have been answered, every answer right, and the
    # server seen to spend CPU time on it.
    while IFS=$'\t' read -r s mode size rps _ _ _ _ non2xx wrong _ _ _ cpu _; do
        if [ "$rps" = 0 ] || [ "$non2xx" != 0 ] || [ "$wrong" != 0 ] || [ "$cpu" = 0.0 ]; then
            SHORTFALLS+=("$s $mode $size: $rps req/s, $non2xx non-2xx, $wrong wrong answers, $cpu CPU us/req")
        fi
    done < <(tail -n +2 "$OUT/$PREFIX.tsv")
    expected=$((${#MODES[@]} * ${#SIZES[@]} * ${#SERVER_LIST[@]} + beside))
    got=$(($(wc -l <"$OUT/$PREFIX.tsv") - 1))
    if ((got != expected)); then FAULTS+=("$got of $expected cells measured"); fi
fi
if ((${#SHORTFALLS[@]} > 0)); then printf 'bench: %s\n' "${SHORTFALLS[@]}" >&2; fi
if ((${#FAULTS[@]} > 0)); then printf 'bench: %s\n' "${FAULTS[@]}" >&2; fi
if ((${#FAULTS[@]} > 0 || (SMOKE && ${#SHORTFALLS[@]} > 0))); then
    echo "bench: $( ((SMOKE)) && echo smoke || echo run) FAILED" >&2
    exit 1
fi
if ((SMOKE)); then echo "bench: smoke passed"; fi
