#!/bin/bash
# The player on a private X display (no TCP): the main window's shape comes from the skin's
# mask, and moving the main window carries the docked video window, but not with Shift held.
# Usage: xvfb_shape_and_moves.sh <ZorvanMediaPlayer>
set -euo pipefail
player=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/xvfb_common.sh"
# A white root window, so a pixel outside the mask is told apart from the skin.
xvfb_start -wr

mkdir -p "$work/root"
(cd "$work" && ZORVAN_ROOT="$work/root" QT_QPA_PLATFORM=xcb exec "$player") >"$work/player.log" 2>&1 &
player_pid=$!

wait_for "the main window at 100,100" find_window 100,100 >/dev/null
main=$(find_window 100,100)
wait_for "the video window at 100,275" find_window 100,275 >/dev/null
video=$(find_window 100,275)
drawn() { [ "$(pixel 350 187)" != "255,255,255" ]; }
wait_for "the skin painted" drawn

# The X server holds the skin's mask as the window's shape: the rounded corners are outside.
shape=$(/usr/bin/python3 "$here/x_window_shape.py" "$main" 0,0 501,0 0,174 501,174 251,87 | tr '\n' ' ')
echo "shape at the corners and the centre: $shape"
[ "$shape" = "out out out out in " ] || { echo "the main window is not shaped by its mask"; exit 1; }
# Inside the shape the skin is drawn, and a pixel off every window is the (white) root.
[ "$(pixel 350 187)" != "255,255,255" ] || { echo "the skin is not drawn"; exit 1; }
[ "$(pixel 1200 880)" = "255,255,255" ] || { echo "the root is not white"; exit 1; }

# A move carries the docked video window with it.
xdotool windowmove "$main" 160 140
moved() { [ "$(position "$video")" = "160,315" ]; }
wait_for "the video window carried to 160,315" moved

# With Shift held only the main window moves.
xdotool keydown shift
xdotool windowmove "$main" 190 140
main_there() { [ "$(position "$main")" = "190,140" ]; }
wait_for "the main window at 190,140" main_there
xdotool keyup shift
# The move was handled (the main window is there); the video window stayed.
[ "$(position "$video")" = "160,315" ] || { echo "the video window followed a Shift move: $(position "$video")"; exit 1; }

# The close button ends the player, which stores where its windows were. The playlist window
# (carried by the first move) overlaps the main window there: close_player raises it first.
close_player 190 140
grep -qi '"WindowX"=dword:000000be' "$work/root/Registry/HKEY_CURRENT_USER.reg" ||
    { echo "the main window's position was not stored"; cat "$work/root/Registry/HKEY_CURRENT_USER.reg"; exit 1; }
echo "ok"
