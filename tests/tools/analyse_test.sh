#!/usr/bin/env bash
# kl_analyse on files made here: PCM WAVs of a known sine in every sample format it reads,
# a DSDIFF of a sine modulated by a first-order loop, and broken files, which must give an
# error and exit 1, never a crash or a figure.
#   analyse_test.sh <kl_analyse | wine:kl_analyse.exe> <work folder>
set -uo pipefail
analyse=$1 work=$2
rm -rf -- "$work" && mkdir -p -- "$work" && cd "$work" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
# The Windows build's program, "wine:<kl_analyse.exe>", runs through Wine.
if [[ $analyse == wine:* ]]; then
  printf '#!/bin/sh\nexec wine "%s" "$@"\n' "${analyse#wine:}" >kl_analyse_wine && chmod +x kl_analyse_wine || exit 1
  analyse=$work/kl_analyse_wine
fi

# The DSD fixtures: a sine through a first-order loop, and a DSDIFF file of such streams.
cat >dsd_fixture.py <<'PY'
import math, struct
def first_order(freq, rate, n, amp=0.5):
    """The bytes (MSB first) of amp * sin(2 pi freq t) through a first-order loop."""
    acc, out, byte = 0.0, bytearray(), 0
    for i in range(n):
        x = amp * math.sin(2 * math.pi * freq * i / rate)
        bit = 1 if acc + x >= 0 else 0
        acc += x - (1 if bit else -1)
        byte = (byte << 1) | bit
        if i % 8 == 7:
            out.append(byte)
            byte = 0
    return out
def chunk(cid, body):
    return cid + struct.pack(">Q", len(body)) + body + (b"\0" if len(body) % 2 else b"")
def write_dff(name, rate, chans, ids):
    """An uncompressed DSDIFF of the channels' byte streams, interleaved byte by byte."""
    data = bytes(b for group in zip(*chans) for b in group)
    prop = b"SND " + chunk(b"FS  ", struct.pack(">I", rate)) + \
           chunk(b"CHNL", struct.pack(">H", len(chans)) + ids) + chunk(b"CMPR", b"DSD \x14not compressed\0")
    body = b"DSD " + chunk(b"FVER", struct.pack(">I", 0x01050000)) + chunk(b"PROP", prop) + chunk(b"DSD ", data)
    open(name, "wb").write(b"FRM8" + struct.pack(">Q", len(body)) + body)
PY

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
from dsd_fixture import first_order, write_dff
rate, n = 2822400, 2822400 // 4
write_dff("tone.dff", rate, [first_order(1000, rate, n) for ch in range(2)], b"SLFTSRGT")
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

# Flat across the band: a table of tones from 20 Hz to 20 kHz, 0.3% off their round
# figures (inside the band), one per channel of a 48 kHz float WAV and of a DSD64 DSDIFF (a first-order loop,
# in closed form), each read within 0.05 dB of its level by --tone and by the band RMS. The
# level a DSD channel holds is its bits' own (a windowed DTFT of the +-1 stream). Asked for
# a tone that is not there, each other channel of the WAV says so, names its own tone, and
# exit 1.
# numpy comes with Debian's python3 (scripts/install-deps.sh), which another python3 first
# on the PATH may lack.
py=/usr/bin/python3
[[ -x $py ]] || py=python3
"$py" - <<'PY' || fail "making the band's tables"
import numpy as np, struct
from dsd_fixture import write_dff
tones = [20, 100, 1000, 5000, 10000, 15000, 19000, 20000]
freqs = [f * (1.003 if f < 10000 else 0.997) for f in tones]
open("band.freqs", "w").write(" ".join("%.3f" % f for f in freqs))
amp = 0.25  # -12.04 dBFS in the WAV; in the DSD stream, of its +-1, -6.02 dB re DSD 0 dB
n = 24000
t = np.arange(n) / 48000
pcm = np.stack([amp * np.sin(2 * np.pi * f * t) for f in freqs], axis=1).astype("<f4")
fmt = struct.pack("<HHIIHH", 3, len(tones), 48000, 48000 * 4 * len(tones), 4 * len(tones), 32)
body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", pcm.nbytes) + pcm.tobytes()
open("band.wav", "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
rate, bits = 2822400, 2822400 // 4
k = np.arange(bits)
chans, truth = [], []
for f in freqs:
    # a first-order loop: each bit the step of floor() of the running sum of (x + 1) / 2
    c = np.floor(np.cumsum((amp * np.sin(2 * np.pi * f * k / rate) + 1) / 2) + 0.5)
    b = np.diff(np.concatenate([[0.0], c])).astype(np.uint8)
    chans.append(np.packbits(b).tobytes())
    w = np.sin(np.pi * (k + 0.5) / bits) ** 4
    v = np.sum(w * (2.0 * b - 1) * np.exp(-2j * np.pi * f * k / rate))
    truth.append(20 * np.log10(2 * abs(v) / w.sum() / 0.5))
write_dff("band.dff", rate, chans, b"C000C001C002C003C004C005C006C007")
open("band.truth", "w").write(" ".join("%.6f" % v for v in [20 * np.log10(amp)] * len(tones)) + "\n" +
                              " ".join("%.6f" % v for v in truth) + "\n")
PY
for file in band.wav band.dff; do
  truth=$(sed -n "$([[ $file == *.wav ]] && echo 1 || echo 2)p" band.truth)
  out=$("$analyse" $file --json) || fail "$file band RMS: $out"
  python3 - "$out" "$truth" <<'PY' || fail "$file band RMS: $out"
import json, math, sys
a, truth = json.loads(sys.argv[1]), [float(v) for v in sys.argv[2].split()]
# a sine's RMS lies 3.01 dB under its amplitude
got = [c["rms_db"] + 20 * math.log10(math.sqrt(2)) for c in a["channels"]]
assert all(abs(g - t) < 0.05 for g, t in zip(got, truth)), list(zip(got, truth))
PY
  for ch in 0 1 2 3 4 5 6 7; do
    tone=$(python3 -c "print([20, 100, 1000, 5000, 10000, 15000, 19000, 20000][$ch])")
    out=$("$analyse" $file --tone "$tone" --json 2>err.txt)
    rc=$?
    python3 - "$out" "$truth" "$ch" "$tone" "$rc" "$(cat err.txt)" "$(cat band.freqs)" <<'PY' || fail "$file --tone $tone: exit $rc: $out"
import json, sys
a, truth, ch, tone, rc, err = json.loads(sys.argv[1]), [float(v) for v in sys.argv[2].split()], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
freqs = [float(v) for v in sys.argv[7].split()]
# A first-order loop makes lines of its own (idle tones) that a search may rightly find: the
# DSD file's other channels say nothing here.
assert rc == 1 or a["format"] == "dsd", rc
for c in a["channels"]:
    i = c["channel"]
    if a["format"] == "dsd" and i != ch:
        continue
    if i == ch:
        # a 20 Hz tone makes 4 cycles in the DSD file, through much noise
        assert abs(c["frequency"] - freqs[i]) < 0.01 + 1e-3 * freqs[i] and abs(c["level_db"] - truth[i]) < 0.05, (c, truth[i])
    else:
        assert c["no_tone"] and abs(c["strongest_frequency"] - freqs[i]) < 0.01 + 1e-3 * freqs[i], c
        assert abs(c["strongest_level_db"] - truth[i]) < 0.05, (c, truth[i])
        assert "channel %d: no tone near %g Hz; the strongest component is %.3f Hz at" % (i, tone, freqs[i]) in err, err
PY
  done
done
out=$("$analyse" pcm_s16le.wav --tone 440 2>&1)
(($? == 1)) && grep -q "channel 0: no tone near 440 Hz; the strongest component is 1000.000 Hz at -6.02 dB" <<<"$out" ||
  fail "--tone 440 on a 1 kHz sine: $out"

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
    # a PROP in a PROP in a PROP ... 400000 deep, which would recurse past the stack
    "nested_prop.dff": b"FRM8" + struct.pack(">Q", 4 + 16 * 400000) + b"DSD " +
        b"".join(b"PROP" + struct.pack(">Q", 4 + 16 * (400000 - i - 1)) + b"SND " for i in range(400000)),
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

# DoP in a WAV, as a capture or the virtual DAC with DopUnpack 0 records it: the DSD of
# tone.dff packed into 24-bit words (0x05/0xFA over two DSD bytes) in 24- and 32-bit WAVs at
# 176.4 kHz, each beginning with PCM silence as a capture does. Measured as the DSD inside.
# At 44.1 kHz the same packing implies 705.6 kHz, no DSD rate: an error, not a figure.
python3 - <<'PY' || fail "making the DoP WAVs"
import struct
d = open("tone.dff", "rb").read()
data = d[d.rindex(b"DSD ") + 12:]
left, right = data[0::2], data[1::2]
def words(bytes_):
    marks = [0x05, 0xFA]
    return [0] * 1000 + [(marks[i % 2] << 16) | (bytes_[2 * i] << 8) | bytes_[2 * i + 1] for i in range(len(bytes_) // 2)]
l, r = words(left), words(right)
def wav(name, rate, width):
    frames = b"".join(struct.pack("<I", a << (8 * width - 24))[:width] + struct.pack("<I", b << (8 * width - 24))[:width] for a, b in zip(l, r))
    fmt = struct.pack("<HHIIHH", 1, 2, rate, rate * 2 * width, 2 * width, 8 * width)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(frames)) + frames
    open(name, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
wav("dop24.wav", 176400, 3)
wav("dop32.wav", 176400, 4)
wav("dop_44k.wav", 44100, 4)
PY
for f in dop24.wav dop32.wav; do
  out=$("$analyse" $f --tone 1000 --host-level 0 --json) || fail "$f: $out"
  python3 - "$out" <<'PY' || fail "$f: $out"
import json, sys
a = json.loads(sys.argv[1])
assert a["format"] == "dsd" and a["container"] == "dop" and a["dsd_rate"] == 2822400 and a["container_rate"] == 176400, a
for c in a["channels"]:
    assert abs(c["frequency"] - 1000) < 0.01 and abs(c["level_db"]) < 0.05 and c["snr_db"] > 30, c
PY
done
out=$("$analyse" dop_44k.wav --tone 1000 2>&1)
(($? == 1)) && grep -q "DoP at 44100 Hz: 705600 Hz is not a DSD rate" <<<"$out" || fail "DoP at 44.1 kHz: $out"

# Levels channel with channel: 1 kHz at -6 dBFS on the left and 2 kHz at -10.5 dBFS on the
# right, recorded as 96 kHz float 30 ms late. Against the RMS of both channels pooled they
# would read +1.66 and -2.81 dB.
ffmpeg -v error -y -f lavfi -i "aevalsrc=0.5012*sin(2*PI*1000*t)|0.2985*sin(2*PI*2000*t):s=48000:d=1" -c:a pcm_s24le two.wav &&
  ffmpeg -v error -y -i two.wav -af "adelay=30|30,aresample=96000" -c:a pcm_f32le two_96k.wav || fail "ffmpeg two tones"
out=$("$analyse" two_96k.wav --source two.wav --json) || fail "two tones: $out"
python3 - "$out" <<'PY' || fail "two tones: $out"
import json, sys
a = json.loads(sys.argv[1])
assert [round(c["rms_db"], 1) for c in a["channels"]] == [-9.0, -13.5], a
assert all(abs(c["rms_re_source_db"]) < 0.02 for c in a["channels"]), a
PY

# Too short to measure: 50 ms says so, with what the file holds, and exits 1; as a source
# it names the source. Digital silence is silent, not short.
ffmpeg -v error -y -f lavfi -i "sine=f=440:r=44100:d=0.05" -ac 2 -c:a pcm_s16le short.wav &&
  ffmpeg -v error -y -f lavfi -i "anullsrc=r=44100:cl=mono:d=1" -c:a pcm_s16le silence.wav || fail "ffmpeg short"
for row in "short.wav --json|short.wav: channel 0: too short to measure: 0.050 s of sound|too_short" \
           "silence.wav --json|silence.wav: channel 0: silent|silent" \
           "two.wav --source short.wav|short.wav: channel 0: too short to measure|"; do
  IFS='|' read -r args message key <<<"$row"
  # shellcheck disable=SC2086
  out=$("$analyse" $args 2>err.txt)
  rc=$?
  ((rc == 1)) && grep -q "^kl_analyse: $message" err.txt || fail "$args: exit $rc: $(cat err.txt)"
  [[ -z $key ]] || python3 -c 'import json,sys; a=json.loads(sys.argv[1]); assert a["rate"] == 44100 and all(c.get(sys.argv[2]) for c in a["channels"]), a' "$out" "$key" ||
    fail "$args: $out"
done

# The response to tones one after another, against a known system: a hold of 4 from
# 44.1 to 176.4 kHz (H(f) = sin(4 pi f / 176400) / (4 sin(pi f / 176400))), 1234 frames late,
# whose images at k x 44.1 kHz +- f are exactly known. And a 19 kHz tone through the first-
# order loop into DSD64, where the DSD decoder's own droop (0.045 dB) must not count.
python3 - <<'PY' || fail "making the tone sets"
import math, struct
from dsd_fixture import first_order, write_dff
def wav(name, rate, chans, fmt_bits=32, is_float=True):
    n = len(chans[0])
    frames = b"".join(struct.pack("<" + "f" * len(chans), *[c[i] for c in chans]) for i in range(n))
    fmt = struct.pack("<HHIIHH", 3, len(chans), rate, rate * 4 * len(chans), 4 * len(chans), 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + b"data" + struct.pack("<I", len(frames)) + frames
    open(name, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
src = [0.0] * 2205
for f in (1000, 3150, 5000, 15000):
    src += [0.5 * math.sin(2 * math.pi * f * i / 44100) for i in range(8820)] + [0.0] * 2205
wav("set.wav", 44100, [src])
held = [0.0] * 1234 + [v for v in src for _ in range(4)]
wav("set_held.wav", 176400, [held])
wav("tone19k.wav", 44100, [[math.sin(2 * math.pi * 19000 * i / 44100) for i in range(11025)]])
rate, n = 2822400, 2822400 // 4
out = first_order(19000, rate, n)
write_dff("tone19k.dff", rate, [out], b"SLFT")
# What the bits themselves hold at 19 kHz (the loop is not quite flat there): a windowed
# DTFT of the +-1 stream, no decoder in between.
re_ = im_ = ws = 0.0
for i, b in enumerate(out):
    for j in range(8):
        k = 8 * i + j
        w = math.sin(math.pi * (k + 0.5) / n) ** 4
        v = w * (1.0 if (b >> (7 - j)) & 1 else -1.0)
        ph = 2 * math.pi * 19000 * k / rate
        re_ += v * math.cos(ph); im_ -= v * math.sin(ph); ws += w
open("tone19k.truth", "w").write("%.6f" % (20 * math.log10(2 * math.hypot(re_, im_) / ws / 0.5)))
PY
out=$("$analyse" set_held.wav --source set.wav --response --json) || fail "response of the hold: $out"
python3 - "$out" <<'PY' || fail "response of the hold: $out"
import json, math, sys
a = json.loads(sys.argv[1])
H = lambda f: abs(math.sin(4 * math.pi * f / 176400) / (4 * math.sin(math.pi * f / 176400)))
tones = a["response"][0]["tones"]
assert [round(t["frequency"], 2) for t in tones] == [1000, 3150, 5000, 15000], tones
for t in tones:
    f = t["frequency"]
    assert abs(t["source_db"] + 6.0206) < 0.001 and abs(t["level_re_source_db"] - 20 * math.log10(H(f))) < 0.005, t
    # every image below 0.45 x 176.4 kHz, each where the hold puts it
    want = sorted((k, s) for k in (1, 2) for s in (-1, 1) if 0 < k * 44100 + s * f < 0.45 * 176400)
    assert sorted((i["k"], i["sign"]) for i in t["images"]) == want, t
    for i in t["images"]:
        expect = 20 * math.log10(H(i["frequency"]) / H(f))
        assert abs(i["db_re_tone"] - expect) < 0.05 and i["floor_db"] < expect - 60, (t, i, expect)
        # 3150 Hz divides 44.1 kHz 14 times: its first images lie on its 13th and 15th harmonics
        assert i["harmonic"] == ({-1: 13, 1: 15}[i["sign"]] if f == 3150 and i["k"] == 1 else 0), (t, i)
        assert i["stands_out"], i
PY
out=$("$analyse" set_held.wav --source set.wav --response) || fail "response of the hold: $out"
# (its images below the recording's top are those two; Windows' lines end in CR LF)
grep -Eq '^ +3150\.0 .* every image under its floor or on a harmonic'$'\r''?$' <<<"$out" ||
  fail "the strongest image of 3150 Hz is one on a harmonic: $out"
for row in "tone19k.dff --source tone19k.wav --response|response" "tone19k.dff --tone 19000 --host-level 0|tone"; do
  IFS='|' read -r args what <<<"$row"
  # shellcheck disable=SC2086
  out=$("$analyse" $args --json) || fail "$args: $out"
  python3 - "$out" "$what" "$(cat tone19k.truth)" <<'PY' || fail "$args: $out"
import json, sys
a, what, truth = json.loads(sys.argv[1]), sys.argv[2], float(sys.argv[3])
level = a["response"][0]["tones"][0]["level_re_source_db"] if what == "response" else a["channels"][0]["level_db"]
assert abs(level - truth) < 0.005, (level, truth)
PY
done

# The spectrum the demo draws: a 32-bit sine reads its level at its bin and a floor far
# under -200 dB (a window with -90 dB sidelobes would show a floor near -100 dB); a DSD64
# stream runs to where its decoder ends, about 77 kHz.
for row in "pcm_s32le.wav|-6.02|48000|-200" "tone.dff|0|2822400|-60"; do
  IFS='|' read -r file level rate floor <<<"$row"
  out=$("$analyse" $file --tone 1000 --spectrum $file.csv --json) || fail "$file spectrum: $out"
  python3 - $file.csv "$level" "$rate" "$floor" <<'PY' || fail "$file spectrum"
import sys
path, level, rate, floor = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
head = [l for l in open(path) if l.startswith("#")]
rows = [list(map(float, l.split(","))) for l in open(path) if l[0].isdigit()]
names = [l for l in open(path) if l.startswith("frequency_hz")][0].strip().split(",")
assert len(names) == len(rows[0]) == (3 if rate != 48000 else 2), names
peak = max(rows, key=lambda r: r[1])
# between two bins a sine reads up to 0.2 dB low (the window's scalloping)
assert abs(peak[0] - 1000) < 5 and abs(peak[1] - level) < 0.25, peak
top = rows[-1][0]
assert (top < 24000.1) if rate == 48000 else (70000 < top < 80000), top
band = sorted(r[1] for r in rows if 2000 < r[0] < 20000)
assert band[len(band) // 2] < floor, band[len(band) // 2]
PY
done

# Usage errors name the option and exit 2; --help exits 0.
for row in "x.wav --tone abc|--tone: not a number: abc" "x.wav --tone -1|--tone: must be above 0" \
           "x.wav --band 30 20|--band: LO must be" "x.wav --band 20|--band" \
           "x.wav --response|--response requires --source" "x.wav --bogus|--bogus" "|FILE is required"; do
  IFS='|' read -r args message <<<"$row"
  # shellcheck disable=SC2086
  out=$("$analyse" $args 2>&1)
  rc=$?
  ((rc == 2)) && grep -q -- "^kl_analyse: .*$message" <<<"$out" || fail "'$args': exit $rc: $out"
done
"$analyse" --help | grep -q "^Usage: kl_analyse" || fail "--help"
echo "read 5 WAV formats, a DSDIFF and DoP in WAVs; refused $(ls bad_* | wc -l) broken files; channels, short files, responses, spectra and usage errors as expected"
