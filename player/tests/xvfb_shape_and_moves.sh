#!/bin/bash
# The player on a private X display (no TCP): the main window's shape comes from the skin's
# mask, and moving the main window carries the docked video window, but not with Shift held.
# Usage: xvfb_shape_and_moves.sh <ZorvanMediaPlayer>
set -euo pipefail
player=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb xdotool xwd gm; do
    command -v $tool >/dev/null || { echo "missing $tool"; exit 1; }
done
work=$(mktemp -d)
xvfb_pid=""
player_pid=""
cleanup() {
    [ -n "$player_pid" ] && kill "$player_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A white root window, so a pixel outside the mask is told apart from the skin.
exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -wr -screen 0 1280x900x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
# Wait (at most 20 s) for the server to name its display.
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

# Polls a condition for up to 30 s.
wait_for() {
    local what=$1; shift
    for _ in $(seq 300); do "$@" && return 0; sleep 0.1; done
    { echo "timed out waiting for: $what"; cat "$work/player.log"; } >&2; return 1
}
# "r,g,b" of the root window's pixel at x,y.
pixel() {
    xwd -root -silent >"$work/root.xwd"
    gm convert "$work/root.xwd" -crop "1x1+$1+$2" -depth 8 txt:- | sed -n 's/.*(\s*\([0-9]*\),\s*\([0-9]*\),\s*\([0-9]*\)).*/\1,\2,\3/p'
}
geometry() { # "x,y" of a window
    xdotool getwindowgeometry --shell "$1" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} END{print x","y}'
}
find_window() { # the window whose geometry is x,y
    local id
    for id in $(xdotool search --onlyvisible --name "Zorvan Media Player" 2>/dev/null); do
        [ "$(geometry "$id")" = "$1" ] && { echo "$id"; return 0; }
    done
    return 1
}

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
moved() { [ "$(geometry "$video")" = "160,315" ]; }
wait_for "the video window carried to 160,315" moved

# With Shift held only the main window moves.
xdotool keydown shift
xdotool windowmove "$main" 190 140
main_there() { [ "$(geometry "$main")" = "190,140" ]; }
wait_for "the main window at 190,140" main_there
xdotool keyup shift
# The move was handled (the main window is there); the video window stayed.
[ "$(geometry "$video")" = "160,315" ] || { echo "the video window followed a Shift move: $(geometry "$video")"; exit 1; }

# The close button ends the player, which stores where its windows were. The playlist window
# (carried by the first move) overlaps the main window there: raise the main window first.
xdotool windowraise "$main"
cx=$((190 + 472 + 9)); cy=$((140 + 5 + 3))
over_main() { xdotool getmouselocation --shell | grep -qx "WINDOW=$main"; }
unhovered=$(pixel $cx $cy)
xdotool mousemove $cx $cy
wait_for "the pointer over the main window" over_main
# The player has seen the pointer once the button shows its hover picture.
hovered() { [ "$(pixel $cx $cy)" != "$unhovered" ]; }
wait_for "the close button hovered" hovered
xdotool click 1
ended() { ! kill -0 "$player_pid" 2>/dev/null; }
wait_for "the player to end" ended
wait "$player_pid"
status=$?
player_pid=""
[ $status -eq 0 ] || { echo "the player ended with $status"; cat "$work/player.log"; exit 1; }
grep -qi '"WindowX"=dword:000000be' "$work/root/Registry/HKEY_CURRENT_USER.reg" ||
    { echo "the main window's position was not stored"; cat "$work/root/Registry/HKEY_CURRENT_USER.reg"; exit 1; }
echo "ok"
