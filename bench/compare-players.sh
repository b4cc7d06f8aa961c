#!/usr/bin/env bash
# Renders songs with tarnwick, xmp and openmpt123 to WAV and prints each player's CPU time against tarnwick's.
#
# Usage: bench/compare-players.sh [-n RUNS] [-t TARNWICK] [-q QUALITY] [SONG ...]
#   -n RUNS      runs of each player per song, interleaved (default 5); the median CPU time counts
#   -t TARNWICK  the tarnwick binary (default build/src/cli/tarnwick)
#   -q QUALITY   linear (default): every player with linear interpolation;
#                sinc: tarnwick --interpolation sinc against openmpt123 at its default (8-tap filter);
#                cubic: tarnwick --interpolation cubic against xmp at its default (spline)
#   SONG ...     module files (default: a 4, 8, 16 and 30 channel song from the corpus and the demo song)
# CPU time is user + system of the whole process; all players render 16-bit stereo at 44100 Hz. A player
# that is not installed is left out. "ratio" is the player's CPU time over tarnwick's, the median of the
# rounds' ratios: 2.0 means tarnwick needs half the time. The times shown are each player's median.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
runs=5
tarnwick="$here/build/src/cli/tarnwick"
quality=linear
while getopts "n:t:q:" opt; do
    case $opt in
    n) runs=$OPTARG ;;
    t) tarnwick=$OPTARG ;;
    q) quality=$OPTARG ;;
    *) sed -n '4,12p' "$0" >&2; exit 2 ;;
    esac
done
case $quality in linear | sinc | cubic) ;; *) echo "-q takes linear, sinc or cubic" >&2; exit 2 ;; esac
shift $((OPTIND - 1))

corpus="$here/../shared/corpus/real"
if [ $# -eq 0 ]; then
    set -- "$corpus/mod/ponylips.mod" "$corpus/s3m/inside_out.s3m" "$corpus/xm/grass near the house.xm" \
        "$corpus/imf/astaris.imf" "$here/examples/demo.xm"
fi
[ -x "$tarnwick" ] || { echo "no tarnwick binary at $tarnwick (build the tarnwick target or give -t)" >&2; exit 2; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (package time)" >&2; exit 2; }
command -v python3 >/dev/null || { echo "needs python3 to read each player's CPU time" >&2; exit 2; }

players=(tarnwick)
if [ "$quality" != sinc ]; then
    command -v xmp >/dev/null && players+=(xmp) || echo "xmp is not installed: left out" >&2
fi
if [ "$quality" != cubic ]; then
    command -v openmpt123 >/dev/null && players+=(openmpt123) || echo "openmpt123 is not installed: left out" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The command line of one player for one song, into the array cmd.
player_command() {
    local player=$1 song=$2 out="$work/$1.wav"
    case $player in
    tarnwick) cmd=("$tarnwick" render "$song" -o "$out")
        [ "$quality" = linear ] || cmd+=(--interpolation "$quality") ;;
    xmp) cmd=(xmp -q --nocmd --norc -f 44100 -o "$out" "$song")
        [ "$quality" = linear ] && cmd+=(-i linear) ;;
    openmpt123) cmd=(openmpt123 --batch -q --samplerate 44100 --no-float --force -o "$out" "$song")
        [ "$quality" = linear ] && cmd+=(--filter 2) ;;
    esac
    return 0
}

# Runs one player on one song once; appends its CPU seconds (user + system, to the microsecond: bash's
# times counts whole milliseconds, too coarse for songs that render in a few) to $work/<player>.
run_player() {
    local cmd
    player_command "$1" "$2"
    python3 - "${cmd[@]}" >>"$work/$1" <<'PY'
import os, subprocess, sys
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, usage = os.wait4(child.pid, 0)
print("%.6f" % (usage.ru_utime + usage.ru_stime))
PY
}

# The untimed warm-up run, which also takes the peak RSS in KiB into $work/<player>.rss: /usr/bin/time,
# unlike a child of python, does not pass its own memory on to the count.
warm_player() {
    local cmd
    player_command "$1" "$2"
    /usr/bin/time -f "%M" -o "$work/$1.rss" "${cmd[@]}" >/dev/null 2>&1 </dev/null || true
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf "%-32s %4s %10s" "song" "ch" "tarnwick s"
for p in "${players[@]:1}"; do printf " %12s %7s" "$p s" "ratio"; done
printf " %12s" "tarnwick KiB"
for p in "${players[@]:1}"; do printf " %12s" "$p KiB"; done
printf "\n"

for song in "$@"; do
    if [ ! -f "$song" ]; then
        echo "skipping $song: not found" >&2
        continue
    fi
    channels=$("$tarnwick" info "$song" 2>/dev/null | sed -n 's/^Channels: *//p')
    for p in "${players[@]}"; do warm_player "$p" "$song"; done
    for p in "${players[@]}"; do : >"$work/$p"; done
    for ((i = 0; i < runs; i++)); do
        for p in "${players[@]}"; do run_player "$p" "$song"; done
    done
    base=$(cut -d' ' -f1 "$work/tarnwick" | median)
    name=$(basename "$song")
    printf "%-32s %4s %10s" "${name:0:32}" "${channels:-?}" "$base"
    for p in "${players[@]:1}"; do
        cpu=$(cut -d' ' -f1 "$work/$p" | median)
        # Each round runs the players back to back, so a round's ratio holds even when the machine's speed
        # drifts between rounds; the median of those is steadier than the ratio of the two medians.
        ratio=$(paste -d' ' "$work/$p" "$work/tarnwick" | awk '$2 > 0 { print $1 / $2 }' | median)
        printf " %12s %7s" "$cpu" "$(awk -v r="$ratio" 'BEGIN { printf (r == "nan" ? "-" : "%.2f"), r }')"
    done
    for p in "${players[@]}"; do printf " %12s" "$(cat "$work/$p.rss")"; done
    printf "\n"
done
