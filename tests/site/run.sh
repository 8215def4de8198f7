#!/usr/bin/env bash
# Builds the site build (-DSITE=ON) and runs its suite: the end-to-end tests
# in Chromium, with curl, wget, ApacheBench and h2load, and on raw sockets,
# and the tests both builds share that run its server or its record. The
# tests whose code is the same in either build (label shared, the site
# profile's parsing, resolution and answers among them) run in the default
# build's binaries, which test both profiles; SITE_LABEL=all runs them here too.
#
#   bash tests/site/run.sh [extra cmake arguments...]
#
# BUILD_DIR picks the build folder (default build-site); its DOC_ROOT is a
# folder of that build, where each test makes its site. Run as root on
# Debian it installs the clients when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build-site}

# shellcheck source=tests/need_packages.sh
source tests/need_packages.sh
# zlib and Brotli: the site build compresses with them, its tests decode.
need_packages g++ cmake make pkg-config zlib1g-dev libbrotli-dev libgtest-dev libgmock-dev \
    chromium fonts-dejavu-core curl wget apache2-utils nghttp2-client faketime

werror=OFF
[[ ${CI:-} == true ]] && werror=ON
cmake -S . -B "$build" -DWERROR="$werror" -DSITE=ON -DDOC_ROOT="$PWD/$build/docroot" "$@" \
    >/dev/null
cmake --build "$build" -j "$(nproc)"
# SITE_LABEL narrows the run to one label (e.g. site), or widens it to all.
label=(-LE shared)
if [[ ${SITE_LABEL:-} == all ]]; then
    label=()
elif [[ -n ${SITE_LABEL:-} ]]; then
    label=(-L "$SITE_LABEL")
fi
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" --timeout 300 \
    "${label[@]}"
