#!/bin/sh
# Makes the DVD-Video folder the player's DVD tests play: DIR/DISC/VIDEO_TS with two titles of
# 6 s (PAL 720x576, 25 fps), each of three chapters (0, 2 and 4 s), audio streams in English
# (440 Hz) and German (880 Hz) and one English subtitle stream (a white bar from 1 s to 5 s).
# Usage: make-player-dvd.sh DIR   (needs ffmpeg, spumux and dvdauthor)
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
# One encoding thread: the encoder's output depends on its thread count, so a disc made on
# another number of processors would be another disc.
ff="ffmpeg -v error -nostdin -y"
$ff -f lavfi -i testsrc=size=720x576:rate=25:duration=6 -f lavfi -i sine=440:duration=6 \
    -f lavfi -i sine=880:duration=6 -map 0:v -map 1:a -map 2:a -target pal-dvd -threads 1 -aspect 16:9 \
    -c:a ac3 -b:a 128k t.mpg
$ff -f lavfi -i "color=c=white:s=300x60,format=rgba,pad=720:576:100:400:color=black@0" -frames:v 1 sub.png
cat > sub.xml <<'XML'
<subpictures><stream><spu start="00:00:01.00" end="00:00:05.00" image="sub.png" force="no"/></stream></subpictures>
XML
spumux -s 0 sub.xml < t.mpg > ts.mpg 2>spumux.log
cat > dvd.xml <<'XML'
<dvdauthor dest="DISC">
 <vmgm/>
 <titleset><titles><video format="pal" aspect="16:9"/><audio lang="en"/><audio lang="de"/><subpicture lang="en"/>
   <pgc><vob file="ts.mpg" chapters="0,0:02,0:04"/></pgc>
   <pgc><vob file="ts.mpg" chapters="0,0:02,0:04"/></pgc></titles></titleset>
</dvdauthor>
XML
rm -rf DISC
VIDEO_FORMAT=PAL dvdauthor -x dvd.xml > dvdauthor.log 2>&1
test -f DISC/VIDEO_TS/VIDEO_TS.IFO
# A copy whose title set tables are cut short.
rm -rf BROKEN
cp -r DISC BROKEN
for f in BROKEN/VIDEO_TS/VTS_01_0.IFO BROKEN/VIDEO_TS/VTS_01_0.BUP; do head -c 300 "$f" > "$f.cut" && mv "$f.cut" "$f"; done
rm -f t.mpg ts.mpg
