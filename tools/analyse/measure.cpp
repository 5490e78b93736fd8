#include "tools/analyse/measure.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>

#include "tests/dsp/signal_util.h"

std::complex<double> tonePhasor(const std::vector<double>& x, span_t s, double rate, double f);

namespace {

constexpr double kPi = sig::kPi;

double db(double ratio) { return ratio > 0 ? 20.0 * std::log10(ratio) : -999.0; }

// Mean power of consecutive windows of `win` samples.
std::vector<double> windowPowers(const std::vector<double>& x, size_t win) {
    std::vector<double> power;
    for (size_t at = 0; at + win <= x.size(); at += win) {
        double sum = 0;
        for (size_t i = at; i < at + win; ++i) sum += x[i] * x[i];
        power.push_back(sum / double(win));
    }
    return power;
}

// Where the first sound begins, in seconds: the first 2 ms window within 40 dB of the
// loudest, after the audio band twice over (a DSD stream's shaped noise 48 dB down at
// 40 kHz), so a recording and its source are read alike.
double onsetSeconds(const std::vector<double>& x, double rate) {
    const std::vector<double> band = audioBand(audioBand(x, rate, 20000), rate, 20000);
    const size_t win = std::max<size_t>(1, size_t(0.002 * rate));
    const auto power = windowPowers(band, win);
    const double loudest = power.empty() ? 0 : *std::max_element(power.begin(), power.end());
    for (size_t i = 0; i < power.size(); ++i)
        if (power[i] > 1e-4 * loudest) return double(i * win) / rate;
    return -1;
}

// The runs of sound in a clean source: 10 ms windows within 40 dB of the loudest, each run
// at least 50 ms long.
std::vector<span_t> toneRuns(const std::vector<double>& x, double rate) {
    const size_t win = std::max<size_t>(1, size_t(0.01 * rate));
    const auto power = windowPowers(x, win);
    const double loudest = power.empty() ? 0 : *std::max_element(power.begin(), power.end());
    std::vector<span_t> runs;
    for (size_t i = 0; i < power.size();) {
        if (!(power[i] > 1e-4 * loudest)) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < power.size() && power[j] > 1e-4 * loudest) ++j;
        if (double((j - i) * win) >= 0.05 * rate) runs.push_back({i * win, j * win});
        i = j;
    }
    return runs;
}

// The middle 60% of a run: away from its fades and from the filters' start and end.
span_t middle(span_t s) {
    const size_t edge = s.size() / 5;
    return {s.from + edge, s.to - edge};
}

// The strongest frequency in x[s] above 10 Hz: the peak of a Hann-windowed FFT padded to
// eight times the length, refined by a parabola through the log magnitudes.
double peakFrequency(const std::vector<double>& x, span_t s, double rate) {
    size_t n = 1;
    while (n < 8 * s.size()) n *= 2;
    std::vector<std::complex<double>> a(n);
    for (size_t i = 0; i < s.size(); ++i)
        a[i] = x[s.from + i] * (0.5 - 0.5 * std::cos(2.0 * kPi * (double(i) + 0.5) / double(s.size())));
    sig::fft(a);
    size_t best = 0;
    for (size_t k = std::max<size_t>(1, size_t(10.0 * double(n) / rate)); k + 1 < n / 2; ++k)
        if (!best || std::norm(a[k]) > std::norm(a[best])) best = k;
    if (!best) return 0;
    const double l = std::log(std::norm(a[best - 1]) + 1e-300), c = std::log(std::norm(a[best]) + 1e-300),
                 r = std::log(std::norm(a[best + 1]) + 1e-300);
    const double d = l - 2 * c + r;
    const double shift = d < 0 ? 0.5 * (l - r) / d : 0;
    return (double(best) + shift) * rate / double(n);
}

// The frequency of the one tone in x[s] near f: its phase advance from the first half to the
// second, which the fit gives exactly for a pure tone; twice, from within a few Hz.
double refineFrequency(const std::vector<double>& x, span_t s, double rate, double f) {
    const size_t half = s.size() / 2;
    const double dt = double(half) / rate;
    for (int pass = 0; pass < 2; ++pass) {
        const auto p1 = tonePhasor(x, {s.from, s.from + half}, rate, f);
        const auto p2 = tonePhasor(x, {s.from + half, s.from + 2 * half}, rate, f);
        if (std::abs(p1) == 0 || std::abs(p2) == 0) break;
        // the advance beyond f's own, within half a turn
        double extra = std::arg(p2 / p1) - std::fmod(2.0 * kPi * f * dt, 2.0 * kPi);
        extra = std::remainder(extra, 2.0 * kPi);
        f += extra / (2.0 * kPi * dt);
    }
    return f;
}

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 200 && term > 1e-17 * sum; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

span_t soundSpan(const std::vector<double>& x, double rate) {
    const size_t win = std::max<size_t>(1, size_t(0.01 * rate));
    // Read in the audio band: a DSD stream's idle noise above it is no sound, and would
    // stretch a short tone's span over the silence around it.
    const auto power = windowPowers(audioBand(audioBand(x, rate, 20000), rate, 20000), win);
    const double loudest = power.empty() ? 0 : *std::max_element(power.begin(), power.end());
    size_t a = 0, b = power.size();
    while (a < b && !(power[a] > 1e-4 * loudest)) ++a;
    while (b > a && !(power[b - 1] > 1e-4 * loudest)) --b;
    span_t s{a * win, b * win};
    const size_t guard = size_t(0.02 * rate);
    if (s.size() > 4 * guard) s.from += guard, s.to -= guard;
    return s;
}

std::vector<double> audioBand(const std::vector<double>& x, double rate, double hi) {
    if (hi >= 0.5 * rate) return x;
    std::vector<double> y = x;
    const double k = std::tan(kPi * hi / rate);
    for (const double q : {0.54119610014619690, 1.3065629648763766}) {
        const double norm = 1.0 / (1.0 + k / q + k * k);
        const double b0 = k * k * norm, b1 = 2.0 * b0, b2 = b0;
        const double a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - k / q + k * k) * norm;
        double z1 = 0, z2 = 0;
        for (double& v : y) {  // transposed direct form II
            const double out = b0 * v + z1;
            z1 = b1 * v - a1 * out + z2;
            z2 = b2 * v - a2 * out;
            v = out;
        }
    }
    return y;
}

// The (cos, sin) coefficients of the weighted fit, as a complex amplitude a - jb: the
// phase of the tone at x[s.from].
std::complex<double> tonePhasor(const std::vector<double>& x, span_t s, double rate, double f) {
    const size_t n = s.size();
    if (n < 16) return 0;
    // normal equations of (cos, sin, 1) under the weights, in double
    double m[3][3] = {}, r[3] = {};
    const double step = 2.0 * kPi * f / rate;
    const double wstep = kPi / double(n);
    std::complex<double> z, rot(std::cos(step), std::sin(step));
    std::complex<double> wz, wrot(std::cos(wstep), std::sin(wstep));
    for (size_t i = 0; i < n; ++i) {
        if (i % 1024 == 0) {  // no drift over long spans
            z = std::polar(1.0, step * double(i));
            wz = std::polar(1.0, wstep * (double(i) + 0.5));
        }
        const double hann = wz.imag();
        wz *= wrot;
        const double w = hann * hann * hann * hann;
        const double u[3] = {z.real(), z.imag(), 1.0};
        const double v = x[s.from + i];
        for (int p = 0; p < 3; ++p) {
            r[p] += w * u[p] * v;
            for (int q = p; q < 3; ++q) m[p][q] += w * u[p] * u[q];
        }
        z *= rot;
    }
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < p; ++q) m[p][q] = m[q][p];
    for (int p = 0; p < 3; ++p) {  // Gauss-Jordan; the weighted columns are near orthogonal
        if (m[p][p] == 0) return {};
        for (int q = 0; q < 3; ++q) {
            if (q == p) continue;
            const double k = m[q][p] / m[p][p];
            for (int c = 0; c < 3; ++c) m[q][c] -= k * m[p][c];
            r[q] -= k * r[p];
        }
    }
    return {r[0] / m[0][0], -r[1] / m[1][1]};
}

double toneAmplitude(const std::vector<double>& x, span_t s, double rate, double f) {
    return std::abs(tonePhasor(x, s, rate, f));
}

bool measureResponse(const audio_t& rec, size_t rec_channel, const audio_t& src,
                     size_t src_channel, std::vector<response_point_t>* out, std::string* error) {
    out->clear();
    const auto& sx = src.channels[src_channel];
    const auto& rx = rec.channels[rec_channel];
    const std::vector<span_t> runs = toneRuns(sx, src.rate);
    if (runs.empty()) return *error = "the source holds no tone", false;
    const double src_onset = onsetSeconds(sx, src.rate), rec_onset = onsetSeconds(rx, rec.rate);
    if (rec_onset < 0) return *error = "the recording is silent", false;
    // Above this the recording shows nothing: half its rate, or where the DSD decoder ends.
    const double top = rec.format == "dsd" ? decoderBandTop(rec.dsd_rate) : 0.45 * rec.rate;
    for (const span_t run : runs) {
        const span_t s = middle(run);
        const double f0 = peakFrequency(sx, s, src.rate);
        if (f0 <= 0) continue;
        const double f = refineFrequency(sx, s, src.rate, f0);
        const double a_src = toneAmplitude(sx, s, src.rate, f);
        // the same stretch of time in the recording
        const double t0 = double(s.from) / src.rate - src_onset + rec_onset;
        const double t1 = double(s.to) / src.rate - src_onset + rec_onset;
        const span_t r{size_t(std::max(0.0, t0 * rec.rate)), size_t(std::max(0.0, t1 * rec.rate))};
        if (r.to > rx.size() || r.size() < 16) {
            char what[160];
            std::snprintf(what, sizeof what, "the recording ends before the source's tone at %.1f Hz",
                          f);
            return *error = what, false;
        }
        response_point_t p;
        p.frequency = f;
        p.source_db = db(a_src / 0.5);
        const double a_rec = toneAmplitude(rx, r, rec.rate, f) / rec.response(f);
        p.level_re_source_db = db(a_rec / a_src);
        // Beside an image, past the window's main lobe (3 bins): what the recording holds
        // there anyway.
        const double bin = rec.rate / double(r.size());
        for (int k = 1; k <= 2; ++k) {
            for (const int sign : {-1, 1}) {
                image_t im;
                im.k = k, im.sign = sign, im.frequency = k * src.rate + sign * f;
                if (im.frequency >= top || im.frequency <= 0) continue;
                const double a = toneAmplitude(rx, r, rec.rate, im.frequency) /
                                 rec.response(im.frequency);
                double floor = 0;
                int probes = 0;
                // eight probes: an image counts only well over their mean
                // (kImageOverFloorDb), and fewer would let noise pass for one now and then
                for (const double off : {-14.0, -11.0, -8.0, -5.0, 5.0, 8.0, 11.0, 14.0}) {
                    const double g = im.frequency + off * bin;
                    if (g <= 0 || g >= top) continue;
                    const double b = toneAmplitude(rx, r, rec.rate, g) / rec.response(g);
                    floor += b * b, ++probes;
                }
                im.db_re_tone = db(a / a_rec);
                // the fit's main lobe reaches 3 bins each way
                im.harmonic = harmonicNear(im.frequency, f, 3 * bin);
                im.floor_db = probes ? db(std::sqrt(floor / probes) / a_rec) : -999.0;
                im.stands_out = im.db_re_tone >= im.floor_db + kImageOverFloorDb;
                p.images.push_back(im);
            }
        }
        out->push_back(p);
    }
    if (out->empty()) return *error = "the source holds no tone", false;
    return true;
}

band_level_t bandLevel(const audio_t& a, size_t channel, span_t s, double hi) {
    band_level_t out;
    const auto& x = a.channels[channel];
    // Windows as long as the span allows (up to 2^18): the fades at its ends then span
    // many periods of a low tone, whose weighted mean square is its own
    size_t n = 16;
    while (4 * n <= s.size() && n < (size_t(1) << 18)) n *= 2;
    if (s.size() < 2 * n) return out;
    const double bin = a.rate / double(n);
    // A tone at hi keeps its window's main lobe (1.5 bins each way) in the band; past it the
    // band fades out over 5% of hi, so that what stands at the edge rings little in the
    // band-limited signal and its peak.
    const double edge = hi + 4 * bin, fade = std::max(0.05 * hi, bin);
    std::vector<double> gain(n / 2 + 1), w(n);
    for (size_t k = 0; k <= n / 2; ++k) {
        const double f = double(k) * bin;
        const double c = std::cos(0.5 * kPi * std::min(1.0, std::max(0.0, (f - edge) / fade)));
        gain[k] = f < edge + fade ? c * c / a.response(f) : 0.0;
    }
    for (size_t i = 0; i < n; ++i) w[i] = std::sin(kPi * (double(i) + 0.5) / double(n));
    std::vector<double> y(s.size(), 0.0);
    std::vector<std::complex<double>> buf(n);
    double energy = 0, weight = 0;
    // Two windows to one complex FFT, the second as the imaginary part: the band's gain is
    // real and even, so what comes back is the two band-limited windows as the real and the
    // imaginary part, and the sum of the gains times the power is the energy of both.
    std::vector<size_t> starts;
    for (size_t at = s.from; at + n <= s.to; at += n / 2) starts.push_back(at);
    for (size_t j = 0; j < starts.size(); j += 2) {
        const size_t a0 = starts[j];
        const bool two = j + 1 < starts.size();
        const size_t a1 = two ? starts[j + 1] : a0;
        for (size_t i = 0; i < n; ++i)
            buf[i] = {w[i] * x[a0 + i], two ? w[i] * x[a1 + i] : 0.0};
        sig::fft(buf);
        for (size_t k = 0; k < n; ++k) {
            const double g = gain[std::min(k, n - k)];
            energy += g * g * std::norm(buf[k]) / double(n);  // Parseval
            buf[k] = std::conj(buf[k] * g);
        }
        weight += (two ? 2.0 : 1.0) * double(n) / 2;  // the windows' squares
        sig::fft(buf);  // the inverse, through the conjugates
        for (size_t i = 0; i < n; ++i) {
            y[a0 - s.from + i] += w[i] * buf[i].real() / double(n);
            if (two) y[a1 - s.from + i] -= w[i] * buf[i].imag() / double(n);
        }
    }
    const size_t end = starts.empty() ? s.from : starts.back() + n;
    out.rms = weight > 0 ? std::sqrt(energy / weight) : 0;
    // the peak where two halves overlap, so the windows add up to one
    for (size_t i = n / 2; i + s.from + n / 2 < end; ++i) out.peak = std::max(out.peak, std::fabs(y[i]));
    return out;
}

int harmonicNear(double g, double f, double resolution) {
    if (f <= 0) return 0;
    const double n = std::round(g / f);
    return n >= 2 && n <= 50 && std::fabs(g - n * f) <= resolution ? int(n) : 0;
}

tone_search_t findTone(const audio_t& a, size_t channel, span_t s, double f) {
    tone_search_t t;
    const auto& x = a.channels[channel];
    size_t n = 1;
    while (2 * n <= s.size() && 2 * n <= (size_t(1) << 18)) n *= 2;
    if (n < 64) return t;
    // Kaiser, beta 20: sidelobes far under a DSD stream's floor, main lobe about 6 bins each way
    std::vector<std::complex<double>> buf(n);
    const double beta = 20, i0 = besselI0(beta);
    for (size_t i = 0; i < n; ++i) {
        const double u = 2.0 * (double(i) + 0.5) / double(n) - 1.0;
        buf[i] = x[s.from + i] * besselI0(beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / i0;
    }
    sig::fft(buf);
    const double bin = a.rate / double(n);
    const double top = a.format == "dsd" ? decoderBandTop(a.dsd_rate) : 0.5 * a.rate;
    // The decoder's response is smooth: read every 64th bin, straight lines between.
    std::vector<double> p(n / 2 + 1);
    for (size_t k0 = 0; k0 <= n / 2; k0 += 64) {
        const size_t k1 = std::min(n / 2, k0 + 64);
        const double r0 = a.response(double(k0) * bin), r1 = a.response(double(k1) * bin);
        for (size_t k = k0; k <= k1; ++k) {
            const double r = r0 + (r1 - r0) * double(k - k0) / double(std::max<size_t>(1, k1 - k0));
            p[k] = r > 0 ? std::norm(buf[k]) / (r * r) : 0;
        }
    }
    auto strongest = [&](double from, double to) {
        size_t best = 0;
        const size_t k1 = std::min(n / 2 - 1, size_t(std::min(to, top) / bin));
        for (size_t k = std::max<size_t>(1, size_t(std::ceil(from / bin))); k <= k1; ++k)
            if (!best || p[k] > p[best]) best = k;
        return best;
    };
    // the peak between bins, by a parabola through the log powers
    auto refined = [&](size_t k) {
        if (k == 0 || k + 1 > n / 2) return double(k) * bin;
        const double l = std::log(p[k - 1] + 1e-300), c = std::log(p[k] + 1e-300), r = std::log(p[k + 1] + 1e-300);
        const double d = l - 2 * c + r;
        return (double(k) + (d < 0 ? 0.5 * (l - r) / d : 0.0)) * bin;
    };
    const size_t global = strongest(10.0, top);
    if (global) {
        t.strongest_hz = refineFrequency(x, {s.from, s.from + n}, a.rate, refined(global));
        t.strongest_amplitude = toneAmplitude(x, {s.from, s.from + n}, a.rate, t.strongest_hz) /
                                a.response(t.strongest_hz);
    }
    const double tol = std::max(0.01 * f, 3 * bin);
    const size_t k = strongest(std::max(f - tol, 1.0), f + tol);
    if (!k || k + 1 > n / 2 || p[k] < p[k - 1] || p[k] < p[k + 1]) return t;
    // the spectrum around it, past the main lobe: its median
    std::vector<double> around;
    for (size_t j = k > 96 ? k - 96 : 1; j <= std::min(n / 2, k + 96); ++j)
        if (j + 12 < k || j > k + 12) around.push_back(p[j]);
    if (around.empty()) return t;
    std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
    if (!(p[k] > 100 * around[around.size() / 2])) return t;
    // 170 dB under the strongest line is as far as a tone's fit reads (the in-band SNR's
    // limit too); a line further down is the signal's rounding, no tone of its own
    if (global && p[k] < 1e-17 * p[global]) return t;
    t.found = true;
    t.frequency = refineFrequency(x, {s.from, s.from + n}, a.rate, refined(k));
    return t;
}

spectrum_t averagedSpectrum(const audio_t& a, size_t channel, span_t s) {
    spectrum_t sp;
    const auto& x = a.channels[channel];
    size_t n = 1;
    while (n < a.rate / 3 && n < (size_t(1) << 18)) n *= 2;  // bins of about 3 Hz
    while (n > s.size() && n > 16) n /= 2;
    if (n > s.size()) return sp;
    std::vector<double> w(n);
    double sum = 0, sum2 = 0;
    const double beta = 28, i0 = besselI0(beta);
    for (size_t i = 0; i < n; ++i) {
        const double t = 2.0 * double(i) / double(n - 1) - 1.0;
        w[i] = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - t * t))) / i0;
        sum += w[i], sum2 += w[i] * w[i];
    }
    std::vector<double> power(n / 2 + 1, 0.0);
    std::vector<std::complex<double>> buf(n);
    int segments = 0;
    for (size_t at = s.from; at + n <= s.to; at += n / 2, ++segments) {
        for (size_t i = 0; i < n; ++i) buf[i] = w[i] * x[at + i];
        sig::fft(buf);
        for (size_t k = 0; k <= n / 2; ++k) power[k] += std::norm(buf[k]);
    }
    sp.bin_hz = a.rate / double(n);
    sp.enbw_bins = double(n) * sum2 / (sum * sum);
    sp.db.resize(n / 2 + 1);
    for (size_t k = 0; k <= n / 2; ++k) {
        // a sine of amplitude A reads A at its bin: 2|X| / sum(w); full scale is 0.5
        const double amp = 2.0 * std::sqrt(power[k] / segments) / sum;
        sp.db[k] = db(amp / 0.5 / a.response(double(k) * sp.bin_hz));
    }
    return sp;
}
