#!/usr/bin/env bash
# Configures and builds both trees: the 32-bit one in build/x86 and the 64-bit
# one in build/x64 (under $BUILD_DIR instead of build/ when it is set), each
# told where the other is. The 32-bit tree comes first: the 64-bit one takes
# its server and its fixture plug-ins (for the samples and the tests that mix
# both machines). Both run in one Wine prefix, build/wineprefix.
#
#   ./scripts/build.sh [PLATFORM:TARGET...]
#
# Without arguments it builds everything. With them, only the targets named,
# each with the tree it is in (x86:run x64:run x64:quenmoor-scan); a tree that
# none of them names is left as it is.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
declare -A targets=([x86]="" [x64]="")
for named in "$@"; do
    case $named in
        x86:?* | x64:?*) targets[${named%%:*}]+=" ${named#*:}" ;;
        *) echo "build: $named names no target of a tree (x86:TARGET or x64:TARGET)" >&2; exit 2 ;;
    esac
done
"$root/scripts/setup.sh"
# Builds into one folder wait for each other: a run started while the tests
# build finds the trees built when its turn comes.
mkdir -p "$build"
exec 9>"$build/.build.lock"
flock 9
for platform in x86 x64; do
    case $platform in
        x86) toolchain=mingw-w64-i686.cmake peer=x64 ;;
        x64) toolchain=mingw-w64-x86_64.cmake peer=x86 ;;
    esac
    only=()
    if [ $# -gt 0 ]; then
        [ -n "${targets[$platform]}" ] || continue
        read -ra only <<<"${targets[$platform]}"
        only=(--target "${only[@]}")
    fi
    cmake --no-warn-unused-cli -S "$root" -B "$build/$platform" \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
          -DPEER_BUILD_DIR="$build/$peer" -DWINE_PREFIX="$build/wineprefix" >/dev/null
    cmake --build "$build/$platform" -j"$(nproc)" "${only[@]}"
done
