#!/usr/bin/env bash
# The main job: kl_render plays a tone (or your WAV file, or a sweep of tones) through
# kestrel_link into the virtual DAC, natively, with the registry in a hive file under the
# build folder; then the DAC's recording is decoded and measured with the project's own
# code (kl_analyse), and drawn from the same figures. Run with --help for the options.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/build_progress.sh
source "$root/scripts/build_progress.sh"

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [dop|dsd|pcm] [FILE.wav] [options]
       scripts/demo.sh companion [FILE.dff] [options]

Plays a 1 kHz sine at -6 dBFS (or FILE.wav) through kestrel_link into the virtual DAC
kestrel_vdac, then reports what the DAC got and heard: the stream, whether DoP locked,
the decoded tone's frequency, level and SNR (20 Hz - 20 kHz), a spectrum picture and a
short text report beside the recording (in build/demo/).

Without a mode or a choice of rate, converter, hold or filter it plays through the table
that `kl_config auto` makes for the virtual DAC as it comes (DoP only, no native DSD): the
highest DSD rate it takes up to the cap, SDM type E, the steep filter.

modes (any of them, or a choice below, sets the row of the host's rate by hand):
  dop            44.1 kHz PCM -> DSD64 (SDM type A) packed as DoP in a 176.4 kHz PCM
                 stream, checked by the DAC marker by marker
  dsd            the same DSD played as native DSD
  pcm            passed through unconverted
  companion      native DSD from a player: kl_companion plays FILE.dff (a DSDIFF file;
                 without one, a DSD64 sine made first by the same chain) through the
                 companion link while kl_render plays as the player; the virtual DAC gets
                 it by the row kl_config auto makes (as it is, as DoP), and what it got is
                 measured and compared with the file byte by byte. The file plays in real
                 time; a second more of the host's run shows the driver's reset request
                 answered (docs/native-dsd.md)
  FILE.wav       play this PCM WAV file instead of the sine (the device table row of its
                 rate is set the same way); each channel is measured against the same
                 channel of the file. A rate without a row of its own (22.05, 32 or
                 768 kHz) plays as it comes, unconverted

options:
  --seconds S    length of the sine (default 3)
  --output R     DSD rate of the conversion: DSD64 (by hand's default), DSD128, DSD256,
                 DSD512, DSD1024 (native DSD only: DoP has no container for it)
  --converter X  modulator: A (by hand's default), B, C, D or E ("SDM type X")
  --hold H       sample-and-hold: NONE (default), 8X, 4X, 2X
  --filter F     upsampling filter in front of the modulator: linear (by hand's default)
                 or sinc, also called steep; stored as the driver's "UpsamplingFilter"
  --sweep        instead of the sine, tones from 20 Hz to 20 kHz one after another, played
                 with both filters: the response table (level re the source, and each
                 tone's images at k x 44.1 kHz +- f read from the DSD stream) and its
                 picture response.png; as native DSD256 unless a mode or --output is
                 given (at DSD64 the modulator's noise hides the steep filter's images)
  --fast         the DAC's clock runs as fast as possible instead of in real time
  --jobs N       build with at most N jobs (default: every core)
  --no-build     use what is built
  --build-dir D  build into / use folder D (default build/native)
  -h, --help     this text

The build is quiet: its log goes to <build folder>.demo.log and is shown only when the
build fails. Needs: cmake, g++, python3 with matplotlib (scripts/install-deps.sh installs
them).
EOF
}

die() { echo "demo.sh: $*" >&2; exit 2; }
# The option's value, or a usage error naming the option: the next word, not an option.
value() { (($2 >= 2)) && [[ ${3:-} != --* ]] || die "$1 needs a value (see --help)"; }

mode=dop by_hand=0 clock=0 build=1 build_dir=$root/build/native seconds=3 wav="" demo=$root/build/demo
output=DSD64 converter=A hold=NONE filter=linear sweep=0 jobs=$(nproc) filter_given=0
while (($#)); do
  case $1 in
    dop|dsd|pcm) mode=$1 by_hand=1 stream_given=1 ;;
    companion) mode=$1 by_hand=1 ;;
    --fast) clock=1 ;;
    --no-build) build=0 ;;
    --sweep) sweep=1 by_hand=1 ;;
    --build-dir) value "$1" $# "${2:-}"; mkdir -p -- "$2"; build_dir=$(cd "$2" && pwd); demo=$build_dir/demo; shift ;;
    --seconds) value "$1" $# "${2:-}"
      [[ $2 =~ ^([0-9]+([.][0-9]*)?|[.][0-9]+)$ ]] && awk -v s="$2" 'BEGIN { exit !(s > 0 && s <= 3600) }' ||
        die "--seconds needs a number of seconds above 0 (at most 3600), not '$2'"
      seconds=$2; shift ;;
    --output) value "$1" $# "${2:-}"; output=${2^^}; by_hand=1 stream_given=1; shift
      [[ $output =~ ^DSD(64|128|256|512|1024)$ ]] || die "--output must be DSD64, DSD128, DSD256, DSD512 or DSD1024, not '$output'" ;;
    --converter) value "$1" $# "${2:-}"; converter=${2^^}; by_hand=1; shift
      [[ $converter =~ ^[A-E]$ ]] || die "--converter must be A, B, C, D or E, not '$converter'" ;;
    --hold) value "$1" $# "${2:-}"; hold=${2^^}; by_hand=1; shift
      [[ $hold =~ ^(NONE|8X|4X|2X)$ ]] || die "--hold must be NONE, 8X, 4X or 2X, not '$hold'" ;;
    --filter) value "$1" $# "${2:-}"; filter=${2,,}; filter_given=1 by_hand=1; shift
      [[ $filter == steep ]] && filter=sinc
      [[ $filter =~ ^(linear|sinc)$ ]] || die "--filter must be linear or sinc (steep), not '$filter'" ;;
    --jobs) value "$1" $# "${2:-}"; check_jobs "$2"; jobs=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) die "no option $1 (see --help)" ;;
    *) if [[ -f $1 ]]; then wav=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
       elif [[ $1 == */* || $1 == *.* ]]; then die "no such file: $1"
       else die "'$1' is not a mode: the modes are dop, dsd and pcm (or give a WAV file)"; fi ;;
  esac
  shift
done
if [[ $mode == dop && $output == DSD1024 ]]; then
  die "DoP has no container for DSD1024 (it would take PCM at 2822.4 kHz) and the driver refuses such a row; play it as native DSD: demo.sh dsd --output DSD1024"
fi
((sweep && ${#wav})) && die "--sweep plays its own tones: give it no WAV file"
[[ $mode == companion && -n $wav && ! $wav =~ [.][dD][fF][fF]$ ]] && die "companion plays a DSDIFF file (.dff), not $(basename "$wav")"
[[ $mode != companion && $wav =~ [.][dD][fF][fF]$ ]] && die "a DSDIFF file plays through the companion: demo.sh companion $(basename "$wav")"
((sweep && filter_given)) && echo "demo.sh: --sweep plays both filters; --filter is not used" >&2
# At DSD64 the modulator's noise above 20 kHz lies 60 to 100 dB under the tone and hides the
# steep filter's images; at DSD256 it lies under them up to 110 kHz.
((sweep && !${stream_given:-0})) && mode=dsd output=DSD256

((by_hand)) || echo "demo.sh: playing through the table kl_config auto makes for the virtual DAC as it comes (options choose anything else: --help)"

if ((build)); then
  "$root/scripts/install-deps.sh"
  targets=(kl_render kl_analyse kl_config kl_companion kestrel_link_x64 kestrel_vdac_x64 kl_regsvr32 kl_reg)
  build_all() {
    if [[ $build_dir == "$root/build/native" ]]; then (cd "$root" && cmake --preset native)
    else cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug; fi
    cmake --build "$build_dir" -j"$jobs" --target "${targets[@]}"
  }
  run_with_progress "demo build (kl_render, kestrel_link, the virtual DAC, kl_companion)" "$build_dir.demo.log" build_all || exit 1
fi

bin=$build_dir/tools
for p in render/kl_render analyse/kl_analyse config/kl_config reg/kl_reg regsvr/kl_regsvr32; do
  [[ -x $bin/$p ]] || { echo "demo.sh: $bin/$p is not built (run without --no-build)" >&2; exit 1; }
done
py=/usr/bin/python3
[[ -x $py ]] || py=python3
rm -rf -- "$demo" && mkdir -p -- "$demo"
export KESTREL_REGISTRY=$demo/hive.reg
# Named objects of this run apart from any test's.
export KESTREL_NAMESPACE=${KESTREL_NAMESPACE:-kl_demo_$$}
reg() { "$bin/reg/kl_reg" "$@" >/dev/null; }
"$bin/regsvr/kl_regsvr32" /s "$build_dir/driver/kestrel_link_x64.so"
"$bin/regsvr/kl_regsvr32" /s "$bin/vdac/kestrel_vdac_x64.so"
# Native DSD from a player: a part of its own (it exits).
if [[ $mode == companion ]]; then
  # shellcheck source=scripts/demo_companion.sh
  source "$root/scripts/demo_companion.sh"
fi

if ((sweep)); then
  wav=$demo/sweep.wav
  "$py" "$root/scripts/demo_pictures.py" sweep "$wav"
fi
# The host's rate and length: the file's, or 44.1 kHz for the sine. kl_analyse says what
# the file holds even when it is too short to measure (and then exits 1).
rate=44100 short=0 short_why=""
if [[ -n $wav ]]; then
  info=$("$bin/analyse/kl_analyse" "$wav" --json 2>"$demo/source.txt") || true
  [[ -n $info ]] || { echo "demo.sh: cannot read $wav: $(sed 's/^kl_analyse: //' "$demo/source.txt")" >&2; exit 1; }
  read -r rate seconds short < <("$py" -c 'import json,sys; j=json.loads(sys.argv[1]); print("%d %.6f %d" % (j["rate"], j["seconds"], any(c.get("too_short") or c.get("silent") for c in j["channels"])))' "$info")
  if ((short)); then
    short_why=$(sed -n 's/^kl_analyse: [^:]*: channel [0-9]*: //p' "$demo/source.txt" | head -1)
    echo "demo.sh: $(basename "$wav") plays, but it is ${short_why:-too short to measure}" >&2
  fi
fi

# The device behind kestrel_link and the table row of the host's rate, as the control panel
# would set them: DSD64 by SDM type A, no hold unless told otherwise, as DoP or native DSD
# (pcm: no conversion).
config() {
  "$bin/config/kl_config" "$@" >/dev/null 2>"$demo/config.txt" ||
    { echo "demo.sh: kl_config refused '$*': $(cat "$demo/config.txt")" >&2; exit 1; }
}
vdac='HKCU\SOFTWARE\kestrel_vdac'
config base-device kestrel_vdac
# The row of the host's rate as kl_config shows it: output, converter, hold, mode.
row_of() { "$bin/config/kl_config" show 2>/dev/null | awk -F'  +' -v r="$1" '$2 == r { print $3 "|" $4 "|" $5 "|" $6; exit }'; }
conversion=""
if [[ -z $(row_of "$rate") ]]; then
  # No row of its own: the driver passes it as it comes; the DAC is told to take the rate.
  mode=pcm conversion="no row for $rate Hz"
  reg add "$vdac" /v PcmRates /d "$rate" /f
  echo "demo.sh: $rate Hz has no row in the device table: it plays as it comes (PCM at $rate Hz, unconverted)"
elif ((!by_hand)); then
  config auto
  IFS='|' read -r output converter hold dsd_mode <<<"$(row_of "$rate")"
  case $dsd_mode in DoP) mode=dop ;; DSD) mode=dsd ;; *) mode=pcm ;; esac
  [[ $output == - ]] && mode=pcm
  converter=${converter##* } filter=sinc
  conversion="kl_config auto's row for $rate Hz on the virtual DAC as it comes"
else
  case $mode in
    dop) config set "$rate" output="$output" converter="$converter" hold="$hold" mode=DoP ;;
    dsd) config set "$rate" output="$output" converter="$converter" hold="$hold" mode=DSD ;;
    pcm) config set "$rate" output=- converter=- hold=- mode=- ;;
  esac
  conversion="the row for $rate Hz set by hand"
fi
if [[ $mode == pcm ]]; then conversion+=": PCM as it comes, unconverted"
else conversion+=": $output as $([[ $mode == dop ]] && echo DoP || echo native DSD), SDM type $converter, hold $hold, $([[ $filter == sinc ]] && echo "the steep (sinc)" || echo "the linear") filter"; fi
family=$((rate % 44100 == 0 ? 44100 : 48000))
dsd_factor=${output#DSD}
# DoP is recorded as the PCM the DAC got: kl_analyse finds the DSD in it, and a stream that
# fell back to plain PCM is still measured as what it is.
case $mode in
  dop) record=out.wav device_rate=$((family * dsd_factor / 16)) ;;
  dsd) record=out.dff device_rate=$((family * dsd_factor))
       reg add "$vdac" /v DsdEnabled /t REG_DWORD /d 1 /f ;;
  pcm) record=out.wav device_rate=$rate ;;
esac
reg add "$vdac" /v Clock /t REG_DWORD /d "$clock" /f
# The fast clock would run on while the host notices the end; a limit a little past the
# sound's length keeps the recording to it.
if ((clock)); then
  reg add "$vdac" /v LengthLimit /t REG_DWORD /d "$(awk -v s="$seconds" -v r="$device_rate" 'BEGIN { printf "%d", s * r * 1.1 + 65536 }')" /f
fi

# One run: the filter, the host, the DAC's summary and what kl_analyse heard, in folder $1.
play() {
  local out=$1 filter=$2
  mkdir -p -- "$out"
  reg add 'HKCU\SOFTWARE\ASIO\kestrel_link' /v UpsamplingFilter /t REG_DWORD /d "$([[ $filter == sinc ]] && echo 1 || echo 0)" /f
  reg add "$vdac" /v RecordPath /d "$out/$record" /f
  local host=(--rate "$rate" --freq 1000 --level -6 --seconds "$seconds")
  [[ -n $wav ]] && host=(--wav "$wav")
  # kl_render's progress goes to the terminal; its summary (with the DAC's JSON) to a file.
  if ! "$bin/render/kl_render" "${host[@]}" --summary "$out/$record.json" >"$out/render.txt"; then
    cat "$out/render.txt" >&2
    echo "demo.sh: kl_render failed" >&2
    exit 1
  fi
  [[ -s $out/$record.json ]] || { echo "demo.sh: no summary from the virtual DAC at $out/$record.json" >&2; exit 1; }
  # What the DAC heard, measured by the project's own code; the spectrum beside it is what
  # the picture draws.
  local analyse=(--json)
  if ((sweep)); then analyse+=(--source "$wav" --response)
  elif [[ -n $wav ]]; then
    ((short)) || analyse+=(--source "$wav" --spectrum "$out/spectrum.csv")
  else analyse+=(--tone 1000 --host-level -6 --spectrum "$out/spectrum.csv"); fi
  # The sweep's first recording is measured while the second one plays.
  if ((sweep)); then
    "$bin/analyse/kl_analyse" "$out/$record" "${analyse[@]}" >"$out/analysis.json" 2>"$out/analysis.txt" &
  else
    "$bin/analyse/kl_analyse" "$out/$record" "${analyse[@]}" >"$out/analysis.json" 2>"$out/analysis.txt" || true
  fi
}

report=(--mode "$mode" --output "$output" --converter "$converter" --host-rate "$rate" --source "${wav:-}" --unmeasurable "${short_why:-}" --conversion "$conversion")
if ((sweep)); then
  play "$demo/linear" linear
  play "$demo/sinc" sinc
  report+=(--run "linear=$demo/linear/$record" --run "sinc=$demo/sinc/$record" --response "$demo/response.png")
else
  play "$demo" "$filter"
  report+=(--run "$filter=$demo/$record" --spectrum "$demo/spectrum.png")
fi
wait || true
# What no program had to say leaves no file.
find "$demo" -type f -empty -delete
# The report and the pictures, from the DAC's summary and kl_analyse's figures. Exit 1 when
# the DAC got something else than was asked, or nothing could be measured.
rc=0
"$py" "$root/scripts/demo_pictures.py" report "${report[@]}" --text "$demo/report.txt" || rc=$?
exit $rc
