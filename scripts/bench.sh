#!/usr/bin/env bash
# Builds both trees and runs the benchmarks and the soaks under Wine, printing
# their figures. The benchmarks of the 64-bit tree measure the servers of both
# platforms side by side (the 32-bit figures of the scan benchmark come from
# the 32-bit tree's own build of it); the soak runs against each server. The
# catalogue benchmarks scan 500, 2,000 and 10,000 modules, which takes them
# some twenty minutes on a 2-core machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
NO_XVFB=${NO_XVFB:-1} source "$root/scripts/winenv.sh"
[ "$WINENV_RUNS_32BIT" = 1 ] || echo "bench: no 32-bit figures: $WINENV_NO_32BIT_REASON"
for program in roundtrip scan-bench reallike-bench catalogue-io-bench catalogue-bench preflight-bench flood-bench; do
    "$build/x64/wine-run" "$build/x64/bin/$program.exe"
done
for platform in x86 x64; do
    [ "$platform" = x86 ] && [ "$WINENV_RUNS_32BIT" != 1 ] && continue
    echo "soak of the $platform server:"
    "$build/$platform/wine-run" "$build/$platform/bin/soak.exe"
done
