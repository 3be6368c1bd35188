#!/bin/bash
# The image view on a private X display (no TCP): a solid picture opened from the command line
# shows its colour at the centre of the video window, and black around it.
# Usage: xvfb_image_view.sh <ZorvanMediaPlayer>
set -euo pipefail
player=$(realpath "$1")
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

gm convert -size 64x64 'xc:#3366cc' "$work/solid.png"

exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x900x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

wait_for() {
    local what=$1; shift
    for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
    { echo "timed out waiting for: $what"; cat "$work/player.log"; } >&2; return 1
}
pixel() {
    xwd -root -silent >"$work/root.xwd"
    gm convert "$work/root.xwd" -crop "1x1+$1+$2" -depth 8 txt:- | sed -n 's/.*(\s*\([0-9]*\),\s*\([0-9]*\),\s*\([0-9]*\)).*/\1,\2,\3/p'
}
geometry() {
    xdotool getwindowgeometry --shell "$1" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x","y","w","h}'
}
find_window() { # the visible player window whose top-left corner is x,y
    local id
    for id in $(xdotool search --onlyvisible --name "Zorvan Media Player" 2>/dev/null); do
        [[ "$(geometry "$id")" == "$1,"* ]] && { echo "$id"; return 0; }
    done
    return 1
}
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
