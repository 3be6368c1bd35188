# Shared by the player's scripts on a private X display (no TCP); sourced, not run.
# xvfb_start [Xvfb options...]: checks the tools (plus those in $XVFB_TOOLS), makes $work (removed
# at exit with the player and the server), starts Xvfb on 1280x900 and exports DISPLAY. The
# script starts the player itself, sets player_pid and logs to "$work/player.log".

xvfb_start() {
    local tool
    for tool in Xvfb xdotool xwd xwininfo gm ${XVFB_TOOLS:-}; do
        command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
    done
    work=$(mktemp -d)
    xvfb_pid=""
    player_pid=""
    trap xvfb_cleanup EXIT
    exec 3>"$work/display"
    # -noreset: by default the server resets itself whenever its last client leaves, and a
    # client that connects while it does so (the next start of the player, or the next xdotool
    # right after the last one ended) is closed by the reset and "could not connect".
    Xvfb -displayfd 3 -nolisten tcp -noreset "$@" -screen 0 1280x900x24 >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 3>&-
    # Wait (at most 20 s) for the server to name its display.
    for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.1; done
    [ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
    export DISPLAY=:$(head -n1 "$work/display")
}

xvfb_cleanup() {
    [ -n "$player_pid" ] && kill "$player_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}

# Polls a condition every 0.1 s, $WAIT_TENTHS times (30 s unless set).
wait_for() {
    local what=$1; shift
    for _ in $(seq "${WAIT_TENTHS:-300}"); do "$@" && return 0; sleep 0.1; done
    { echo "timed out waiting for: $what"; cat "$work/player.log"
      kill -0 "$xvfb_pid" 2>/dev/null || { echo "the X server has ended:"; cat "$work/xvfb.log"; }
    } >&2; return 1
}
# The ids of the visible top-level windows, sorted, one a line.
top_windows() {
    xdotool search --onlyvisible --maxdepth 1 --name '' 2>/dev/null | sort
}
# The id of the top-most visible top-level window (the X server's stacking order).
topmost_window() {
    local visible id
    visible=$(top_windows)
    for id in $(xwininfo -root -children | awk '$1 ~ /^0x/ { print $1 }'); do
        id=$((id))
        grep -qx "$id" <<<"$visible" && { echo "$id"; return 0; }
    done
    return 1
}
# Succeeds when window $1 lies above every other window and has the keyboard: a dialog is only
# usable then (with no window manager nothing else puts it there).
on_top_with_keyboard() {
    [ "$(topmost_window)" = "$1" ] && [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ]
}
# Succeeds once a pop-up (a visible override-redirect window) shows that is not among $1, a
# top_windows list taken before the click that opens it: keys sent before it is up go elsewhere.
popup_shown() {
    local id
    for id in $(comm -13 <(echo "$1") <(top_windows)); do
        xwininfo -id "$id" 2>/dev/null | grep -q 'Override Redirect State: yes' && return 0
    done
    return 1
}
# "r,g,b" of the root window's pixel at x,y.
pixel() {
    xwd -root -silent >"$work/root.xwd"
    gm convert "$work/root.xwd" -crop "1x1+$1+$2" -depth 8 txt:- | sed -n 's/.*(\s*\([0-9]*\),\s*\([0-9]*\),\s*\([0-9]*\)).*/\1,\2,\3/p'
}
# "x,y,width,height" of a window.
geometry() {
    xdotool getwindowgeometry --shell "$1" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} /^WIDTH=/{w=$2} /^HEIGHT=/{h=$2} END{print x","y","w","h}'
}
# "x,y" of a window.
position() {
    xdotool getwindowgeometry --shell "$1" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} END{print x","y}'
}
# The visible player window whose top-left corner is x,y.
find_window() {
    local id
    for id in $(xdotool search --onlyvisible --name "Zorvan Media Player" 2>/dev/null); do
        [ "$(position "$id")" = "$1" ] && { echo "$id"; return 0; }
    done
    return 1
}
# Starts "$player" with the arguments given, in a fresh ZORVAN_ROOT under $work, with sound to
# the dummy driver (it keeps time without a device); sets player_pid.
launch_player() {
    mkdir -p "$work/root"
    (cd "$work" && ZORVAN_ROOT="$work/root" SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb exec "$player" "$@") \
        >"$work/player.log" 2>&1 &
    player_pid=$!
}
# Waits for the video window at its default place; sets video and its geometry vx vy vw vh.
wait_video_window() {
    wait_for "the video window at 100,275" find_window 100,275 >/dev/null
    video=$(find_window 100,275)
    IFS=, read -r vx vy vw vh <<<"$(geometry "$video")"
}
# The close button of the main window $main (top-left corner at $1,$2), pressed once the player
# shows it under the pointer; the player must end with 0.
close_player() {
    xdotool windowraise "$main"
    local cx=$(($1 + 472 + 9)) cy=$(($2 + 5 + 3))
    local unhovered
    unhovered=$(pixel $cx $cy)
    xdotool mousemove $cx $cy
    over_main() { xdotool getmouselocation --shell | grep -qx "WINDOW=$main"; }
    wait_for "the pointer over the main window" over_main
    # The player has seen the pointer once the button shows its hover picture.
    hovered() { [ "$(pixel $cx $cy)" != "$unhovered" ]; }
    wait_for "the close button hovered" hovered
    xdotool click 1
    ended() { ! kill -0 "$player_pid" 2>/dev/null; }
    wait_for "the player to end" ended
    local status=0
    wait "$player_pid" || status=$?
    player_pid=""
    [ $status -eq 0 ] || { echo "the player ended with $status"; cat "$work/player.log"; exit 1; }
}
