#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer) and runs each for a bounded time
# on a copy of the committed seed corpus, all six at once, in one build of
# both profiles: fuzz_parse and fuzz_connection (the design profile's
# record, its answers byte for byte), fuzz_resolve, fuzz_site_target (the
# site profile's target decoding), fuzz_site_parse and fuzz_site_connection
# (the site profile's parser and record against a framing model). The build
# is the site build (preset fuzz-site), whose record holds either profile.
# Prints each target's executions; a crash fails the run and leaves its
# input under the build's artifacts/.
#
#   bash fuzz/run.sh [SECONDS]        (default 60 each; BUILD_DIR=build-fuzz-site)
#
# Run as root on Debian it installs clang and its runtime when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${BUILD_DIR:-build-fuzz-site}

# shellcheck source=tests/lib.sh
source tests/lib.sh
need_packages clang libclang-rt-14-dev

targets=(parse connection resolve site_target site_parse site_connection)
cmake --preset fuzz-site -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >/dev/null

mkdir -p "$build/artifacts"
for t in "${targets[@]}"; do
    # A working copy: what a run adds stays in the build, not in the tree.
    mkdir -p "$build/corpus-$t"
    cp fuzz/corpus/* "$build/corpus-$t/"
    "$build/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -dict=fuzz/http.dict -artifact_prefix="$build/artifacts/$t-" \
        "$build/corpus-$t" >"$build/fuzz_$t.log" 2>&1 &
    eval "pid_$t=$!"
done
failed=0
for t in "${targets[@]}"; do
    pid=pid_$t
    if wait "${!pid}"; then
        runs=$(grep -ao 'Done [0-9]* runs in [0-9]* second' "$build/fuzz_$t.log" | tail -1)
        corpus=$(find "$build/corpus-$t" -type f | wc -l)
        read -r _ n _ _ s _ <<<"$runs"
        echo "fuzz_$t: $n executions in $s s, no crash; corpus of $corpus inputs"
    else
        failed=1
        echo "fuzz_$t: FAILED; the end of its log:"
        tail -40 "$build/fuzz_$t.log"
        ls "$build/artifacts/$t-"* 2>/dev/null || true
    fi
done
exit "$failed"
