#!/bin/bash
# The image view on a private X display (no TCP): a solid picture opened from the command line
# shows its colour at the centre of the video window, and black around it.
# Usage: xvfb_image_view.sh <ZorvanMediaPlayer>
set -euo pipefail
player=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/xvfb_common.sh"
xvfb_start
WAIT_TENTHS=600
gm convert -size 64x64 'xc:#3366cc' "$work/solid.png"

mkdir -p "$work/root"
(cd "$work" && ZORVAN_ROOT="$work/root" SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb exec "$player" "$work/solid.png") \
    >"$work/player.log" 2>&1 &
player_pid=$!

wait_for "the video window at 100,275" find_window 100,275 >/dev/null
video=$(find_window 100,275)
IFS=, read -r vx vy vw vh <<<"$(geometry "$video")"
cx=$((vx + vw / 2)); cy=$((vy + vh / 2))
blue() { [ "$(pixel "$cx" "$cy")" = "51,102,204" ]; }
wait_for "#3366cc at the video window's centre ($cx,$cy)" blue
# The picture keeps its own size (64 x 64): 40 pixels left of the centre is the background.
[ "$(pixel $((cx - 40)) "$cy")" = "0,0,0" ] || { echo "no black around the picture"; exit 1; }
echo "#3366cc at the centre of the video window $vx,$vy ${vw}x$vh, black around it"
