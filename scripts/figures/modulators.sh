#!/usr/bin/env bash
# The table of the five modulators (docs/device-table.md): in-band SNR of a 1 kHz sine at
# -6 dBFS from the host, 44.1 kHz, played through kestrel_link into the virtual DAC as DoP
# DSD64 and as native DSD128, read from the recording by kl_analyse (20 Hz - 20 kHz); and the
# level and frequency the DAC got. Prints the table's markdown.
set -euo pipefail
# shellcheck source=scripts/figures/play.sh
source "$(dirname "$0")/play.sh"
work=$build/figures/modulators
# 1 s reads every row within 0.2 dB of 3 s (0.5 s misses type E at DSD128 by 1.7 dB)
seconds=1
mkdir -p -- "$work"
declare -A design=([A]="4th order" [B]="5th order, dithered" [C]="3rd order" [D]="5th order, dithered"
                   [E]="8th order, always in double")
py=/usr/bin/python3
[[ -x $py ]] || py=python3
echo "| converter | design | SNR 20 Hz - 20 kHz, DSD64 | SNR, DSD128 | level of the -6 dBFS sine, DSD64 / DSD128 | frequency |"
echo "|---|---|---|---|---|---|"
for c in A B C D E; do
  # the two rates side by side: each run has its own hive and named objects
  play_tone "$work/$c.64" output=DSD64 converter="SDM type $c" hold=NONE mode=DoP -- --seconds "$seconds" --freq 1000 --level -6 >"$work.$c.64.json" &
  play_tone "$work/$c.128" output=DSD128 converter="SDM type $c" hold=NONE mode=DSD -- --seconds "$seconds" --freq 1000 --level -6 >"$work.$c.128.json" &
  wait %1 && wait %2
  a=$(cat "$work.$c.64.json") b=$(cat "$work.$c.128.json")
  "$py" - "$c" "${design[$c]}" "$a" "$b" <<'PY'
import json, sys
c, design, a, b = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), json.loads(sys.argv[4])
# the lower channel's figures: the table promises at least that much
ca = min(a["channels"], key=lambda ch: ch["snr_db"])
cb = min(b["channels"], key=lambda ch: ch["snr_db"])
print("| SDM type %s | %s | %.1f dB | %.1f dB | %.2f / %.2f dB | %.2f Hz |" %
      (c, design, ca["snr_db"], cb["snr_db"], ca["level_db"], cb["level_db"], ca["frequency"]))
PY
done
