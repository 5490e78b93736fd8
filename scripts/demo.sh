#!/usr/bin/env bash
# The main job: a 3-second 1 kHz tone played by kl_render through kestrel_link into the
# virtual DAC, natively, with the registry kept in a hive file under the build folder.
#   scripts/demo.sh [dop|dsd|pcm] [--fast] [--no-build] [--build-dir DIR] [--seconds S]
# dop (default): 44.1 kHz -> DSD64 packed as DoP, which the virtual DAC checks marker by marker;
# dsd: native DSD64, recorded as DSDIFF; pcm: passed through unconverted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=dop clock=0 build=1 build_dir=$root/build/native seconds=3 demo=$root/build/demo
while (($#)); do
  case $1 in
    dop|dsd|pcm) mode=$1 ;;
    --fast) clock=1 ;;
    --no-build) build=0 ;;
    --build-dir) build_dir=$(cd "${2:?--build-dir needs a folder}" && pwd); demo=$build_dir/demo; shift ;;
    --seconds) seconds=${2:?--seconds needs a number}; shift ;;
    *) echo "usage: $0 [dop|dsd|pcm] [--fast] [--no-build] [--build-dir DIR] [--seconds S]" >&2; exit 2 ;;
  esac
  shift
done

if ((build)); then
  "$root/scripts/install-deps.sh"
  if [[ $build_dir == "$root/build/native" ]]; then (cd "$root" && cmake --preset native)
  else cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug; fi
  cmake --build "$build_dir" -j"$(nproc)" --target kl_render kestrel_link_x64 kestrel_vdac_x64 kl_regsvr32 kl_reg
fi

rm -rf -- "$demo" && mkdir -p -- "$demo"
export KESTREL_REGISTRY=$demo/hive.reg
reg() { "$build_dir/tools/reg/kl_reg" "$@" >/dev/null; }
"$build_dir/tools/regsvr/kl_regsvr32" /s "$build_dir/driver/kestrel_link_x64.so"
"$build_dir/tools/regsvr/kl_regsvr32" /s "$build_dir/tools/vdac/kestrel_vdac_x64.so"

own='HKCU\SOFTWARE\ASIO\kestrel_link'
vdac='HKCU\SOFTWARE\kestrel_vdac'
reg add "$own" /v BaseDevice /d kestrel_vdac /f
# The 44100 row of the device table (little-endian int32: input, output, converter, hold, mode);
# a shorter value overlays the leading rows and keeps the defaults of the rest.
case $mode in
  dop) row="44ac0000 00112b00 01000000 01000000 02000000"; record=out.wav device_rate=176400 ;;
  dsd) row="44ac0000 00112b00 01000000 01000000 01000000"; record=out.dff device_rate=2822400
       reg add "$vdac" /v DsdEnabled /t REG_DWORD /d 1 /f ;;
  pcm) row="44ac0000 00000000 00000000 00000000 00000000"; record=out.wav device_rate=44100 ;;
esac
reg add "$own\\kestrel_vdac" /v BaseDeviceConfig /t REG_BINARY /d "${row// /}" /f
reg add "$vdac" /v Clock /t REG_DWORD /d "$clock" /f
# The fast clock would run on while the host notices the end; a limit a little past the
# tone's length keeps the recording to the tone.
if ((clock)); then
  reg add "$vdac" /v LengthLimit /t REG_DWORD /d "$(awk -v s="$seconds" -v r="$device_rate" 'BEGIN { printf "%d", s * r * 1.1 + 65536 }')" /f
fi
reg add "$vdac" /v RecordPath /d "$demo/$record" /f

summary=$demo/$record.json
"$build_dir/tools/render/kl_render" --rate 44100 --freq 1000 --level -6 --seconds "$seconds" \
  --summary "$summary"

# The lines a listener wants: the stream the DAC saw and the DoP check per channel.
if [[ -s $summary ]]; then
  grep -o '"mode": "[a-z]*"\|"sample_rate": [0-9]*\|"scheme": "[a-z_]*"' "$summary" | tr -d '"' | sed 's/^/  /'
  grep -o '{"channel": [0-9]*, "frames": [0-9]*, "valid_frames": [0-9]*, "marker_breaks": [0-9]*}' "$summary" |
    sed -E 's/\{"channel": ([0-9]+), "frames": ([0-9]+), "valid_frames": ([0-9]+), "marker_breaks": ([0-9]+)\}/  channel \1: \3 of \2 frames valid DoP, \4 breaks/'
  echo "  recording: $demo/$record"
else
  echo "no summary from the virtual DAC at $summary" >&2
  exit 1
fi
