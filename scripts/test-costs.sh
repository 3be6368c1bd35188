#!/usr/bin/env bash
# Keeps the times of the longer tests (2 s or more) from the last ctest run of one or more
# presets' tests, in tests/costs/<preset>.txt, for test.sh to give a clean checkout's first run.
#   scripts/test-costs.sh default        (from build/default)
#   scripts/test-costs.sh asan tsan      (from build/tests-asan-tsan, test.sh's one run of both)
# A sanitizer tree's tests are named "<case>@<preset>", the default tree's have no such end.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ $# -gt 0 ] || { echo "usage: test-costs.sh PRESET..." >&2; exit 2; }
if [ $# -eq 1 ]; then
    folder=$top/build/$1
else
    folder=$top/build/tests-$(IFS=-; echo "$*")
fi
data=$folder/Testing/Temporary/CTestCostData.txt
[ -s "$data" ] || { echo "no test times in $data: run the tests first" >&2; exit 1; }
for preset in "$@"; do
    out=$top/tests/costs/$preset.txt
    {
        echo "# Seconds of the $preset preset's tests that take 2 s or more, longest first (written by"
        echo "# scripts/test-costs.sh from a run on 2 processors). test.sh hands them to CTest when a test"
        echo "# folder has no times of its own, so the longest tests start first."
        awk -v preset="$preset" '/^---/ {exit}
            NF == 3 && $3 >= 2 {
                split($1, part, "@")
                if ((preset == "default" && !(2 in part)) || part[2] == preset)
                    printf "%s %.1f\n", $1, $3
            }' "$data" | sort -k2,2nr -k1,1
    } >"$out"
    echo "$(grep -vc '^#' "$out") tests in $out"
done
