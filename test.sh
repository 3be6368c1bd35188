#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole suite.
#   ./test.sh                 default build, every test
#   ./test.sh -L library      only one subsystem's tests (any ctest arguments pass through)
# With CI=true (or ZORVAN_SANITIZERS=1) the tsan preset also builds and runs the threaded
# layers' tests, and the asan preset the parsers' and outside-input layers' tests and then the
# fuzz targets (ZORVAN_FUZZ_TOTAL_SECONDS between them all). Every phase prints its time.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
source scripts/common.sh

jobs=$(nproc)
status=0
skipped=0
failures=$(mktemp)
trap 'rm -f "$failures"' EXIT

# A clean checkout has no test times of its own: CTest would start the tests in the order they
# are defined, and a long one started last keeps one processor busy after the rest are done.
# The times kept in tests/costs/<preset>.txt (scripts/test-costs.sh) let it start the longest
# first; once a build folder has times of its own, CTest keeps them up to date itself.
seed_test_costs() {
    local known=tests/costs/$1.txt data=build/$1/Testing/Temporary/CTestCostData.txt
    [ -f "$known" ] && [ ! -s "$data" ] || return 0
    mkdir -p "$(dirname "$data")"
    { awk '!/^#/ && NF == 2 {print $1, 1, $2}' "$known"; echo ---; } >"$data"
}

# Runs ctest for a preset (further arguments pass through), keeps its output for the count of
# skipped tests.
run_tests() {
    local preset=$1 log rc=0
    shift
    seed_test_costs "$preset"
    log=$(mktemp)
    ctest --preset "$preset" -j "$jobs" "$@" 2>&1 | tee "$log" || rc=$?
    # CTest lists the tests that did not run at the end, a skipped one as "... (Skipped)".
    skipped=$((skipped + $(grep -c '^[[:space:]]*[0-9]* - .*(Skipped)$' "$log" || true)))
    # What a failed test said is far above the end of a long run: its first lines are kept
    # and shown again after the times.
    if [ "$rc" -ne 0 ]; then
        { echo "-- $preset"; awk '
            # A progress line of another test ends what a failed one said.
            /^ *Start +[0-9]+: |^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { n = 0 }
            / Failure$|^\[  FAILED  \]|: runtime error: |^(WARNING|ERROR|FATAL): (Thread|Address|Memory|Leak|UndefinedBehavior)Sanitizer|^SUMMARY: |Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)|Exit code/ { n = 8 }
            n > 0 { print; n-- }' "$log" | head -n 120; } >>"$failures"
    fi
    rm -f "$log"
    return "$rc"
}

# A selection that finds no test says so, with the labels there are.
check_selection() {
    [ $# -gt 0 ] || return 0
    local count
    count=$(ctest --preset default -N "$@" 2>/dev/null | sed -n 's/^Total Tests: //p')
    [ "${count:-0}" -eq 0 ] || return 0
    echo "No test matches '$*'. Labels with tests:"
    ctest --preset default --print-labels | sed -n 's/^  //p' | sed 's/-sanitize.*//' | sort -u | tr '\n' ' '
    echo
    return 1
}

phase "checking packages" bash scripts/install-deps.sh
use_ccache
phase "configuring (default)" configure default
phase "building (default)" cmake --build --preset default -j "$jobs"
check_selection "$@" || exit 2
phase "testing (default)" run_tests default "$@" || status=1

if [ "${CI:-}" = "true" ] || [ "${ZORVAN_SANITIZERS:-}" = "1" ]; then
    phase "configuring (tsan)" configure tsan
    phase "building (tsan)" cmake --build --preset tsan -j "$jobs"
    phase "testing (tsan: threaded layers)" run_tests tsan || status=1
    phase "configuring (asan)" configure asan
    phase "building (asan)" cmake --build --preset asan -j "$jobs"
    phase "testing (asan: parsers and outside input)" run_tests asan -LE fuzz || status=1
    phase "fuzzing (asan)" run_tests asan -L fuzz || status=1
fi

phase_summary
if [ -s "$failures" ]; then
    echo "== what the failed tests said first"
    cat "$failures"
fi
if [ "$skipped" -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "$skipped tests skipped (network namespace, SSDP and firewall tests): run as root to include them."
    else
        echo "$skipped tests skipped: their reasons are in the output above."
    fi
fi
exit $status
