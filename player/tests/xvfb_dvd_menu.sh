#!/bin/bash
# A disc with a menu on a private X display (no TCP), used as a person would: the source button's
# "Play DVD Image..." with the folder typed into the folder dialog; the disc opens in its menu (as
# its first-play program says), which shows its first button highlighted; the highlight and the
# hand cursor follow the mouse over the buttons, and a click on the second button leaves the menu
# for its title. Then a disc that starts its title and calls its menu at the title's end: the
# player plays the title and then shows that menu, as the disc says. Every dialog on the way
# (the folder dialog, the resume question) must lie above the player's windows with the
# keyboard, as no window manager puts it there.
# Usage: xvfb_dvd_menu.sh <ZorvanMediaPlayer> <make-fixture-disc.sh>
set -euo pipefail
player=$(realpath "$1")
maker=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
. "$here/xvfb_common.sh"
XVFB_TOOLS="ffmpeg spumux dvdauthor" xvfb_start
sh "$maker" "$work/discs" >/dev/null 2>&1 || { echo "the menu disc could not be made"; exit 1; }
disc="$work/discs/MENUDISC"

launch_player
wait_for "the main window at 100,100" find_window 100,100 >/dev/null
wait_video_window

# Source button, "Play DVD Image...", the folder typed in and chosen.
dialog() { xdotool search --onlyvisible --name "Find Directory" 2>/dev/null | head -n1; }
dialog_gone() { [ -z "$(dialog)" ]; }
open_disc() {
    local shown
    shown=$(top_windows)
    xdotool mousemove 520 175 click 1
    wait_for "the source button's menu" popup_shown "$shown"
    xdotool key Down Down Return
    wait_for "the folder dialog" dialog >/dev/null
    # Keys typed before the dialog has the keyboard go to a window it blocks and are lost.
    wait_for "the folder dialog above the player's windows, with the keyboard" on_top_with_keyboard "$(dialog)"
    xdotool type --delay 10 "$1"
    # The first Return may only take the completer's suggestion: Return until the dialog takes
    # the folder (at most five), each given up to 3 s to close it.
    for _ in 1 2 3 4 5; do
        dialog_gone && break
        xdotool key Return
        for _ in $(seq 30); do dialog_gone && break; sleep 0.1; done
    done
    WAIT_TENTHS=100 wait_for "the folder dialog to take $1" dialog_gone
}
open_disc "$disc"

# The disc opens in its root menu: blue with two buttons.
rgb() { IFS=, read -r r g b <<<"$(pixel "$1" "$2")"; }
is_blue() { rgb "$1" "$2"; [ "$b" -gt 200 ] && [ "$r" -lt 60 ] && [ "$g" -lt 60 ]; }
is_yellow() { rgb "$1" "$2"; [ "$r" -gt 180 ] && [ "$g" -gt 180 ] && [ "$b" -lt 90 ]; }
is_grey() { rgb "$1" "$2"; [ "$r" -gt 90 ] && [ "$r" -lt 170 ] && [ "$g" -gt 90 ] && [ "$g" -lt 170 ] && [ "$b" -gt 90 ] && [ "$b" -lt 170 ]; }
cx=$((vx + vw / 2)); cy=$((vy + vh / 2))
wait_for "the menu's blue at the picture's centre" is_blue $cx $cy

# The picture's rows (letter-boxed 16:9 across the area's width): the blue's first and last row.
xwd -root -silent >"$work/root.xwd"
read -r top bottom <<<"$(gm convert "$work/root.xwd" -crop "1x$vh+$((vx + 20))+$vy" -depth 8 txt:- |
    awk -F'[,:( ]+' '$3 < 60 && $4 < 60 && $5 > 200 { if (first == "") first = $2; last = $2 } END { print first, last }')"
[ -n "$top" ] || { echo "no blue rows in the video window"; exit 1; }
top=$((vy + top)); bottom=$((vy + bottom))
at() { echo "$((vx + $1 * vw / 720)) $((top + $2 * (bottom - top + 1) / 576))"; }
read -r b1x b1y <<<"$(at 200 150)"
read -r b2x b2y <<<"$(at 520 150)"
read -r offx offy <<<"$(at 360 400)"
echo "picture rows $top..$bottom; button 1 at $b1x,$b1y, button 2 at $b2x,$b2y"
wait_for "button 1 highlighted (yellow)" is_yellow $b1x $b1y
is_grey $b2x $b2y || { echo "button 2 is not grey: $(pixel $b2x $b2y)"; exit 1; }

cursor() { /usr/bin/python3 "$here/x_cursor.py"; }
xdotool mousemove $offx $offy; sleep 0.3; xdotool mousemove $((offx + 2)) $offy
sleep 0.5; arrow=$(cursor)
xdotool mousemove $b2x $b2y; sleep 0.3; xdotool mousemove $((b2x + 2)) $b2y
wait_for "button 2 highlighted under the mouse" is_yellow $b2x $b2y
is_grey $b1x $b1y || { echo "button 1 kept its highlight: $(pixel $b1x $b1y)"; exit 1; }
# The picture and the cursor change on different threads: either may show first.
cursor_is() { [ "$(cursor)" = "$1" ]; }
cursor_is_not() { ! cursor_is "$1"; }
wait_for "another cursor than the arrow ($arrow) over a button" cursor_is_not "$arrow"
hand=$(cursor)
xdotool mousemove $b1x $b1y; sleep 0.3; xdotool mousemove $((b1x + 2)) $b1y
wait_for "button 1 highlighted under the mouse" is_yellow $b1x $b1y
[ "$(cursor)" = "$hand" ] || { echo "the cursor over button 1 is not the one over button 2"; exit 1; }
xdotool mousemove $offx $offy; sleep 0.3; xdotool mousemove $((offx + 2)) $offy
wait_for "the arrow beside the buttons" cursor_is "$arrow"
[ -z "${SCREENSHOT:-}" ] || gm convert "$work/root.xwd" "$SCREENSHOT"

# A click on button 2 starts its title: the menu's blue and buttons go.
xdotool mousemove $b2x $b2y click 1
left() { ! is_blue $cx $cy && ! is_grey $b1x $b1y; }
wait_for "the title after the click" left
echo "button 2 clicked: the title plays ($(pixel $cx $cy) at the centre)"

# The second disc: its title (the test picture, not blue) and, at the title's end, the disc's
# menu with its buttons, the first highlighted.
open_disc "$work/discs/POSTDISC"
wait_for "the title of the second disc" left
# The playlist's chapter tree marks the chapter playing in the skin's playing colour (amber; the
# other rows are grey), in the tree's first rows.
playlist=$(xdotool search --onlyvisible --name "^Playlist$" 2>/dev/null | head -n1)
IFS=, read -r px py _ _ <<<"$(geometry "$playlist")"
chapter_marked() {
    xwd -root -silent >"$work/marks.xwd"
    gm convert "$work/marks.xwd" -crop "160x80+$((px + 20))+$((py + 14))" -depth 8 txt:- |
        awk -F'[,:( ]+' '$3 > 230 && $3 - $5 > 100 && $4 > 150 { found = 1 } END { exit !found }'
}
no_chapter_marked() { ! chapter_marked; }
wait_for "the chapter playing marked in the playlist" chapter_marked
# The first disc's stop left a resume point: the question is up by the time the title plays.
resume=$(xdotool search --onlyvisible --name "Resume DVD" 2>/dev/null | head -n1 || true)
if [ -n "$resume" ]; then
    wait_for "the resume question above the player's windows, with the keyboard" on_top_with_keyboard "$resume"
    xdotool key Return
fi
WAIT_TENTHS=600 wait_for "the disc's menu after its title" is_blue $cx $cy
wait_for "button 1 highlighted (yellow) in the menu after the title" is_yellow $b1x $b1y
is_grey $b2x $b2y || { echo "button 2 is not grey: $(pixel $b2x $b2y)"; exit 1; }
echo "the title ended in the disc's menu"
# Over the menu no chapter is marked any more, and the position timer (300 ms) does not mark
# one again: ten looks, each taking longer than a tick.
wait_for "no chapter marked over the menu" no_chapter_marked
for _ in $(seq 10); do
    chapter_marked && { echo "a chapter is marked again over the menu"; exit 1; }
done
xwd -root -silent >"$work/root.xwd"
[ -z "${SCREENSHOT_AFTER_TITLE:-}" ] || gm convert "$work/root.xwd" "$SCREENSHOT_AFTER_TITLE"
