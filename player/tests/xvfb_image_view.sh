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

launch_player "$work/solid.png"

wait_video_window
cx=$((vx + vw / 2)); cy=$((vy + vh / 2))
blue() { [ "$(pixel "$cx" "$cy")" = "51,102,204" ]; }
wait_for "#3366cc at the video window's centre ($cx,$cy)" blue
# The picture keeps its own size (64 x 64): 40 pixels left of the centre is the background.
[ "$(pixel $((cx - 40)) "$cy")" = "0,0,0" ] || { echo "no black around the picture"; exit 1; }
echo "#3366cc at the centre of the video window $vx,$vy ${vw}x$vh, black around it"
