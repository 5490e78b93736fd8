#!/usr/bin/python3
"""Designs "SDM type E": a one-bit modulator of order 8, one coefficient set per DSD rate.

Run with Debian's python3 (numpy, scipy):
    /usr/bin/python3 dsp/design/sdm_e.py > dsp/sdm_e_coefs.h     print the header
    /usr/bin/python3 dsp/design/sdm_e.py --check                 compare it with the header
    /usr/bin/python3 dsp/design/sdm_e.py --sim                   a short simulation per rate

1. Noise-transfer zeros: four pairs (an odd order adds one at DC) whose positions minimise
   the integrated in-band noise power (the integral of prod (x^2 - r_i^2)^2 over the band,
   the band edge 20 kHz at x = 1).
2. Poles: the maximally flat high-pass family of the zeros' order (poles
   m - sqrt(m^2 - 1), m = 1 - x^(2/N)/2 * e^(j w_k)), with x chosen so that the largest gain
   of the NTF on the unit circle is the out-of-band gain asked for.
3. Realisation: a chain of resonator pairs (and for an odd order a lone integrator first)
   with a feedback into every state (CRFB), the input into the first state only. The
   quantiser reads the last state. The feedback coefficients come from placing the closed
   loop's poles (the denominator is affine in them), the input gain from unity gain at DC.
4. The guard's limits from simulation of loud tones.

The out-of-band gain decides the stable range alone (nearly the same for orders 5 to 8 and
every rate): 1.40 gave a maximum stable amplitude of 0.59-0.66 of the quantiser level, too
little for host peaks between samples (+3 dB over full scale is 0.707); 1.27 keeps 0.75 and
more over 2^24 steps (tools/loud, `kl_loud --msa`), the eighth order buys back most of the
in-band noise that the lower gain costs.

The loop (v = +L for a 1 bit, -L for a 0 bit, L = 2^23; x' is the new value; after every
eighth bit a state at or past its limit restarts the loop from zero states), order 8:
    x1' = x1 + b*u - g1*x2 - a1*v       x2' = x2 + x1' - a2*v
    x3' = x3 + x2  - g2*x4 - a3*v       x4' = x4 + x3' - a4*v      (and so on to x8)
Each resonator pair keeps its eigenvalues on the unit circle (determinant 1). The kernel
computes the second state of each pair from the old states only, with the same value:
    x2' = ((1 - g1)*x2 + (x1 + b*u)) - (a1 + a2)*v     (and so on for x4', x6', x8')
so that no new state waits for another one in the same step; the kernel groups each as
(s + f) + c*x with s the pair's sum of old states (x1 + b*u, x3 + x2 ...) and f the feedback
(`simulate` below runs that form). The printed table goes to dsp/sdm_e_coefs.h as it is.
"""
import argparse
import os
import sys

import numpy as np
from scipy import optimize

ORDER = 8
BAND_HZ = 20000.0
# Out-of-band gain per multiplier: it sets the stable range (see above). The stable range
# narrows a little with the rate, the in-band noise falls steeply with it: DSD64 takes the
# most gain its range allows, the highest rates a little less.
H_INF = {1: 1.28, 2: 1.26, 4: 1.26, 8: 1.26, 16: 1.25}
BASE = 2822400       # DSD64 of the 44.1 kHz family; 48 kHz rates use the same set
MULTIPLIERS = (1, 2, 4, 8, 16)
NAMES = {1: "DSD64", 2: "DSD128", 4: "DSD256", 8: "DSD512", 16: "DSD1024"}
# Host full scale reaches the modulator at 0.5 of its quantiser level (the PCM converter's
# scale). The limits are sized from the state peaks of tones at LIMIT_AMP, past the loudest
# peak a host can make between its samples (0.707), times the margin.
HOST_FULL = 0.5
LIMIT_AMP = 0.75
CLAMP_MARGIN = 2.0
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sdm_e_coefs.h")


def lone():
    return ORDER % 2


def pairs():
    return ORDER // 2


def optimal_zeros():
    """Normalised positions r (0..1 of the band) of the zero pairs."""
    xs = np.linspace(0.0, 1.0, 4001)

    def noise(r):
        h = xs * xs if lone() else np.ones_like(xs)
        for ri in r:
            h = h * (xs * xs - ri * ri) ** 2
        return np.trapz(h, xs)

    start = np.linspace(0.3, 0.95, pairs())
    res = optimize.minimize(noise, start, method="Nelder-Mead",
                            options={"xatol": 1e-12, "fatol": 1e-30, "maxiter": 40000})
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


def synth_poles(zeros, hinf):
    w = np.linspace(0, np.pi, 20001)

    def err(lx):
        return np.max(ntf_gain(zeros, flat_poles(np.exp(lx)), w)) - hinf

    lx = optimize.brentq(err, np.log(1e-9), np.log(0.999), xtol=1e-14)
    return flat_poles(np.exp(lx))


def step_linear(x, u, v, c):
    """The loop's step without the guard; c holds b, a1..aN, g1..gP (plain form)."""
    b, a, g = c["b"], c["a"], c["g"]
    n = [0.0] * ORDER
    if lone():
        n[0] = (x[0] + b * u) - a[0] * v
    for k in range(pairs()):
        i = lone() + 2 * k
        below = b * u if i == 0 else x[i - 1]
        n[i] = ((x[i] + below) - g[k] * x[i + 1]) - a[i] * v
        n[i + 1] = (x[i + 1] + n[i]) - a[i + 1] * v
    return np.array(n)


def matrices(c):
    eye = np.eye(ORDER)
    A = np.column_stack([step_linear(eye[i], 0.0, 0.0, c) for i in range(ORDER)])
    Bv = step_linear(np.zeros(ORDER), 0.0, 1.0, c)
    Bu = step_linear(np.zeros(ORDER), 1.0, 0.0, c)
    C = eye[ORDER - 1]
    return A, Bv, Bu, C


def realise(zeros_r, poles, osr):
    theta = zeros_r * np.pi / osr
    g = 2.0 * (1.0 - np.cos(theta))          # each pair's eigenvalues are e^(+-j theta)
    base = {"b": 1.0, "a": np.zeros(ORDER), "g": g}
    want = np.real(np.poly(poles))[1:]

    def den(a):
        c = dict(base, a=np.asarray(a, float))
        A_, Bv, _, C_ = matrices(c)
        return np.real(np.poly(A_ + np.outer(Bv, C_)))[1:]

    d0 = den(np.zeros(ORDER))
    M = np.column_stack([den(np.eye(ORDER)[i]) - d0 for i in range(ORDER)])
    a = np.linalg.solve(M, want - d0)
    c = dict(base, a=a)
    # input gain: unity gain from input to output at DC
    A_, Bv, Bu, C_ = matrices(c)
    Acl = A_ + np.outer(Bv, C_)
    s = C_ @ np.linalg.solve(np.eye(ORDER) - Acl, Bu)
    c["b"] = 1.0 / s
    return c


def check(c, zeros, poles, osr):
    A, Bv, Bu, C = matrices(c)
    Acl = A + np.outer(Bv, C)
    # The open loop is block lower-triangular, one block per resonator pair (and a 1 for a
    # lone integrator): its eigenvalues are those of the blocks. (Solved as a whole, the
    # cluster at 1 comes out only to about the square root of the precision.)
    got = [A[0, 0]] if lone() else []
    for k in range(pairs()):
        i = lone() + 2 * k
        got.extend(np.linalg.eigvals(A[i:i + 2, i:i + 2]))
    for g_, want, tol in ((np.array(got), zeros, 1e-9), (np.linalg.eigvals(Acl), poles, 1e-5)):
        worst = max(np.min(np.abs(g_ - w)) for w in want)
        assert worst < tol, (g_, want)
    # the signal transfer at the band edge
    w = np.pi / osr
    z = np.exp(1j * w)
    stf = C @ np.linalg.solve(z * np.eye(ORDER) - Acl, Bu)
    return 20 * np.log10(abs(stf))


def simulate(c, lim, u, track=False):
    """One-bit loop over input u (units of the quantiser level); bits as +-1. The kernel's
    step and grouping; with limits, its guard: after every eighth bit a state at or past
    its limit restarts the loop from zero states (counted in the third value returned)."""
    b = float(c["b"])
    a = [float(v) for v in c["a"]]
    g = [float(v) for v in c["g"]]
    lim = list(lim) if lim is not None else [float("inf")] * ORDER
    x = [0.0] * ORDER
    out = np.empty(len(u))
    peak = [0.0] * ORDER
    restarts = 0
    P, L0 = pairs(), lone()
    for k, uk in enumerate(u.tolist()):
        v = 1.0 if x[-1] >= 0 else -1.0
        out[k] = v
        n = [0.0] * ORDER
        if L0:
            n[0] = x[0] + (b * uk + -a[0] * v)
        for p in range(P):
            i = L0 + 2 * p
            s = x[i] + (b * uk if i == 0 else x[i - 1])
            n[i] = (s + -a[i] * v) + -g[p] * x[i + 1]
            n[i + 1] = (s + -(a[i] + a[i + 1]) * v) + (1.0 - g[p]) * x[i + 1]
        x = n
        if track:
            peak = [max(pk, abs(xi)) for pk, xi in zip(peak, x)]
        if k % 8 == 7 and not all(abs(xi) < li for xi, li in zip(x, lim)):
            x = [0.0] * ORDER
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
    zeros = np.concatenate([[1.0 + 0j]] * lone() + [np.exp(1j * theta), np.exp(-1j * theta)])
    poles = synth_poles(zeros, H_INF[mult])
    c = realise(r, poles, osr)
    edge = check(c, zeros, poles, osr)
    return dict(fs=fs, osr=osr, r=r, zeros=zeros, poles=poles, c=c, stf_edge_db=edge)


def clamp_limits(d):
    """Peaks over loud tones at LIMIT_AMP, times the margin, rounded up to a power of two
    times 1, 1.25, 1.5 or 1.75 (exact in float and double)."""
    fs = d["fs"]
    n = 1 << 16
    peak = [0.0] * ORDER
    for f in (50.0, 1000.0, 11025.0, 19000.0):
        _, p, _ = simulate(d["c"], None, tone(fs, f, LIMIT_AMP, n, 0), track=True)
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
    P = pairs()
    out = []
    out.append("// SDM type E: one-bit modulator of order %d, one coefficient set per DSD rate."
               % ORDER)
    out.append("// Printed by dsp/design/sdm_e.py; do not edit by hand, run the script again")
    out.append("// (its --check compares this file with the design).")
    out.append("// Parameters: order %d, band 0-%.0f Hz, out-of-band gain %s"
               % (ORDER, BAND_HZ, "/".join("%.2f" % H_INF[m] for m in MULTIPLIERS)))
    out.append("// (DSD64 ... DSD1024), zeros at%s %s of the band edge,"
               % (" DC and" if lone() else "", ", ".join("%.6f" % x for x in designs[0]["r"])))
    out.append("// optimised; maximally flat poles, CRFB realisation, input into the first state; guard")
    out.append("// limits %.1fx the state peaks of tones at %.2f of the quantiser level. The 48 kHz"
               % (CLAMP_MARGIN, LIMIT_AMP))
    out.append("// family runs the set of its multiplier (zeros up to 21.8 kHz).")
    out.append("#pragma once")
    out.append("")
    out.append("namespace sdm_e_design {")
    out.append("")
    out.append("inline constexpr int kOrder = %d;" % ORDER)
    out.append("inline constexpr int kPairs = %d;  // resonator pairs; an odd order has a lone"
               % P)
    out.append("inline constexpr bool kLone = %s;  // integrator first" % ("true" if lone() else "false"))
    out.append("")
    out.append("struct set_t {")
    out.append("    int multiplier;          // of DSD64")
    out.append("    double b;                // input gain")
    out.append("    double a[kOrder];        // feedback into x1..x%d" % ORDER)
    out.append("    double g[kPairs];        // resonators, one per pair of states")
    out.append("    double limit[kOrder];    // guard limits of x1..x%d, in quantiser levels"
               % ORDER)
    out.append("};")
    out.append("")
    out.append("inline constexpr set_t kSets[] = {")
    for d in designs:
        c = d["c"]
        out.append("    // %s: OSR %.2f, out-of-band gain %.2f, band-edge STF %+.4f dB, poles |p| %s" % (
            NAMES[d["mult"]], d["osr"], H_INF[d["mult"]], d["stf_edge_db"],
            " ".join("%.4f" % abs(p) for p in
                     sorted(d["poles"], key=lambda p: np.angle(p))[ORDER // 2:])))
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
    ap.add_argument("--check", action="store_true",
                    help="fail when dsp/sdm_e_coefs.h differs from the design")
    ap.add_argument("--rates", default="1,2,4,8,16", help="multipliers of DSD64 to simulate")
    ap.add_argument("--hinf", default=None,
                    help="out-of-band gain: one for every rate, or multiplier:gain,...")
    ap.add_argument("--order", type=int, default=ORDER, help="loop order (5..8)")
    args = ap.parse_args()
    if args.hinf:
        if ":" in args.hinf:
            H_INF.update({int(k): float(v) for k, v in
                          (kv.split(":") for kv in args.hinf.split(","))})
        else:
            H_INF.update({m: float(args.hinf) for m in MULTIPLIERS})
    globals()["ORDER"] = args.order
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
            n = 1 << (18 + min(2, int(np.log2(d["mult"]))))
            skip = 1 << (16 + int(np.log2(d["mult"])))
            rows = [(1000.0, HOST_FULL * 0.5), (11025.0, HOST_FULL * 2 ** 0.5),
                    (19000.0, HOST_FULL)]
            for f, amp in rows:
                bits, _, restarts = simulate(d["c"], d["limit"], tone(fs, f, amp, n, skip))
                s, lvl = snr(bits[skip:], fs, f, amp)
                print("%-7s %6.0f Hz %+6.2f dBFS: SNR %6.1f dB, level %+.4f dB, %d restarts" % (
                    NAMES[d["mult"]], f, 20 * np.log10(amp / HOST_FULL), s, lvl, restarts),
                      file=sys.stderr)
    text = emit(designs)
    if args.check:
        with open(HEADER) as f:
            if f.read() != text:
                print("sdm_e_coefs.h differs from the design", file=sys.stderr)
                return 1
        print("sdm_e_coefs.h matches the design", file=sys.stderr)
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
