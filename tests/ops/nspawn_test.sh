#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 minbase root made with
# debootstrap (cached under the build folder) is booted with systemd-nspawn,
# systemd as its PID 1 and a network of its own, the built package is
# installed there with apt, and what an administrator does is done to it:
# pages, the socket unit, the sandbox score, the log folder attack at a
# reinstall, the rotation of the access log, restart and upgrade under load
# (wrk and a connect-and-GET probe every 2 ms: nobody refused, nothing
# failed), reload, a reload and a restart with a bad port, stop, kill -9, an
# install with the port taken, the document-root drop-in, the age rule of
# the log, remove and purge. The container, its copy of the root and its
# mounts go at the end, also after a failure.
#
#   bash tests/ops/nspawn_test.sh     (as root; BUILD_DIR, default build-package)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
require_root
need_packages g++ cmake make pkg-config zlib1g-dev libbrotli-dev dpkg-dev file curl systemd-container \
    debootstrap util-linux procps iproute2 wrk python3

name=webserverd
unit=$name.service
doc_root=/srv/$name
logs=/var/log/$name
build=$OPS_ROOT/${BUILD_DIR:-build-package}
cache=$build/nspawn-cache
machine=$name-test-$$
started=$SECONDS

echo "== build the package"
rm -f "$build"/"$name"_*.deb
build_quiet_server "$build" -DWERROR=ON -DSITE=ON -DDOC_ROOT="$doc_root" -DCMAKE_INSTALL_PREFIX=/usr
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || {
    cat "$build/cpack.log"
    die "cpack failed"
}
debs=("$build"/"$name"_*.deb)
[[ -f ${debs[0]} ]] || die "cpack made no package"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
# The upgrade: the same build packed again as a higher version; the cache
# entries go afterwards, so the folder packs the default version again.
new_version=${version%%-*}.1
(cd "$build" && mkdir -p upgrade && mv "$deb" upgrade/ &&
    cmake . -DSERVICE_VERSION="$new_version" -DPACKAGE_RELEASE=2 >/dev/null &&
    cpack -G DEB >"$build/cpack-new.log" 2>&1 &&
    cmake . -USERVICE_VERSION -UPACKAGE_RELEASE >/dev/null) || {
    cat "$build/cpack-new.log"
    die "cpack of version $new_version failed"
}
new_deb=$build/${name}_$new_version-2_$(dpkg --print-architecture).deb
check "-DSERVICE_VERSION=$new_version -DPACKAGE_RELEASE=2 packs $(basename "$new_deb")" test -f "$new_deb"
mv "$build/upgrade/$(basename "$deb")" "$deb"

echo "== the Debian 12 root"
# The mirror apt uses here, so the root comes from where the machine's
# packages come from.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
[[ -n $mirror ]] || mirror=$(awk '$1 == "deb" && $3 ~ /^bookworm/ { print $2; exit }' \
    /etc/apt/sources.list 2>/dev/null)
mirror=${mirror:-http://deb.debian.org/debian}
# systemd as PID 1, the bus that systemd-analyze security talks over, and
# what the package depends on beyond minbase: the container has no network
# to fetch it from later (libbrotli1 for the compression; zlib1g is in
# minbase).
includes=systemd-sysv,dbus,adduser,logrotate,libbrotli1
stamp="bookworm minbase $includes $mirror"
if [[ ! -f $cache/root.ok || $(cat "$cache/root.ok") != "$stamp" ]]; then
    rm -rf "$cache/root" "$cache/root.tmp" "$cache/root.ok"
    mkdir -p "$cache"
    echo "debootstrap from $mirror (once; cached in $cache)"
    debootstrap --variant=minbase --include="$includes" bookworm "$cache/root.tmp" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 || {
        tail -n 20 "$cache/debootstrap.log"
        die "debootstrap failed"
    }
    mv "$cache/root.tmp" "$cache/root"
    echo "$stamp" >"$cache/root.ok"
fi

work=$(mktemp -d)
on_exit "rm -rf '$work'"
root=$work/root
cp -a --reflink=auto "$cache/root" "$root"
cp "$deb" "$root/root/$name.deb"
cp "$new_deb" "$root/root/$name-new.deb"

echo "== boot"
systemd-nspawn -q -b --keep-unit --register=no --private-network -M "$machine" -D "$root" \
    --console=passive >"$work/console.log" 2>&1 &
nspawn_pid=$!
# The container's PID 1 is the child of systemd-nspawn.
leader=""
stop_container() {
    if [[ -e /proc/$nspawn_pid ]]; then
        # SIGTERM asks the container's systemd to power off.
        kill -TERM "$nspawn_pid" 2>/dev/null
        local i
        for ((i = 0; i < 300; i++)); do
            [[ -e /proc/$nspawn_pid ]] || break
            sleep 0.1
        done
        kill_ours "$nspawn_pid" systemd-nspawn KILL
        wait "$nspawn_pid" 2>/dev/null
    fi
    # What a killed systemd-nspawn may leave mounted below the copy.
    findmnt -R -n -l -o TARGET "$root" 2>/dev/null | sort -r | xargs -r -n 1 umount -l
    rm -rf "/run/systemd/nspawn/propagate/$machine"
}
on_exit stop_container
find_leader() {
    leader=$(pgrep -P "$nspawn_pid" -x systemd | head -n 1)
    [[ -n $leader ]]
}
wait_until 30 find_leader || {
    cat "$work/console.log"
    die "the container's systemd did not start"
}
# ct COMMAND...: runs in the container, in all its namespaces, with a clean
# environment.
ct() {
    nsenter -t "$leader" -m -u -i -n -p -- env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# net COMMAND...: a program of this machine in the container's network only.
net() { nsenter -t "$leader" -n -- "$@"; }
# Until its manager listens systemctl cannot connect, so --wait alone is not
# enough; "starting" ends in running, or degraded when a unit failed.
state=""
booted() {
    state=$(ct systemctl is-system-running 2>/dev/null || true)
    [[ $state == running || $state == degraded ]]
}
wait_until 60 booted || true
check "the container boots to running (got: $state)" test "$state" = running
[[ $state == running ]] || ct systemctl --failed --no-pager || true

prop() { ct systemctl show -P "$1" "$unit"; }
port=8080
fetch() { net curl -s --max-time 5 -o "$2" -w '%{http_code}' "http://127.0.0.1:$port/$1"; }
serving() { [[ $(fetch index.html /dev/null 2>/dev/null) == 200 ]]; }

echo "== install with apt"
if ! ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/root/$name.deb" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    die "apt-get install failed in the container"
fi
check "systemctl is-active: the package started the service" \
    test "$(ct systemctl is-active "$unit" || true)" = active
check "the package enabled the service" test "$(ct systemctl is-enabled "$unit" || true)" = enabled
wait_until 10 serving || true
for f in "$OPS_ROOT"/resources/*; do
    page=$(basename "$f")
    code=$(fetch "$page" "$work/got") || code=failed
    check "GET /$page gives 200 and the file byte for byte" \
        bash -c "[[ $code == 200 ]] && cmp -s '$f' '$work/got'"
done
check "a missing file gives 404" test "$(fetch missing.html /dev/null || true)" = 404
code=$(net curl -s -g --max-time 5 -o "$work/got" -w '%{http_code}' "http://[::1]:$port/index.html") || code=failed
check "GET /index.html over IPv6 gives 200 and the file" \
    bash -c "[[ $code == 200 ]] && cmp -s '$OPS_ROOT/resources/index.html' '$work/got'"
user=$(ct stat -c %U "/proc/$(prop MainPID)")
check "the server runs as $name (got: $user)" test "$user" = "$name"
socket=$name.socket
check "the package started and enabled $socket" \
    test "$(ct systemctl is-active "$socket" || true).$(ct systemctl is-enabled "$socket" || true)" = active.enabled
# ss reads this machine's /proc, so the holders are named as seen from here.
holders=$(net ss -Hltnp "sport = :$port" | grep -o '("[^"]*"' | tr -d '("' | sort -u | paste -sd ' ')
check "systemd holds port $port beside the server (holders: ${holders:-none})" \
    bash -c "[[ ' $holders ' == *' systemd '* && ' $holders ' == *' $name '* ]]"

echo "== the live sandbox"
ct systemd-analyze security --no-pager "$unit" >"$work/security.txt" 2>&1 || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security.txt")
echo "systemd-analyze security (live): exposure ${score:-unknown} (0 is the best, 10 the worst)"
check "the live unit scores an exposure of at most 2.0" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }'

echo "== a reinstall does not follow the service user's links"
# The log folder is the service user's: it may put a link where the server's
# ./log was. A root-owned folder of 0700 stands for any of root's.
ct install -d -m 0700 /opt/victim
ct setpriv --reuid="$name" --regid="$name" --clear-groups \
    sh -c "cd '$logs' && mv log log.moved && ln -s /opt/victim log"
ct env DEBIAN_FRONTEND=noninteractive dpkg -i "/root/$name.deb" >"$work/reinstall.log" 2>&1 && rc=0 || rc=$?
check "dpkg -i again exits 0 with the link in place (got $rc)" test "$rc" = 0
check "the folder behind the link is still root's, 0700 (got: $(ct stat -c '%U:%G %a' /opt/victim))" \
    test "$(ct stat -c '%U:%G %a' /opt/victim)" = "root:root 700"
ct rm "$logs/log"
ct mv "$logs/log.moved" "$logs/log"
ct rmdir /opt/victim
ct systemctl reset-failed "$unit" || true
ct systemctl restart "$unit" || true
check "with the link gone the server serves again" wait_until 10 serving

echo "== the access log: rotated by logrotate, compressed a rotation later"
# The access log is one file for all loops; count_lines WORD SUFFIX counts
# its lines naming WORD in access.log SUFFIX (a compressed one through zcat).
access=$logs/log/access.log
count_lines() {
    local n
    n=$(zcat -f "$root$access$2" 2>/dev/null | grep -c "$1") || true
    echo "${n:-0}"
}
first=rotated-first-$$
second=rotated-second-$$
for i in $(seq 30); do fetch "$first-$i" /dev/null >/dev/null || true; done
check "the 30 requests are in the access log (got $(count_lines "$first" ""))" \
    wait_until 5 test "$(count_lines "$first" "")" = 30
ct logrotate -f "/etc/logrotate.d/$name" >"$work/logrotate.log" 2>&1 && rc=0 || rc=$?
[[ $rc == 0 ]] || cat "$work/logrotate.log"
check "logrotate -f exits 0" test "$rc" = 0
check "logrotate -f moved the lines to access.log.1 (got $(count_lines "$first" .1))" \
    test "$(count_lines "$first" .1)" = 30
for i in $(seq 30); do fetch "$second-$i" /dev/null >/dev/null || true; done
check "the server writes the next lines into the new access.log (got $(count_lines "$second" ""))" \
    wait_until 5 test "$(count_lines "$second" "")" = 30
check "and none into the moved one (got $(count_lines "$second" .1))" test "$(count_lines "$second" .1)" = 0
# Named by the container's own users: the ids mean others on this machine.
check "the new access.log is $name:adm 0640 (got: $(ct stat -c '%U:%G %a' "$access"))" \
    test "$(ct stat -c '%U:%G %a' "$access")" = "$name:adm 640"
ct logrotate -f "/etc/logrotate.d/$name" >"$work/logrotate.log" 2>&1 || cat "$work/logrotate.log"
check "a rotation later the first lines are compressed in access.log.2.gz (got $(count_lines "$first" .2.gz))" \
    test "$(count_lines "$first" .2.gz)" = 30
check "and the second ones wait uncompressed in access.log.1 (got $(count_lines "$second" .1))" \
    test "$(count_lines "$second" .1)" = 30

# under_load WHAT COMMAND...: COMMAND runs 2 s into 8 s of load: wrk kept
# alive on 16 connections, and tests/ops/restart_probe.py, which connects and
# GETs every 2 ms and keeps 8 clients of its own alive. Nobody may be refused
# and no request may fail. A kept-alive connection the server ends cleanly
# between two answers is no failure: a client opens another. wrk cannot tell
# such an end from a cut (both are read or write errors to it), so its
# figures are shown, and the probe, which can, judges.
load_seconds=8
page_size=$(stat -c %s "$OPS_ROOT/resources/index.html")
under_load() {
    local what=$1 wrk_pid probe_pid rc
    shift
    net wrk -t 2 -c 16 -d "${load_seconds}s" --timeout 10s "http://127.0.0.1:$port/index.html" \
        >"$work/wrk.txt" 2>&1 &
    wrk_pid=$!
    net python3 "$OPS_ROOT/tests/ops/restart_probe.py" "$port" "$load_seconds" /index.html "$page_size" 8 \
        >"$work/probe.txt" 2>&1 &
    probe_pid=$!
    sleep 2
    "$@" >"$work/action.log" 2>&1 && rc=0 || rc=$?
    wait "$wrk_pid" || true
    wait "$probe_pid" || true
    check "$what exits 0 (got $rc)" test "$rc" = 0
    [[ $rc == 0 ]] || cat "$work/action.log"
    local requests socket_errors non2xx connect_errors timeouts
    local sent ok refused failed slowest kept_ok kept_closed
    requests=$(sed -n 's/^ *\([0-9]*\) requests in .*/\1/p' "$work/wrk.txt")
    socket_errors=$(sed -n 's/^ *Socket errors: //p' "$work/wrk.txt")
    non2xx=$(sed -n 's/^ *Non-2xx or 3xx responses: *//p' "$work/wrk.txt")
    connect_errors=$(sed -n 's/.*connect \([0-9]*\).*/\1/p' <<<"$socket_errors")
    timeouts=$(sed -n 's/.*timeout \([0-9]*\).*/\1/p' <<<"$socket_errors")
    read -r sent ok refused failed slowest kept_ok kept_closed <"$work/probe.txt" || cat "$work/probe.txt"
    echo "$what under load: wrk ${requests:-?} requests, socket errors: ${socket_errors:-none}," \
        "non-2xx: ${non2xx:-0}; probe: ${sent:-?} connects every 2 ms, ${ok:-?} answered," \
        "${refused:-?} refused, ${failed:-?} failed, slowest ${slowest:-?} ms; kept alive:" \
        "${kept_ok:-?} answered, ${kept_closed:-?} closed cleanly; $(sed -n 2p "$work/probe.txt")"
    check "$what: wrk was never refused, timed out or answered an error" \
        test -n "$requests" -a "${requests:-0}" -gt 0 -a "${connect_errors:-0}.${timeouts:-0}" = 0.0 -a -z "$non2xx"
    check "$what: the probe was refused 0 times and 0 requests failed" \
        test -n "$sent" -a "${sent:-0}" -gt 0 -a "$refused.$failed" = "0.0" -a "$ok" = "$sent" -a "${kept_ok:-0}" -gt 0
}

echo "== restart under load"
pid=$(prop MainPID)
under_load "systemctl restart" ct systemctl restart "$unit"
check "the restart started a new server" test "$(prop MainPID)" != "$pid" -a "$(prop ActiveState)" = active

echo "== upgrade under load"
pid=$(prop MainPID)
under_load "apt-get install of version $new_version" \
    ct env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "/root/$name-new.deb"
got=$(ct dpkg-query -W -f="\${Version}" "$name")
check "the upgrade installed $new_version-2 (got $got)" test "$got" = "$new_version-2"
check "its changelog's entry is $new_version-2" \
    bash -c "zcat '$root/usr/share/doc/$name/changelog.Debian.gz' | head -n 1 | grep -qF '($new_version-2)'"
check "the upgrade restarted the server" test "$(prop MainPID)" != "$pid" -a "$(prop ActiveState)" = active

echo "== the log: group adm, kept for a set number of days"
today=$(ct date +%Y_%m_%d).log
# The unit runs a loop a CPU, threads of one process writing one series.
series=log
check "the log folder is $name:adm, setgid, 2750 (got: $(ct stat -c '%U:%G %a' "$logs"))" \
    test "$(ct stat -c '%U:%G %a' "$logs")" = "$name:adm 2750"
check "the server's ./log folder inherits adm (got: $(ct stat -c '%U:%G %a' "$logs/log"))" \
    test "$(ct stat -c '%U:%G %a' "$logs/log")" = "$name:adm 2750"
check "today's log file is $name:adm 0640, readable by adm (got: $(ct stat -c '%U:%G %a' "$logs/$series/$today"))" \
    test "$(ct stat -c '%U:%G %a' "$logs/$series/$today")" = "$name:adm 640"
check "the tmpfiles clean timer is active" \
    test "$(ct systemctl is-active systemd-tmpfiles-clean.timer || true)" = active
days=$(sed -n 's/^e .* m:\([0-9]*\)d$/\1/p' "$root/usr/lib/tmpfiles.d/$name.conf")
ct touch -d "$((days + 1)) days ago" "$logs/log/2000_01_01.log" "$logs/log/2000_01_01-1.log"
ct touch -d "$((days - 1)) days ago" "$logs/log/2000_01_02.log"
# The access log is logrotate's, even when a quiet site left it unwritten
# for longer than the age.
ct touch -d "$((days + 1)) days ago" "$access" "$access.9.gz"
ct systemd-tmpfiles --clean "$name.conf"
check "systemd-tmpfiles --clean removes the files older than $days days" \
    test ! -e "$root$logs/log/2000_01_01.log" -a ! -e "$root$logs/log/2000_01_01-1.log"
check "and keeps the younger ones and today's" \
    test -e "$root$logs/log/2000_01_02.log" -a -e "$root$logs/$series/$today"
check "and leaves the access log and its rotated files to logrotate, however old" \
    test -e "$root$access" -a -e "$root$access.9.gz"

echo "== restart"
pid=$(prop MainPID)
ct systemctl restart "$unit" && rc=0 || rc=$?
check "systemctl restart exits 0 with a new server" test "$rc.$(prop ActiveState)" = "0.active" -a "$(prop MainPID)" != "$pid"
check "the restarted server answers at once (READY=1 comes after listen)" serving

echo "== reload: SIGHUP reopens the log"
pid=$(prop MainPID)
ct mv "$logs/$series/$today" "$logs/$series/$today.moved"
ct systemctl reload "$unit" && rc=0 || rc=$?
sleep 1
fetch index.html /dev/null >/dev/null || true
if [[ $rc == 0 && $(prop MainPID) == "$pid" && $(prop ActiveState) == active ]]; then
    pass "systemctl reload exits 0 and the same server goes on serving"
    check "after the reload today's log file, moved away, is made again" \
        wait_until 5 test -e "$root$logs/$series/$today"
else
    fail "systemctl reload (rc $rc): SIGHUP ended the server ($(prop ActiveState), result $(prop Result)); the reopen on SIGHUP is not in this build"
    ct systemctl start "$unit" || true
fi

echo "== stop"
ct systemctl stop "$unit" && rc=0 || rc=$?
check "systemctl stop exits 0, the server with status 0 (got: rc $rc, status $(prop ExecMainStatus), $(prop Result))" \
    test "$rc.$(prop ExecMainStatus).$(prop Result)" = "0.0.success"

echo "== kill -9, and the restart"
ct systemctl start "$unit"
restarts=$(prop NRestarts)
pid=$(prop MainPID)
# The shell's kill: minbase has no procps.
ct sh -c "kill -KILL $pid"
restarted() { [[ $(prop ActiveState) == active && $(prop MainPID) != "$pid" && $(prop MainPID) != 0 ]]; }
check "after kill -9 systemd starts a new server" wait_until 15 restarted
check "the restart is counted once (NRestarts $restarts to $(prop NRestarts))" \
    test "$(prop NRestarts)" = $((restarts + 1))
check "the new server answers" wait_until 5 serving
# The starts of this test count against the unit's start limit as well;
# from here the running server was started 0 times.
ct systemctl reset-failed "$unit"
burst=$(prop StartLimitBurst)
kills=0
killed=""
crash() {
    local main
    main=$(prop MainPID)
    # A server killed a moment ago may still be the main process systemd shows.
    if [[ $(prop ActiveState) == active && $main != 0 && $main != "$killed" ]]; then
        ct sh -c "kill -KILL $main"
        killed=$main
        kills=$((kills + 1))
    fi
    [[ $(prop ActiveState) == failed ]]
}
wait_until 30 crash || true
check "a server that keeps crashing is given up after $burst restarts (got $kills kills, $(prop ActiveState))" \
    test "$(prop ActiveState).$kills" = "failed.$((burst + 1))"
check "... for the start limit, as the journal says" \
    bash -c "nsenter -t $leader -m -p -- journalctl -u $unit --no-pager | grep -q 'Start request repeated too quickly'"
ct systemctl reset-failed "$unit"
ct systemctl start "$unit"

echo "== a reload with a bad port"
pid=$(prop MainPID)
sed -i 's/^PORT=.*/PORT=80/' "$root/etc/default/$name"
ct systemctl reload "$unit" >"$work/reload.err" 2>&1 && rc=0 || rc=$?
check "systemctl reload with PORT=80 exits non-zero (got $rc)" test "$rc" != 0
check "the same server goes on (got $(prop MainPID) $(prop ActiveState), was $pid)" \
    test "$(prop MainPID).$(prop ActiveState)" = "$pid.active"
check "and serves" serving
ct systemctl status --no-pager -l -n 20 "$unit" >"$work/status.txt" 2>&1 || true
check "systemctl status gives the settings check's reason" grep -q "PORT 80 is not a port number from 1024 to 65535" "$work/status.txt"

echo "== a restart with a bad port"
ct systemctl restart "$unit" >"$work/restart.err" 2>&1 && rc=0 || rc=$?
check "systemctl restart with PORT=80 exits non-zero (got $rc)" test "$rc" != 0
ct systemctl status --no-pager -l -n 20 "$unit" >"$work/status.txt" 2>&1 || true
check "systemctl status gives the server's reason" grep -q "PORT 80 is not a port number from 1024 to 65535" "$work/status.txt"
restarts=$(prop NRestarts)
sleep 5
check "no restart loop: failed, exit-code, NRestarts $restarts after 5 s (got $(prop ActiveState), $(prop Result), $(prop NRestarts))" \
    test "$(prop ActiveState).$(prop Result).$(prop NRestarts)" = "failed.exit-code.$restarts"
sed -i "s/^PORT=.*/PORT=$port/" "$root/etc/default/$name"
ct systemctl reset-failed "$unit"
ct systemctl start "$unit"

echo "== an install with the port taken"
ct systemctl stop "$socket" "$unit"
# shellcheck disable=SC2016 # a Python program, not shell
net python3 -c 'import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", int(sys.argv[1])))
s.listen()
time.sleep(60)' "$port" &
squatter=$!
on_exit "kill_ours $squatter python3"
taken() { net ss -Hltn "sport = :$port" | grep -q .; }
port_free() { ! taken; }
wait_until 10 taken || true
ct env DEBIAN_FRONTEND=noninteractive dpkg -i "/root/$name-new.deb" >"$work/taken.log" 2>&1 && rc=0 || rc=$?
check "dpkg -i still succeeds with port $port taken (got $rc)" test "$rc" = 0
check "postinst says plainly that the service did not start" grep -q "the service did not start" "$work/taken.log"
check "and gives systemd's reason" grep -q "Address already in use" "$work/taken.log"
sed -n '/did not start/,$p' "$work/taken.log" | head -n 12
kill_ours "$squatter" python3 KILL
wait "$squatter" 2>/dev/null || true
ct systemctl reset-failed "$socket" "$unit" || true
ct systemctl start "$socket" "$unit"
check "once the port is free the service starts and serves" wait_until 10 serving

echo "== another document root through a drop-in"
mkdir -p "$root/var/www/site"
printf '<html><body>another root</body></html>\n' >"$root/var/www/site/index.html"
printf '[Service]\nBindReadOnlyPaths=/var/www/site:%s\n' "$doc_root" >"$root/root/dropin.conf"
# systemctl edit, as the documentation has it, with an editor that types the
# drop-in.
# shellcheck disable=SC2016 # $1 is the editor's argument, in the container
printf '#!/bin/sh\ncat /root/dropin.conf >"$1"\n' >"$root/root/editor"
chmod 755 "$root/root/editor"
# systemctl edit wants a terminal: script(1) gives it one.
ct script -qec "SYSTEMD_EDITOR=/root/editor systemctl edit $unit" /dev/null >/dev/null
ct systemctl restart "$unit"
check "with the drop-in the server serves /var/www/site" \
    bash -c "[[ \$(nsenter -t $leader -n -- curl -s --max-time 5 -o '$work/got' -w '%{http_code}' http://127.0.0.1:$port/index.html) == 200 ]] && cmp -s '$root/var/www/site/index.html' '$work/got'"
check "and a file only the compiled-in root holds is not found" test "$(fetch about.html /dev/null || true)" = 404
check "the compiled-in root is left as it was" diff -r "$OPS_ROOT/resources" "$root$doc_root"
ct systemctl revert "$unit" >/dev/null 2>&1
ct systemctl restart "$unit"
code=$(fetch about.html "$work/got") || code=failed
check "systemctl revert brings the compiled-in root back" \
    bash -c "[[ $code == 200 ]] && cmp -s '$OPS_ROOT/resources/about.html' '$work/got'"

echo "== prerm, when another package takes this one's place"
# dpkg runs these when a conflicting package is installed: the server must
# let the port go either way.
for args in "deconfigure in-favour other-httpd 1.0" "remove in-favour other-httpd 1.0"; do
    ct systemctl start "$socket" "$unit"
    # shellcheck disable=SC2086 # the words are the arguments
    ct "/var/lib/dpkg/info/$name.prerm" $args && rc=0 || rc=$?
    check "prerm $args exits 0 and stops the service and its socket (got $rc, $(prop ActiveState))" \
        bash -c "[[ $rc == 0 && \$(nsenter -t $leader -m -u -i -n -p -- systemctl is-active $socket $unit | sort -u) == inactive ]]"
    check "prerm $args closes the port" port_free
done
ct systemctl start "$socket" "$unit"

echo "== remove and purge"
ct env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q "$name" >"$work/remove.log" 2>&1
check "apt-get remove stops the service and takes the programs" \
    bash -c "! nsenter -t $leader -n -- curl -s --max-time 2 -o /dev/null http://127.0.0.1:$port/ && test ! -e '$root/usr/sbin/$name'"
check "apt-get remove closes the port: the socket is stopped too" port_free
check "apt-get remove masks neither unit (bookworm's debhelper no longer does)" \
    test ! -L "$root/etc/systemd/system/$unit" -a ! -L "$root/etc/systemd/system/$socket"
check "apt-get remove keeps the served files, the settings and the log" \
    bash -c "diff -r '$OPS_ROOT/resources' '$root$doc_root' && test -f '$root/etc/default/$name' -a -d '$root$logs/log'"
ct env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "$name" >"$work/purge.log" 2>&1
check "apt-get purge removes the settings, the log folder and the enable link" \
    test ! -e "$root/etc/default/$name" -a ! -e "$root$logs" \
    -a ! -e "$root/etc/systemd/system/multi-user.target.wants/$unit" \
    -a ! -e "$root/etc/systemd/system/sockets.target.wants/$socket"
check "apt-get purge leaves the served files" diff -r "$OPS_ROOT/resources" "$root$doc_root"
check "systemd no longer knows the units" \
    test "$(ct systemctl show -P LoadState "$unit").$(ct systemctl show -P LoadState "$socket")" = not-found.not-found
left=$( (
    cd "$root"
    find srv etc var/log usr -maxdepth 4 -name "*$name*" 2>/dev/null
    grep "^$name:" etc/passwd | cut -d: -f1 | sed 's/^/user /'
) | paste -sd ' ')
echo "left after purge: ${left:-nothing}"
check "what is left is the document root and the system user" test "$left" = "srv/$name user $name"

echo "$(basename "$0"): took $((SECONDS - started)) s"
finish
