#!/usr/bin/env bash
# Builds and runs the load and fault suite against the real server, then
# prints every case's figure and how long the suite took.
#
#   bash tests/load/run.sh [extra cmake arguments...]
#
# BUILD_DIR picks the build folder (default build-load); its DOC_ROOT is a
# folder of that build, which the suite fills. LOAD_FILTER picks cases (a
# GoogleTest filter); LOAD_SCALE shortens them (see load_test.cpp). Run as
# root on Debian it installs wrk when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-load}
filter=${LOAD_FILTER:-*}

# shellcheck source=tests/lib.sh
source tests/lib.sh
need_packages wrk

werror=OFF
[[ ${CI:-} == true ]] && werror=ON
# The load preset, in the folder asked for: its document root is a folder of
# that build.
cmake --preset load -B "$build" -DWERROR="$werror" -DDOC_ROOT="$PWD/$build/docroot" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)" --target load_test server server_capped >/dev/null

export LOAD_FIGURES=$PWD/$build/figures.txt
: >"$LOAD_FIGURES"
echo "load suite: $(nproc) cores, LOAD_SCALE=${LOAD_SCALE:-1}, cases '$filter'"
start=$(date +%s)
status=0
if [[ $filter == "*" ]]; then
    # The idle case spends half a minute waiting for its timers: it runs
    # beside the others, in a process of its own, since each holds
    # thousands of descriptors and a process may hold only so many.
    "$build/load_test" --gtest_filter='*Idle*' >"$build/load_idle.log" 2>&1 &
    idle=$!
    "$build/load_test" --gtest_filter='*:-*Idle*' || status=1
    if ! wait "$idle"; then
        status=1
        cat "$build/load_idle.log"
    else
        grep -E '^\[ +(RUN|OK|FIGURE) ' "$build/load_idle.log"
    fi
else
    "$build/load_test" --gtest_filter="$filter" || status=1
fi

echo "== load figures ($(($(date +%s) - start)) s in all)"
cat "$LOAD_FIGURES"
exit "$status"
