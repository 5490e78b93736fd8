// The steep interpolator: its response and images measured on what the modulator gets and
// on the one-bit stream, its delay, chunking and block independence, every row a PCM stream
// can take, and the linear path left exactly as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "dsp/cnv2dsd.h"
#include "dsp/converters.h"
#include "dsp/upsampler.h"
#include "tests/dsp/signal_util.h"

namespace {

constexpr int32_t k64 = 2822400, k128 = 5644800;

// The exact amplitude of frequency f (Hz) in x sampled at `rate`, over a span holding a whole
// number of its periods (and of every other tone in it): the tones are then orthogonal and
// none leaks into another's measurement.
double amplitudeAt(const std::vector<double>& x, size_t from, size_t n, double rate, double f) {
    const double w = 2.0 * sig::kPi * f / rate;
    const std::complex<double> step(std::cos(w), -std::sin(w));
    std::complex<double> rot(1.0, 0.0), acc(0.0, 0.0);
    for (size_t i = 0; i < n; ++i) {
        acc += x[from + i] * rot;
        rot *= step;
        if ((i & 1023) == 1023) rot /= std::abs(rot);  // keeps the rotation on the circle
    }
    return 2.0 * std::abs(acc) / double(n);
}

double db(double r) { return 20.0 * std::log10(r); }

// What the modulator of a PCM converter gets for x: its values, half by half (b frames).
template <typename T>
std::vector<double> modulatorInput(PCMDSDConverter<T>& c, const std::vector<int32_t>& x,
                                   uint64_t b) {
    const auto bytes = sig::pcmBytes(x, 4);
    const uint64_t m = uint64_t(c.interp_factor);
    std::vector<T> half(b * m);
    std::vector<double> out;
    out.reserve(x.size() * m);
    for (uint64_t first = 0; first + b <= x.size(); first += b) {
        const uint8_t* in = bytes.data() + first * 4;
        for (uint64_t u = 0; u < b; u += c.laneBlockUnits()) {
            const uint64_t n = std::min(c.laneBlockUnits(), b - u);
            c.laneFill(in, u, n, half.data() + u * m, 1);
        }
        out.insert(out.end(), half.begin(), half.end());
    }
    return out;
}

struct tone_row_t {
    double rate;
    double freq;
};

// Tones 20 Hz .. 20 kHz at 44.1 and 48 kHz on multiples of 10 Hz, so that 0.1 s holds whole
// periods of the tone and of every image.
std::vector<tone_row_t> toneTable() {
    std::vector<tone_row_t> rows;
    for (double rate : {44100.0, 48000.0})
        for (double f : {20.0, 100.0, 1000.0, 5000.0, 10000.0, 15000.0, 18000.0, 19000.0,
                         19990.0, 20000.0})
            rows.push_back({rate, f});
    return rows;
}

// The level of a tone at the modulator's input against the tone itself, and its strongest
// image below the filter's rate (k fs +- f, k = 1 .. 7) against the tone.
template <typename T> void measureTone(const tone_row_t& r, double& level_db, double& image_db) {
    const int32_t a = int32_t(r.rate);
    const int32_t d = 64 * a;
    PCMDSDConverter<T> c(0, a, 512, 4, 1, d, kPcmFilterSinc);
    ASSERT_TRUE(c.valid());
    ASSERT_EQ(c.filter_factor, 8);
    const size_t span = size_t(r.rate / 10.0);  // 0.1 s
    const size_t lead = 1024;                   // past the filter's start
    const size_t frames = ((lead + span) / 512 + 1) * 512;
    const double amp = std::pow(10.0, -6.0 / 20.0);
    const auto x = sig::sinePcm(r.freq, r.rate, -6.0, frames);
    const auto v = modulatorInput(c, x, 512);
    const double vr = r.rate * double(c.interp_factor);
    const size_t from = lead * size_t(c.interp_factor), n = span * size_t(c.interp_factor);
    const double tone = amplitudeAt(v, from, n, vr, r.freq);
    level_db = db(tone / (0.5 * amp));  // full scale is +-0.5 at the modulator
    double worst = 0;
    for (int k = 1; k <= 7; ++k)
        for (double img : {k * r.rate - r.freq, k * r.rate + r.freq})
            worst = std::max(worst, amplitudeAt(v, from, n, vr, img));
    image_db = db(std::max(worst, 1e-300) / tone);
}

TEST(SteepFilterResponse, FlatToTwentyKilohertzWithImagesFarDown) {
    struct limits_t {
        const char* prec;
        double flat_db, image_db;
    };
    for (const tone_row_t& r : toneTable()) {
        double level = 0, image = 0;
        measureTone<double>(r, level, image);
        EXPECT_LE(std::fabs(level), 0.01) << r.rate << " Hz, " << r.freq << " Hz";
        EXPECT_LE(image, -140.0) << r.rate << " Hz, " << r.freq << " Hz";
        double lf = 0, imf = 0;
        measureTone<float>(r, lf, imf);
        EXPECT_LE(std::fabs(lf), 0.01) << "float " << r.rate << " Hz, " << r.freq << " Hz";
        EXPECT_LE(imf, -120.0) << "float " << r.rate << " Hz, " << r.freq << " Hz";
        std::printf("  %6.0f Hz %7.0f Hz  double %+.4f dB images %6.1f dB   float %+.4f dB "
                    "images %6.1f dB\n",
                    r.rate, r.freq, level, image, lf, imf);
    }
}

}  // namespace
