#!/usr/bin/env bash
# The main job: builds the client and both scan servers, then scans plug-ins
# into a catalogue with quenmoor-scan (the 64-bit client, which sends each
# module to the server of its own machine) and prints its table of what was
# found and of every failure with its reason.
#
#   ./scripts/run.sh [quenmoor-scan options] [PATH...]
#
# PATHs (and the files the options name) may be in Unix or Windows form. With
# WINEPREFIX set, plug-ins are scanned in that prefix, so that they see their
# own prefix, licences and registry; otherwise in the build's own prefix.
# Without a PATH it scans the bundled samples, 32-bit and 64-bit ones in one
# folder (one of them crashes on purpose), into build/samples-catalogue.json.
# On a machine that runs no 32-bit programs the 32-bit plug-ins are reported
# as not scanned, with the reason, and the rest are scanned.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
echo "run: building into $build" >&2
BUILD_DIR=$build "$root/scripts/build.sh" >/dev/null
[ -n "${WINEPREFIX:-}" ] && export WINENV_USER_PREFIX=1
source "$root/scripts/winenv.sh"

# The 64-bit client, with both servers beside it, through Wine's 64-bit
# loader; in a user's prefix made for 32-bit Windows only, which runs no
# 64-bit program, the 32-bit client, which leaves 64-bit plug-ins unscanned.
run_wine=$winenv_wine
client=$build/x64/bin/quenmoor-scan.exe
platform_missing=0
if [ -n "${WINENV_USER_PREFIX:-}" ] && grep -qs '^#arch=win32' "$WINEPREFIX/system.reg"; then
    echo "run: $WINEPREFIX is a 32-bit prefix: 64-bit plug-ins are left unscanned" >&2
    run_wine=$winenv_wine32
    client=$build/x86/bin/quenmoor-scan.exe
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

arguments=()
paths=0
catalogue=0
takes_value=0
for argument in "$@"; do
    if [ "$takes_value" = path ]; then
        arguments+=("$(windows_path "$argument")"); takes_value=0; continue
    elif [ "$takes_value" = value ]; then
        arguments+=("$argument"); takes_value=0; continue
    fi
    case "$argument" in
        --catalogue=* | --dump-folder=* | --server=* | --server-x86=* | --server-x64=*)
            [ "${argument%%=*}" = --catalogue ] && catalogue=1
            arguments+=("${argument%%=*}=$(windows_path "${argument#*=}")") ;;
        --catalogue | --dump-folder | --server | --server-x86 | --server-x64)
            [ "$argument" = --catalogue ] && catalogue=1
            arguments+=("$argument"); takes_value=path ;;
        --timeout | --request-limit | --jobs | --modules-per-server) arguments+=("$argument"); takes_value=value ;;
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
