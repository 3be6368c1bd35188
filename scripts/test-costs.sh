#!/usr/bin/env bash
# Keeps the times of a preset's longer tests (2 s or more) from the last ctest run in its build
# folder, in tests/costs/<preset>.txt, for test.sh to give a clean checkout's first run.
#   scripts/test-costs.sh default
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:?usage: test-costs.sh PRESET}
data=$top/build/$preset/Testing/Temporary/CTestCostData.txt
[ -s "$data" ] || { echo "no test times in $data: run ctest --preset $preset first" >&2; exit 1; }
out=$top/tests/costs/$preset.txt
{
    echo "# Seconds of the $preset preset's tests that take 2 s or more, longest first (written by"
    echo "# scripts/test-costs.sh from a run on 2 processors). test.sh hands them to CTest when a build"
    echo "# folder has no times of its own, so the longest tests start first."
    awk '/^---/ {exit} NF == 3 && $3 >= 2 {printf "%s %.1f\n", $1, $3}' "$data" | sort -k2,2nr -k1,1
} >"$out"
echo "$(grep -vc '^#' "$out") tests in $out"
