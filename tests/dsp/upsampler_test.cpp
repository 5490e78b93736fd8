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
// Runs over millions of values: optimised in every build type.
#pragma GCC push_options
#pragma GCC optimize("O2")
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
#pragma GCC pop_options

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
    int32_t mul = 64;   // output rate in multiples of the family's 44.1 or 48 kHz
    int32_t hold = 1;   // bits per modulator value
    int32_t factor = 8;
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
// image below the filter's rate (k fs +- f, k = 1 .. factor - 1) against the tone.
// The level is the one the modulator plays: the hold's own droop (each value held for n
// bits at the bit rate), which the equaliser takes out too, is put in here.
template <typename T> void measureTone(const tone_row_t& r, double& level_db, double& image_db) {
    const int32_t a = int32_t(r.rate);
    const int32_t d = r.mul * (a % 48000 == 0 ? 48000 : 44100);
    PCMDSDConverter<T> c(0, a, 512, 4, r.hold, d, kPcmFilterSinc);
    ASSERT_TRUE(c.valid());
    ASSERT_EQ(c.filter_factor, r.factor);
    const double u = sig::kPi * r.freq / double(d);
    const double held = std::sin(u * r.hold) / (r.hold * std::sin(u));
    const size_t span = size_t(r.rate / 10.0);  // 0.1 s
    const size_t lead = 1024;                   // past the filter's start
    const size_t frames = ((lead + span) / 512 + 1) * 512;
    const double amp = std::pow(10.0, -6.0 / 20.0);
    const auto x = sig::sinePcm(r.freq, r.rate, -6.0, frames);
    const auto v = modulatorInput(c, x, 512);
    const double vr = r.rate * double(c.interp_factor);
    const size_t from = lead * size_t(c.interp_factor), n = span * size_t(c.interp_factor);
    const double tone = amplitudeAt(v, from, n, vr, r.freq);
    level_db = db(held * tone / (0.5 * amp));  // full scale is +-0.5 at the modulator
    double worst = 0;
    for (int k = 1; k < r.factor; ++k)  // the images of every stage, up to the filter's rate
        for (double img : {k * r.rate - r.freq, k * r.rate + r.freq})
            worst = std::max(worst, amplitudeAt(v, from, n, vr, img));
    image_db = db(std::max(worst, 1e-300) / tone);
}

TEST(SteepFilterResponse, FlatToTwentyKilohertzWithImagesFarDown) {
    for (const tone_row_t& r : toneTable()) {
        double level = 0, image = 0;
        measureTone<double>(r, level, image);
        EXPECT_LE(std::fabs(level), 0.01) << r.rate << " Hz, " << r.freq << " Hz";
        EXPECT_LE(image, -140.0) << r.rate << " Hz, " << r.freq << " Hz";
        double lf = 0, imf = 0;
        measureTone<float>(r, lf, imf);
        EXPECT_LE(std::fabs(lf), 0.01) << "float " << r.rate << " Hz, " << r.freq << " Hz";
        EXPECT_LE(imf, -140.0) << "float " << r.rate << " Hz, " << r.freq << " Hz";
        std::printf("  %6.0f Hz %7.0f Hz  double %+.4f dB images %6.1f dB   float %+.4f dB "
                    "images %6.1f dB\n",
                    r.rate, r.freq, level, image, lf, imf);
    }
}

// Every mix of what follows the filter: linear steps of 8, 4, 2 and 1 values per filter
// output, holds of 1 to 8 bits, rates whose filter has fewer stages; the equaliser takes
// out whatever droop they bring.
TEST(SteepFilterResponse, EqualiserFitsEveryLinearStepAndHold) {
    const tone_row_t shapes[] = {
        {44100, 0, 64, 8, 8},  {44100, 0, 128, 2, 8}, {48000, 0, 64, 4, 8},
        {88200, 0, 64, 1, 8},  {352800, 0, 64, 1, 8}, {705600, 0, 64, 1, 4},
        {1411200, 0, 64, 1, 2}, {96000, 0, 512, 8, 8},
    };
    for (const tone_row_t& shape : shapes)
        for (double f : {1000.0, 10000.0, 20000.0}) {
            tone_row_t r = shape;
            r.freq = f;
            double level = 0, image = 0;
            measureTone<double>(r, level, image);
            SCOPED_TRACE(testing::Message() << r.rate << " Hz into " << r.mul << "x, hold "
                                            << r.hold << ", " << f << " Hz");
            EXPECT_LE(std::fabs(level), 0.01);
            EXPECT_LE(image, -140.0);
            std::printf("  %7.0f Hz into %3dx, hold %d, %5.0f Hz: %+.4f dB, images %6.1f dB\n",
                        r.rate, r.mul, r.hold, f, level, image);
        }
}

// An impulse comes out centred exactly where pcmFilterDelayFrames says, symmetric about
// that point (linear phase); factor 1 is the linear path's one frame behind.
TEST(SteepFilterDelay, ImpulseCentreIsTheReportedDelay) {
    struct row_t {
        int32_t a, d, hold, factor;
        double delay;  // frames
    } const rows[] = {
        {44100, k64, 1, 8, 55.5},        {48000, 3072000 * 2, 8, 8, 55.5},
        {352800, k64, 1, 8, 55.5},       {705600, k64, 1, 4, 54.5},
        {1411200, k64, 1, 2, 51.0},      {705600, k64, 4, 1, 0.0},
        {44100, 16 * k64, 2, 8, 55.5},
    };
    for (const row_t& r : rows) {
        SCOPED_TRACE(testing::Message() << r.a << " Hz to " << r.d << ", hold " << r.hold);
        PCMDSDConverter<double> c(0, r.a, 128, 4, r.hold, r.d, kPcmFilterSinc);
        ASSERT_TRUE(c.valid());
        EXPECT_EQ(c.filter_factor, r.factor);
        EXPECT_EQ(pcmFilterDelayFrames(kPcmFilterSinc, r.a, r.hold, r.d), r.delay);
        EXPECT_EQ(pcmFilterDelayFrames(kPcmFilterLinear, r.a, r.hold, r.d), 0.0);
        std::vector<int32_t> x(512, 0);
        const size_t at = 100;
        x[at] = 1 << 30;
        const auto v = modulatorInput(c, x, 128);
        const double m = double(c.interp_factor);
        const size_t centre = size_t((double(at) + (r.factor > 1 ? r.delay : 1.0)) * m);
        size_t peak = 0;
        for (size_t i = 0; i < v.size(); ++i)
            if (std::fabs(v[i]) > std::fabs(v[peak])) peak = i;
        EXPECT_EQ(peak, centre);
        for (size_t j = 1; j < size_t(40 * m) && j <= centre; ++j)
            ASSERT_NEAR(v[centre - j], v[centre + j], 1e-12) << j;
    }
}

// The same samples in halves of other sizes give the same bits: the filter's state runs on
// across halves and chunks, the chunks cut wherever the half does. Every PCM input rate and
// output rate up to DSD1024 and every hold: the converter takes the row and writes real
// one-bit output.
TEST(SteepFilterBlocks, SameBitsForAnyHalfSizeOnEveryRow) {
    const int32_t ins[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000, 705600,
                           1411200};
    // 2 x 900 = 9 x 200 = 45 x 40 frames: whole output bytes per half at every ratio
    const size_t total = 1800;
    for (int32_t a : ins) {
        const int32_t base = a % 48000 == 0 ? 3072000 : 2822400;
        const auto bytes = sig::pcmBytes(sig::sinePcm(997.0, a, -3.0, total), 4);
        for (int32_t mul : {1, 2, 4, 8, 16})
            for (int32_t hold : {1, 2, 4, 8}) {
                const int32_t d = base * mul;
                if (hold > d / a) continue;  // no value left per frame
                SCOPED_TRACE(testing::Message() << a << " Hz to " << d << ", hold " << hold);
                const int type = (mul + hold) % 4;
                std::vector<uint8_t> first;
                for (size_t b : {size_t(900), size_t(200), size_t(40)}) {
                    PCMDSDConverter<double> c(type, a, b, 4, hold, d, kPcmFilterSinc);
                    ASSERT_TRUE(c.valid());
                    const size_t out_half = b * size_t(d / a) / 8;
                    std::vector<uint8_t> out(total * size_t(d / a) / 8, 0x69);
                    for (size_t f = 0; f < total; f += b)
                        c.process(bytes.data() + f * 4, out.data() + f / b * out_half);
                    if (first.empty()) {
                        first = out;
                        size_t ones = 0;
                        for (uint8_t byte : out) ones += size_t(__builtin_popcount(byte));
                        EXPECT_GT(ones, out.size() * 3) << "one-bit output, not idle bytes";
                        EXPECT_LT(ones, out.size() * 5);
                    } else {
                        ASSERT_EQ(out, first) << b << " frames per half";
                    }
                }
            }
    }
}

// The steep filter through a modulator, read from the one-bit stream with the DSD filter
// (its own response taken out): at DSD128, type D, a 19 kHz tone within 0.05 dB of a 1 kHz
// tone and its image at 25.1 kHz at least 120 dB under it. The linear path is shown to fail.
TEST(SteepFilterBitStream, Dsd128TypeDFlatWithItsImageGone) {
    const double a = 44100.0;
    dsd_fir_t<double> probe;
    ASSERT_TRUE(probe.init(2, 8));
    // The DSD filter's own gain at f: its taps at the bit rate.
    auto firGain = [](double f) {
        const auto t = dsd_fir_detail::tapsForClass(2);
        std::complex<double> acc(0, 0), dc(0, 0);
        for (int n = 0; n < t.length; ++n) {
            const double w = 2.0 * sig::kPi * f * n / double(k128);
            acc += dsd_fir_detail::tap(t, n) * std::complex<double>(std::cos(w), -std::sin(w));
            dc += dsd_fir_detail::tap(t, n);
        }
        return std::abs(acc) / std::abs(dc);
    };
    struct level_t {
        double tone, image;
    };
    auto measure = [&](int32_t filter, double f) {
        const size_t frames = 4410 * 6;  // 0.6 s, 10 Hz bins
        PCMDSDConverter<double> c(3, 44100, 4410, 4, 1, k128, filter);
        const auto bytes = sig::pcmBytes(sig::sinePcm(f, a, -6.0, frames), 4);
        std::vector<uint8_t> dsd(frames * 16);
        for (size_t h = 0; h < frames / 4410; ++h)
            c.process(bytes.data() + h * 4410 * 4, dsd.data() + h * 4410 * 16);
        const auto v = sig::decodeDsd(dsd, 2, 8);  // 705.6 kHz
        const size_t from = 4410 * 16, n = 4410 * 16 * 4;
        const double tone = amplitudeAt(v, from, n, 705600.0, f) / firGain(f);
        const double image = amplitudeAt(v, from, n, 705600.0, a - f) / firGain(a - f);
        return level_t{tone, image};
    };
    const level_t low = measure(kPcmFilterSinc, 1000.0), high = measure(kPcmFilterSinc, 19000.0);
    const double flat = db(high.tone / low.tone), image = db(high.image / high.tone);
    std::printf("  steep: 19 kHz %+.4f dB against 1 kHz, image at 25.1 kHz %.1f dB\n", flat,
                image);
    EXPECT_LE(std::fabs(flat), 0.05);
    EXPECT_LE(image, -120.0);
    const level_t lin_low = measure(kPcmFilterLinear, 1000.0);
    const level_t lin_high = measure(kPcmFilterLinear, 19000.0);
    const double lin_flat = db(lin_high.tone / lin_low.tone);
    const double lin_image = db(lin_high.image / lin_high.tone);
    std::printf("  linear: 19 kHz %+.4f dB against 1 kHz, image at 25.1 kHz %.1f dB\n", lin_flat,
                lin_image);
    EXPECT_LT(lin_flat, -5.0);
    EXPECT_GT(lin_image, -10.0);
}

}  // namespace
