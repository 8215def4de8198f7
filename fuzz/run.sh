#!/usr/bin/env bash
# Builds the fuzz targets of both builds with clang (AddressSanitizer,
# UndefinedBehaviorSanitizer and libFuzzer) and runs each for a bounded time
# on a copy of the committed seed corpus, all six at once: the default
# build's fuzz_parse, fuzz_connection, fuzz_resolve, fuzz_site_target and
# fuzz_site_parse (the site profile's target decoding and parser, which run
# in either build), and the site build's fuzz_site_connection (its record
# against a framing model). Prints each target's executions; a crash fails
# the run and leaves its input under that build's artifacts/.
#
#   bash fuzz/run.sh [SECONDS]        (default 60 each; BUILD_DIR=build-fuzz,
#                                      SITE_BUILD_DIR=build-fuzz-site)
#
# Run as root on Debian it installs clang and its runtime when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${BUILD_DIR:-build-fuzz}
site_build=${SITE_BUILD_DIR:-build-fuzz-site}

# shellcheck source=tests/lib.sh
source tests/lib.sh
need_packages clang libclang-rt-14-dev

# The record takes its build's profile, so the site's record has its own folder.
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_parse fuzz_connection fuzz_resolve fuzz_site_target \
    fuzz_site_parse >/dev/null
cmake --preset fuzz-site -B "$site_build" >/dev/null
cmake --build "$site_build" -j "$(nproc)" --target fuzz_site_connection >/dev/null

# Each target as NAME:BUILD.
targets=(parse:"$build" connection:"$build" resolve:"$build" site_target:"$build"
    site_parse:"$build" site_connection:"$site_build")
for entry in "${targets[@]}"; do
    t=${entry%%:*}
    dir=${entry#*:}
    mkdir -p "$dir/artifacts"
    # A working copy: what a run adds stays in the build, not in the tree.
    mkdir -p "$dir/corpus-$t"
    cp fuzz/corpus/* "$dir/corpus-$t/"
    "$dir/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -dict=fuzz/http.dict -artifact_prefix="$dir/artifacts/$t-" \
        "$dir/corpus-$t" >"$dir/fuzz_$t.log" 2>&1 &
    eval "pid_$t=$!"
done
failed=0
for entry in "${targets[@]}"; do
    t=${entry%%:*}
    dir=${entry#*:}
    pid=pid_$t
    if wait "${!pid}"; then
        runs=$(grep -ao 'Done [0-9]* runs in [0-9]* second' "$dir/fuzz_$t.log" | tail -1)
        corpus=$(find "$dir/corpus-$t" -type f | wc -l)
        read -r _ n _ _ s _ <<<"$runs"
        echo "fuzz_$t: $n executions in $s s, no crash; corpus of $corpus inputs"
    else
        failed=1
        echo "fuzz_$t: FAILED; the end of its log:"
        tail -40 "$dir/fuzz_$t.log"
        ls "$dir/artifacts/$t-"* 2>/dev/null || true
    fi
done
exit "$failed"
