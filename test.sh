#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole suite.
#   ./test.sh                 default build, every test
#   ./test.sh -L library      only one subsystem's tests (any ctest arguments pass through)
# With CI=true (or ZORVAN_SANITIZERS=1) the tsan preset also builds and runs the threaded
# layers' tests, and the asan preset the sanitizer suite with its fuzz targets.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
status=0
ctest --preset default -j "$jobs" "$@" || status=1

if [ "${CI:-}" = "true" ] || [ "${ZORVAN_SANITIZERS:-}" = "1" ]; then
    for preset in tsan asan; do
        echo "== $preset =="
        cmake --preset "$preset" >/dev/null
        cmake --build --preset "$preset" -j "$jobs"
        ctest --preset "$preset" -j "$jobs" || status=1
    done
fi
exit $status
