#!/bin/sh
# Makes the DVD-Video folder the navigator tests read: DIR/DISC/VIDEO_TS.
#   Title 1: 12 s PAL 720x576 at 25 fps, 16:9, two AC-3 tones (440 Hz "en", 880 Hz "de"), a
#            sub-picture rectangle from 2 s to 6 s, chapters at 0, 4 and 8 s.
#   Title 2: 6 s NTSC 720x480 at 30000/1001, 4:3, 16-bit LPCM ("fr").
# and DIR/MENUDISC/VIDEO_TS: title 1 again, in a title set with a root menu that the disc
#   starts in: 1 s of blue held as a still, with two buttons (sub-picture rectangles):
#   button 1 at (100,100)-(300,200) plays title 1, button 2 at (420,100)-(620,200) plays
#   title 1 from chapter 2. Normal grey, highlighted yellow, activated red.
# and DIR/POSTDISC/VIDEO_TS: title 1 again, started by the disc, calling the disc's menu (the
#   same still and buttons) when it ends.
# and DIR/JUMPDISC/VIDEO_TS: titles 1 and 2 as on DISC, each in its title set, and the disc's
#   menu (the same still and buttons) that it starts in: button 1 plays title 1, button 2
#   title 2.
# Usage: make-fixture-disc.sh DIR   (needs ffmpeg, spumux and dvdauthor)
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
# One encoding thread: the encoder's output depends on its thread count, so a disc made on
# another number of processors would be another disc.
ff="ffmpeg -v error -nostdin -y"
$ff -f lavfi -i testsrc=size=720x576:rate=25:duration=12 -f lavfi -i sine=440:duration=12 \
    -f lavfi -i sine=880:duration=12 -map 0:v -map 1:a -map 2:a -target pal-dvd -threads 1 -aspect 16:9 \
    -c:a ac3 -b:a 192k t1.mpg
# LPCM packets overrun the muxer's buffer model; it says so on every packet and muxes them.
$ff -f lavfi -i testsrc=size=720x480:rate=30000/1001:duration=6 -f lavfi -i sine=660:duration=6 \
    -map 0:v -map 1:a -target ntsc-dvd -threads 1 -aspect 4:3 -c:a pcm_s16be t2.mpg 2>/dev/null
# The subtitle: a filled white rectangle on a transparent picture.
$ff -f lavfi -i "color=c=white:s=300x60,format=rgba,pad=720:576:100:400:color=black@0" -frames:v 1 sub.png
cat > sub.xml <<'XML'
<subpictures><stream><spu start="00:00:02.00" end="00:00:06.00" image="sub.png" force="no"/></stream></subpictures>
XML
spumux -s 0 sub.xml < t1.mpg > t1s.mpg 2>spumux.log
cat > dvd.xml <<'XML'
<dvdauthor dest="DISC">
 <vmgm><menus><video format="pal"/></menus></vmgm>
 <titleset><titles><video format="pal" aspect="16:9"/><audio lang="en"/><audio lang="de"/><subpicture lang="en"/>
   <pgc><vob file="t1s.mpg" chapters="0,0:04,0:08"/></pgc></titles></titleset>
 <titleset><titles><video format="ntsc" aspect="4:3"/><audio lang="fr"/>
   <pgc><vob file="t2.mpg"/></pgc></titles></titleset>
</dvdauthor>
XML
rm -rf DISC
VIDEO_FORMAT=PAL dvdauthor -x dvd.xml > dvdauthor.log 2>&1
test -f DISC/VIDEO_TS/VIDEO_TS.IFO
$ff -f lavfi -i color=c=blue:s=720x576:rate=25:duration=1 -an -target pal-dvd -threads 1 -aspect 16:9 menu.mpg
# The buttons' three pictures: the same two rectangles in one colour each, the rest clear.
for state in normal:128:128:128 highlight:255:255:0 select:255:0:0; do
  set -- $(echo "$state" | tr : ' ')
  $ff -f lavfi -i "color=c=black:s=720x576,format=rgba,geq=r=$2:g=$3:b=$4:a='255*between(Y\,100\,199)*(between(X\,100\,299)+between(X\,420\,619))'" \
      -frames:v 1 "button-$1.png"
done
cat > buttons.xml <<'XML'
<subpictures><stream><spu start="00:00:00.00" force="yes" image="button-normal.png"
  highlight="button-highlight.png" select="button-select.png">
 <button name="b1" x0="100" y0="100" x1="300" y1="200" right="b2"/>
 <button name="b2" x0="420" y0="100" x1="620" y1="200" left="b1"/>
</spu></stream></subpictures>
XML
spumux -m dvd buttons.xml < menu.mpg > menub.mpg 2>>spumux.log
cat > menu.xml <<'XML'
<dvdauthor dest="MENUDISC">
 <vmgm><fpc>jump titleset 1 menu;</fpc></vmgm>
 <titleset><menus><video format="pal" aspect="16:9"/><pgc entry="root">
   <button name="b1">jump title 1;</button><button name="b2">jump title 1 chapter 2;</button>
   <vob file="menub.mpg" pause="inf"/></pgc></menus>
  <titles><video format="pal" aspect="16:9"/><audio lang="en"/><audio lang="de"/><subpicture lang="en"/>
   <pgc><vob file="t1s.mpg" chapters="0,0:04,0:08"/></pgc></titles></titleset>
</dvdauthor>
XML
rm -rf MENUDISC
VIDEO_FORMAT=PAL dvdauthor -x menu.xml > dvdauthor-menu.log 2>&1
test -f MENUDISC/VIDEO_TS/VTS_01_0.IFO
# The same title 1 and menu on a disc that starts the title and, at its end, calls the disc's
# own menu (both buttons play title 1: the disc's menus cannot jump into a chapter).
cat > post.xml <<'XML'
<dvdauthor dest="POSTDISC">
 <vmgm><fpc>jump title 1;</fpc><menus><video format="pal" aspect="16:9"/><pgc entry="title">
   <button name="b1">jump title 1;</button><button name="b2">jump title 1;</button>
   <vob file="menub.mpg" pause="inf"/></pgc></menus></vmgm>
 <titleset><titles><video format="pal" aspect="16:9"/><audio lang="en"/><audio lang="de"/><subpicture lang="en"/>
   <pgc><vob file="t1s.mpg" chapters="0,0:04,0:08"/><post>call vmgm menu 1;</post></pgc></titles></titleset>
</dvdauthor>
XML
rm -rf POSTDISC
VIDEO_FORMAT=PAL dvdauthor -x post.xml > dvdauthor-post.log 2>&1
test -f POSTDISC/VIDEO_TS/VTS_01_0.IFO
cat > jump.xml <<'XML'
<dvdauthor dest="JUMPDISC">
 <vmgm><fpc>jump vmgm menu 1;</fpc><menus><video format="pal" aspect="16:9"/><pgc entry="title">
   <button name="b1">jump title 1;</button><button name="b2">jump title 2;</button>
   <vob file="menub.mpg" pause="inf"/></pgc></menus></vmgm>
 <titleset><titles><video format="pal" aspect="16:9"/><audio lang="en"/><audio lang="de"/><subpicture lang="en"/>
   <pgc><vob file="t1s.mpg" chapters="0,0:04,0:08"/></pgc></titles></titleset>
 <titleset><titles><video format="ntsc" aspect="4:3"/><audio lang="fr"/>
   <pgc><vob file="t2.mpg"/></pgc></titles></titleset>
</dvdauthor>
XML
rm -rf JUMPDISC
VIDEO_FORMAT=PAL dvdauthor -x jump.xml > dvdauthor-jump.log 2>&1
test -f JUMPDISC/VIDEO_TS/VTS_02_0.IFO
rm -f t1.mpg t2.mpg t1s.mpg menu.mpg menub.mpg
