#!/usr/bin/env bash
# HTTPS and HTTP/2 in front of the site build, as it is meant to be served:
# HAProxy terminates TLS with a certificate of a throwaway CA made here,
# offers h2 and http/1.1 by ALPN, and speaks HTTP/1.1 with reused
# connections to two hosts, each a network namespace of this run:
#
#   namespace LB: HAProxy on 127.0.0.1, the clients (curl, Chromium), a bridge 10.231.0.254/24
#   namespace H1, H2: one server each, on 10.231.0.1 and 10.231.0.2, linked by veth
#
# It shows curl getting every file byte for byte over HTTP/2 (and over
# HTTP/1.1 on TLS), the certificate checked against the test CA only, and a
# page whose stylesheet, script and image load over h2 in headless
# Chromium, which trusts the test key alone. The run removes what it made.
#
#   bash tests/ops/tls_test.sh      (as root; BUILD_DIR, default build-site-tls)
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh"
require_root
need_packages g++ cmake make haproxy iproute2 curl openssl chromium python3

hosts=2
name=webserverd.test
build=$OPS_ROOT/${BUILD_DIR:-build-site-tls}
site=$build/docroot

echo "== build the quiet site server, serving a folder of its build"
mkdir -p "$site"
build_quiet_server "$build" -DWERROR=ON -DSITE=ON -DDOC_ROOT="$site"
server=$build/server

work=$(mktemp -d)
on_exit "rm -rf '$work'"

# The page checks itself once everything it names has loaded, and writes what
# it found, the protocol of each load among it, where --dump-dom shows it.
find "$site" -mindepth 1 -delete
cat >"$site/index.html" <<'EOF'
<!doctype html>
<html><head><meta charset="utf-8"><title>over TLS</title>
<link rel="stylesheet" href="style.css">
<script src="app.js"></script>
</head><body><img id="pixel" src="pixel.png" alt=""><pre id="result"></pre></body></html>
EOF
printf 'body { color: rgb(1, 2, 3); }\n' >"$site/style.css"
cat >"$site/app.js" <<'EOF'
window.addEventListener("load", () => {
  const lines = ["script=ran",
                 "color=" + getComputedStyle(document.body).color,
                 "png=" + document.getElementById("pixel").naturalWidth];
  const loads = performance.getEntriesByType("navigation")
                    .concat(performance.getEntriesByType("resource"));
  for (const e of loads) lines.push("protocol " + new URL(e.name).pathname + "=" + e.nextHopProtocol);
  document.getElementById("result").textContent = lines.join("\n") + "\n";
});
EOF
python3 - "$site/pixel.png" <<'EOF'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
width, height = 3, 2
rows = b"".join(b"\0" + b"\x10\x20\x30" * width for _ in range(height))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
EOF
# Large enough to take many HTTP/2 frames and TLS records.
head -c 300000 /dev/urandom >"$site/large.bin"
files=(index.html style.css app.js pixel.png large.bin)

echo "== a throwaway CA and the site's certificate"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=webserverd test CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" \
    -keyout "$work/site.key" -out "$work/site.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$name" >"$work/site.ext"
openssl x509 -req -days 2 -in "$work/site.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -extfile "$work/site.ext" -out "$work/site.pem" 2>/dev/null
cat "$work/site.pem" "$work/site.key" >"$work/haproxy.pem"
check "the site's certificate is signed by the test CA" \
    openssl verify -CAfile "$work/ca.pem" -purpose sslserver "$work/site.pem"

echo "== make the hosts"
start_hosts "$hosts"

echo "== start HAProxy"
cat >"$work/haproxy.cfg" <<EOF
global
    maxconn 1000
    stats socket $work/stats.sock mode 600 level admin
    log stdout format raw local0 info
    ssl-default-bind-options ssl-min-ver TLSv1.2

defaults
    mode http
    log global
    option httplog
    timeout connect 300ms
    timeout client 10s
    timeout server 5s
    retries 2
    retry-on conn-failure empty-response response-timeout
    option redispatch 1

frontend web
    bind 127.0.0.1:$front ssl crt $work/haproxy.pem alpn h2,http/1.1
    option forwardfor
    default_backend hosts

backend hosts
    balance roundrobin
    http-reuse always
    option httpchk GET /index.html HTTP/1.1
    http-check send hdr Host $name
    http-check expect status 200
    default-server inter 500ms fall 2 rise 2
$(backend_servers "$hosts")
EOF
start_haproxy "$hosts"

url() { echo "https://$name:$front/$1"; }
# fetch FILE CURL-ARGS...: prints "VERSION STATUS" and leaves the body in $work/got.
fetch() {
    local f=$1
    shift
    in_lb curl -s --max-time 10 --resolve "$name:$front:127.0.0.1" --cacert "$work/ca.pem" \
        -o "$work/got" -w '%{http_version} %{http_code}' "$@" "$(url "$f")" || true
}

echo "== curl over HTTP/2 and over HTTP/1.1 on TLS"
# backend_sum FIELD: FIELD of HAProxy's stats summed over the hosts.
backend_sum() {
    local i sum=0
    for ((i = 1; i <= hosts; i++)); do sum=$((sum + $(ops_hastat "$work/stats.sock" hosts "h$i" "$1"))); done
    echo "$sum"
}
opened_before=$(backend_sum connect)
sessions_before=$(backend_sum stot)
for proto in --http2 --http1.1; do
    want=$([[ $proto == --http2 ]] && echo "2 200" || echo "1.1 200")
    for ((round = 0; round < 4; round++)); do
        for f in "${files[@]}"; do
            got=$(fetch "$f" "$proto")
            if [[ $got != "$want" ]] || ! cmp -s "$site/$f" "$work/got"; then
                fail "curl $proto $f: got '$got', or not the file byte for byte"
                continue 3
            fi
        done
    done
    pass "curl $proto: every file, four times over, answered '$want' and byte for byte"
done
opened=$(($(backend_sum connect) - opened_before))
served=$(($(backend_sum stot) - sessions_before))
# The requests come one after another, so one open connection a host would
# do; a quarter leaves room for one lost to a timeout.
check "HAProxy reused its HTTP/1.1 connections to the hosts: $served requests over $opened connections" \
    test "$served" -ge 40 -a $((opened * 4)) -le "$served"
got=$(fetch index.html --http2 -I)
check "HTTP/2 HEAD answers 200 with the site's headers" \
    bash -c "[[ '$got' == '2 200' ]] && grep -qi '^content-type: text/html' '$work/got'"
# One connection, many streams: HAProxy multiplexes them onto its reused
# backend connections.
streams=()
for ((k = 0; k < 40; k++)); do streams+=(-o "$work/p$k" "$(url large.bin)"); done
in_lb curl -s --max-time 20 --http2 --resolve "$name:$front:127.0.0.1" --cacert "$work/ca.pem" \
    --no-progress-meter --parallel --parallel-max 20 "${streams[@]}" || true
same=0
for ((k = 0; k < 40; k++)); do cmp -s "$site/large.bin" "$work/p$k" && same=$((same + 1)); done
check "40 parallel HTTP/2 streams of large.bin on one connection all arrive whole ($same of 40)" test "$same" = 40

code=$(in_lb curl -s --max-time 5 --resolve "$name:$front:127.0.0.1" -o /dev/null -w '%{http_code}' \
    "$(url index.html)" || true)
check "without the test CA curl refuses the certificate (status '$code')" test "$code" = 000

echo "== the page in headless Chromium, over h2"
# Chromium trusts exactly the site's key, as a browser given the test CA
# would trust the certificate.
spki=$(openssl x509 -in "$work/site.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
profile=$work/chromium
mkdir -p "$profile"
chromium_args=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync "--user-data-dir=$profile"
    "--ignore-certificate-errors-spki-list=$spki" "--host-resolver-rules=MAP $name 127.0.0.1"
    --virtual-time-budget=10000 --dump-dom)
[[ $(id -u) -ne 0 ]] || chromium_args+=(--no-sandbox)
in_lb timeout 90 chromium "${chromium_args[@]}" "$(url index.html)" >"$work/dom" 2>"$work/chromium.err" || true
result=$(sed -n '/<pre id="result">/,/<\/pre>/p' "$work/dom")
for expected in "script=ran" "color=rgb(1, 2, 3)" "png=3" "protocol /index.html=h2" \
    "protocol /style.css=h2" "protocol /app.js=h2" "protocol /pixel.png=h2"; do
    check "Chromium: $expected" grep -qF -- "$expected" <<<"$result"
done
[[ -n $result ]] || tail -n 20 "$work/chromium.err"

kill -TERM "$haproxy_pid"
wait_exit "$haproxy_pid" 10
for ((i = 1; i <= hosts; i++)); do
    kill -TERM "${server_pid[$i]}"
    wait_exit "${server_pid[$i]}" 20
    check "SIGTERM stops the server of host $i with exit status 0" test "$exit_status" = 0
done

finish
