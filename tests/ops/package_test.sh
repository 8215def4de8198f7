#!/usr/bin/env bash
# The Debian package end to end, on a machine whose PID 1 need not be systemd:
# build it (the site build, quiet, with the /srv document root), check it with
# lintian and hardening-check, install it with apt-get, check its unit with
# systemd-analyze, start the installed server the way the unit would (its
# ExecStart line, as its user, in its working directory, with its umask,
# environment file and descriptor limit), fetch pages, stop it with SIGTERM,
# then remove and purge the package and check that the served files stay.
# tests/ops/nspawn_test.sh runs the same package under a real systemd.
#
#   bash tests/ops/package_test.sh      (as root; BUILD_DIR, default build-package)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
require_root
need_packages g++ cmake make pkg-config zlib1g-dev libbrotli-dev dpkg-dev file curl python3 systemd util-linux \
    adduser strace lintian devscripts

name=webserverd
doc_root=/srv/$name
build=$OPS_ROOT/${BUILD_DIR:-build-package}
unit=/usr/lib/systemd/system/$name.service
wants=/etc/systemd/system/multi-user.target.wants/$name.service

# The test installs, removes and purges the package and fills the document
# root: it refuses to run over an installation that is somebody else's.
if [[ $(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true) =~ (installed|config-files) ]]; then
    die "package $name is on this machine already; purge it first"
fi
[[ ! -e $doc_root ]] || die "$doc_root exists already; it would not be the default site"

work=$(mktemp -d)
on_exit "rm -rf '$work'"
on_exit "rm -rf '$doc_root'"
if ! getent passwd "$name" >/dev/null; then
    on_exit "deluser --quiet --system '$name'; delgroup --quiet --system '$name'"
fi
on_exit "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq '$name'"

echo "== build the package"
# cpack refuses builds that would make a wrong package: name, configure
# arguments, what its message must say. CMake wraps a long message (a long
# checkout path) over several indented lines, so the message is matched with
# its whitespace squeezed to single spaces.
guards=(
    "serving the source tree||inside the source tree"
    "installing below /usr/local|-DDOC_ROOT=$doc_root|-DCMAKE_INSTALL_PREFIX=/usr"
)
for case in "${guards[@]}"; do
    IFS='|' read -r what arg message <<<"$case"
    guard=$(mktemp -d -p "$work")
    cmake -S "$OPS_ROOT" -B "$guard" -DBUILD_TESTING=OFF ${arg:+"$arg"} >/dev/null
    check "cpack refuses a build $what" \
        bash -c "cd '$guard' && ! cpack -G DEB >'$guard/cpack.log' 2>&1 &&
            tr -s '[:space:]' ' ' <'$guard/cpack.log' | grep -qF -- '$message'"
done
# The warnings come before the packing, which fails here for want of built
# programs; the package build below must give neither.
trace_warning="this build prints the trace on standard output"
site_warning="this build is not the site build"
guard=$(mktemp -d -p "$work")
cmake -S "$OPS_ROOT" -B "$guard" -DBUILD_TESTING=OFF -DDOC_ROOT="$doc_root" -DCMAKE_INSTALL_PREFIX=/usr \
    -DTRACE=ON -DSITE=OFF >/dev/null
(cd "$guard" && cpack -G DEB >"$guard/cpack.log" 2>&1) || true
for message in "$trace_warning" "$site_warning"; do
    check "cpack warns of a build with -DTRACE=ON -DSITE=OFF: $message" \
        bash -c "tr -s '[:space:]' ' ' <'$guard/cpack.log' | grep -qF -- '$message'"
done

rm -f "$build"/"$name"_*.deb
# The moment the package stands for (Fri, 25 Dec 2026 01:00:00 UTC) is given
# to the configure step only: cpack must take it from there.
epoch=1798160400
SOURCE_DATE_EPOCH=$epoch build_quiet_server "$build" -DWERROR=ON -DSITE=ON -DDOC_ROOT="$doc_root" \
    -DCMAKE_INSTALL_PREFIX=/usr
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    die "cpack failed"
}
for message in "$trace_warning" "$site_warning"; do
    check "cpack does not warn of the package build (-DTRACE=OFF -DSITE=ON): $message" \
        bash -c "! tr -s '[:space:]' ' ' <'$work/cpack.log' | grep -qF -- '$message'"
done
echo "== cmake --install"
DESTDIR=$work/stage cmake --install "$build" >/dev/null
for f in /usr/sbin/$name /usr/bin/$name-client "$unit" /etc/default/$name /usr/share/$name/site/index.html \
    /usr/share/doc/$name/README.md; do
    check "cmake --install puts $f in place" test -f "$work/stage$f"
done
check "the installed programs are the build tree's server and client" \
    bash -c "cmp -s '$build/server' '$work/stage/usr/sbin/$name' && cmp -s '$build/client' '$work/stage/usr/bin/$name-client'"
check "the build tree keeps build/server and build/client" test -x "$build/server" -a -x "$build/client"
check "the environment file names the document root the build serves" \
    grep -qF "was built with, $doc_root." "$work/stage/etc/default/$name"

debs=("$build"/"$name"_*.deb)
deb=${debs[0]}
[[ -f $deb ]] || die "cpack made no package"
echo "package: $(basename "$deb")"

echo "== a reproducible package"
# The files cpack packs again carry new modification times; the package
# must not.
cp "$deb" "$work/first.deb"
touch "$build"/packaging/"$name".* "$build"/packaging/debian/*
(cd "$build" && cpack -G DEB >"$work/cpack-again.log" 2>&1) || cat "$work/cpack-again.log"
check "cpack packs the same build to the same bytes" cmp -s "$work/first.deb" "$deb"
stamps=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time | awk '{ print $4 "T" $5 }' | sort -u |
    paste -sd ' ')
check "every file in the package has the time of SOURCE_DATE_EPOCH (got: $stamps)" \
    test "$stamps" = "$(TZ=UTC date -d "@$epoch" +%FT%T)"
zcat "$work/stage/usr/share/doc/$name/changelog.Debian.gz" >"$work/changelog"
check "the changelog's entry is $(dpkg-deb -f "$deb" Version), dated by SOURCE_DATE_EPOCH" \
    bash -c "head -n 1 '$work/changelog' | grep -qF '($(dpkg-deb -f "$deb" Version))' &&
        grep -qxF ' -- $(dpkg-deb -f "$deb" Maintainer)  $(LC_ALL=C TZ=UTC date -R -d "@$epoch")' '$work/changelog'"

echo "== the licence"
copyright=$work/stage/usr/share/doc/$name/copyright
check "debian/copyright grants the MIT licence (Expat) of the webserver authors" \
    bash -c "grep -qx 'License: Expat' '$copyright' && grep -qx 'Copyright: [0-9]* the webserver authors' '$copyright'"
check "LICENSE names the webserver authors" grep -qx 'Copyright (c) [0-9]* the webserver authors' "$OPS_ROOT/LICENSE"
# The text of the licence paragraph, unindented, is LICENSE's from its grant on.
awk '/^License: Expat$/ { last = NR } { line[NR] = $0 } END { for (i = last + 1; i <= NR; i++) print line[i] }' \
    "$copyright" | sed 's/^ //; s/^\.$//' >"$work/licence.copyright"
sed -n '/^Permission is hereby granted/,$p' "$OPS_ROOT/LICENSE" >"$work/licence.file"
check "debian/copyright holds LICENSE's text word for word" cmp -s "$work/licence.copyright" "$work/licence.file"
check "the package provides httpd" test "$(dpkg-deb -f "$deb" Provides)" = httpd

depends=$(dpkg-deb -f "$deb" Depends)
dep_names=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }')
# zlib1g and libbrotli1: the site build compresses with them.
for dep in adduser libc6 libstdc++6 zlib1g libbrotli1; do
    check "the package depends on $dep" grep -qxF "$dep" <<<"$dep_names"
done
dpkg-deb -c "$deb" | awk '{ print $NF }' | sed 's#^\./#/#' >"$work/files"
for f in /usr/sbin/$name /usr/bin/$name-client "$unit" "${unit%.service}.socket" /etc/default/$name \
    /etc/logrotate.d/$name /usr/share/$name/site/index.html /usr/lib/tmpfiles.d/$name.conf /usr/share/man/man8/$name.8.gz /usr/share/man/man1/$name-client.1.gz \
    /usr/share/doc/$name/copyright /usr/share/doc/$name/changelog.Debian.gz /usr/share/doc/$name/package.md; do
    check "the package holds $f" grep -qxF "$f" "$work/files"
done
check "the maintainer is not a local address" bash -c "! dpkg-deb -f '$deb' Maintainer | grep -q localhost"

echo "== lintian and hardening-check"
# lintian warns about running as root, and nothing else may be said.
lintian --pedantic --info --fail-on error,warning,info "$deb" >"$work/lintian.log" 2>&1 && rc=0 || rc=$?
grep -v 'running with root privileges' "$work/lintian.log" || true
check "lintian --pedantic --info: no error, warning or information tag" \
    bash -c "[[ $rc == 0 ]] && ! grep -v 'running with root privileges' '$work/lintian.log' | grep -q ."
dpkg-deb -x "$deb" "$work/unpacked"
for program in usr/sbin/$name usr/bin/$name-client; do
    hardening-check "$work/unpacked/$program" >"$work/hardening.log" 2>&1 && rc=0 || rc=$?
    # Stack clash protection may say "unknown": no frame here needs probes.
    not_yes=$(sed '1d' "$work/hardening.log" | grep -v ': yes' | grep -v '^ Stack clash protection: unknown' || true)
    check "hardening-check passes on /$program (${not_yes:-every line yes})" test "$rc" = 0 -a -z "$not_yes"
    check "/$program is stripped, without .comment" \
        bash -c "! readelf -S '$work/unpacked/$program' | grep -qE '\.symtab|\.comment|\.debug'"
done
check "the package puts no bare server or client on the PATH" \
    bash -c "! grep -qE '/s?bin/(server|client)$' '$work/files'"
check "the package owns nothing under /srv (the served files stay the administrator's)" \
    bash -c "! grep -q '^/srv' '$work/files'"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles >"$work/conffiles"
check "the environment file is a conffile" grep -qxF "/etc/default/$name" "$work/conffiles"
check "the logrotate rule is a conffile" grep -qxF "/etc/logrotate.d/$name" "$work/conffiles"

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    die "apt-get install failed"
}
check "dpkg has the package installed" \
    bash -c "dpkg-query -W -f='\${Status}' '$name' | grep -q 'install ok installed'"
uid=$(id -u "$name" 2>/dev/null || echo none)
check "postinst made the system user $name" test "$uid" != none -a "$uid" -lt 1000
check "the document root holds the default site" diff -r "$OPS_ROOT/resources" "$doc_root"
check "the log folder belongs to the service user and group adm, setgid (2750)" \
    test "$(stat -c '%U:%G %a' "/var/log/$name" 2>/dev/null)" = "$name:adm 2750"
check "deb-systemd-helper enabled the unit" test -L "$wants"

echo "== the unit"
check "systemd-analyze verify passes on the installed units" \
    bash -c "systemd-analyze verify --man=no '$unit' '${unit%.service}.socket' >'$work/verify.log' 2>&1 &&
        ! test -s '$work/verify.log'"
[[ ! -s $work/verify.log ]] || cat "$work/verify.log"
score=$(systemd-analyze security --offline=true "$unit" 2>/dev/null |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security: exposure ${score:-unknown} (0 is the best, 10 the worst)"
check "the hardening scores an exposure of at most 2.0" \
    awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }'
for key in NoNewPrivileges ProtectSystem ProtectHome PrivateTmp PrivateDevices; do
    check "the unit sets $key" grep -q "^$key=\(yes\|strict\)$" "$unit"
done
check "the unit keeps no capability" grep -qx 'CapabilityBoundingSet=' "$unit"
check "the unit reads the document root only" grep -qx "ReadOnlyPaths=$doc_root" "$unit"

echo "== start the installed server as its unit would"
env_file=$(unit_value "$unit" EnvironmentFile)
user=$(unit_value "$unit" User)
group=$(unit_value "$unit" Group)
wd=$(unit_value "$unit" WorkingDirectory)
nofile=$(unit_value "$unit" LimitNOFILE)
umask=$(unit_value "$unit" UMask)
port=$(free_port)
# The port is set in the environment file only, as an administrator would.
sed -i "s/^PORT=.*/PORT=$port/" "$env_file"
declare -A env_vars=()
while IFS= read -r line; do
    [[ $line =~ ^([A-Za-z_][A-Za-z0-9_]*)=(.*)$ ]] || continue
    value=${BASH_REMATCH[2]}
    value=${value#\"}
    env_vars[${BASH_REMATCH[1]}]=${value%\"}
done <"$env_file"
exec_line=$(sed -n 's/^ExecStart=//p' "$unit" | head -n 1)
env_args=()
for key in "${!env_vars[@]}"; do
    exec_line=${exec_line//\$\{$key\}/${env_vars[$key]}}
    env_args+=("$key=${env_vars[$key]}")
done
check "ExecStart expands to the installed program and the port" \
    test "$exec_line" = "/usr/sbin/$name $port"
read -ra argv <<<"$exec_line"
(cd "$wd" && umask "$umask" && exec prlimit --nofile="$nofile:$nofile" \
    setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs --bounding-set=-all --inh-caps=-all \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${env_args[@]}" "${argv[@]}" \
    >"$work/stdout" 2>"$work/stderr") &
pid=$!
on_exit "kill_ours $pid $name"

fetch() { curl -s --max-time 5 -o "$2" -w '%{http_code}' "http://127.0.0.1:$port/$1"; }
if ! wait_until 10 fetch index.html /dev/null >/dev/null; then
    cat "$work/stderr"
    die "the installed server did not answer on port $port"
fi
check "the server runs as $user" \
    bash -c "grep -qE '^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$' /proc/$pid/status"
check "the server runs without new privileges or capabilities" \
    bash -c "grep -qE '^NoNewPrivs:\s+1$' /proc/$pid/status && grep -qE '^CapBnd:\s+0+$' /proc/$pid/status"
check "the server has the unit's descriptor limit" \
    bash -c "grep -qE '^Max open files +$nofile +$nofile ' /proc/$pid/limits"
check "the server runs in the unit's working directory" test "$(readlink "/proc/$pid/cwd")" = "$wd"

client_out=$(webserverd-client 127.0.0.1 "$port") && client_rc=0 || client_rc=$?
# The quiet build of the client prints no trace line either.
check "the installed client connects, sends and exits 0 without a word" test "$client_rc.$client_out" = "0."
for f in "$doc_root"/*; do
    code=$(fetch "$(basename "$f")" "$work/got") || code=failed
    check "GET /$(basename "$f") gives 200 and the file byte for byte" \
        bash -c "[[ $code == 200 ]] && cmp -s '$f' '$work/got'"
done
check "a missing file gives 404" test "$(fetch missing.html /dev/null || true)" = 404

echo "== stop with SIGTERM"
kill -TERM "$pid"
wait_exit "$pid" 20
check "SIGTERM stops the server with exit status 0" test "$exit_status" = 0
check "the quiet build printed nothing on standard output" test ! -s "$work/stdout"
check "the server wrote nothing on standard error" test ! -s "$work/stderr"
# Every loop logs into the one series in ./log; the site build's access log
# beside it is one for all loops too.
shopt -s nullglob
logs=("$wd"/log/[0-9]*.log)
shopt -u nullglob
access=$wd/log/access.log
log=$work/all.log
newest=/nonexistent
((${#logs[@]} == 0)) || newest=${logs[-1]}
cat "${logs[@]}" >"$log" </dev/null 2>/dev/null || true
check "the log files are under the working directory's ./log" test -s "$log"
check "the log file belongs to $user and group adm, 0640" test "$(stat -c '%U:%G %a' "$newest" 2>/dev/null)" = "$user:adm 640"
check "the log records the start on the configured port" \
    bash -c "grep -q '\[info\] : Server port:$port$' '$log' && grep -q '========== Server start ==========' '$log'"
ins=$(grep -c ') in, userCount:' "$log" || true)
quits=$(grep -c ') quit, UserCount:' "$log" || true)
if ((ins > 0)); then
    # Every connection above (probe, client, the fetches) left before the
    # stop: the drained log has a quit line for each.
    check "the log was drained at the stop ($ins clients in, $quits out)" \
        test "$ins" -ge 6 -a "$ins" = "$quits"
else
    # The site build logs no line per connection but one per response, with
    # its request, in the access log: the drained file names every page
    # fetched above.
    unlogged=""
    for f in "$doc_root"/* "$doc_root"/missing.html; do
        grep -qF "\"GET /$(basename "$f") HTTP/1.1\"" "$access" || unlogged+="$(basename "$f") "
    done
    check "the access log was drained at the stop: a line for every response (missing: ${unlogged:-none})" \
        test -z "$unlogged"
    check "the access log belongs to $user and group adm, 0640" \
        test "$(stat -c '%U:%G %a' "$access" 2>/dev/null)" = "$user:adm 640"
fi

echo "== system calls and socket families against the unit's filters"
# Without systemd as PID 1 the unit's seccomp filter cannot be applied here,
# so the server runs once more the same way under strace, and every call and
# socket family it used is looked up in what the unit allows.
expand_calls() {
    local entry
    systemd-analyze syscall-filter "$1" | sed '1d; s/#.*//; s/^ *//; /^$/d' | while read -r entry; do
        if [[ $entry == @* ]]; then expand_calls "$entry"; else echo "$entry"; fi
    done
}
: >"$work/allowed"
: >"$work/denied"
while read -r value; do
    list=$work/allowed
    [[ $value != ~* ]] || { list=$work/denied; value=${value#\~}; }
    for entry in $value; do
        if [[ $entry == @* ]]; then expand_calls "$entry"; else echo "$entry"; fi
    done >>"$list"
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
sort -u "$work/allowed" | comm -23 - <(sort -u "$work/denied") >"$work/permitted"
trace_dir=$(mktemp -d)
on_exit "rm -rf '$trace_dir'"
chown "$user" "$trace_dir"
(cd "$wd" && exec prlimit --nofile="$nofile:$nofile" \
    setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs --bounding-set=-all --inh-caps=-all \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${env_args[@]}" strace -f -qq -o "$trace_dir/calls" "${argv[@]}" \
    >/dev/null 2>"$work/strace.err") &
pid=$!
on_exit "kill_ours $pid strace"
wait_until 10 fetch index.html /dev/null >/dev/null || die "the traced server did not answer"
for f in "$doc_root"/* "$doc_root"/missing.html; do fetch "$(basename "$f")" /dev/null >/dev/null || true; done
curl -s --max-time 5 -o /dev/null -o /dev/null -H 'Connection: keep-alive' \
    "http://127.0.0.1:$port/index.html" "http://127.0.0.1:$port/about.html" || true
webserverd-client 127.0.0.1 "$port" || true
kill -TERM "$(pgrep -P "$pid" -x "$name")"
wait_exit "$pid" 20
check "the traced server also stops with exit status 0" test "$exit_status" = 0
sed -E 's/^[0-9]+ +//; s/^<\.\.\. ([a-z0-9_]+) resumed>.*/\1/; s/^([a-z0-9_]+)\(.*/\1/' "$trace_dir/calls" |
    grep -E '^[a-z0-9_]+$' | sort -u >"$work/used"
check "the trace holds the server's calls" grep -qx epoll_wait "$work/used"
unlisted=$(comm -23 "$work/used" "$work/permitted" | tr '\n' ' ')
check "SystemCallFilter allows every call the server made (not allowed: ${unlisted:-none})" test -z "$unlisted"
# ProtectSystem=strict leaves only the LogsDirectory writable, and ProtectHome,
# PrivateTmp and ProcSubset hide /home, /tmp and most of /proc.
grep -E 'open(at)?\(' "$trace_dir/calls" | grep -E 'O_(WRONLY|RDWR|CREAT)' |
    sed -E 's/^[^"]*"([^"]*)".*/\1/' | sort -u >"$work/written"
strays=$(grep -vE "^(\./|$wd/)" "$work/written" | paste -sd ' ' || true)
check "the server opened files for writing only in its working directory (${strays:-no others})" \
    test -s "$work/written" -a -z "$strays"
hidden=$(grep -oE '"/(home|root|tmp|proc)/[^"]*"' "$trace_dir/calls" | sort -u | paste -sd ' ' || true)
check "the server touched nothing that the unit hides (${hidden:-nothing})" test -z "$hidden"
families=$(grep -oE 'socket(pair)?\(AF_[A-Z0-9]+' "$trace_dir/calls" | sed 's/.*(//' | sort -u | paste -sd ' ')
allowed_families=" $(unit_value "$unit" RestrictAddressFamilies) "
strays=""
for fam in $families; do [[ $allowed_families == *" $fam "* ]] || strays+="$fam "; done
check "RestrictAddressFamilies allows every socket the server opened (${families:-none})" \
    test -n "$families" -a -z "$strays"

echo "== remove"
find "$doc_root" -type f -exec sha256sum {} + | sort >"$work/site.before"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$name" >"$work/remove.log" 2>&1
check "apt-get remove takes the programs away" test ! -e "/usr/sbin/$name" -a ! -e "/usr/bin/$name-client"
check "apt-get remove leaves the served files alone" \
    bash -c "find '$doc_root' -type f -exec sha256sum {} + | sort | cmp -s - '$work/site.before'"
check "apt-get remove keeps the administrator's port" grep -qx "PORT=$port" "$env_file"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$name" >"$work/purge.log" 2>&1
check "apt-get purge removes the environment file, the logs and the enable link" \
    test ! -e "$env_file" -a ! -e "/var/log/$name" -a ! -L "$wants"
check "apt-get purge leaves the served files alone" \
    bash -c "find '$doc_root' -type f -exec sha256sum {} + | sort | cmp -s - '$work/site.before'"

finish
