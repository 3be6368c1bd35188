#!/usr/bin/env bash
# Shares folders and starts the media sharing service in the foreground.
#
# Usage: start-service.sh PROGRAM_FOLDER [FOLDER...]
# PROGRAM_FOLDER holds ZorvanService and zorvanctl. Without folders it shares the user's
# Music, Videos and Pictures folders that exist. The service is registered (as a program that
# runs in the foreground) when it is not registered yet. ./run.sh calls this after building.
set -euo pipefail

bin=$1
shift
for program in ZorvanService zorvanctl; do
    if [ ! -x "$bin/$program" ]; then
        echo "start-service.sh: $bin/$program is missing; build it first." >&2
        exit 1
    fi
done

# The folder of one of the user's kinds (MUSIC, VIDEOS, PICTURES); empty when there is none.
user_folder() {
    local dir=""
    if command -v xdg-user-dir >/dev/null 2>&1; then
        dir=$(xdg-user-dir "$1" 2>/dev/null || true)
    fi
    # xdg-user-dir answers the home folder for a kind that is not set up.
    if [ -z "$dir" ] || [ "$dir" = "$HOME" ]; then
        case $1 in
            MUSIC) dir=$HOME/Music ;;
            VIDEOS) dir=$HOME/Videos ;;
            PICTURES) dir=$HOME/Pictures ;;
        esac
    fi
    if [ -d "$dir" ]; then
        printf '%s\n' "$dir"
    fi
}

folders=("$@")
if [ ${#folders[@]} -eq 0 ]; then
    for kind in MUSIC VIDEOS PICTURES; do
        dir=$(user_folder "$kind")
        if [ -n "$dir" ]; then
            folders+=("$dir")
        fi
    done
fi

# The service runs once per user: a copy started by systemd already holds the ports.
if [ -z "${ZORVAN_ROOT:-}" ] && command -v systemctl >/dev/null 2>&1 &&
    systemctl --user is-active --quiet ZorvanService.service 2>/dev/null; then
    echo "ZorvanService already runs as a service; stop it first: systemctl --user stop ZorvanService" >&2
    exit 1
fi

registry=${ZORVAN_ROOT:+$ZORVAN_ROOT/Registry}
registry=${registry:-${XDG_CONFIG_HOME:-$HOME/.config}/zorvan/registry}
if ! grep -qiF 'AppID\{2B77C7C5-AE1D-41C4-A145-DF165E238B9E}]' "$registry/HKEY_CLASSES_ROOT.reg" 2>/dev/null; then
    "$bin/ZorvanService" -RegServer
fi

if [ ${#folders[@]} -eq 0 ]; then
    echo "No folders given and no Music, Videos or Pictures folder found; sharing what the library holds."
fi
for folder in "${folders[@]}"; do
    if [ ! -d "$folder" ]; then
        echo "start-service.sh: $folder is not a folder" >&2
        exit 1
    fi
    path=$(realpath "$folder")
    # The service is not running yet (it starts below): zorvanctl says so, which is no news here.
    if ! out=$("$bin/zorvanctl" share "$path" 2>&1); then
        printf '%s\n' "$out" >&2
        exit 1
    fi
    printf '%s\n' "$out" | grep -v '^the service is not running' || true
    echo "Sharing $path: the service watches it from its start"
done

echo "Starting ZorvanService in the foreground; press Ctrl-C (or send SIGTERM) to stop it."
exec "$bin/ZorvanService"
