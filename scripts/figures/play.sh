#!/usr/bin/env bash
# What the published tables measure with: kl_render plays a sine through kestrel_link into
# the virtual DAC (fast clock), in a registry hive and named objects of this run alone, and
# kl_analyse reads the recording. Sourced by the tables' commands.
#   KL_BUILD  the native build folder (default build/native)
#   play_tone DIR ROW_SETTINGS... -- KL_RENDER_OPTIONS...
#       sets the 44.1 kHz row with ROW_SETTINGS (kl_config set's), plays, and prints
#       kl_analyse's JSON of the tone (--tone at the sine's frequency)
set -euo pipefail
figures_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${KL_BUILD:-$figures_root/build/native}
bin=$build/tools
for p in render/kl_render analyse/kl_analyse config/kl_config reg/kl_reg regsvr/kl_regsvr32; do
  [[ -x $bin/$p ]] || { echo "figures: $bin/$p is not built" >&2; exit 1; }
done

play_tone() {
  local dir=$1
  shift
  local row=() host=()
  while (($#)) && [[ $1 != -- ]]; do row+=("$1"); shift; done
  (($#)) && shift
  host=("$@")
  rm -rf -- "$dir" && mkdir -p -- "$dir"
  (
    export KESTREL_REGISTRY=$dir/hive.reg KESTREL_NAMESPACE=${KESTREL_NAMESPACE:-kl_figures}_${BASHPID}
    reg() { "$bin/reg/kl_reg" "$@" >/dev/null; }
    "$bin/regsvr/kl_regsvr32" /s "$build/driver/kestrel_link_x64.so"
    "$bin/regsvr/kl_regsvr32" /s "$bin/vdac/kestrel_vdac_x64.so"
    "$bin/config/kl_config" base-device kestrel_vdac >/dev/null
    "$bin/config/kl_config" set 44100 "${row[@]}" >/dev/null
    local vdac='HKCU\SOFTWARE\kestrel_vdac' record=$dir/out.wav freq=1000 seconds=3 rate=44100
    local i
    for ((i = 0; i < ${#host[@]}; i++)); do
      case ${host[i]} in
        --freq) freq=${host[i + 1]} ;;
        --seconds) seconds=${host[i + 1]} ;;
      esac
    done
    case " ${row[*]} " in
      *" mode=DSD "*) record=$dir/out.dff; reg add "$vdac" /v DsdEnabled /t REG_DWORD /d 1 /f
        case " ${row[*]} " in *" output=DSD128 "*) rate=5644800 ;; *) rate=2822400 ;; esac ;;
      *" mode=DoP "*) rate=176400 ;;
    esac
    reg add "$vdac" /v Clock /t REG_DWORD /d 1 /f
    reg add "$vdac" /v LengthLimit /t REG_DWORD /d "$(awk -v s="$seconds" -v r="$rate" 'BEGIN { printf "%d", s * r * 1.1 + 65536 }')" /f
    reg add "$vdac" /v RecordPath /d "$record" /f
    "$bin/render/kl_render" "${host[@]}" >"$dir/render.txt" 2>&1 ||
      { echo "figures: kl_render failed in $dir: $(cat "$dir/render.txt")" >&2; exit 1; }
    "$bin/analyse/kl_analyse" "$record" --tone "$freq" --json
  )
}
