// Small signal fixtures for the kernel tests: sine generators, a DSD decoder built on the
// production filter, and tone analysis (level, frequency, in-band SNR).
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "dsp/dsd_fir.h"

namespace sig {

inline constexpr double kPi = 3.14159265358979323846;

// 32-bit PCM sine at `dbfs` relative to full scale, starting at phase 0.
inline std::vector<int32_t> sinePcm(double freq, double rate, double dbfs, size_t n) {
    std::vector<int32_t> v(n);
    const double amp = 2147483647.0 * std::pow(10.0, dbfs / 20.0);
    for (size_t i = 0; i < n; ++i)
        v[i] = int32_t(std::lround(amp * std::sin(2.0 * kPi * freq * double(i) / rate)));
    return v;
}

// Little-endian bytes of `width` per sample, taken from the top of each 32-bit value.
inline std::vector<uint8_t> pcmBytes(const std::vector<int32_t>& s, unsigned width) {
    std::vector<uint8_t> b(s.size() * width);
    for (size_t i = 0; i < s.size(); ++i)
        for (unsigned j = 0; j < width; ++j)
            b[i * width + j] = uint8_t(uint32_t(s[i]) >> (8 * (4 - width + j)));
    return b;
}

// DSD bytes to multibit values through the production filter.
inline std::vector<double> decodeDsd(const std::vector<uint8_t>& dsd, int rate_class,
                                     int decimation) {
    dsd_fir_t<double> f;
    f.init(rate_class, decimation);
    std::vector<double> out(dsd.size() * size_t(8 / decimation));
    f.filter(dsd.data(), dsd.size(), out.data());
    return out;
}

// DSD bytes to multibit values at an eighth of the bit rate for noise measurements: the
// filter at full bit rate, then the mean of each 8 values. The mean puts nulls on the
// multiples of the new rate, so the shaped noise far above the audio band does not fold
// back into it (the filter alone leaves it at -100 dB, which would mask the modulator).
inline std::vector<double> decodeDsdClean(const std::vector<uint8_t>& dsd, int rate_class) {
    const auto full = decodeDsd(dsd, rate_class, 1);
    std::vector<double> out(full.size() / 8);
    for (size_t i = 0; i < out.size(); ++i) {
        double acc = 0;
        for (size_t k = 0; k < 8; ++k) acc += full[8 * i + k];
        out[i] = acc / 8.0;
    }
    return out;
}

inline void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2.0 * kPi / double(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0, 0.0);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

struct tone_t {
    double amplitude = 0;  // peak, in the units of the samples
    double frequency = 0;  // Hz
    double snr_db = 0;     // tone power over residual power in [band_lo, band_hi]
};

// Analyses x[skip .. skip + 2^k) (the largest power of two that fits) for a tone near f0:
// frequency from the phase advance between the two halves, amplitude and phase by least
// squares at that frequency, and the in-band power of what remains (noise and distortion,
// through a Hann window so that no strong tone is left to leak).
inline tone_t analyse(const std::vector<double>& x, double rate, double f0, size_t skip,
                      double band_lo = 20.0, double band_hi = 20000.0) {
    tone_t t;
    size_t n = 1;
    while (2 * n <= x.size() - skip) n *= 2;
    const double* s = x.data() + skip;
    auto dtft = [&](size_t from, size_t len, double f) {
        std::complex<double> acc(0, 0);
        for (size_t i = 0; i < len; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * (double(i) + 0.5) / double(len));
            const double ph = -2.0 * kPi * f * double(from + i) / rate;
            acc += w * s[from + i] * std::complex<double>(std::cos(ph), std::sin(ph));
        }
        return acc;
    };
    const size_t h = n / 2;
    const double dphi = std::arg(dtft(h, h, f0) / dtft(0, h, f0));
    t.frequency = f0 + dphi * rate / (2.0 * kPi * double(h));
    // least squares of a*cos + b*sin + c, weighted by the Hann window: unweighted, the fit
    // would take up whatever leaks through a rectangular window, and in a one-bit stream
    // read as it is the shaped noise far above the band leaks enough to set a floor near
    // -120 dB at the tone
    double m[3][3] = {}, r[3] = {};
    for (size_t i = 0; i < n; ++i) {
        const double ph = 2.0 * kPi * t.frequency * double(i) / rate;
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(n));
        const double u[3] = {std::cos(ph), std::sin(ph), 1.0};
        for (int p = 0; p < 3; ++p) {
            r[p] += w * w * u[p] * s[i];
            for (int q = 0; q < 3; ++q) m[p][q] += w * w * u[p] * u[q];
        }
    }
    for (int p = 0; p < 3; ++p) {  // Gauss-Jordan on a well-conditioned 3x3
        for (int q = 0; q < 3; ++q) {
            if (q == p) continue;
            const double k = m[q][p] / m[p][p];
            for (int c = 0; c < 3; ++c) m[q][c] -= k * m[p][c];
            r[q] -= k * r[p];
        }
    }
    const double a = r[0] / m[0][0], b = r[1] / m[1][1], dc = r[2] / m[2][2];
    t.amplitude = std::hypot(a, b);
    std::vector<std::complex<double>> res(n);
    double wsum2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double ph = 2.0 * kPi * t.frequency * double(i) / rate;
        const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(n));
        wsum2 += w * w;
        res[i] = w * (s[i] - (a * std::cos(ph) + b * std::sin(ph) + dc));
    }
    fft(res);
    double noise = 0;
    for (size_t k = 1; k < n / 2; ++k) {
        const double f = double(k) * rate / double(n);
        if (f >= band_lo && f <= band_hi) noise += 2.0 * std::norm(res[k]);
    }
    noise /= double(n) * wsum2;
    t.snr_db = 10.0 * std::log10((t.amplitude * t.amplitude / 2.0) / noise);
    return t;
}

}  // namespace sig
