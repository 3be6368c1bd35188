#!/bin/bash
# The update check and the about box of the real program on a private X display (no TCP).
# With an update reported, the updater beside the player is started with the argument vector
# /V, prd=...&ver=..., /P, <program folder> (read from its log). The about box, opened from the
# main window's menu as a person would, takes its link to company.url beside the program through
# xdg-open (a stand-in on PATH records it). With a check held open by the updater library, the
# close button still ends the player, which waits for the check.
# Usage: xvfb_update_and_about.sh <ZorvanMediaPlayer> [about-box.png]
set -euo pipefail
player=$(realpath "$1")
shot=${2:-}
folder=$(dirname "$player")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/xvfb_common.sh"
# A white root window, so the skin is told apart from it once painted.
xvfb_start -wr
WAIT_TENTHS=600

# xdg-open as the desktop would run it, recording what it was asked to open.
mkdir -p "$work/path"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >>"%s/xdg-open.log"\n' "$work" >"$work/path/xdg-open"
chmod +x "$work/path/xdg-open"

# A fresh user whose updater settings are the given registry lines.
start_player() {
    local root=$1; shift
    mkdir -p "$root/Registry"
    { printf 'Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Brennix\\Upwise]\n'
      printf '%s\n' "$@"; } >"$root/Registry/HKEY_CURRENT_USER.reg"
    (cd "$work" && PATH="$work/path:$PATH" ZORVAN_ROOT="$root" SDL_AUDIODRIVER=dummy QT_QPA_PLATFORM=xcb \
        exec "$player") >"$work/player.log" 2>&1 &
    player_pid=$!
    wait_for "the main window at 100,100" find_window 100,100 >/dev/null
    main=$(find_window 100,100)
    drawn() { [ "$(pixel 350 187)" != "255,255,255" ]; }
    wait_for "the skin painted" drawn
}

# Right button at x,y, once the pointer is seen over the window `$1` there; the menu opens with
# its top left corner at x,y and is seen once a pixel inside it changes.
open_menu() {
    local window=$1 x=$2 y=$3
    xdotool mousemove "$x" "$y"
    over() { xdotool getmouselocation --shell | grep -qx "WINDOW=$window"; }
    wait_for "the pointer over window $window" over
    local inside_x=$((x + 60)) inside_y=$((y + 12)) before
    before=$(pixel $inside_x $inside_y)
    xdotool click 3
    menu_drawn() { [ "$(pixel $inside_x $inside_y)" != "$before" ]; }
    wait_for "the menu at $x,$y" menu_drawn
}

# 1. An update is reported: the updater runs with the argument vector built from its parts.
root="$work/root"
start_player "$root" '"UpdateAvailable"=dword:00000001'
log="$root/AppData/Brennix/Upwise/upwise.log"
logged() { grep -qx end "$log" 2>/dev/null; }
wait_for "the updater's log" logged
expected=$(printf 'begin\narg /V\narg prd=BrennixMediaPlayer&ver=2,1,0,1\narg /P\narg %s\nend' "$folder")
[ "$(cat "$log")" = "$expected" ] || { echo "the updater was started with:"; cat "$log"; exit 1; }
echo "updater started with: $(grep '^arg ' "$log" | cut -c5- | tr '\n' '|')"

# 2. About from the main window's menu (right button on the skin, then the item's key).
about_box() { xdotool search --onlyvisible --name '^About Zorvan Media Player$' 2>/dev/null | head -n1; }
open_menu "$main" 140 200
xdotool key a
shown() { [ -n "$(about_box)" ]; }
wait_for "the about box" shown
about=$(about_box)
IFS=, read -r ax ay aw ah <<<"$(geometry "$about")"
echo "about box at $ax,$ay ${aw}x$ah"
xwd -id "$about" -silent >"$work/about.xwd"
gm convert "$work/about.xwd" "$work/about.png"
[ -n "$shot" ] && cp "$work/about.png" "$shot"
# The link is drawn in the link colour: click on it.
gm convert "$work/about.png" -depth 8 txt:- >"$work/about.txt"
link=$(awk -F'[,:]' '/\(  0,  0,238\)|\(0,0,238\)/ {print $1","$2; exit}' "$work/about.txt")
[ -n "$link" ] || { echo "no link drawn in the about box"; exit 1; }
IFS=, read -r lx ly <<<"$link"
xdotool mousemove $((ax + lx + 2)) $((ay + ly + 2))
xdotool click 1
opened() { grep -qx "$folder/company.url" "$work/xdg-open.log" 2>/dev/null; }
wait_for "xdg-open asked for company.url" opened
echo "the link opened $(cat "$work/xdg-open.log")"
# OK (the button at the box's lower right corner) closes it.
kill -0 "$player_pid" || { echo "the player ended with the about box open"; cat "$work/player.log"; exit 1; }
xdotool mousemove $((ax + aw - 52)) $((ay + ah - 22))
xdotool click 1
gone() { [ -z "$(about_box)" ]; }
wait_for "the about box to close" gone

# The same box from the video window's menu.
open_menu "$(find_window 100,275)" 300 450
xdotool key b
wait_for "the about box from the video window" shown
about=$(about_box)
IFS=, read -r ax ay aw ah <<<"$(geometry "$about")"
xdotool mousemove $((ax + aw - 52)) $((ay + ah - 22))
xdotool click 1
wait_for "the about box to close" gone
close_player 100 100

# 3. A check held open by the library: closing during it still ends the player cleanly.
root="$work/root2"
start_player "$root" '"Delay"=dword:00004e20'
asked() { grep -q '^arg ' "$root/AppData/Brennix/Upwise/checks.log" 2>/dev/null; }
wait_for "the start-up check asked" asked
WAIT_TENTHS=900 close_player 100 100
[ ! -e "$root/AppData/Brennix/Upwise/upwise.log" ] || { echo "the updater ran without an update"; exit 1; }
echo "ok"
