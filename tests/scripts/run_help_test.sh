#!/usr/bin/env bash
# The run command's --help, as a user types it, in a built tree: the
# script's own usage, then the client's options (those of the library and of
# the client itself), exit code 0, and no scan.
#
#   BUILD_DIR=<the build folder, holding x86/ and x64/> run_help_test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:?run_help_test.sh needs BUILD_DIR}
output=$(mktemp)
trap 'rm -f "$output"' EXIT

fail() {
    echo "FAIL: $*"
    cat "$output"
    exit 1
}

for help in --help -h; do
    status=0
    BUILD_DIR=$build "$root/scripts/run.sh" --jobs 1 "$help" >"$output" 2>&1 || status=$?
    [ "$status" -eq 0 ] || fail "run.sh $help ended with $status"
    for wanted in '^Usage: ./scripts/run.sh \[OPTION...\] \[PATH...\]$' '^Options of quenmoor-scan' \
                  '^Usage: quenmoor-scan' '--catalogue PATH' '--dismiss-dialogs' '--report FILE' '--events'; do
        grep -q -e "$wanted" "$output" || fail "run.sh $help does not print $wanted"
    done
    ! grep -q -e 'run: scanning' -e 'modules found' -e '^Catalogue: ' "$output" || fail "run.sh $help scanned"
done
echo "run.sh --help and -h print the usage and the client's options, and scan nothing"
