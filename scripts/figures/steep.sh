#!/usr/bin/env bash
# The table of the two upsampling filters (docs/upsampling.md): a tone at -6 dBFS, 44.1 kHz
# PCM into DSD64, hold NONE, at the modulator's input. Steep: measured by the upsampler's
# kernel test (double); linear: its sinc^2 response, level and the image at 44.1 kHz - f
# (its strongest). Prints the table's markdown.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KL_BUILD:-$root/build/native}
test=$build/tests/dsp/dsp_upsampler_tests
[[ -x $test ]] || { echo "figures: $test is not built" >&2; exit 1; }
out=$("$test" --gtest_filter='SteepFilterResponse.FlatToTwentyKilohertzWithImagesFarDown')
py=/usr/bin/python3
[[ -x $py ]] || py=python3
"$py" - "$out" <<'PY'
import math, re, sys
steep = {}
for m in re.finditer(r"^\s*44100 Hz\s+(\d+) Hz\s+double ([-+]\d+\.\d+) dB images\s+(-?\d+\.\d+) dB", sys.argv[1], re.M):
    steep[int(m.group(1))] = (float(m.group(2)), float(m.group(3)))
def sinc2(x):
    return (math.sin(math.pi * x) / (math.pi * x)) ** 2
def name(f):
    return "%g kHz" % (f / 1000) if f >= 1000 else "%d Hz" % f
print("| tone | linear level | linear image | steep level | steep image |")
print("|---|---|---|---|---|")
for f in (20, 100, 1000, 5000, 10000, 15000, 18000, 19000, 20000):
    if f not in steep:
        sys.exit("figures: the upsampler's test printed no figure for %d Hz" % f)
    level = 20 * math.log10(sinc2(f / 44100))
    image = 20 * math.log10(sinc2((44100 - f) / 44100)) - level
    linear = ("%.3f" % level).replace("-0.000", "0.000")
    print("| %s | %s dB | %.1f dB | %.4f dB | %.1f dB |" % (name(f), linear, image, steep[f][0], steep[f][1]))
PY
