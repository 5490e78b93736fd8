#!/usr/bin/env bash
# The main job: kl_render plays a tone (or your WAV file) through kestrel_link into the
# virtual DAC, natively, with the registry in a hive file under the build folder; then the
# DAC's recording is decoded and measured with the project's own code (kl_analyse) and
# drawn by ffmpeg. Run with --help for the options.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'EOF'
usage: scripts/demo.sh [dop|dsd|pcm] [FILE.wav] [options]

Plays a 1 kHz sine at -6 dBFS (or FILE.wav) through kestrel_link into the virtual DAC
kestrel_vdac, then reports what the DAC got and heard: the stream, whether DoP locked,
the decoded tone's frequency, level and SNR (20 Hz - 20 kHz), a spectrum picture and a
short text report beside the recording (in build/demo/).

modes:
  dop            44.1 kHz PCM -> DSD64 (SDM type A) packed as DoP in a 176.4 kHz PCM
                 stream, checked by the DAC marker by marker (default)
  dsd            the same DSD played as native DSD
  pcm            passed through unconverted
  FILE.wav       play this 16/24-bit PCM WAV file instead of the sine (the device table
                 row of its rate is set the same way)

options:
  --seconds S    length of the sine (default 3)
  --output R     DSD rate of the conversion: DSD64 (default), DSD128, DSD256, DSD512
  --converter X  modulator: A (default), B, C or D ("SDM type X" of the device table)
  --hold H       sample-and-hold: NONE (default), 8X, 4X, 2X
  --fast         the DAC's clock runs as fast as possible instead of in real time
  --no-build     use what is built
  --build-dir D  build into / use folder D (default build/native)
  -h, --help     this text

The build is quiet: its log goes to <build folder>.demo.log and is shown only when the
build fails. Needs: cmake, g++, ffmpeg, python3 (scripts/install-deps.sh installs them).
EOF
}

mode=dop clock=0 build=1 build_dir=$root/build/native seconds=3 wav="" demo=$root/build/demo
output=DSD64 converter=A hold=NONE
while (($#)); do
  case $1 in
    dop|dsd|pcm) mode=$1 ;;
    --fast) clock=1 ;;
    --no-build) build=0 ;;
    --build-dir) mkdir -p -- "${2:?--build-dir needs a folder}"; build_dir=$(cd "$2" && pwd); demo=$build_dir/demo; shift ;;
    --seconds) seconds=${2:?--seconds needs a number}; shift ;;
    --output) output=${2:?--output needs DSD64, DSD128, DSD256 or DSD512}; shift ;;
    --converter) converter=${2:?--converter needs A, B, C or D}; shift ;;
    --hold) hold=${2:?--hold needs NONE, 8X, 4X or 2X}; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) [[ -f $1 ]] || { echo "demo.sh: no such file: $1" >&2; exit 2; }
       wav=$(cd "$(dirname "$1")" && pwd)/$(basename "$1") ;;
  esac
  shift
done
tty=0
[[ -t 2 ]] && tty=1

# One line that updates on a terminal, a line per second otherwise.
status_line() {
  if ((tty)); then printf '\r\033[K%s' "$1" >&2; else printf '%s\n' "$1" >&2; fi
}
status_done() { ((tty)) && printf '\r\033[K' >&2; printf '%s\n' "$1" >&2; }

if ((build)); then
  "$root/scripts/install-deps.sh"
  log=$build_dir.demo.log
  mkdir -p -- "$(dirname "$log")"
  targets=(kl_render kl_analyse kl_config kestrel_link_x64 kestrel_vdac_x64 kl_regsvr32 kl_reg)
  (
    if [[ $build_dir == "$root/build/native" ]]; then cd "$root" && cmake --preset native
    else cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug; fi
    cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"
  ) >"$log" 2>&1 &
  builder=$!
  start=$SECONDS
  while kill -0 "$builder" 2>/dev/null; do
    pct=$(grep -o '^\[ *[0-9]*%\]' "$log" 2>/dev/null | tail -1 | tr -dc '0-9%' || true)
    status_line "building kl_render, kestrel_link and the virtual DAC: ${pct:-configuring} ($((SECONDS - start)) s)"
    if ((tty)); then sleep 0.2; else sleep 1; fi
  done
  if ! wait "$builder"; then
    status_done "build FAILED; the end of $log:"
    tail -30 "$log" >&2
    exit 1
  fi
  status_done "built in $((SECONDS - start)) s (log: $log)"
fi

bin=$build_dir/tools
for p in render/kl_render analyse/kl_analyse config/kl_config reg/kl_reg regsvr/kl_regsvr32; do
  [[ -x $bin/$p ]] || { echo "demo.sh: $bin/$p is not built (run without --no-build)" >&2; exit 1; }
done
rm -rf -- "$demo" && mkdir -p -- "$demo"
export KESTREL_REGISTRY=$demo/hive.reg
# Named objects of this run apart from any test's.
export KESTREL_NAMESPACE=${KESTREL_NAMESPACE:-kl_demo_$$}
reg() { "$bin/reg/kl_reg" "$@" >/dev/null; }
"$bin/regsvr/kl_regsvr32" /s "$build_dir/driver/kestrel_link_x64.so"
"$bin/regsvr/kl_regsvr32" /s "$bin/vdac/kestrel_vdac_x64.so"

# The host's rate: the file's, or 44.1 kHz for the sine.
rate=44100
if [[ -n $wav ]]; then
  info=$("$bin/analyse/kl_analyse" "$wav" --json) || { echo "demo.sh: cannot read $wav" >&2; exit 1; }
  read -r rate seconds < <(python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print("%d %.6f" % (j["rate"], j["seconds"]))' "$info")
fi
# The device behind kestrel_link and the table row of the host's rate, as the control panel
# would set them: DSD64 by SDM type A, no hold unless told otherwise, as DoP or native DSD
# (pcm: no conversion).
config() { "$bin/config/kl_config" "$@" >/dev/null || { echo "demo.sh: kl_config $* failed" >&2; exit 1; }; }
config base-device kestrel_vdac
case $mode in
  dop) config set "$rate" output="$output" converter="SDM type $converter" hold="$hold" mode=DoP ;;
  dsd) config set "$rate" output="$output" converter="SDM type $converter" hold="$hold" mode=DSD ;;
  pcm) config set "$rate" output=- converter=- hold=- mode=- ;;
esac
vdac='HKCU\SOFTWARE\kestrel_vdac'
family=$((rate % 44100 == 0 ? 44100 : 48000))
case ${output^^} in
  DSD64) dsd_factor=64 ;; DSD128) dsd_factor=128 ;; DSD256) dsd_factor=256 ;; DSD512) dsd_factor=512 ;;
  *) echo "demo.sh: --output must be DSD64, DSD128, DSD256 or DSD512" >&2; exit 2 ;;
esac
case $mode in
  dop) record=out.dff device_rate=$((family * dsd_factor / 16))
       reg add "$vdac" /v DopUnpack /t REG_DWORD /d 1 /f ;;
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
reg add "$vdac" /v RecordPath /d "$demo/$record" /f

summary=$demo/$record.json
host=(--rate "$rate" --freq 1000 --level -6 --seconds "$seconds")
[[ -n $wav ]] && host=(--wav "$wav")
# kl_render's progress goes to the terminal; its summary (with the DAC's JSON) to a file.
if ! "$bin/render/kl_render" "${host[@]}" --summary "$summary" >"$demo/render.txt"; then
  cat "$demo/render.txt" >&2
  echo "demo.sh: kl_render failed" >&2
  exit 1
fi
[[ -s $summary ]] || { echo "demo.sh: no summary from the virtual DAC at $summary" >&2; exit 1; }

# What the DAC heard, measured by the project's own code.
analyse=(--json)
if [[ -n $wav ]]; then analyse+=(--source "$wav"); else analyse+=(--tone 1000 --host-level -6); fi
"$bin/analyse/kl_analyse" "$demo/$record" "${analyse[@]}" >"$demo/analysis.json" ||
  echo "demo.sh: the recording holds no sound on some channel" >&2

# The picture: ffmpeg decodes the DSDIFF itself. The whole band of the decoded stream: the
# tone at the bottom, the quiet audio band, and above it the modulator's shaped noise.
picture=$demo/spectrum.png
ffmpeg -v error -y -i "$demo/$record" -lavfi "showspectrumpic=s=1024x512:legend=1:win_func=bharris" \
  -frames:v 1 "$picture" 2>"$demo/ffmpeg.txt" || picture=""

python3 - "$summary" "$demo/analysis.json" "$demo/render.txt" "$demo/$record" "${picture:-none}" \
          "${wav:-}" "$mode" >"$demo/report.txt" <<'EOF'
import json, re, sys
summary, analysis, render, record, picture, wav, mode = sys.argv[1:]
s = json.load(open(summary))
a = json.load(open(analysis))
r = open(render).read()
rate = s["sample_rate"]
dop = s.get("dop", {})
def khz(hz):
    return ("%.1f" % (hz / 1000)).rstrip("0").rstrip(".") + " kHz"
def dsd_name(hz):
    return "DSD%d" % round(hz / (44100 if hz % 44100 == 0 else 48000))
out = []
played = re.search(r"frames played: (\d+) of (\d+)", r)
source = wav if wav else "a 1 kHz sine at -6 dBFS"
out.append("played:   %s at %s, %s of %s frames" % (source, khz(float(re.search(r"host rate: (\d+)", r).group(1))),
           played.group(1), played.group(2)) if played else "played:   " + source)
scheme = dop.get("scheme", "none")
if s["mode"] == "dsd":
    out.append("stream:   native DSD, %s (%s Hz), %d channels" % (dsd_name(rate), rate, s["output_channels"]))
elif scheme == "dop":
    # The DAC's own reading of the DSD rate the container implies.
    implied = int(dop.get("dsd_rate") or rate * 16)
    odd = "" if dop.get("dsd_rate_standard", True) else ", not a standard DSD rate"
    out.append("stream:   DoP %s in a %s PCM container (%s), %d channels%s" %
               (dsd_name(implied), khz(rate), s["sample_type_name"], s["output_channels"], odd))
elif scheme != "none":
    out.append("stream:   DSD packed with %s markers at %s" % (scheme, khz(rate)))
else:
    out.append("stream:   PCM at %s (%s), %d channels" % (khz(rate), s["sample_type_name"], s["output_channels"]))
chans = dop.get("channels", [])
if scheme != "none" and chans:
    clean = all(c["valid_frames"] == c["frames"] and c["marker_breaks"] == 0 for c in chans)
    if clean:
        out.append("DoP lock: locked, every frame valid on all %d channels (%d frames each), 0 breaks" %
                   (len(chans), chans[0]["frames"]))
    else:
        for c in chans:
            out.append("DoP lock: channel %d: %d of %d frames valid, %d breaks" %
                       (c["channel"], c["valid_frames"], c["frames"], c["marker_breaks"]))
elif mode == "dop":
    out.append("DoP lock: NOT locked: the DAC saw no DoP markers")
if a["format"] == "dsd":
    out.append("heard:    %.2f s recorded, decoded by the project's DSD filter to %s" % (a["seconds"], khz(a["rate"])))
else:
    out.append("heard:    %.2f s recorded as PCM at %s" % (a["seconds"], khz(a["rate"])))
for c in a["channels"]:
    if c.get("silent"):
        out.append("  channel %d: silent" % c["channel"])
    elif "frequency" in c:
        ref = "re DSD 0 dB (50% modulation)" if a["format"] == "dsd" else "dBFS"
        out.append("  channel %d: %.2f Hz, level %+.2f dB %s = %+.2f dB re the host's sine, SNR %.1f dB (20 Hz - 20 kHz)" %
                   (c["channel"], c["frequency"], c["level_db"], ref, c["level_re_host_db"], c["snr_db"]))
    else:
        extra = ", %+.2f dB re the file" % c["rms_re_source_db"] if "rms_re_source_db" in c else ""
        ref = "re DSD 0 dB (50% modulation)" if a["format"] == "dsd" else "dBFS"
        out.append("  channel %d: RMS %+.2f dB, peak %+.2f dB %s below 20 kHz%s" %
                   (c["channel"], c["rms_db"], c["peak_db"], ref, extra))
out.append("recording: " + record)
if picture != "none":
    out.append("spectrum:  " + picture)
out.append("report:    " + record.rsplit("/", 1)[0] + "/report.txt")
print("\n".join(out))
EOF
cat "$demo/report.txt"
