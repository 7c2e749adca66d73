#!/usr/bin/env bash
# Builds both trees and runs every test under Wine: the 32-bit tree's suite
# (build/x86), then the 64-bit tree's (build/x64). Extra arguments go to
# ctest, for both. On a machine that runs no 32-bit programs the 32-bit suite
# and the 64-bit tests that start the 32-bit server (label x86) are skipped,
# with one line saying so, and the rest must pass. Fails when a suite that
# ran fails or cannot run.
#
# A test that fails is run once more and counts as passed only when that run
# passes; the first failure stays in the output. Under Wine a test program
# started while other programs of the session start and end their servers
# is, rarely (once in some hundred starts here), ended before it writes its
# first line: a fault of the session, not of the test, which a second run
# tells apart from a real failure, since a real one fails again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh" --tests
BUILD_DIR=$build "$root/scripts/build.sh"

# One Wine session and display for both suites; the subshell stops them.
(
    source "$root/scripts/winenv.sh"
    status=0
    if [ "$WINENV_RUNS_32BIT" = 1 ]; then
        ctest --test-dir "$build/x86" --output-on-failure --repeat until-pass:2 -j"$(nproc)" "$@" || status=1
        ctest --test-dir "$build/x64" --output-on-failure --repeat until-pass:2 -j"$(nproc)" "$@" || status=1
    else
        echo "test: skipped the 32-bit suite (build/x86) and the 64-bit tests labelled x86: $WINENV_NO_32BIT_REASON"
        ctest --test-dir "$build/x64" --output-on-failure --repeat until-pass:2 -j"$(nproc)" -LE '^x86$' "$@" || status=1
    fi
    exit $status
)
