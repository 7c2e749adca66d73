#!/usr/bin/env bash
# The main job: builds what a run needs (the scan servers, the client it
# starts and the sample plug-ins), then scans plug-ins into a catalogue with
# quenmoor-scan and prints its table of what was found and of every failure
# with its reason. usage() below says how it is used.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}

usage() {
    cat <<USAGE
Usage: ./scripts/run.sh [OPTION...] [PATH...]

Builds what a scan needs (the scan servers, the client and the sample
plug-ins; ./scripts/test.sh builds the rest), then scans plug-ins into a
catalogue with quenmoor-scan and prints its table of what was found and of
every failure with its reason.

  PATH...     plug-in files and folders, in Unix or Windows form. Without
              any, nor --standard-folders (the folders where plug-ins are
              installed in the prefix), it scans the bundled samples (32-bit and 64-bit ones in one
              folder, one of which crashes on purpose) into
              samples-catalogue.json in the build folder.
  OPTION...   any option of quenmoor-scan, below; the files and folders they
              name may be in Unix or Windows form too, and so may the start
              of an --exclude pattern (~/.wine/drive_c/VST/Old*). The paths
              it prints are shown in Unix form wherever Wine maps them to one
              (it is given --unix-paths); the catalogue keeps Windows paths,
              which programs in the prefix read.
  -h, --help  prints this and scans nothing.

Environment:
  WINEPREFIX  the Wine prefix to scan in, so that the plug-ins see their own
              prefix, licences and registry; nothing in it is changed. In a
              prefix made for 32-bit Windows only the 32-bit client scans,
              and 64-bit plug-ins are left unscanned. Without it, the scan
              runs in the build folder's own prefix.
  BUILD_DIR   the build folder, here $build.

On a machine that runs no 32-bit programs the 32-bit plug-ins are reported as
not scanned, with the reason, and the rest are scanned.

Examples:
  ./scripts/run.sh
  WINEPREFIX=~/.wine ./scripts/run.sh --standard-folders
  ./scripts/run.sh --report ~/plugins.html ~/.wine/drive_c/VstPlugins

USAGE
}

help=0
for argument in "$@"; do
    case "$argument" in
        -h | --help) help=1 ;;
    esac
done
# The 64-bit client, with both servers beside it; in a user's prefix made for
# 32-bit Windows only, which runs no 64-bit program, the 32-bit client, which
# leaves 64-bit plug-ins unscanned.
client_platform=x64
if [ -n "${WINEPREFIX:-}" ] && grep -qs '^#arch=win32' "$WINEPREFIX/system.reg"; then
    client_platform=x86
fi
client=$build/$client_platform/bin/quenmoor-scan.exe

if [ "$help" = 1 ]; then
    usage
    # The client's options come from the client itself: a client not built
    # yet is built alone, without the rest of the run.
    if [ ! -f "$client" ]; then
        echo "run: building the client to list its options" >&2
        BUILD_DIR=$build "$root/scripts/build.sh" "$client_platform:quenmoor-scan" >/dev/null
    fi
else
    "$root/scripts/setup.sh"
    echo "run: building the servers, the client and the samples into $build" >&2
    BUILD_DIR=$build "$root/scripts/build.sh" x86:run x64:run "$client_platform:quenmoor-scan" >/dev/null
fi
[ -n "${WINEPREFIX:-}" ] && export WINENV_USER_PREFIX=1
# The client's options are text on a console: no display for them.
[ "$help" = 1 ] && export NO_XVFB=1
source "$root/scripts/winenv.sh"

# Each client through the Wine loader of its platform.
run_wine=$winenv_wine
[ "$client_platform" = x86 ] && run_wine=$winenv_wine32
if [ "$help" = 1 ]; then
    echo "Options of quenmoor-scan (the client):"
    "$run_wine" "$client" --help </dev/null
    exit
fi
platform_missing=0
if [ "$client_platform" = x86 ]; then
    echo "run: $WINEPREFIX is a 32-bit prefix: 64-bit plug-ins are left unscanned" >&2
    platform_missing=1
elif [ "$WINENV_RUNS_32BIT" != 1 ]; then
    echo "run: 32-bit plug-ins are left unscanned: $WINENV_NO_32BIT_REASON" >&2
    platform_missing=1
fi

# A Windows path for anything that is not one already: an absolute or
# relative Unix path, existing or not.
windows_path() {
    case "$1" in
        [A-Za-z]:\\* | [A-Za-z]:/* | \\\\*) printf '%s' "$1" ;;
        *) "$run_wine" winepath.exe -w "$(realpath -m -- "$1")" 2>/dev/null | tr -d '\r' ;;
    esac
}

# An --exclude pattern in Windows form: one that begins with a Unix path
# (/, ./ or ../) has the folders before its first wildcard turned into their
# Windows path, and its separators into backslashes; any other pattern
# ("*\Bridged\*", "*.dll") is matched as it is.
windows_pattern() {
    case "$1" in
        /* | ./* | ../*)
            local head=${1%%[*?]*}
            local folder=${head%/*} rest=${1#"${head%/*}"}
            [ -n "$folder" ] || folder=/
            printf '%s%s' "$(windows_path "$folder")" "${rest//\//\\}" | sed 's/\\\\*/\\/g' ;;
        *) printf '%s' "$1" ;;
    esac
}

# Paths for people in the form they are typed here; the catalogue keeps the
# Windows ones.
arguments=(--unix-paths)
paths=0
catalogue=0
takes_value=0
for argument in "$@"; do
    if [ "$takes_value" = path ]; then
        arguments+=("$(windows_path "$argument")"); takes_value=0; continue
    elif [ "$takes_value" = pattern ]; then
        arguments+=("$(windows_pattern "$argument")"); takes_value=0; continue
    elif [ "$takes_value" = value ]; then
        arguments+=("$argument"); takes_value=0; continue
    fi
    case "$argument" in
        --catalogue=* | --dump-folder=* | --report=* | --server=* | --server-x86=* | --server-x64=*)
            [ "${argument%%=*}" = --catalogue ] && catalogue=1
            arguments+=("${argument%%=*}=$(windows_path "${argument#*=}")") ;;
        --catalogue | --dump-folder | --report | --server | --server-x86 | --server-x64)
            [ "$argument" = --catalogue ] && catalogue=1
            arguments+=("$argument"); takes_value=path ;;
        --exclude=*) arguments+=("--exclude=$(windows_pattern "${argument#*=}")") ;;
        --exclude) arguments+=("$argument"); takes_value=pattern ;;
        --timeout | --request-limit | --catalogue-retry | --jobs | --modules-per-server) arguments+=("$argument"); takes_value=value ;;
        # The folders where plug-ins are installed in the prefix: what to scan
        # instead of the samples.
        --standard-folders) arguments+=("$argument"); paths=$((paths + 1)) ;;
        -*) arguments+=("$argument") ;;
        *) arguments+=("$(windows_path "$argument")"); paths=$((paths + 1)) ;;
    esac
done

# The client runs as a child, not in this shell's place, so that the display
# and Wine's server started above are stopped when it ends.
client=("$run_wine" "$client")
status=0
if [ "$paths" -eq 0 ]; then
    echo "run: scanning the sample plug-ins in $build/x64/samples" >&2
    [ "$catalogue" -eq 0 ] && arguments=(--catalogue "$(windows_path "$build/samples-catalogue.json")" "${arguments[@]}")
    # Standard error holds the client's own errors, shown once it ends.
    errors=$(mktemp)
    trap 'rm -f "$errors"; winenv_cleanup' EXIT
    "${client[@]}" "${arguments[@]}" "$(windows_path "$build/x64/samples")" 2>"$errors" || status=$?
    cat "$errors" >&2
    # Exit code 1 says that some modules failed: the crashing sample does.
    # Exit code 3 with no error of the client's own says that some were left
    # unscanned: those of a platform this machine or prefix cannot run, as
    # said above.
    [ "$status" -eq 1 ] && status=0
    if [ "$status" -eq 3 ] && [ "$platform_missing" = 1 ] && ! grep -q '^quenmoor-scan: ' "$errors"; then
        status=0
    fi
    exit "$status"
fi
"${client[@]}" "${arguments[@]}" || status=$?
exit "$status"
