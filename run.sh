#!/usr/bin/env bash
# Installs what is missing, builds, and starts the media sharing service in the foreground.
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ ! -x build/default/bin/ZorvanService ]; then
    echo "ZorvanService is not built yet; nothing to start."
    exit 0
fi
exec build/default/bin/ZorvanService "$@"
