# shellcheck shell=bash
# The shell library of the tests, the benchmark and the ops scripts (sourced,
# not run): package installs, clean-ups undone on exit, free ports, waits
# with deadlines, and stopping only the processes this script started.

# Debian packages --------------------------------------------------------

# need_packages NAME...: installs the Debian packages among NAME that are
# missing, with apt-get, when run as root; otherwise names them and exits 1.
# No system service starts from such an install: a policy-rc.d of ours
# forbids it meanwhile (one already there stays as it is).
need_packages() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    if [[ $(id -u) -ne 0 ]] || ! command -v apt-get >/dev/null; then
        echo "$(basename "$0"): missing packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}"
    local made_policy=0 rc=0
    if [[ ! -e /usr/sbin/policy-rc.d ]]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
        chmod 755 /usr/sbin/policy-rc.d
        made_policy=1
    fi
    # The package lists are fetched only when the install cannot do without.
    # Another install on the machine holds the lock for a while: wait for it.
    local apt=(apt-get -o DPkg::Lock::Timeout=300)
    DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" \
        >/dev/null 2>&1 || {
        "${apt[@]}" update -qq >/dev/null || true
        DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" \
            >/dev/null || rc=$?
    }
    ((made_policy == 0)) || rm -f /usr/sbin/policy-rc.d
    return "$rc"
}

# need_commands COMMAND:PACKAGE...: need_packages for the packages whose
# command is not on the PATH, so that a program installed another way (nginx
# from nginx-full instead of nginx-light, say) is taken as it is.
need_commands() {
    local pair wanted=()
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null || wanted+=("${pair#*:}")
    done
    ((${#wanted[@]} == 0)) || need_packages "${wanted[@]}"
}

# Clean-ups ---------------------------------------------------------------

# on_exit COMMAND: COMMAND runs when the script ends, however it ends; the
# commands run in reverse order of registration, so that what was made last
# is undone first.
lib_cleanups=()
on_exit() {
    if ((${#lib_cleanups[@]} == 0)); then
        trap lib_run_cleanups EXIT
        trap 'exit 130' INT
        trap 'exit 143' TERM
    fi
    lib_cleanups+=("$1")
}
lib_run_cleanups() {
    local rc=$? i
    set +e
    trap - EXIT
    for ((i = ${#lib_cleanups[@]} - 1; i >= 0; i--)); do
        eval "${lib_cleanups[i]}" >/dev/null 2>&1
    done
    exit "$rc"
}

die() {
    echo "$(basename "$0"): $*" >&2
    exit 1
}

# Processes ---------------------------------------------------------------

# ours PID: PID is still a child of this shell. Once bash has reaped a child
# that ended by itself its PID may belong to somebody else's process.
ours() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -r -a fields <<<"${stat##*) }"
    [[ ${fields[0]} != Z && ${fields[1]} == "$$" ]]
}

# kill_ours PID COMM [SIGNAL]: signals PID (KILL by default) only while it is
# still the program we started.
kill_ours() {
    [[ $(cat "/proc/$1/comm" 2>/dev/null) == "$2" ]] && kill "-${3:-KILL}" "$1" 2>/dev/null
    return 0
}

# stop_ours PID...: SIGTERM to each PID that is still a child of this shell,
# SIGKILL to those still running 5 s later, and waits for them all.
stop_ours() {
    local pid alive _
    for pid in "$@"; do
        if ours "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi
    done
    for _ in $(seq 50); do
        alive=0
        for pid in "$@"; do if ours "$pid"; then alive=1; fi; done
        ((alive)) || break
        sleep 0.1
    done
    for pid in "$@"; do
        if ours "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
        wait "$pid" 2>/dev/null || true
    done
}

# tree_pids PID: PID and its children, comma-separated (nginx serves from
# workers under its master).
tree_pids() {
    local kids
    kids=$(cat /proc/"$1"/task/*/children 2>/dev/null | tr -s ' \n' ',' || true)
    echo "$1${kids:+,${kids%,}}"
}

# cpu_ticks PIDS: the user and system CPU time, in clock ticks, of the
# comma-separated processes, all their threads included. A process that has
# ended counts 0.
cpu_ticks() {
    local p total=0 stat fields
    for p in ${1//,/ }; do
        stat=$(cat "/proc/$p/stat" 2>/dev/null) || continue
        read -r -a fields <<<"${stat##*) }"
        total=$((total + fields[11] + fields[12]))
    done
    echo "$total"
}

# Ports and waits ---------------------------------------------------------

# free_port [NETNS]: a TCP port nobody listens on now (in NETNS when given).
# Taken below the kernel's ephemeral range, so that no client's connection
# holds it either.
# shellcheck disable=SC2120 # the namespace is optional
free_port() {
    local run=() port first last used _
    [[ -z ${1:-} ]] || run=(ip netns exec "$1")
    read -r first _ </proc/sys/net/ipv4/ip_local_port_range
    last=$((first > 11024 ? first - 1 : 60999))
    used=$("${run[@]}" cat /proc/net/tcp /proc/net/tcp6 2>/dev/null | awk 'NR > 1 { print $2 }')
    for _ in $(seq 200); do
        port=$((10000 + (RANDOM * 32768 + RANDOM) % (last - 10000)))
        grep -q ":$(printf '%04X' "$port")$" <<<"$used" || {
            echo "$port"
            return 0
        }
    done
    return 1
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
