#!/usr/bin/env bash
# Two runs of the run command at once in one build, beside the tests that use
# its Wine prefix: the run that ends first must stop nothing the other still
# uses. Scan B holds a plug-in that hangs for the whole silence limit, so it
# is surely in the middle of its scan when scan A, of the samples, ends; both
# must finish with their whole catalogues.
#
#   BUILD_DIR=<the build folder, holding x86/ and x64/> shared_prefix_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?shared_prefix_test.sh needs BUILD_DIR}
work=$(mktemp -d)
b=
trap '[ -n "$b" ] && kill "$b" 2>/dev/null; rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    for log in "$work"/*.out; do
        echo "--- ${log##*/}"
        cat "$log"
    done
    exit 1
}

mkdir "$work/hangs"
cp "$build/x64/fixtures/fx_effect.dll" "$work/hangs/hang.dll"
printf 'hang=entry\n' >"$work/hangs/hang.cfg"

BUILD_DIR=$build "$root/scripts/run.sh" --timeout 150 --catalogue "$work/b.json" "$work/hangs" >"$work/b.out" 2>&1 &
b=$!
# Scan A starts once scan B's client has planned its scan.
for _ in $(seq 1200); do
    grep -q ' to scan$' "$work/b.out" && break
    kill -0 "$b" 2>/dev/null || fail "scan B ended before it began to scan"
    sleep 0.5
done
grep -q ' to scan$' "$work/b.out" || fail "scan B did not begin to scan within 10 minutes"

a_status=0
BUILD_DIR=$build "$root/scripts/run.sh" --catalogue "$work/a.json" >"$work/a.out" 2>&1 || a_status=$?
[ "$a_status" -eq 0 ] || fail "scan A ended with $a_status"
kill -0 "$b" 2>/dev/null || fail "scan B ended before scan A did: the runs did not overlap"
grep -q "^Catalogue: " "$work/a.out" || fail "scan A did not finish its catalogue"

b_status=0
wait "$b" || b_status=$?
b=
# The hanging plug-in is a failure: exit code 1, with its outcome recorded.
[ "$b_status" -eq 1 ] || fail "scan B ended with $b_status"
grep -q '"outcome": "hang"' "$work/b.json" || fail "scan B's catalogue lacks the hang"
grep -q 'no answer for 150 s' "$work/b.out" || fail "scan B did not report the hang"
echo "both runs finished: A with the samples, B with its hang"
