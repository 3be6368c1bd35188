#!/usr/bin/env bash
# Installs what is missing, builds, and starts a program in the foreground.
#   ./run.sh [FOLDER...]          shares the given folders (default: the user's Music, Videos and
#                                 Pictures folders) with the media sharing service
#   ./run.sh --player [FILE...]   starts the media player, playing the first file and listing the
#                                 others (a player already running takes the files instead)
set -euo pipefail
caller=$PWD
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"
source scripts/common.sh
program=service
if [ "${1:-}" = "--player" ]; then
    program=player
    shift
fi
phase "checking packages" bash scripts/install-deps.sh
use_ccache
phase "configuring" configure default
phase "building" cmake --build --preset default -j "$(nproc)"
if [ "$program" = player ]; then
    # Relative paths are the caller's: make them absolute before leaving for the top folder's
    # build, so "./run.sh --player clip.mkv" opens the caller's clip.
    files=()
    for file in "$@"; do
        case "$file" in
        /* | [a-zA-Z]*://*) files+=("$file") ;;
        *) files+=("$caller/$file") ;;
        esac
    done
    exec build/default/bin/ZorvanMediaPlayer ${files[@]+"${files[@]}"}
fi
exec bash mediaserver/service/start-service.sh build/default/bin "$@"
