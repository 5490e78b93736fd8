#!/usr/bin/python3
"""Designs "SDM type E": a 7th-order one-bit modulator, one coefficient set per DSD rate.

Run with Debian's python3 (numpy, scipy):  /usr/bin/python3 dsp/design/sdm_e.py [--sim]

1. Noise-transfer zeros: one at DC and three pairs whose positions minimise the integrated
   in-band noise power (the zeros that minimise the integral of x^2 prod (x^2 - r_i^2)^2 over
   the band, the band edge 20 kHz at x = 1).
2. Poles: the maximally flat high-pass family of the zeros' order (poles
   m - sqrt(m^2 - 1), m = 1 - x^(2/7)/2 * e^(j w_k)), with x chosen so that the largest gain
   of the NTF on the unit circle is the out-of-band gain asked for.
3. Realisation: a chain of integrators with a feedback into every integrator and three
   resonator pairs (CRFB), the input into the first integrator only. The quantiser reads
   the last state. The feedback coefficients come from placing the closed loop's poles (the
   denominator is affine in them), the input gain from unity gain at DC.
4. Clamp limits from simulation at the stability limit, and a check by simulation (--sim).

The loop (v = +L for a 1 bit, -L for a 0 bit, L = 2^23; x' is the new value; after every
eighth bit a state at or past its limit restarts the loop from zero states):
    x1' = x1 + b*u - a1*v
    x2' = x2 + x1 - g1*x3 - a2*v        x3' = x3 + x2' - a3*v
    x4' = x4 + x3 - g2*x5 - a4*v        x5' = x5 + x4' - a5*v
    x6' = x6 + x5 - g3*x7 - a6*v        x7' = x7 + x6' - a7*v
Each resonator pair keeps its eigenvalues on the unit circle (determinant 1). The kernel
computes the second state of each pair from the old states only, with the same value:
    x3' = ((1 - g1)*x3 + (x2 + x1)) - (a2 + a3)*v     (and so on for x5', x7')
so that no new state waits for another one in the same step; the kernel groups each as
(s + f) + c*x with s the pair's sum of old states (x2 + x1 ...) and f the feedback
(`simulate` below runs that form). The printed table goes to dsp/sdm_e_coefs.h as it is.
"""
import argparse
import sys

import numpy as np
from scipy import optimize

ORDER = 7
BAND_HZ = 20000.0
H_INF = 1.4          # out-of-band gain; 1.5 left no headroom at 0 dBFS
BASE = 2822400       # DSD64 of the 44.1 kHz family; 48 kHz rates use the same set
MULTIPLIERS = (1, 2, 4, 8, 16)
NAMES = {1: "DSD64", 2: "DSD128", 4: "DSD256", 8: "DSD512", 16: "DSD1024"}
# Host full scale reaches the modulator at 0.5 of its quantiser level (the PCM converter's
# scale); the clamps are sized from runs at +1 dBFS of that, a little past the loudest host.
HOST_FULL = 0.5
CLAMP_MARGIN = 2.0


def optimal_zeros():
    """Normalised positions r (0..1 of the band) of the three zero pairs."""
    xs = np.linspace(0.0, 1.0, 4001)

    def noise(r):
        h = xs * xs
        for ri in r:
            h = h * (xs * xs - ri * ri) ** 2
        return np.trapz(h, xs)

    res = optimize.minimize(noise, [0.4, 0.7, 0.95], method="Nelder-Mead",
                            options={"xatol": 1e-12, "fatol": 1e-30, "maxiter": 20000})
    return np.sort(res.x)


def ntf_gain(zeros, poles, w):
    z = np.exp(1j * w)
    num = np.ones_like(z)
    den = np.ones_like(z)
    for q in zeros:
        num = num * (z - q)
    for p in poles:
        den = den * (z - p)
    return np.abs(num / den)


def flat_poles(x):
    me2 = -0.5 * x ** (2.0 / ORDER)
    w = (2 * np.arange(1, ORDER + 1) - 1) * np.pi / ORDER
    mb2 = 1 + me2 * np.exp(1j * w)
    p = mb2 - np.sqrt(mb2 * mb2 - 1)
    p = np.where(np.abs(p) > 1, 1 / p, p)
    return p


def synth_poles(zeros):
    w = np.linspace(0, np.pi, 20001)

    def err(lx):
        return np.max(ntf_gain(zeros, flat_poles(np.exp(lx)), w)) - H_INF

    lx = optimize.brentq(err, np.log(1e-9), np.log(0.999), xtol=1e-14)
    return flat_poles(np.exp(lx))


def step_linear(x, u, v, c):
    """The kernel's step without clamps; c holds b, a1..a7, g1..g3."""
    b, a, g = c["b"], c["a"], c["g"]
    n = [0.0] * 7
    n[0] = (x[0] + b * u) - a[0] * v
    n[1] = ((x[1] + x[0]) - g[0] * x[2]) - a[1] * v
    n[2] = (x[2] + n[1]) - a[2] * v
    n[3] = ((x[3] + x[2]) - g[1] * x[4]) - a[3] * v
    n[4] = (x[4] + n[3]) - a[4] * v
    n[5] = ((x[5] + x[4]) - g[2] * x[6]) - a[5] * v
    n[6] = (x[6] + n[5]) - a[6] * v
    return np.array(n)


def matrices(c):
    eye = np.eye(7)
    A = np.column_stack([step_linear(eye[i], 0.0, 0.0, c) for i in range(7)])
    Bv = step_linear(np.zeros(7), 0.0, 1.0, c)
    Bu = step_linear(np.zeros(7), 1.0, 0.0, c)
    C = eye[6]
    return A, Bv, Bu, C


def realise(zeros_r, poles, osr):
    theta = zeros_r * np.pi / osr
    g = 2.0 * (1.0 - np.cos(theta))          # each pair's eigenvalues are e^(+-j theta)
    base = {"b": 1.0, "a": np.zeros(7), "g": g}
    A, _, _, C = matrices(base)
    want = np.real(np.poly(poles))[1:]

    def den(a):
        c = dict(base, a=np.asarray(a, float))
        A_, Bv, _, C_ = matrices(c)
        return np.real(np.poly(A_ + np.outer(Bv, C_)))[1:]

    d0 = den(np.zeros(7))
    M = np.column_stack([den(np.eye(7)[i]) - d0 for i in range(7)])
    a = np.linalg.solve(M, want - d0)
    c = dict(base, a=a)
    # input gain: unity gain from input to output at DC
    A_, Bv, Bu, C_ = matrices(c)
    Acl = A_ + np.outer(Bv, C_)
    s = C_ @ np.linalg.solve(np.eye(7) - Acl, Bu)
    c["b"] = 1.0 / s
    return c, A_, Acl


def check(c, zeros, poles, osr):
    A, Bv, Bu, C = matrices(c)
    Acl = A + np.outer(Bv, C)
    for got, want in ((np.linalg.eigvals(A), zeros), (np.linalg.eigvals(Acl), poles)):
        worst = max(np.min(np.abs(got - w)) for w in want)
        assert worst < 1e-7, (got, want)
    # the signal transfer at the band edge
    w = np.pi / osr
    z = np.exp(1j * w)
    stf = C @ np.linalg.solve(z * np.eye(7) - Acl, Bu)
    return 20 * np.log10(abs(stf))


def simulate(c, lim, u, track=False):
    """One-bit loop over input u (units of the quantiser level); bits as +-1. The kernel's
    step and grouping; with limits, its guard: after every eighth bit a state at or past
    its limit restarts the loop from zero states (counted in the third value returned)."""
    b = c["b"]
    a1, a2, a3, a4, a5, a6, a7 = [float(v) for v in c["a"]]
    g1, g2, g3 = [float(v) for v in c["g"]]
    l1, l2, l3, l4, l5, l6, l7 = lim if lim is not None else [float("inf")] * 7
    x1 = x2 = x3 = x4 = x5 = x6 = x7 = 0.0
    out = np.empty(len(u))
    peak = [0.0] * 7
    restarts = 0
    e1, e2, e3 = 1.0 - g1, 1.0 - g2, 1.0 - g3
    a23, a45, a67 = a2 + a3, a4 + a5, a6 + a7
    for k, uk in enumerate(u.tolist()):
        v = 1.0 if x7 >= 0 else -1.0
        out[k] = v
        s21, s43, s65 = x2 + x1, x4 + x3, x6 + x5
        n1 = x1 + (b * uk + -a1 * v)
        n2 = (s21 + -a2 * v) + -g1 * x3
        n3 = (s21 + -a23 * v) + e1 * x3
        n4 = (s43 + -a4 * v) + -g2 * x5
        n5 = (s43 + -a45 * v) + e2 * x5
        n6 = (s65 + -a6 * v) + -g3 * x7
        n7 = (s65 + -a67 * v) + e3 * x7
        x1, x2, x3, x4, x5, x6, x7 = n1, n2, n3, n4, n5, n6, n7
        if track:
            for i, xi in enumerate((x1, x2, x3, x4, x5, x6, x7)):
                if abs(xi) > peak[i]:
                    peak[i] = abs(xi)
        if k % 8 == 7 and not (abs(x1) < l1 and abs(x2) < l2 and abs(x3) < l3 and
                               abs(x4) < l4 and abs(x5) < l5 and abs(x6) < l6 and abs(x7) < l7):
            x1 = x2 = x3 = x4 = x5 = x6 = x7 = 0.0
            restarts += 1
    return out, peak, restarts


def snr(bits, fs, f0, amp):
    """In-band SNR (20 Hz - 20 kHz) of a tone f0 after least-squares removal, Hann window.
    The fit is weighted by the window too: unweighted, the noise far above the band leaks
    into it through the rectangular window and sets a false floor near -120 dB."""
    n = len(bits)
    t = np.arange(n) / fs
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / n)
    m = np.column_stack([np.cos(2 * np.pi * f0 * t), np.sin(2 * np.pi * f0 * t), np.ones(n)])
    coef, *_ = np.linalg.lstsq(m * w[:, None], bits * w, rcond=None)
    level = np.hypot(coef[0], coef[1])
    res = bits - m @ coef
    spec = np.fft.rfft(res * w)
    f = np.arange(len(spec)) * fs / n
    band = (f >= 20) & (f <= BAND_HZ)
    noise = 2 * np.sum(np.abs(spec[band]) ** 2) / (n * np.sum(w * w))
    return 10 * np.log10(level * level / 2 / noise), 20 * np.log10(level / amp)


def tone(fs, f, amp, n, skip):
    k = np.arange(n + skip)
    return amp * np.sin(2 * np.pi * f * k / fs)


def design(mult):
    fs = BASE * mult
    osr = fs / (2 * BAND_HZ)
    r = optimal_zeros()
    theta = r * np.pi / osr
    zeros = np.concatenate([[1.0 + 0j], np.exp(1j * theta), np.exp(-1j * theta)])
    poles = synth_poles(zeros)
    c, _, _ = realise(r, poles, osr)
    edge = check(c, zeros, poles, osr)
    return dict(fs=fs, osr=osr, r=r, zeros=zeros, poles=poles, c=c, stf_edge_db=edge)


def clamp_limits(d):
    """Peaks over loud tones at +1 dBFS of host full scale, times the margin, rounded up to
    a power of two times 1, 1.25, 1.5 or 1.75 (exact in float and double)."""
    fs = d["fs"]
    n = 1 << 17
    peak = [0.0] * 7
    amp = HOST_FULL * 10 ** (1 / 20)
    for f in (50.0, 1000.0, 10000.0, 19000.0):
        _, p, _ = simulate(d["c"], None, tone(fs, f, amp, n, 0), track=True)
        peak = [max(x, y) for x, y in zip(peak, p)]
    lim = []
    for p in peak:
        want = p * CLAMP_MARGIN
        e = np.floor(np.log2(want))
        for m in (1.0, 1.25, 1.5, 1.75, 2.0):
            if m * 2 ** e >= want:
                lim.append(m * 2 ** e)
                break
    return lim, peak


def emit(designs):
    out = []
    out.append("// SDM type E: 7th-order one-bit modulator, one coefficient set per DSD rate.")
    out.append("// Printed by dsp/design/sdm_e.py; do not edit by hand, run the script again.")
    out.append("// Parameters: order %d, out-of-band gain %.2f, band 0-%.0f Hz, zeros at DC and"
               % (ORDER, H_INF, BAND_HZ))
    out.append("// %s of the band edge (optimised), maximally flat poles, CRFB realisation,"
               % ", ".join("%.6f" % x for x in designs[0]["r"]))
    out.append("// input into the first integrator; clamps %.1fx the state peaks at +1 dBFS."
               % CLAMP_MARGIN)
    out.append("// The 48 kHz family runs the set of its multiplier (zeros up to 21.8 kHz).")
    out.append("#pragma once")
    out.append("")
    out.append("namespace sdm_e_design {")
    out.append("")
    out.append("struct set_t {")
    out.append("    int multiplier;   // of DSD64")
    out.append("    double b;         // input gain")
    out.append("    double a[7];      // feedback into x1..x7")
    out.append("    double g[3];      // resonators (x2,x3), (x4,x5), (x6,x7)")
    out.append("    double limit[7];  // clamp limits of x1..x7, in quantiser levels")
    out.append("};")
    out.append("")
    out.append("inline constexpr set_t kSets[] = {")
    for d in designs:
        c = d["c"]
        out.append("    // %s: OSR %.2f, band-edge STF %+.4f dB, poles |p| %s" % (
            NAMES[d["mult"]], d["osr"], d["stf_edge_db"],
            " ".join("%.4f" % abs(p) for p in sorted(d["poles"], key=lambda p: np.angle(p))[3:])))
        out.append("    {%d, %r," % (d["mult"], float(c["b"])))
        out.append("     {%s}," % ", ".join(repr(float(x)) for x in c["a"]))
        out.append("     {%s}," % ", ".join(repr(float(x)) for x in c["g"]))
        out.append("     {%s}}," % ", ".join(repr(float(x)) for x in d["limit"]))
    out.append("};")
    out.append("")
    out.append("}  // namespace sdm_e_design")
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sim", action="store_true", help="simulate and print SNR per rate")
    ap.add_argument("--rates", default="1,2,4,8,16", help="multipliers of DSD64 to simulate")
    ap.add_argument("--hinf", type=float, default=H_INF, help="out-of-band gain")
    args = ap.parse_args()
    globals()["H_INF"] = args.hinf
    designs = []
    for mult in MULTIPLIERS:
        d = design(mult)
        d["mult"] = mult
        d["limit"], d["peak"] = clamp_limits(d)
        designs.append(d)
        print("%s: a=%s b=%.6g g=%s stf@edge %+.4f dB peaks %s" % (
            NAMES[mult], np.array2string(d["c"]["a"], precision=4), d["c"]["b"],
            np.array2string(d["c"]["g"], precision=4), d["stf_edge_db"],
            " ".join("%.3g" % p for p in d["peak"])), file=sys.stderr)
    if args.sim:
        want = [int(x) for x in args.rates.split(",")]
        for d in designs:
            if d["mult"] not in want:
                continue
            fs = d["fs"]
            # a long skip: the loop settles from its zero state over about 10 ms
            n = 1 << (19 + min(3, int(np.log2(d["mult"]))))
            skip = 1 << (17 + int(np.log2(d["mult"])))
            rows = [(1000.0, HOST_FULL * 0.5), (50.0, HOST_FULL), (19000.0, HOST_FULL),
                    (1000.0, HOST_FULL * 1e-3)]
            for f, amp in rows:
                bits, _, restarts = simulate(d["c"], d["limit"], tone(fs, f, amp, n, skip))
                s, lvl = snr(bits[skip:], fs, f, amp)
                print("%-7s %6.0f Hz %+6.1f dBFS: SNR %6.1f dB, level %+.4f dB, %d restarts" % (
                    NAMES[d["mult"]], f, 20 * np.log10(amp / HOST_FULL), s, lvl, restarts),
                      file=sys.stderr)
    sys.stdout.write(emit(designs))


if __name__ == "__main__":
    main()
