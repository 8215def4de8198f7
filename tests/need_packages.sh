# shellcheck shell=bash
# need_packages, for the scripts that source it by this name; it lives in
# the shared library now.
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
