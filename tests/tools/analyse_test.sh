#!/usr/bin/env bash
# kl_analyse on files made here: PCM WAVs of a known sine in every sample format it reads,
# a DSDIFF of a sine modulated by a first-order loop, and broken files, which must give an
# error and exit 1, never a crash or a figure.
#   analyse_test.sh <kl_analyse> <work folder>
set -uo pipefail
analyse=$1 work=$2
rm -rf -- "$work" && mkdir -p -- "$work" && cd "$work" || exit 1
fail() { echo "FAIL: $*"; exit 1; }

# A 1 kHz sine at -6.02 dBFS (half of full scale) for one second.
for fmt in pcm_s16le pcm_s24le pcm_s32le pcm_f32le pcm_f64le; do
  ffmpeg -v error -y -f lavfi -i "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=1" -c:a $fmt $fmt.wav || fail "ffmpeg $fmt"
  out=$("$analyse" $fmt.wav --tone 1000 --host-level -6.0206 --json) || fail "$fmt: $out"
  python3 - "$out" "$fmt" <<'PY' || fail "$fmt: $out"
import json, sys
c = json.loads(sys.argv[1])["channels"][0]
# 16 bits leave 98 dB of SNR; every other format far more
assert abs(c["frequency"] - 1000) < 0.01 and abs(c["level_re_host_db"]) < 0.01 and c["snr_db"] > 90, c
PY
done

# DSDIFF, DSD64 stereo: a 1 kHz sine at half modulation, DSD's 0 dB, through a first-order
# loop.
python3 - <<'PY' || fail "making the DSDIFF"
import math, struct
rate, n = 2822400, 2822400 // 4
chans = []
for ch in range(2):
    acc, out, byte = 0.0, bytearray(), 0
    for i in range(n):
        x = 0.5 * math.sin(2 * math.pi * 1000 * i / rate)
        bit = 1 if acc + x >= 0 else 0
        acc += x - (1 if bit else -1)
        byte = (byte << 1) | bit
        if i % 8 == 7:
            out.append(byte)
            byte = 0
    chans.append(out)
data = bytes(b for pair in zip(*chans) for b in pair)
def chunk(cid, body):
    return cid + struct.pack(">Q", len(body)) + body + (b"\0" if len(body) % 2 else b"")
prop = b"SND " + chunk(b"FS  ", struct.pack(">I", rate)) + \
       chunk(b"CHNL", struct.pack(">H", 2) + b"SLFTSRGT") + chunk(b"CMPR", b"DSD \x14not compressed\0")
body = b"DSD " + chunk(b"FVER", struct.pack(">I", 0x01050000)) + chunk(b"PROP", prop) + chunk(b"DSD ", data)
open("tone.dff", "wb").write(b"FRM8" + struct.pack(">Q", len(body)) + body)
PY
out=$("$analyse" tone.dff --tone 1000 --host-level 0 --json) || fail "tone.dff: $out"
python3 - "$out" <<'PY' || fail "tone.dff: $out"
import json, sys
a = json.loads(sys.argv[1])
assert a["format"] == "dsd" and a["dsd_rate"] == 2822400 and a["rate"] == 352800, a
for c in a["channels"]:
    # a first-order loop leaves much noise in the band, but the tone is exact
    assert abs(c["frequency"] - 1000) < 0.01 and abs(c["level_db"]) < 0.05 and c["snr_db"] > 30, c
PY

# Broken files: each row is a name and the Python expression of its bytes.
python3 - <<'PY'
import struct
good = open("tone.dff", "rb").read()
wav = open("pcm_s16le.wav", "rb").read()
rows = {
    "empty.dff": b"",
    "frm8_only.dff": b"FRM8",
    "huge_chunk.dff": b"FRM8" + struct.pack(">Q", 40) + b"DSD " + b"PROP" + struct.pack(">Q", 1 << 62) + b"SND ",
    "no_sound.dff": good[:120],
    "zero_channels.dff": good.replace(b"CHNL" + struct.pack(">Q", 10) + struct.pack(">H", 2), b"CHNL" + struct.pack(">Q", 10) + struct.pack(">H", 0)),
    "dst.dff": good.replace(b"CMPR" + struct.pack(">Q", 20) + b"DSD ", b"CMPR" + struct.pack(">Q", 20) + b"DST "),
    "riff_only.wav": b"RIFF\0\0\0\0WAVE",
    "fmt_past_end.wav": wav[:12] + b"fmt " + struct.pack("<I", 1 << 30) + wav[20:40],
    "eight_bit.wav": wav[:34] + struct.pack("<H", 8) + wav[36:],
    "text.wav": b"this is not a sound file at all",
}
for name, data in rows.items():
    open("bad_" + name, "wb").write(data)
PY
for f in bad_*; do
  out=$("$analyse" "$f" --tone 1000 2>&1)
  rc=$?
  ((rc == 1)) || fail "$f: exit $rc: $out"
  grep -q "^kl_analyse: $f: " <<<"$out" || fail "$f: no error message: $out"
done
echo "read 5 WAV formats and a DSDIFF; refused $(ls bad_* | wc -l) broken files"
