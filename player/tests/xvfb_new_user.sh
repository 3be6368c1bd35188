#!/bin/bash
# The player as a new user meets it, on a private X display (no TCP), with a root and XDG
# folders of its own and SDL's disk audio: the first start shows the three windows at their
# default places; a file dragged from another program onto the video window plays (the time
# runs, the picture has the file's colour, sound is written); a second start with another file
# hands it to the first player's playlist; the transport buttons move between the two; the
# volume and the main window's place are changed with the mouse; the close button ends the
# player, and the next start finds the place, the volume and both playlist rows again.
# Usage: xvfb_new_user.sh <ZorvanMediaPlayer> <drag_source>
# With SHOTS set to a folder, the screenshots taken on the way are kept there as PNG.
set -euo pipefail
player=$(realpath "$1")
drag_source=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/xvfb_common.sh"
XVFB_TOOLS=ffmpeg xvfb_start

# A new user: nothing of an earlier run anywhere the player looks.
mkdir -p "$work/root" "$work/home" "$work/xdg-data" "$work/xdg-config" "$work/xdg-cache" "$work/media"
export HOME="$work/home" XDG_DATA_HOME="$work/xdg-data" XDG_CONFIG_HOME="$work/xdg-config"
export XDG_CACHE_HOME="$work/xdg-cache" XDG_DATA_DIRS=/usr/share XDG_CONFIG_DIRS="$work/xdg-etc"
unset XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS SESSION_MANAGER
export ZORVAN_ROOT="$work/root" SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/audio.raw"
export QT_QPA_PLATFORM=xcb

# Two files a user might have: a blue one and a yellow one, each with a tone.
for spec in blue:blue yellow:yellow; do
    ffmpeg -v error -y -f lavfi -i "color=c=${spec%%:*}:size=320x240:rate=25:d=60" \
        -f lavfi -i "sine=frequency=440:duration=60" -c:v libx264 -pix_fmt yuv420p -c:a aac \
        "$work/media/${spec##*:}.mkv"
done

shot_count=0
# On a failed wait the screen is kept too, to see what the user would have seen.
wait_for_or_shot() { wait_for "$@" || { shot failed >/dev/null; return 1; }; }
# A screenshot of the whole screen as PNG (kept under $SHOTS when set); prints its path.
shot() {
    shot_count=$((shot_count + 1))
    local name
    name=$(printf '%02d-%s.png' "$shot_count" "$1")
    xwd -root -silent >"$work/shot.xwd"
    gm convert "$work/shot.xwd" "$work/$name"
    [ -n "${SHOTS:-}" ] && { mkdir -p "$SHOTS"; cp "$work/$name" "$SHOTS/"; }
    echo "$work/$name"
}
# True when the pixel at x,y is within 40 of r,g,b in every channel.
near() {
    local r g b want_r want_g want_b
    IFS=, read -r r g b <<<"$(pixel "$1" "$2")"
    IFS=, read -r want_r want_g want_b <<<"$3"
    [ -n "$r" ] && (( ${r#-} - want_r < 40 && want_r - r < 40 && g - want_g < 40 && want_g - g < 40 &&
                      b - want_b < 40 && want_b - b < 40 ))
}
# "x,y,w,h" of a skin object, from the skin file beside the program.
skin=$(dirname "$player")/ZorvanMediaPlayer.smf
skin_rect() {
    awk -v want="[$1]" '$0 == want {on = 1; next} /^\[/ {on = 0} on && /^Rect=/ {sub(/^Rect=/, ""); print; exit}' "$skin"
}
# The name of the skin button that sends a command.
skin_button() {
    awk -v want="Command=$1" '/^\[/ {name = substr($0, 2, length($0) - 2)} $0 == want {print name; exit}' "$skin"
}
# The md5 of a rectangle of the screen (x y w h), to see a part of a window change.
region() {
    xwd -root -silent >"$work/region.xwd"
    gm convert "$work/region.xwd" -crop "${3}x${4}+$1+$2" rgb:- | md5sum | cut -d' ' -f1
}
# Clicks the middle of a skin object of the main window whose top-left is at mx,my.
click_skin() {
    local x y w h
    IFS=, read -r x y w h <<<"$(skin_rect "$1")"
    xdotool mousemove $((mx + x + w / 2)) $((my + y + h / 2))
    xdotool click 1
}
# The player's window with this title whose top-left is at x,y.
window_named() {
    local id
    for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
        [ "$(position "$id")" = "$2" ] && { echo "$id"; return 0; }
    done
    return 1
}
audio_size() { stat -c %s "$work/audio.raw" 2>/dev/null || echo 0; }
start_player() {
    (cd "$work" && exec "$player" "$@") >>"$work/player.log" 2>&1 &
    player_pid=$!
}
ended() { ! kill -0 "$player_pid" 2>/dev/null; }

echo "== first start, no arguments"
start_player
wait_for_or_shot "the main window at 100,100" window_named "Zorvan Media Player" 100,100 >/dev/null
wait_for_or_shot "the video window at 100,275" window_named "Zorvan Media Player" 100,275 >/dev/null
wait_for_or_shot "the playlist window at 602,100" window_named "Playlist" 602,100 >/dev/null
main=$(window_named "Zorvan Media Player" 100,100)
video=$(window_named "Zorvan Media Player" 100,275)
playlist=$(window_named "Playlist" 602,100)
echo "main $(geometry "$main"), video $(geometry "$video"), playlist $(geometry "$playlist")"
[ "$(geometry "$main")" = "100,100,502,175" ] || { echo "the main window is not the skin's size"; exit 1; }
[ "$(geometry "$video")" = "100,275,500,400" ] || { echo "the video window is not at its default size"; exit 1; }
[ "$(geometry "$playlist")" = "602,100,250,575" ] || { echo "the playlist window is not at its default size"; exit 1; }
mx=100; my=100
IFS=, read -r vx vy vw vh <<<"$(geometry "$video")"
cx=$((vx + vw / 2)); cy=$((vy + vh / 2))
IFS=, read -r tx ty tw th <<<"$(skin_rect strTime)"
tx=$((mx + tx)); ty=$((my + ty))
shot first-start >/dev/null

echo "== a file dragged from another program onto the video window"
"$drag_source" 900 720 "$work/media/blue.mkv" >"$work/drag.log" 2>&1 &
drag_pid=$!
said() { grep -qx "$1" "$work/drag.log"; }
wait_for_or_shot "the drag source shown" said ready
wait_for_or_shot "the drag source's window" window_named "Zorvan drag source" 900,720 >/dev/null
xdotool mousemove 1020 780
xdotool mousedown 1
xdotool mousemove 1040 790
wait_for_or_shot "the drag started" said dragging
# Over the video window; the pointer moves a pixel at a time until the window takes the drag.
step=0
over_video() {
    step=$((1 - step))
    xdotool mousemove $((cx + step)) "$cy"
    said accepted
}
wait_for_or_shot "the video window accepting the drag" over_video
shot dragging >/dev/null
xdotool mouseup 1
wait_for_or_shot "the drop done" said dropped
wait "$drag_pid" || { echo "the drag source says the drop failed"; cat "$work/drag.log"; exit 1; }

wait_for_or_shot "blue in the video window" near $cx $cy 0,0,255
time_before=$(region "$tx" "$ty" "$tw" "$th")
audio_before=$(audio_size)
time_runs() { [ "$(region "$tx" "$ty" "$tw" "$th")" != "$time_before" ]; }
wait_for_or_shot "the time text to move on" time_runs
audio_grows() { [ "$(audio_size)" -gt "$audio_before" ]; }
wait_for_or_shot "the disk audio to grow past $audio_before bytes" audio_grows
echo "playing the dropped file: time text changed, audio $(audio_size) bytes"
shot playing-dropped >/dev/null

echo "== a second start with another file"
"$player" "$work/media/yellow.mkv" >>"$work/player.log" 2>&1 || { echo "the second start failed: $?"; exit 1; }
# It handed the file over and ended; the first player plays it.
wait_for_or_shot "yellow in the video window" near $cx $cy 255,255,0
shot second-file-joined >/dev/null

echo "== previous and next"
click_skin "$(skin_button 7006)"
wait_for_or_shot "blue again after previous" near $cx $cy 0,0,255
click_skin "$(skin_button 7007)"
wait_for_or_shot "yellow after next" near $cx $cy 255,255,0
shot after-next >/dev/null

echo "== volume 40, the main window moved"
IFS=, read -r sx sy sw sh <<<"$(skin_rect SliderVolume)"
sx=$((mx + sx)); sy=$((my + sy + sh / 2))
# The handle (10 pixels wide) stands at the right end for the full volume; it is dragged to the
# place of 40 on the groove that the handle's centre runs over.
xdotool mousemove $((sx + sw - 5)) "$sy"
xdotool mousedown 1
xdotool mousemove $((sx + sw / 2)) "$sy"
xdotool mousemove $((sx + 5 + (sw - 10) * 40 / 100)) "$sy"
xdotool mouseup 1
shot volume-40 >/dev/null
slider_before=$(region "$sx" $((sy - sh / 2)) "$sw" "$sh")

xdotool windowmove "$main" 160 140
main_moved() { [ "$(position "$main")" = "160,140" ]; }
wait_for_or_shot "the main window at 160,140" main_moved
mx=160; my=140
shot moved >/dev/null

echo "== the close button"
xdotool windowraise "$main"
IFS=, read -r bx by bw bh <<<"$(skin_rect "$(skin_button 7002)")"
bx=$((mx + bx + bw / 2)); by=$((my + by + bh / 2))
unhovered=$(pixel $bx $by)
xdotool mousemove $bx $by
hovered() { [ "$(pixel $bx $by)" != "$unhovered" ]; }
wait_for_or_shot "the close button hovered" hovered
xdotool click 1
wait_for_or_shot "the player to end" ended
status=0; wait "$player_pid" || status=$?
player_pid=""
[ $status -eq 0 ] || { echo "the player ended with $status"; cat "$work/player.log"; exit 1; }

list="$work/root/AppData/Brennix/Zorvan Media Player/LastPlayList.M3U"
[ -f "$list" ] || { echo "no LastPlayList.M3U"; find "$work/root"; exit 1; }
for name in blue yellow; do
    grep -q "$work/media/$name.mkv" "$list" || { echo "$name.mkv is not in the saved playlist"; cat "$list"; exit 1; }
done
echo "saved playlist:"; cat "$list"

echo "== the next start"
start_player
wait_for_or_shot "the main window at 160,140" window_named "Zorvan Media Player" 160,140 >/dev/null
main=$(window_named "Zorvan Media Player" 160,140)
# The video and playlist windows were carried with the main window and come back there too.
wait_for_or_shot "the video window at 160,315" window_named "Zorvan Media Player" 160,315 >/dev/null
wait_for_or_shot "the playlist window at 662,140" window_named "Playlist" 662,140 >/dev/null
playlist=$(window_named "Playlist" 662,140)
shot next-start >/dev/null
grep -qi '"Volume"=dword:00000028' "$work/root/Registry/HKEY_CURRENT_USER.reg" ||
    { echo "the volume 40 was not stored"; grep -i volume "$work/root/Registry/HKEY_CURRENT_USER.reg"; exit 1; }
# The volume slider's handle stands where it was left.
IFS=, read -r sx2 sy2 _ _ <<<"$(skin_rect SliderVolume)"
slider_back() { [ "$(region $((160 + sx2)) $((140 + sy2)) "$sw" "$sh")" = "$slider_before" ]; }
wait_for_or_shot "the volume slider's handle at 40" slider_back
# Both rows are drawn: the strips of the first two rows differ from the empty third one.
IFS=, read -r px py pw _ <<<"$(geometry "$playlist")"
row_h=18
row() { region "$px" $((py + 20 + $1 * row_h)) "$pw" "$row_h"; }
two_rows() { local empty; empty=$(row 2); [ "$(row 0)" != "$empty" ] && [ "$(row 1)" != "$empty" ]; }
wait_for_or_shot "two rows in the playlist" two_rows
echo ok
