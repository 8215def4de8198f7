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
packages=(g++ cmake make libgtest-dev libgmock-dev curl chromium)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
        echo "installing: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
    else
        echo "tests/run_all.sh: missing packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi

werror=OFF
[[ ${CI:-} == true ]] && werror=ON
jobs=$(nproc)

cmake -S . -B "$BUILD_DIR" -DWERROR="$werror" "$@" >/dev/null
cmake --build "$BUILD_DIR" -j "$jobs"
# --no-tests=error: a configure that found no GoogleTest must not pass green.
# The tests' COST puts the slow ones (the timeouts wait a minute) first, so
# they overlap the rest.
ctest --test-dir "$BUILD_DIR" --output-on-failure --no-tests=error -j "$jobs" --timeout 300
