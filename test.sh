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
# The sanitizer presets' builds, when they run beside the tests (below): stopped with all their
# processes if this script ends first (a background job ignores the interrupt key).
builder=
stop_tree() {
    local child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        stop_tree "$child"
    done
    kill "$1" 2>/dev/null || true
}
trap 'rm -f "$failures"; [ -z "$builder" ] || stop_tree "$builder"' EXIT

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

# Runs ctest for a preset (further arguments pass through). What its failed and skipped tests
# said is far above the end of a long run: their last lines and the reasons for skipping are
# kept (scripts/test-report.awk) and shown again after the times.
run_tests() {
    local preset=$1 log rc=0
    shift
    seed_test_costs "$preset"
    log=$(mktemp)
    ctest --preset "$preset" -j "$jobs" "$@" 2>&1 | tee "$log" || rc=$?
    # CTest lists the tests that did not run at the end, a skipped one as "... (Skipped)".
    skipped=$((skipped + $(grep -c '^[[:space:]]*[0-9]* - .*(Skipped)$' "$log" || true)))
    if grep -q '^The following tests \(FAILED\|did not run\):' "$log"; then
        { echo "-- $preset"
          awk -f scripts/test-report.awk "$log" "build/$preset/Testing/Temporary/LastTest.log" | head -n 400 || true
        } >>"$failures"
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

# The sanitizer presets are built beside the tests, on what the tests leave of the processors:
# many tests wait (on peers, time limits, X servers, a test that runs alone) rather than
# compute, which left about two fifths of two processors idle while the default tests ran.
# While tests run, the builds are in the idle scheduling class, so a test always has a
# processor first; while the script only waits for a build, it runs at the normal priority
# (builder_priority): on a machine that other work keeps busy, an idle-class build gets only
# what that work leaves, even while the run has nothing else to do (waiting for the tsan build
# at a load average of 50-62, it went 6.8 steps a minute in the idle class, 8.2 at the normal
# priority). Each preset is configured and built in turn; build/<preset>-build.done holds its
# status and time once it has ended, build/<preset>-build.log what it printed. The asan preset
# comes first: a run ends with the tests of the preset built last, and the thread sanitizer's
# are the shorter (250 s against 338 s with the fuzzing on a busy machine) and the ones whose
# threads suffer most from a build beside them.
build_sanitizer_presets() {
    set_priority "$BASHPID" idle
    local preset start result
    for preset in asan tsan; do
        start=$SECONDS
        result=0
        { configure "$preset" && cmake --build --preset "$preset" -j "$jobs"; } \
            >"build/$preset-build.log" 2>&1 || result=$?
        echo "$result $((SECONDS - start))" >"build/$preset-build.done"
    done
}

# Puts a process with its threads into the idle scheduling class ("idle", or the lowest
# priority where that class is refused) or back to the normal one ("normal"; an ordinary user
# may not be allowed to, and the build then stays where it was).
set_priority() {
    if [ "$2" = idle ]; then
        chrt --all-tasks --idle -p 0 "$1" >/dev/null 2>&1 || renice -n 19 -p "$1" >/dev/null 2>&1 || true
    else
        chrt --all-tasks --other -p 0 "$1" >/dev/null 2>&1 && renice -n 0 -p "$1" >/dev/null 2>&1 || true
    fi
}

# Sets the priority of the background builds: of the builder and every process under it, a
# parent before its children, so that what a compiler driver or ninja starts next has it too.
builder_priority() {
    [ -n "$builder" ] || return 0
    priority_tree "$builder" "$1"
}
priority_tree() {
    local child
    set_priority "$1" "$2"
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        priority_tree "$child" "$2"
    done
}

# Waits until a preset's background build has ended, saying within every minute how far it has
# come (a CI service may end a job that prints nothing for ten minutes). Timed by the clock: a
# count of one-second sleeps drifted to a line every 64-68 s on a busy machine.
watch_build() {
    local preset=$1 start=$SECONDS said=$SECONDS waited step
    until [ -f "build/$preset-build.done" ]; do
        sleep 1
        if [ $((SECONDS - said)) -ge 50 ]; then
            said=$SECONDS
            waited=$((SECONDS - start))
            step=$(grep -o '^\[[0-9]*/[0-9]*\]' "build/$preset-build.log" 2>/dev/null | tail -n 1 | tr -d '[]')
            if [ -n "$step" ]; then
                echo "   $preset build: step ${step%/*} of ${step#*/} after ${waited} s of waiting"
            else
                echo "   $preset build: configuring, after ${waited} s of waiting"
            fi
        fi
    done
}

# Waits for a preset's build (a phase of its own: how long the tests after it waited), then
# shows what the build printed and keeps its own time. Returns the build's status.
wait_for_build() {
    local preset=$1 result took
    # Nothing of ours runs meanwhile: the build is what the run waits for.
    builder_priority normal
    phase "waiting for the $preset build" watch_build "$preset"
    read -r result took <"build/$preset-build.done"
    cat "build/$preset-build.log"
    phase_ended "configuring and building ($preset), beside the tests" "$took" "$result"
}

sanitizers=false
if [ "${CI:-}" = "true" ] || [ "${ZORVAN_SANITIZERS:-}" = "1" ]; then
    sanitizers=true
fi

phase "checking packages" bash scripts/install-deps.sh
# Before anything is built: an include that points up the layers fails in a second, naming its
# file and line, instead of as a link cycle or not at all.
phase "checking include directions" /usr/bin/python3 scripts/check-includes.py
use_ccache
phase "configuring (default)" configure default
phase "building (default)" cmake --build --preset default -j "$jobs"
check_selection "$@" || exit 2
if $sanitizers; then
    rm -f build/tsan-build.done build/asan-build.done
    build_sanitizer_presets &
    builder=$!
fi
phase "testing (default)" run_tests default "$@" || status=1

if $sanitizers; then
    if wait_for_build asan; then
        # The tsan build goes on beside the asan tests and the fuzzing, yielding to them.
        builder_priority idle
        phase "testing (asan: parsers and outside input)" run_tests asan -LE fuzz || status=1
        phase "fuzzing (asan)" run_tests asan -L fuzz || status=1
    else
        echo "== the asan build failed: its tests did not run"
        status=1
    fi
    if wait_for_build tsan; then
        phase "testing (tsan: threaded layers)" run_tests tsan || status=1
    else
        echo "== the tsan build failed: its tests did not run"
        status=1
    fi
    wait "$builder" || true
    builder=
fi

phase_summary
if [ -s "$failures" ]; then
    echo "== what the tests that failed or were skipped said"
    cat "$failures"
fi
if [ "$skipped" -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "$skipped tests skipped (why is listed above): run as root to include those that need it."
    else
        echo "$skipped tests skipped: their reasons are listed above."
    fi
fi
exit $status
