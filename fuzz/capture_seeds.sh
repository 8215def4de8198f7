#!/usr/bin/env bash
# The client commands below are single-quoted on purpose: each expands
# $URL in the shell that runs it.
# shellcheck disable=SC2016
# Captures the seed corpus: the requests curl, Chromium and wrk really send,
# each caught by seed_catcher on a loopback port, written to fuzz/corpus/.
#
#   bash fuzz/capture_seeds.sh BUILD_DIR     (a build with -DFUZZ=ON)
#
# Only needed when a client's requests change; the corpus is committed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: capture_seeds.sh BUILD_DIR}
catcher=$build/seed_catcher
out=fuzz/corpus
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# catch NAME CLIENT-COMMAND...: the command gets the base URL in $URL.
catch() {
    local name=$1
    shift
    "$catcher" "$tmp/$name" 1 >"$tmp/port" &
    local pid=$!
    for _ in $(seq 50); do [[ -s $tmp/port ]] && break; sleep 0.1; done
    URL="http://127.0.0.1:$(cat "$tmp/port")" "$@" >/dev/null 2>&1 || true
    wait "$pid"
    cp "$tmp/$name-0" "$out/$name"
    echo "caught $name ($(wc -c <"$out/$name") bytes)"
}

sandbox=()
[[ $(id -u) -eq 0 ]] && sandbox=(--no-sandbox)
profile=$(mktemp -d -p "$tmp")

catch curl-get bash -c 'curl -s --max-time 5 "$URL/index.html"'
catch curl-keep-alive bash -c 'curl -s --max-time 5 -H "Connection: keep-alive" "$URL/dir/a.html"'
# Through the catcher as a proxy, curl sends the absolute form.
catch curl-absolute-form bash -c 'curl -s --max-time 5 -x "$URL" http://localhost/dir/sub/d.html'
catch curl-post-body bash -c 'curl -s --max-time 5 --data "a=1&b=2" "$URL/index.html"'
catch curl-get-body bash -c 'curl -s --max-time 5 -X GET --data "a=1&b=2" "$URL/empty.html"'
# Targets that reach every branch of the resolution, as curl sends them.
catch curl-query bash -c 'curl -s --max-time 5 "$URL/index.html?v=2"'
catch curl-dot-segments bash -c 'curl -s --max-time 5 --path-as-is "$URL/dir/../closed/b.html"'
catch curl-pass-only bash -c 'curl -s --max-time 5 "$URL/passonly/c.html"'
catch curl-folder-slash bash -c 'curl -s --max-time 5 "$URL/readonly/"'
catch curl-link bash -c 'curl -s --max-time 5 "$URL/dirlink/a.html"'
catch wrk-keep-alive bash -c 'timeout 5 wrk -t1 -c1 -d1s "$URL/index.html"'
catch wrk-close bash -c 'timeout 5 wrk -t1 -c1 -d1s -H "Connection: close" "$URL/big.html"'
catch chromium-get bash -c 'timeout 60 chromium --headless "$@" --disable-gpu --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$0" --dump-dom "$URL/index.html"' "$profile" "${sandbox[@]}"
