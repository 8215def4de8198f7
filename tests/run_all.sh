#!/usr/bin/env bash
# Builds the project and runs every test.
#
#   bash tests/run_all.sh [extra cmake arguments...]
#
# BUILD_DIR picks the build folder (default: build). Run as root on Debian,
# it installs the packages the tests need; otherwise it names what is missing.
# Under CI (CI=true) warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
# faketime steps the wall clock under the server; util-linux brings unshare and
# prlimit for the tests that serve their own files or limit the address space.
# zlib and Brotli: the default build's server links neither, but its tests run
# the site profile too, whose coded forms they make and read.
packages=(g++ cmake make libgtest-dev libgmock-dev curl chromium faketime util-linux
    pkg-config zlib1g-dev libbrotli-dev)

# shellcheck source=tests/lib.sh
source tests/lib.sh
need_packages "${packages[@]}"

werror=OFF
[[ ${CI:-} == true ]] && werror=ON
jobs=$(nproc)

cmake -S . -B "$BUILD_DIR" -DWERROR="$werror" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$jobs"
# --no-tests=error: a configure that found no GoogleTest must not pass green.
# The tests' COST puts the slow ones (the timeouts wait a minute) first, so
# they overlap the rest.
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$jobs" --timeout 300
