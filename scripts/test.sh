#!/usr/bin/env bash
# Builds everything and runs every test under Wine: the 64-bit host library's
# unit tests (build/x64), then the whole 32-bit suite. Extra arguments go to
# ctest, for both. Fails when either fails or cannot run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build "$root/scripts/build.sh"

status=0
# Each suite in a shell of its own, which stops the Wine and display it started.
(build=$build/x64 WINENV_ARCH=win64 && source "$root/scripts/winenv.sh" &&
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@") || status=1
(source "$root/scripts/winenv.sh" &&
    ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@") || status=1
exit $status
