#!/usr/bin/env bash
# The run command with --standard-folders, as a Linux user runs it in a
# prefix, here the build's own: VSTPluginsPath in the prefix's registry names
# a folder of plug-ins made for the test, which is scanned instead of the
# samples; the standard folders that do not exist there are skipped quietly.
# The closing table lists the folder and shows every path in its Unix form;
# the catalogue keeps Windows paths. The registry value is removed at the end.
#
#   BUILD_DIR=<the build folder, holding x86/ and x64/> run_standard_folders_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?run_standard_folders_test.sh needs BUILD_DIR}
wine_run=$build/x64/wine-run
work=$(mktemp -d)
key='HKLM\SOFTWARE\VST'
trap '"$wine_run" reg delete "$key" /v VSTPluginsPath /f >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*"
    cat "$work/run.out"
    exit 1
}

installed="$work/Installed Plug-ins"
mkdir "$installed"
cp "$build/x64/fixtures/fx_effect.dll" "$installed/Delay.dll"
cp "$build/x64/fixtures/fx_effect.dll" "$installed/crash.dll"
printf 'crash=entry\n' >"$installed/crash.cfg"
windows_installed="Z:$(printf '%s' "$installed" | tr / '\\')"
"$wine_run" reg add "$key" /v VSTPluginsPath /t REG_SZ /d "$windows_installed" /f >/dev/null 2>&1 ||
    { echo "FAIL: cannot set $key VSTPluginsPath in the prefix"; exit 1; }

status=0
BUILD_DIR=$build "$root/scripts/run.sh" --standard-folders --catalogue "$work/catalogue.json" >"$work/run.out" 2>&1 ||
    status=$?
# The crashing module fails the run.
[ "$status" -eq 1 ] || fail "run.sh --standard-folders ended with $status"
grep -q 'run: scanning the sample plug-ins' "$work/run.out" && fail "the samples were scanned"
grep -qxF 'Standard folders scanned:' "$work/run.out" || fail "no list of the standard folders scanned"
grep -qxF "  $installed" "$work/run.out" || fail "the registry's folder is not listed in its Unix form"
grep -qF "  crash$(printf '%15s' '')$installed/crash.dll: crashed" "$work/run.out" ||
    fail "the failure does not name the module by its Unix path"
grep -qE '^2 modules, 1 plug-in' "$work/run.out" || fail "not the two modules of the folder"
grep -qxF "Catalogue: $work/catalogue.json" "$work/run.out" || fail "the catalogue is not named by its Unix path"
grep -q '[A-Za-z]:\\' "$work/run.out" && fail "a Windows path is shown"
grep -qF "\"$(printf '%s' "$windows_installed" | sed 's/\\/\\\\/g')\\\\Delay.dll\"" "$work/catalogue.json" ||
    fail "the catalogue does not keep the Windows path: $(cat "$work/catalogue.json")"
echo "run.sh --standard-folders scans the prefix's plug-in folders and shows them by their Unix paths"
