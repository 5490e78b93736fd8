#!/usr/bin/env bash
# Our DSD filter (112-tap set, decimation 8, as a DSD64 to DSD conversion uses it at hold 8)
# against ffmpeg's own DSD decoder on the same DSD64 stream, timed in the same run.
# The stream is a 1 kHz tone modulated by our own PCM converter; ffmpeg reads it as a DSF
# file and decodes it single-threaded to float at 352.8 kHz (its decoder also filters and
# decimates by 8), our filter reads the same bytes raw. Prints input bytes per second of
# both and the ratio (ours / ffmpeg), the fastest of the same number of runs each (ffmpeg's
# runs are whole processes, reading the file; ours filter the bytes already in memory).
# Usage: bench/ffmpeg_ratio.sh [bench_filter program] [seconds of audio] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/native-release/bench/bench_filter}
secs=${2:-60}
runs=${3:-5}
[[ -x $bin ]] || { echo "no $bin: build the native-release preset with KL_BENCH=ON" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is not installed" >&2; exit 2; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$bin" --write-dsd64 "$tmp/tone" "$secs"
bytes=$(stat -c %s "$tmp/tone.raw")

best=""
for ((i = 0; i < runs; ++i)); do
  t=$(ffmpeg -hide_banner -nostdin -benchmark -threads 1 -i "$tmp/tone.dsf" \
             -c:a pcm_f32le -f null - 2>&1 | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p' | tail -1)
  [[ -n $t ]] || { echo "ffmpeg gave no timing" >&2; exit 1; }
  if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
done

ours=$("$bin" --time-filter "$tmp/tone.raw" "$runs")
ours_double=$(awk '$1 == "double" { print $2 }' <<<"$ours")
ours_float=$(awk '$1 == "float" { print $2 }' <<<"$ours")
awk -v n="$bytes" -v runs="$runs" -v t="$best" -v d="$ours_double" -v f="$ours_float" 'BEGIN {
  ff = n / t
  printf "stream: %d bytes of DSD64 mono, fastest of %d runs each\n", n, runs
  printf "ffmpeg dsd decoder:        %8.1f MB/s\n", ff / 1e6
  printf "dsd_fir_t<double> 112/8:   %8.1f MB/s  ratio %.2f\n", d / 1e6, d / ff
  printf "dsd_fir_t<float>  112/8:   %8.1f MB/s  ratio %.2f\n", f / 1e6, f / ff
}'
