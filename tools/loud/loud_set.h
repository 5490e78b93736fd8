// The loud signal set: PCM a host can send at full scale (a tone whose peaks between the
// samples reach +3.01 dB, a sine driven into clipping, square waves, white and pink noise, a
// twin tone at the top of the band) and the quiet references, run through the conversion
// engine as the driver runs it, and read back from the one-bit stream.
//
// The reading needs no knowledge of the modulator: the lines the input holds are fitted and
// removed (their frequencies are known exactly), what is left in 20 Hz - 20 kHz is the
// modulator's noise and distortion. The noise signals leave three bands of the audio band
// empty (a noise power ratio test): their floor is read in those bands and taken for the
// whole band. A Kaiser window keeps the shaped noise far above the band out of it.
//
// Used by the table-driven test (tests/dsp/loud_test.cpp) and by kl_loud, which prints the
// published table and runs the long stability runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asio/asio_buffers.h"
#include "dsp/cnv2dsd.h"
#include "dsp/sdm.h"
#include "dsp/sdm_lanes.h"

namespace loud {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr int32_t kPcmRate = 44100;
inline constexpr int32_t kDsd64 = 2822400;
inline constexpr double kFull = 2147483647.0;
// Host full scale reaches the modulator at 0.5 of its quantiser level; a full-scale sine's
// power there.
inline constexpr double kFullSinePower = 0.125;
inline constexpr double kBandLo = 20.0, kBandHi = 20000.0;
// The empty bands of the noise signals.
inline constexpr double kNotches[3][2] = {{2400, 3600}, {9400, 10600}, {17400, 18600}};

struct signal_t {
    std::string name;
    std::vector<int32_t> pcm;   // one period, played over and over
    std::vector<double> lines;  // Hz: what the input holds (fitted and removed)
    bool noise = false;         // read in the empty bands
    double level = 0;           // peak of lines[0] at the modulator (0: not checked)
};

inline int32_t toPcm(double v) {
    v = std::round(v);
    return int32_t(std::max(-kFull, std::min(kFull, v)));
}

// The lines k * f0 below 26 kHz: the input's own and, through the linear step, its first
// images near the band.
inline std::vector<double> harmonics(double f0) {
    std::vector<double> v;
    for (double f = f0; f < 26000.0; f += f0) v.push_back(f);
    return v;
}

// In-place radix-2 FFT (forward), n a power of two; the twiddles from one table per call.
inline void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    std::vector<std::complex<double>> tw(n / 2);
    for (size_t k = 0; k < n / 2; ++k) tw[k] = std::polar(1.0, -2.0 * kPi * double(k) / double(n));
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t half = len / 2, step = n / len;
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < half; ++k) {
                const auto u = a[i + k], v = a[i + k + half] * tw[k * step];
                a[i + k] = u + v;
                a[i + k + half] = u - v;
            }
    }
}

inline bool inNotch(double f, double guard) {
    for (const auto& n : kNotches)
        if (f >= n[0] + guard && f <= n[1] - guard) return true;
    return false;
}

// Noise of one period of `frames` (a power of two) with the given spectrum, the notches
// empty, peaks at full scale. `pink`: power falling 3 dB per octave from 10 Hz.
inline std::vector<int32_t> noisePcm(size_t frames, bool pink, uint32_t seed) {
    std::vector<std::complex<double>> s(frames);
    for (size_t k = 1; k < frames / 2; ++k) {
        const double f = double(k) * kPcmRate / double(frames);
        if (inNotch(f, -1.0) || f < 10.0) continue;
        seed = seed * 1664525u + 1013904223u;
        const double ph = 2.0 * kPi * double(seed >> 8) / double(1u << 24);
        const double mag = pink ? 1.0 / std::sqrt(f) : 1.0;
        s[k] = std::polar(mag, ph);
        s[frames - k] = std::conj(s[k]);
    }
    fft(s);  // real, since the spectrum is Hermitian
    double peak = 0;
    for (const auto& v : s) peak = std::max(peak, std::fabs(v.real()));
    std::vector<int32_t> pcm(frames);
    for (size_t i = 0; i < frames; ++i) pcm[i] = toPcm(s[i].real() / peak * kFull);
    return pcm;
}

// The set. `noise_frames`: the period of the noise signals (a power of two).
inline std::vector<signal_t> loudSet(size_t noise_frames) {
    std::vector<signal_t> set;
    {
        // every sample at full scale, +3.01 dB between them
        signal_t s{"45-degree 11025 Hz (+3.01 dB)",
                   {toPcm(kFull), toPcm(kFull), toPcm(-kFull), toPcm(-kFull)},
                   {11025.0, 33075.0},
                   false,
                   0.5 * std::sqrt(2.0)};
        set.push_back(s);
    }
    {
        signal_t s{"sine 6 dB into clipping", {}, harmonics(kPcmRate / 44.0), false, 0};
        for (int i = 0; i < 44; ++i)
            s.pcm.push_back(toPcm(2.0 * kFull * std::sin(2.0 * kPi * i / 44.0)));
        set.push_back(s);
    }
    for (int period : {44, 8}) {
        signal_t s{period == 44 ? "square 1002 Hz" : "square 5512 Hz",
                   {},
                   harmonics(double(kPcmRate) / period),
                   false,
                   0};
        for (int i = 0; i < period; ++i) s.pcm.push_back(toPcm(i < period / 2 ? kFull : -kFull));
        set.push_back(s);
    }
    set.push_back({"white noise", noisePcm(noise_frames, false, 1), {}, true, 0});
    set.push_back({"pink noise", noisePcm(noise_frames, true, 2), {}, true, 0});
    {
        // 19 and 20 kHz at half scale each; 44100 frames hold whole periods of both
        signal_t s{"19 + 20 kHz", {}, {19000.0, 20000.0, 24100.0, 25100.0}, false, 0};
        for (int i = 0; i < kPcmRate; ++i)
            s.pcm.push_back(toPcm(0.5 * kFull *
                                  (std::sin(2.0 * kPi * 19000.0 * i / kPcmRate) +
                                   std::sin(2.0 * kPi * 20000.0 * i / kPcmRate))));
        set.push_back(s);
    }
    return set;
}

// A sine of `dbfs` at 1 kHz (44100 frames hold whole periods): the reference figures.
inline signal_t sineSignal(double dbfs) {
    const double a = std::pow(10.0, dbfs / 20.0);
    signal_t s{
        "sine 1 kHz " + std::to_string(int(dbfs)) + " dBFS", {}, {1000.0, 43100.0}, false, 0.5 * a};
    for (int i = 0; i < kPcmRate; ++i)
        s.pcm.push_back(toPcm(a * kFull * std::sin(2.0 * kPi * 1000.0 * i / kPcmRate)));
    return s;
}

struct run_t {
    std::vector<std::vector<uint8_t>> bytes;  // per channel
    std::vector<uint64_t> restarts;           // per channel
    bool ok = false;
};

// The signals, one per channel, through one engine build as the driver makes it: 44.1 kHz
// 32-bit PCM in halves of 512 frames to DSD at `out_rate`, `frames` frames of each, with the
// engine's sample-and-hold code (cnv2dsd_t::holdFactor).
inline run_t runEngine(int type, int32_t out_rate, int32_t filter, bool dbl,
                       const std::vector<const signal_t*>& sigs, size_t frames,
                       int32_t hold_code = 0) {
    constexpr size_t kHalf = 512;
    run_t r;
    const int n = int(sigs.size());
    asio_buffers_t in, out;
    in.setNumChannels(n);
    in.setSampleType(ASIOSTInt32LSB);
    in.setRate(kPcmRate);
    in.setBufferSize(kHalf);
    const size_t ratio = size_t(out_rate / kPcmRate);
    out.setNumChannels(n);
    out.setSampleType(ASIOSTDSDInt8MSB1);
    out.setRate(out_rate);
    out.setBufferSize(int32_t(kHalf * ratio));
    if (!in.allocateBuffers() || !out.allocateBuffers()) return r;
    cnv2dsd_t e;
    e.setOption(cnv2dsd_t::kSlotModulator, type);
    e.setOption(cnv2dsd_t::kSlotPrecision, dbl);
    e.setOption(cnv2dsd_t::kSlotHold, hold_code);
    e.setUpsampling(filter);
    e.setInput(&in);
    e.setOutput(&out);
    if (!e.build()) return r;
    const size_t half_bytes = kHalf * ratio / 8;
    r.bytes.assign(size_t(n), {});
    for (auto& b : r.bytes) b.reserve(frames / kHalf * half_bytes);
    for (size_t pos = 0, h = 0; pos + kHalf <= frames; pos += kHalf, h ^= 1) {
        for (int c = 0; c < n; ++c) {
            auto* dst = static_cast<int32_t*>(in.buffer_infos[c].buffers[h]);
            const auto& p = sigs[size_t(c)]->pcm;
            for (size_t i = 0; i < kHalf; ++i) dst[i] = p[(pos + i) % p.size()];
        }
        e.process(int32_t(h));
        for (int c = 0; c < n; ++c) {
            const auto* src = static_cast<const uint8_t*>(out.buffer_infos[c].buffers[h]);
            r.bytes[size_t(c)].insert(r.bytes[size_t(c)].end(), src, src + half_bytes);
        }
    }
    for (int c = 0; c < n; ++c) {
        const CNVDSDConverter<double>* dc =
            e.double_channels ? e.double_channels[c].converter : nullptr;
        const CNVDSDConverter<float>* fc =
            e.float_channels ? e.float_channels[c].converter : nullptr;
        r.restarts.push_back(dc ? dc->overloads() : fc ? fc->overloads() : 0);
    }
    e.release();
    in.freeBuffers();
    out.freeBuffers();
    r.ok = true;
    return r;
}

struct reading_t {
    double signal_db = 0;       // in-band power of the fitted lines (noise: of everything), re a
                                // full-scale sine
    double floor_db = 0;        // in-band noise and distortion, re a full-scale sine
    double snr_db = 0;          // signal over floor
    double notch_floor_db = 0;  // the floor read in the empty bands only, taken for the band
    double level = 0;           // fitted peak of lines[0]
    double h3_db = 0;           // the third harmonic of lines[0] re lines[0] (tones only)
};

inline double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 200; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

// The Kaiser window of n points (beta 24: side lobes far under any floor read here), made
// once per length.
inline constexpr double kBeta = 24.0;
inline const std::vector<double>& kaiserWindow(size_t n) {
    static std::mutex lock;
    static std::map<size_t, std::unique_ptr<std::vector<double>>> made;
    std::lock_guard<std::mutex> hold(lock);
    auto& w = made[n];
    if (!w) {
        w = std::make_unique<std::vector<double>>(n);
        const double i0 = besselI0(kBeta);
        for (size_t i = 0; i < n; ++i) {
            const double t = 2.0 * double(i) / double(n - 1) - 1.0;
            (*w)[i] = besselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - t * t))) / i0;
        }
    }
    return *w;
}

// Reads n bits (a power of two) from bit `skip` of `dsd` at bit rate fs.
inline reading_t readBits(const std::vector<uint8_t>& dsd, double fs, size_t skip, size_t n,
                          const signal_t& sig) {
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t b = skip + i;
        x[i] = (dsd[b / 8] >> (7 - b % 8)) & 1 ? 1.0 : -1.0;
    }
    const std::vector<double>& w = kaiserWindow(n);
    double w2 = 0;
    for (size_t i = 0; i < n; ++i) w2 += w[i] * w[i];
    std::vector<std::complex<double>> amp(sig.lines.size());
    auto correlate = [&](double f, const std::vector<double>& r) {
        std::complex<double> acc(0, 0);
        const double om = 2.0 * kPi * f / fs;
        std::complex<double> ph(1, 0), rot = std::polar(1.0, -om);
        for (size_t i = 0; i < n; ++i) {
            if ((i & 4095) == 0) ph = std::polar(1.0, -std::fmod(om * double(i), 2.0 * kPi));
            acc += (w[i] * w[i] * r[i]) * ph;
            ph *= rot;
        }
        return 2.0 * acc / w2;  // a * e^(j phi) of a cos(om i + phi)
    };
    auto addLine = [&](std::vector<double>& r, double f, std::complex<double> a, double sign) {
        const double om = 2.0 * kPi * f / fs;
        std::complex<double> ph(1, 0), rot = std::polar(1.0, om);
        for (size_t i = 0; i < n; ++i) {
            if ((i & 4095) == 0) ph = std::polar(1.0, std::fmod(om * double(i), 2.0 * kPi));
            r[i] += sign * (a * ph).real();
            ph *= rot;
        }
    };
    // The lines lie many main lobes apart and the window's side lobes are far under any
    // floor: each line is read from the stream as it is, then all are taken out.
    std::vector<double> res = x;
    {
        double m = 0;
        for (size_t i = 0; i < n; ++i) m += w[i] * w[i] * x[i];
        m /= w2;
        for (double& v : res) v -= m;
    }
    for (size_t l = 0; l < sig.lines.size(); ++l) amp[l] = correlate(sig.lines[l], x);
    for (size_t l = 0; l < sig.lines.size(); ++l) addLine(res, sig.lines[l], amp[l], -1.0);
    reading_t r;
    double h3 = 0;
    if (!sig.lines.empty()) {
        r.level = std::abs(amp[0]);
        h3 = std::abs(correlate(3.0 * sig.lines[0], res));
        r.h3_db = 20.0 * std::log10(std::max(h3, 1e-30) / r.level);
    }
    std::vector<std::complex<double>> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = w[i] * res[i];
    fft(s);
    const double bin = fs / double(n);
    // the window's main lobe is about beta / pi bins wide each side
    const double guard = (kBeta / kPi + 3.0) * bin;
    double band = 0, notch = 0;
    size_t band_bins = 0, notch_bins = 0;
    for (size_t k = 1; k < n / 2; ++k) {
        const double f = double(k) * bin;
        if (f < kBandLo || f > kBandHi) continue;
        const double p = 2.0 * std::norm(s[k]) / (double(n) * w2);
        band += p;
        ++band_bins;
        if (inNotch(f, guard)) {
            notch += p;
            ++notch_bins;
        }
    }
    const double notch_band = notch_bins ? notch / double(notch_bins) * double(band_bins) : 0;
    double signal = 0;
    for (size_t l = 0; l < sig.lines.size(); ++l)
        if (sig.lines[l] >= kBandLo && sig.lines[l] <= kBandHi) signal += std::norm(amp[l]) / 2;
    double noise = band;
    if (sig.noise) {
        signal = band - notch_band;
        noise = notch_band;
    }
    auto db = [](double p) { return 10.0 * std::log10(std::max(p, 1e-300) / kFullSinePower); };
    r.signal_db = db(signal);
    r.floor_db = db(noise);
    r.snr_db = r.signal_db - r.floor_db;
    r.notch_floor_db = db(notch_band);
    return r;
}

// Restarts of type E's loop over `steps` steps of a sine of `amp` (quantiser levels) at `freq`
// Hz, from zero states, at bit rate fs; stops at the first.
inline uint64_t stabilityRun(int32_t fs, double amp, double freq, uint64_t steps) {
    sdm_type_E<double> m(fs);
    m.init(1, 32);
    constexpr size_t kChunk = 1 << 16;
    std::vector<double> v(kChunk);
    std::vector<uint8_t> out(kChunk / 8);
    const double om = 2.0 * kPi * freq / double(fs);
    for (uint64_t pos = 0; pos < steps && m.overloads() == 0; pos += kChunk) {
        for (size_t i = 0; i < kChunk; ++i)
            v[i] = amp * std::sin(std::fmod(om * double(pos + i), 2.0 * kPi));
        m.process(v.data(), out.data(), kChunk);
    }
    return m.overloads();
}

}  // namespace loud
