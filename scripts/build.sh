#!/usr/bin/env bash
# Configures and builds both trees: the 32-bit one in build/x86 and the 64-bit
# one in build/x64 (under $BUILD_DIR instead of build/ when it is set), each
# told where the other is. The 32-bit tree comes first: the 64-bit one takes
# its server and its fixture plug-ins (for the samples and the tests that mix
# both machines). Both run in one Wine prefix, build/wineprefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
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
    cmake --no-warn-unused-cli -S "$root" -B "$build/$platform" \
          -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" \
          -DPEER_BUILD_DIR="$build/$peer" -DWINE_PREFIX="$build/wineprefix" >/dev/null
    cmake --build "$build/$platform" -j"$(nproc)"
done
