#!/usr/bin/env bash
# Installs what is missing, builds, shares the given folders (default: the user's Music,
# Videos and Pictures folders) and starts the media sharing service in the foreground.
# Usage: ./run.sh [FOLDER...]
set -euo pipefail
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
source scripts/common.sh
phase "checking packages" bash scripts/install-deps.sh
use_ccache
phase "configuring" configure default
phase "building" cmake --build --preset default -j "$(nproc)"
exec bash mediaserver/service/start-service.sh build/default/bin "$@"
