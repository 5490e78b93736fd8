#!/usr/bin/env bash
# kl_render as a user meets it, natively: the driver and the virtual DAC registered in a hive
# of its own, the 44100 and 48000 rows passing PCM through, files that are not the plain
# stereo 16-bit kind, a base device that cannot be opened, and a mistyped command line.
#   render_cli.sh <kl_render> <kl_config> <kl_regsvr32> <kl_reg> <proxy.so> <vdac.so> <work dir>
set -u
render=$1 config=$2 regsvr=$3 reg=$4 proxy=$5 vdac=$6 work=$7
fail() { echo "FAIL: $*"; exit 1; }
case $work in
  */render_cli_work) rm -rf -- "$work" && mkdir -p -- "$work" ;;
  *) echo "refusing work dir '$work'" >&2; exit 2 ;;
esac
export KESTREL_REGISTRY=$work/hive.reg
vdac_key='HKCU\SOFTWARE\kestrel_vdac'
"$regsvr" /s "$proxy" || fail "register the driver"
"$regsvr" /s "$vdac" || fail "register the virtual DAC"
"$config" base-device kestrel_vdac >/dev/null || fail "kl_config base-device"
"$reg" add "$vdac_key" /v Clock /t REG_DWORD /d 1 /f >/dev/null
"$reg" add "$vdac_key" /v RecordPath /d "$work/out.wav" /f >/dev/null

# make_wav FILE FORMAT(int|float) BITS CHANNELS FRAMES [CUT_BYTES]: a ramp that starts loud, so
# its first sample can be found in the recording; CUT_BYTES are taken off the file's end.
make_wav() {
  python3 - "$@" <<'EOF'
import struct, sys
path, kind, bits, channels, frames = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
cut = int(sys.argv[6]) if len(sys.argv) > 6 else 0
values = [0.5 - 0.9 * ((i * channels + c) % 97) / 97 for i in range(frames) for c in range(channels)]
if kind == "float":
    data = struct.pack("<%d%s" % (len(values), "f" if bits == 32 else "d"), *values)
else:
    scale = 2 ** (bits - 1)
    data = b"".join(int(v * scale).to_bytes(bits // 8, "little", signed=True) for v in values)
fmt = struct.pack("<HHIIHH", 3 if kind == "float" else 1, channels, 48000,
                  48000 * channels * bits // 8, channels * bits // 8, bits)
body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
whole = b"RIFF" + struct.pack("<I", len(body)) + body
open(path, "wb").write(whole[:len(whole) - cut])
EOF
}

# expect_recorded SOURCE: the DAC's recording (32-bit integers, pass-through) holds the
# source's first two channels, each sample as kl_render's reader makes it (left-justified;
# float full scale at 2^31).
expect_recorded() {
  python3 - "$1" "$work/out.wav" <<'EOF' || fail "$1: the DAC did not get its samples"
import struct, sys
def read(path):
    d = open(path, "rb").read()
    at, fmt, data = 12, None, None
    while at + 8 <= len(d):
        cid, size = d[at:at + 4], struct.unpack("<I", d[at + 4:at + 8])[0]
        if cid == b"fmt ": fmt = d[at + 8:at + 8 + size]
        if cid == b"data": data = d[at + 8:at + 8 + size]; break
        at += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", fmt[:16])
    if tag == 0xFFFE: tag = struct.unpack("<H", fmt[24:26])[0]
    n = len(data) // (bits // 8)
    if tag == 3:
        v = struct.unpack("<%d%s" % (n, "f" if bits == 32 else "d"), data[:n * bits // 8])
        v = [0 if x != x else max(-2**31, min(2**31 - 1, round(x * 2**31))) for x in v]
    else:
        w = bits // 8
        v = [int.from_bytes(data[i * w:(i + 1) * w], "little", signed=True) << (32 - bits) for i in range(n)]
    return channels, [v[i::channels] for i in range(channels)]
sc, src = read(sys.argv[1])
rc, rec = read(sys.argv[2])
want = [src[c] for c in range(min(2, sc))]
start = rec[0].index(want[0][0])  # after the silence the device played first
for c, w in enumerate(want):
    got = rec[c][start:start + len(w)]
    if got != w:
        bad = next(i for i in range(len(w)) if i >= len(got) or got[i] != w[i])
        sys.exit("channel %d, frame %d: %s instead of %d" % (c, bad, got[bad] if bad < len(got) else "nothing", w[bad]))
EOF
}

# play NAME ARGS...: kl_render's stderr and stdout in $work/NAME.err / .out, its status in rc.
play() {
  local name=$1; shift
  "$render" "$@" >"$work/$name.out" 2>"$work/$name.err"; rc=$?
}

# Files kl_render used to refuse or play without a word.
make_wav "$work/int32.wav" int 32 2 3000
make_wav "$work/float32.wav" float 32 2 3000
make_wav "$work/float64.wav" float 64 2 3000
make_wav "$work/six.wav" int 16 6 3000
make_wav "$work/cut.wav" int 24 2 3000 1000  # 1000 bytes short: 2833 whole frames are left
for f in int32 float32 float64 six cut; do
  play "$f" --wav "$work/$f.wav"
  ((rc == 0)) || fail "$f.wav: exit $rc: $(cat "$work/$f.err")"
  grep -q '^playing .* 2 channels at 48000 Hz' "$work/$f.err" || fail "$f.wav: $(cat "$work/$f.err")"
  [[ $f == cut ]] || expect_recorded "$work/$f.wav"
done
grep -qx "kl_render: note: $work/six.wav has 6 channels and kestrel_link 2 outputs: channels 3 to 6 are not played" \
  "$work/six.err" || fail "no note of the channels left out: $(cat "$work/six.err")"
for f in int32 float32 float64 cut; do
  ! grep -q 'note:' "$work/$f.err" || fail "$f.wav: a note for nothing: $(cat "$work/$f.err")"
done
grep -q "^kl_render: warning: $work/cut.wav is cut short: 1002 bytes of what its data chunk claims are missing or part of a frame; the 0.059 s of whole frames that are there are played$" \
  "$work/cut.err" || fail "no warning for the cut file: $(cat "$work/cut.err")"
grep -q '^  frames played: 2833 of 2833$' "$work/cut.out" || fail "the cut file: $(cat "$work/cut.out")"
! grep -q 'warning' "$work/int32.err" || fail "a whole file is warned of"

# The summary is read as JSON: the device's rate comes from it.
play summary --seconds 0.05 --summary "$work/out.wav.json"
((rc == 0)) || fail "sine: exit $rc: $(cat "$work/summary.err")"
grep -qx '  device rate: 44100 Hz' "$work/summary.out" || fail "no device rate: $(cat "$work/summary.out")"

# A device that asks for a reset: kl_render makes its buffers again and goes on, as hosts do,
# and plays every frame; one that never stops asking is given up on. In real time, so that
# the requests come while it plays (how many depends on when it notices each).
"$reg" add "$vdac_key" /v Clock /t REG_DWORD /d 0 /f >/dev/null
while IFS='|' read -r after seconds rc_want; do
  "$reg" add "$vdac_key" /v ResetAfter /t REG_DWORD /d "$after" /f >/dev/null
  play reset --seconds "$seconds"
  ((rc == rc_want)) || fail "reset after $after: exit $rc: $(cat "$work/reset.err")"
  n=$(grep -c 'the driver asked for a reset: buffers made again' "$work/reset.err")
  if ((rc == 0)); then
    ((n >= 1 && n <= 16)) && grep -q '^  frames played: 22050 of 22050$' "$work/reset.out" ||
      fail "reset after $after: $n resets: $(cat "$work/reset.err" "$work/reset.out")"
  else
    ((n == 16)) && grep -q '^kl_render: the driver asked for a reset 17 times$' "$work/reset.err" ||
      fail "reset after $after: $n resets: $(cat "$work/reset.err")"
  fi
done <<'EOF'
10|0.5|0
1|3|1
EOF
"$reg" add "$vdac_key" /v Clock /t REG_DWORD /d 1 /f >/dev/null
"$reg" delete "$vdac_key" /v ResetAfter /f >/dev/null

# Mistyped command lines: exit 2, the option and the value named.
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  play usage $args
  ((rc == 2)) || fail "$args: exit $rc"
  grep -qxF "kl_render: $message" "$work/usage.err" || fail "$args: $(cat "$work/usage.err")"
  grep -qx '(kl_render --help shows the usage)' "$work/usage.err" || fail "$args: no hint of --help"
done <<'EOF'
--seconds abc|--seconds: abc is not a number
--rate 5|--rate: 5 is not within 8000 to 768000
--level 3|--level: 3 is not within -200 to 0
--freq nan|--freq: nan is not a number
--channels 1.5|Could not convert: --channels = 1.5
--wav|--wav: 1 required FILE missing
--speed|The following argument was not expected: --speed
EOF

# A base device that is chosen but cannot be opened (its registration gone): the driver's
# own message is passed on, not only what was refused.
"$reg" add 'HKLM\SOFTWARE\ASIO\gone dac' /v CLSID /d '{0CC0C0C0-1234-4321-ABCD-0123456789AB}' /f >/dev/null
"$config" base-device 'gone dac' >/dev/null || fail "kl_config base-device 'gone dac'"
play gone --seconds 0.05
((rc == 1)) || fail "a base device that cannot be opened: exit $rc"
grep -Eq '^kl_render: .+; the driver says: .+' "$work/gone.err" ||
  fail "the driver's own message is not shown: $(cat "$work/gone.err")"
cat "$work/gone.err"
echo ok
