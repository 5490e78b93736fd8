#!/usr/bin/env bash
# The demo as a user meets it, on the built tree: mistyped modes and values are named, the
# filter is stored, a file is measured channel with channel, a file too short to measure
# still plays and says so, the sweep gives both filters' response table and picture, a
# refused stream is reported plainly, the report's own wording, and a build progress that
# never runs backwards.
#   demo_test.sh <source root> <build folder>
set -uo pipefail
root=$1 build=$2
work=$build/demo_test
rm -rf -- "$work" && mkdir -p -- "$work" || exit 1
demo() { bash "$root/scripts/demo.sh" "$@" --no-build --build-dir "$build" 2>&1; }
fail() { echo "FAIL: $*"; exit 1; }
report=$build/demo/report.txt

# Usage errors: exit 2 and a message that names what was wrong, before anything runs.
rows=(
  "dxd|'dxd' is not a mode: the modes are dop, dsd and pcm"
  "--seconds abc|--seconds needs a number of seconds above 0 (at most 3600), not 'abc'"
  "--seconds 0|--seconds needs a number of seconds above 0"
  "--seconds|--seconds needs a value"
  "--output DSD2048|--output must be DSD64, DSD128, DSD256, DSD512 or DSD1024, not 'DSD2048'"
  "--output dsd1024|DoP has no container for DSD1024"
  "--converter F|--converter must be A, B, C, D or E, not 'F'"
  "--filter cubic|--filter must be linear or sinc (steep), not 'cubic'"
  "--jobs 0|--jobs needs a whole number of jobs (1 or more), not '0'"
  "--bogus|no option --bogus"
  "missing.wav|no such file: missing.wav"
  "--sweep $work/x.wav|no such file"
)
for row in "${rows[@]}"; do
  IFS='|' read -r args message <<<"$row"
  # shellcheck disable=SC2086
  out=$(demo $args)
  rc=$?
  ((rc == 2)) && grep -qF -- "demo.sh: $message" <<<"$out" || fail "demo.sh $args: exit $rc: $out"
done
for row in "--jobs x|--jobs needs a whole number" "nat|'nat' is neither an option nor a configuration"; do
  IFS='|' read -r args message <<<"$row"
  # shellcheck disable=SC2086
  out=$(bash "$root/scripts/test.sh" $args 2>&1)
  rc=$?
  ((rc == 2)) && grep -qF -- "test.sh: $message" <<<"$out" || fail "test.sh $args: exit $rc: $out"
done
bash "$root/scripts/test.sh" --help | grep -q -- "--jobs N" || fail "test.sh --help lacks --jobs"

# The filter reaches the stored "UpsamplingFilter" (0 linear, 1 sinc); the spectrum picture
# is drawn from kl_analyse's figures beside it.
for row in "|0" "--filter linear|0" "--filter sinc|1"; do
  IFS='|' read -r args value <<<"$row"
  # shellcheck disable=SC2086
  out=$(demo dop --fast --seconds 0.5 $args) || fail "demo.sh $args: $out"
  grep -qi "\"UpsamplingFilter\"=dword:0000000$value" "$build/demo/hive.reg" || fail "$args: UpsamplingFilter is not $value"
  [[ -s $build/demo/spectrum.png && -s $build/demo/spectrum.csv ]] || fail "$args: no spectrum picture or figures"
  grep -q '^  channel 0: 1000.00 Hz, level -6.0[0-2] dB re DSD 0 dB (50% modulation) = ' "$report" || fail "$args: $(cat "$report")"
done

# The first run as it comes: the table kl_config auto makes for the virtual DAC, said on the
# first line, the row named in the report, and the noise of type E far down.
out=$(demo --fast --seconds 0.5) || fail "auto: $out"
[[ $(head -1 <<<"$out") == "demo.sh: playing through the table kl_config auto makes for the virtual DAC as it comes"* ]] || fail "auto: first line: $out"
grep -q "^row:      kl_config auto's row for 44100 Hz on the virtual DAC as it comes: DSD[0-9]* as DoP, SDM type E, hold NONE, the steep (sinc) filter$" <<<"$out" || fail "auto: row: $out"
snr=$(sed -n 's/^  channel 0: .*, SNR \([0-9.]*\) dB .*/\1/p' <<<"$out")
[[ -n $snr ]] && awk -v s="$snr" 'BEGIN { exit !(s >= 120) }' || fail "auto: SNR '$snr' under 120 dB: $out"

# Native DSD from a player: the companion's file reaches the DAC byte for byte, and the
# host, which plays on after the file, answers the driver's reset request and ends cleanly.
out=$(demo companion --fast --seconds 0.5) || fail "companion: $out"
grep -q '^bit-exact: all [0-9]* bytes of the file.s DSD arrived as they are, in order' <<<"$out" &&
  grep -q '^reset:    the file ended while the host played: the driver asked kl_render for a reset' <<<"$out" &&
  grep -q '^stream:   DoP DSD64 in a 176.4 kHz PCM container' <<<"$out" || fail "companion: $out"
: >"$work/not_dsd.wav"
out=$(demo companion "$work/not_dsd.wav")
(($? == 2)) && grep -q 'companion plays a DSDIFF file (.dff)' <<<"$out" || fail "companion with a WAV: $out"

# A file is measured channel with channel: 1 kHz at -6 dBFS left, 2 kHz at -10.5 dBFS right,
# passed through unconverted. Against both channels pooled they read +1.66 and -2.81 dB.
python3 - "$work" <<'PY' || fail "making the WAVs"
import math, struct, sys
def wav(name, rate, chans):
    n = len(chans[0])
    frames = b"".join(b"".join(struct.pack("<i", int(round(c[i] * 8388607)))[:3] for c in chans) for i in range(n))
    fmt = struct.pack("<HHIIHH", 1, len(chans), rate, rate * 3 * len(chans), 3 * len(chans), 24)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(frames)) + frames
    open(sys.argv[1] + "/" + name, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
n = 44100
wav("two.wav", 44100, [[10 ** (-6 / 20) * math.sin(2 * math.pi * 1000 * i / 44100) for i in range(n)],
                       [10 ** (-10.5 / 20) * math.sin(2 * math.pi * 2000 * i / 44100) for i in range(n)]])
wav("short.wav", 44100, [[0.5 * math.sin(2 * math.pi * 440 * i / 44100) for i in range(2205)]] * 2)
wav("treble.wav", 44100, [[0.5 * math.sin(2 * math.pi * 19000 * i / 44100) for i in range(n)]] * 2)
PY
out=$(demo pcm "$work/two.wav" --fast) || fail "two tones: $out"
for ch in 0 1; do
  grep -Eq "^  channel $ch: RMS .*, [-+]0\.0[0-2] dB re the same channel of the file$" <<<"$out" || fail "channel $ch: $out"
done
# A PCM recording's spectrum is in dBFS; nothing the demo leaves is an empty file.
grep -q "^# averaged magnitude per bin in dBFS:" "$build/demo/spectrum.csv" || fail "PCM spectrum: $(head -3 "$build/demo/spectrum.csv")"
empty=$(find "$build/demo" -type f -empty)
[[ -z $empty ]] || fail "empty files left: $empty"
# Treble keeps its level: 19 kHz through the steep filter into DSD128 by type D reaches the
# DAC at the file's level (the steep filter is 0.0012 dB down there).
out=$(demo dsd --output DSD128 --converter D --filter sinc "$work/treble.wav" --fast) || fail "19 kHz: $out"
for ch in 0 1; do
  grep -Eq "^  channel $ch: RMS .*, [-+]0\.0[0-5] dB re the same channel of the file$" <<<"$out" || fail "19 kHz, channel $ch: $out"
done

# A rate without a row of its own plays as it comes, with one line saying so, in any mode.
python3 - "$work" <<'PY' || fail "making the 22.05 kHz WAV"
import math, struct, sys
n, rate = 11025, 22050
frames = b"".join(struct.pack("<h", int(round(0.5 * 32767 * math.sin(2 * math.pi * 1000 * i / rate)))) for i in range(n))
fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(frames)) + frames
open(sys.argv[1] + "/low.wav", "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
PY
for mode in pcm dop; do
  out=$(demo $mode "$work/low.wav" --fast) || fail "22.05 kHz $mode: $out"
  (($(grep -c "^demo.sh: 22050 Hz has no row in the device table: it plays as it comes" <<<"$out") == 1)) &&
    grep -q '^played:   low.wav at 22.05 kHz, 11025 of 11025 frames$' <<<"$out" &&
    grep -Eq '^  channel 0: RMS .*, [-+]0\.0[0-2] dB re the same channel of the file$' <<<"$out" || fail "22.05 kHz $mode: $out"
done

# 50 ms: played whole, and said to be too short to measure; no figures, exit 0.
out=$(demo "$work/short.wav" --fast) || fail "short file: $out"
grep -q "demo.sh: short.wav plays, but it is too short to measure: 0.050 s of sound" <<<"$out" &&
  grep -q '^played:   short.wav at 44.1 kHz, 2205 of 2205 frames$' <<<"$out" &&
  grep -q '^  the file is too short to measure' <<<"$out" && ! grep -q 'RMS' <<<"$out" || fail "short file: $out"

# The sweep: both filters played, one row per tone from 20 Hz to 20 kHz, both filters'
# columns, the 1 kHz tone at the source's level, the picture beside it.
out=$(demo --sweep --fast) || fail "sweep: $out"
grep -q '^   tone Hz  *linear: level   image  *sinc: level   image$' <<<"$out" || fail "sweep: no table: $out"
rows=$(grep -cE '^ +[0-9]+\.[0-9]  +[-+][0-9]+\.[0-9]{2} ' <<<"$out")
((rows == 33)) || fail "sweep: $rows rows: $out"
grep -Eq '^    1000\.0  +[-+]0\.0[0-5] ' <<<"$out" || fail "sweep: 1 kHz is off: $out"
grep -Eq '^   20000\.0 ' <<<"$out" && grep -q '^linear: .* from 20 Hz to 20 kHz' <<<"$out" &&
  grep -q '^sinc: .* from 20 Hz to 20 kHz' <<<"$out" || fail "sweep: no summary: $out"
# Played at DSD256 (no mode given), the steep filter's images are read from the stream, far
# down; the tones' images clear of their harmonics (3150 Hz would put its own there).
grep -q '^stream:   native DSD, DSD256' <<<"$out" && grep -Eq '^sinc: .*, strongest image -1[2-9][0-9]\.[0-9] dB re its tone' <<<"$out" &&
  grep -Eq '^    3158\.0 ' <<<"$out" || fail "sweep: the steep filter's images: $out"
[[ -s $build/demo/response.png && -s $build/demo/linear/analysis.json && -s $build/demo/sinc/analysis.json ]] ||
  fail "sweep: no picture or figures"

# DoP DSD512 needs a 1411.2 kHz container: played as asked, or, where the DAC refuses it,
# said plainly (exit 1), never a traceback.
out=$(demo --output DSD512 --fast --seconds 0.5)
rc=$?
! grep -q Traceback <<<"$out" || fail "DSD512: $out"
if ((rc == 0)); then grep -q '^stream:   DoP DSD512 in a 1411.2 kHz PCM container' <<<"$out" || fail "DSD512: $out"
else ((rc == 1)) && grep -q '^asked:    DoP DSD512 in a 1411.2 kHz PCM container, but the DAC got PCM at 44.1 kHz' <<<"$out" ||
  fail "DSD512: exit $rc: $out"
fi

# The report from fixtures: one channel, PCM where DoP was asked, PCM levels in dBFS, a
# restart the host was told of.
mkdir -p "$work/fixture"
cat >"$work/fixture/out.wav.json" <<'EOF'
{"mode": "pcm", "sample_rate": 44100, "sample_type_name": "ASIOSTInt32LSB", "output_channels": 1,
 "dop": {"checked": true, "scheme": "none", "channels": []}}
EOF
cat >"$work/fixture/analysis.json" <<'EOF'
{"file": "out.wav", "format": "pcm", "container": "wav", "dsd_rate": 0, "rate": 44100, "seconds": 1.0,
 "channels": [{"channel": 0, "frequency": 1000.0, "level_db": -6.0, "level_re_host_db": 0.0, "snr_db": 150.0}]}
EOF
printf 'host rate: 44100\nframes played: 44100 of 44100\n  modulator restarts per channel: 3\n' >"$work/fixture/render.txt"
out=$(python3 "$root/scripts/demo_pictures.py" report --mode dop --output DSD64 --host-rate 44100 \
        --run "linear=$work/fixture/out.wav" --text "$work/fixture/report.txt" 2>&1)
rc=$?
((rc == 1)) || fail "fixture: exit $rc: $out"
for want in '^stream:   PCM at 44.1 kHz (ASIOSTInt32LSB), 1 channel$' \
            '^asked:    DoP DSD64 in a 176.4 kHz PCM container, but the DAC got PCM at 44.1 kHz' \
            '^  channel 0: 1000.00 Hz, level -6.00 dBFS = +0.00 dB re the host.s sine' \
            '^restarts: channel 1: 3 (the modulator.s loop ran away and started again'; do
  grep -q "$want" <<<"$out" || fail "fixture: no '$want': $out"
done

# The build's figure never runs backwards though cmake's per-target ones do.
out=$(KL_PROGRESS_EVERY=0 bash -c 'source "$1/scripts/build_progress.sh"
  fake() { for p in 40 10 70 20; do echo "[ $p%] Built target t$p"; sleep 1.2; done; }
  run_with_progress build "$2/progress.log" fake' _ "$root" "$work" 2>&1 </dev/null) || fail "progress: $out"
shown=$(sed -n 's/^build: \([0-9]*\)%.*/\1/p' <<<"$out")
[[ -n $shown ]] && sort -n -c <<<"$shown" 2>/dev/null || fail "progress ran backwards: $out"
grep -q '^build: built in ' <<<"$out" || fail "progress: $out"
echo "demo: ${#rows[@]} usage errors named, the filter stored, channels, a short file, the sweep, DSD512, the report's wording and the progress as expected"
