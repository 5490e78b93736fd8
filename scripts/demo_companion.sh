# The companion part of scripts/demo.sh, sourced by it once the driver and the virtual DAC
# are registered: a DSDIFF file played by kl_companion through the companion link (as a
# player's native-DSD plug-in does) while kl_render plays its own sine as the player's PCM.
# The virtual DAC, as it comes (DoP only), gets the file's DSD through the row kestrel_link's
# automatic configuration made for its rate; what it recorded is measured and compared with
# the file byte by byte. Without a file, one is made first: the host's sine as DSD64 by
# SDM type E, recorded by the virtual DAC as native DSD.
# Uses from demo.sh: root bin demo py reg seconds clock wav (the file, if given).

vdac='HKCU\SOFTWARE\kestrel_vdac'
companion=$bin/companion/kl_companion
[[ -x $companion ]] || { echo "demo.sh: $companion is not built (run without --no-build)" >&2; exit 1; }
kc() {
  "$bin/config/kl_config" "$@" >/dev/null 2>"$demo/config.txt" ||
    { echo "demo.sh: kl_config refused '$*': $(cat "$demo/config.txt")" >&2; exit 1; }
}
kc base-device kestrel_vdac

dff=$wav
tone=()
if [[ -z $dff ]]; then
  mkdir -p -- "$demo/source"
  dff=$demo/source/sine.dff
  kc set 44100 output=DSD64 converter=E hold=NONE mode=DSD
  reg add "$vdac" /v DsdEnabled /t REG_DWORD /d 1 /f
  reg add "$vdac" /v Clock /t REG_DWORD /d 1 /f
  reg add "$vdac" /v LengthLimit /t REG_DWORD /d "$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 2822400 * 1.05 + 65536 }')" /f
  reg add "$vdac" /v RecordPath /d "$dff" /f
  "$bin/render/kl_render" --seconds "$seconds" >"$demo/source/render.txt" 2>&1 ||
    { cat "$demo/source/render.txt" >&2; echo "demo.sh: the sine for the companion could not be made" >&2; exit 1; }
  reg delete "$vdac" /f  # the virtual DAC as it comes again
  echo "demo.sh: made $dff: a 1 kHz sine at -6 dB as DSD64 by SDM type E (the virtual DAC's native-DSD recording)"
  tone=(--tone 1000 --host-level -6)
fi

# What the file holds, as kl_analyse reads it.
info=$("$bin/analyse/kl_analyse" "$dff" --json 2>"$demo/source.txt") ||
  { echo "demo.sh: cannot read $dff: $(sed 's/^kl_analyse: //' "$demo/source.txt")" >&2; exit 1; }
read -r dsd_rate channels file_seconds < <("$py" -c 'import json,sys; j=json.loads(sys.argv[1]); print(int(j["dsd_rate"]), len(j["channels"]), "%.3f" % j["seconds"])' "$info")
((dsd_rate > 0)) || { echo "demo.sh: $dff holds no DSD" >&2; exit 1; }
# The device table's name of the rate (its rows are DSD64 ... DSD512 of the 44.1 kHz family).
dsd_name=$(awk -v r="$dsd_rate" 'BEGIN { m = r / 2822400; if (m == 1 || m == 2 || m == 4 || m == 8) printf "DSD%d", 64 * m; else printf "%d", r }')

# The table kl_config auto makes for the virtual DAC as it comes: the file's row passes its
# DSD as it is, as DoP. The DAC unpacks what the DoP carries into its recording, and keeps
# the recording of each buffer set: the companion's, then the host's after the reset.
kc auto
row=$("$bin/config/kl_config" show | awk -F'  +' -v r="$dsd_name" '$2 == r { print $3 "|" $4 "|" $6; exit }')
IFS='|' read -r row_output row_converter row_mode <<<"$row"
reg add "$vdac" /v DopUnpack /t REG_DWORD /d 1 /f
reg add "$vdac" /v KeepRecordings /t REG_DWORD /d 1 /f
reg add "$vdac" /v RecordPath /d "$demo/out.dff" /f
# Real time always: a DAC's pace. As fast as possible the ring would run dry, and the
# proxy rightly fills the gaps with idle bytes.
((clock)) && echo "demo.sh: companion: --fast made the sine; the file plays in real time" >&2

# The companion first, so that the host's first stream is already its. The host plays a
# second longer than the file, so the file's end comes while it plays: the driver asks the
# host for a reset then, and kl_render makes its buffers again and goes on.
host_seconds=$(awk -v s="$file_seconds" 'BEGIN { printf "%.3f", s + 1 }')
"$companion" --file "$dff" --seconds "$(awk -v s="$file_seconds" 'BEGIN { printf "%.3f", s + 2 }')" --drain 3 \
  >"$demo/companion.txt" 2>&1 &
companion_pid=$!
for ((i = 0; i < 200; i++)); do
  grep -q '^streaming ' "$demo/companion.txt" 2>/dev/null && break
  kill -0 "$companion_pid" 2>/dev/null || break
  sleep 0.05
done
grep -q '^streaming ' "$demo/companion.txt" ||
  { cat "$demo/companion.txt" >&2; echo "demo.sh: kl_companion did not start" >&2; exit 1; }
render_rc=0
"$bin/render/kl_render" --seconds "$host_seconds" --summary "$demo/out.dff.json" >"$demo/render.txt" 2>"$demo/render.log" || render_rc=$?
wait "$companion_pid" || true
if ((render_rc)); then
  cat "$demo/render.log" "$demo/render.txt" >&2
  echo "demo.sh: kl_render failed" >&2
  exit 1
fi
[[ -s $demo/out.dff.json ]] || { echo "demo.sh: no summary from the virtual DAC at $demo/out.dff.json" >&2; exit 1; }

"$bin/analyse/kl_analyse" "$demo/out.dff" --json "${tone[@]}" --spectrum "$demo/spectrum.csv" \
  >"$demo/analysis.json" 2>"$demo/analysis.txt" || true
played="$(basename "$dff") ($dsd_name, $channels channels, $file_seconds s) by kl_companion through the companion link, beside kl_render's sine at 44.1 kHz (the player's PCM, not used)"
conversion="kl_config auto's row for $row_output on the virtual DAC as it comes: output $row_output, converter $row_converter, mode $row_mode"
[[ $row_output == - && $row_converter == - ]] && conversion="kl_config auto's row for $dsd_name on the virtual DAC as it comes: passed as it is, as $row_mode"
rc=0
"$py" "$root/scripts/demo_pictures.py" report --mode dop --output "$dsd_name" \
  --host-rate 44100 --run "companion=$demo/out.dff" --spectrum "$demo/spectrum.png" --text "$demo/report.txt" \
  --played "$played" --conversion "$conversion" || rc=$?

# Byte for byte: the file's DSD must be in the recording as it is, in order; before it and
# after it the idle bytes of the moments without a stream.
exact=$("$py" - "$dff" "$demo/out.dff" <<'PY'
import struct, sys
def dsd(path):
    b = open(path, "rb").read()
    if b[:4] != b"FRM8" or b[12:16] != b"DSD ":
        sys.exit("%s is no DSDIFF file" % path)
    at = 16
    while at + 12 <= len(b):
        cid, size = b[at:at + 4], struct.unpack(">Q", b[at + 4:at + 12])[0]
        if cid == b"DSD ":
            return b[at + 12:at + 12 + size]
        at += 12 + size + (size & 1)
    sys.exit("%s has no DSD chunk" % path)
src, rec = dsd(sys.argv[1]), dsd(sys.argv[2])
mid = len(src) // 2
key = src[mid:mid + 4096]
pos = rec.find(key)
if len(key) == 0 or pos < 0:
    print("NOT bit-exact: the file's DSD is not in the recording (%d bytes recorded)" % len(rec))
    sys.exit(1)
start = pos - mid  # where the file's first byte sits in the recording
lo, hi = max(0, -start), min(len(src), len(rec) - start)
if src[lo:hi] == rec[start + lo:start + hi]:
    same = hi - lo
else:
    same = sum(1 for i in range(lo, hi) if src[i] == rec[start + i])
if same == len(src):
    print("bit-exact: all %d bytes of the file's DSD arrived as they are, in order (after %d idle bytes)" % (len(src), start))
else:
    print("NOT bit-exact: %d of the file's %d bytes arrived as they are (%d differ, %d missing)" %
          (same, len(src), hi - lo - same, len(src) - (hi - lo)))
    sys.exit(1)
PY
) || rc=1
reset=$(grep -m1 'the driver asked for a reset: buffers made again' "$demo/render.log" || true)
if [[ -n $reset ]]; then
  reset="reset:    the file ended while the host played: the driver asked kl_render for a reset, it made its buffers again and played on to its end (its own sine: $demo/out.2.dff)"
else
  reset="reset:    none: the host ended before the file"
fi
printf '%s\n%s\n' "$exact" "$reset" | tee -a "$demo/report.txt"
exit $rc
