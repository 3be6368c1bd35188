#!/bin/sh
# PAL DVD conversion through convertjob beside `ffmpeg -target pal-dvd` with the same bit rates
# and GOP, on the same source, in the same run.
#
#   bench/convert/pal_dvd.sh [CONVERTJOB] [SECONDS]
#
# CONVERTJOB defaults to build/default/bin/convertjob, SECONDS (the source's length) to 30. The
# source is 720x576 at 25 frames a second with stereo 48 kHz audio (MPEG-4 and MP3 in AVI); both
# write MPEG-2 video at 6 Mbit/s (GOP 15, no B-pictures) with AC-3 at 448 kbit/s into a DVD
# program stream. Prints the wall times, the sizes and the ratios convertjob / ffmpeg.
# Targets: wall time 1.15 or less, size within 0.95 .. 1.05.
set -eu
tool=${1:-build/default/bin/convertjob}
seconds=${2:-30}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ZORVAN_ROOT="$work/root"
mkdir -p "$ZORVAN_ROOT"

ffmpeg -v error -y -f lavfi -i "testsrc2=size=720x576:rate=25:d=$seconds" -f lavfi -i "sine=d=$seconds:sample_rate=48000" \
    -ac 2 -c:v mpeg4 -q:v 2 -c:a libmp3lame -b:a 192k "$work/src.avi"

now() { date +%s.%N; }

t0=$(now)
ffmpeg -v error -y -i "$work/src.avi" -target pal-dvd -b:v 6000000 -minrate 6000000 -maxrate 6000000 -g 15 -bf 0 \
    -c:a ac3 -b:a 448k "$work/ffmpeg.mpg"
t1=$(now)
"$tool" "$work/src.avi" "$work/convertjob.mpg" --format 8 --vbitrate 6000000 --gop 15 --samplerate 48000 --channels 2 \
    --acodec AC3 --abitrate 448000 --quiet >/dev/null
t2=$(now)

ffmpeg_time=$(echo "$t1 - $t0" | bc -l)
ours_time=$(echo "$t2 - $t1" | bc -l)
ffmpeg_size=$(stat -c %s "$work/ffmpeg.mpg")
ours_size=$(stat -c %s "$work/convertjob.mpg")
printf 'ffmpeg -target pal-dvd  %8.2f s  %10d bytes\n' "$ffmpeg_time" "$ffmpeg_size"
printf 'convertjob --format 8   %8.2f s  %10d bytes\n' "$ours_time" "$ours_size"
printf 'ratio (target <= 1.15)  time %.3f\n' "$(echo "$ours_time / $ffmpeg_time" | bc -l)"
printf 'ratio (target 0.95..1.05) size %.3f\n' "$(echo "$ours_size / $ffmpeg_size" | bc -l)"
