#!/bin/bash
# The video window on a private X display (no TCP): a red file shows red at the video area's
# centre, Alt+Enter takes the whole screen (the picture letter-boxed in it) and Escape gives the
# window its place and skin back.
# Usage: xvfb_video_window.sh <ZorvanMediaPlayer>
set -euo pipefail
player=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/xvfb_common.sh"
XVFB_TOOLS=ffmpeg xvfb_start
ffmpeg -v error -y -f lavfi -i color=c=red:size=320x240:rate=25:d=30 -c:v libx264 "$work/red.mkv"

red() { [ "$(pixel "$1" "$2")" = "255,0,0" ]; }
launch_player "$work/red.mkv"

wait_video_window
cx=$((vx + vw / 2)); cy=$((vy + vh / 2))
wait_for "red at the video area's centre ($cx,$cy)" red $cx $cy
echo "red at the centre of the video window $vx,$vy ${vw}x$vh"
[ "$(pixel 1200 880)" = "0,0,0" ] || { echo "the screen's corner is not the root's black"; exit 1; }

# Full screen: the window takes the screen; a 4:3 picture on 1280x900 is red from edge to edge
# in height, black at the sides.
xdotool windowactivate --sync "$video" 2>/dev/null || xdotool windowfocus --sync "$video"
xdotool key --window "$video" alt+Return
full() { [ "$(geometry "$video")" = "0,0,1280,900" ]; }
wait_for "the video window over the whole screen" full
wait_for "red in the lower right of the screen" red 1000 880
[ "$(pixel 5 450)" = "0,0,0" ] || { echo "no black bar at the left of the letter-boxed picture"; exit 1; }
echo "full screen: $(geometry "$video")"

xdotool key --window "$video" Escape
back() { [ "$(geometry "$video")" = "$vx,$vy,$vw,$vh" ]; }
wait_for "the video window back at $vx,$vy ${vw}x$vh" back
wait_for "the root visible again in the corner" test "$(pixel 1200 880)" = "0,0,0"
wait_for "red at the centre again" red $cx $cy
echo "left full screen: $(geometry "$video")"
