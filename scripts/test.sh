#!/usr/bin/env bash
# Builds everything and runs every test under Wine: the whole 32-bit suite,
# then the 64-bit host library's unit tests (build/x64). Extra arguments go to
# ctest, for both. Fails when either fails or cannot run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build "$root/scripts/build.sh"

status=0
# Each suite in a shell of its own, which stops the Wine and display it started.
(source "$root/scripts/winenv.sh" &&
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@") || status=1
(build=$build/x64 WINENV_ARCH=win64 && source "$root/scripts/winenv.sh" &&
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@") || status=1
exit $status
