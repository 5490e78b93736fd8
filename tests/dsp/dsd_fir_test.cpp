// DSD low-pass filter: the transcribed coefficient sets (sums and magnitude response), the
// bytewise evaluation against a direct bit-by-bit FIR, streaming in blocks, and the
// constant-input and silence properties.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "dsp/dsd_fir.h"
#include "dsp/sdm_lanes.h"

namespace {

using dsd_fir_detail::tap;
using dsd_fir_detail::taps_t;
using dsd_fir_detail::tapsForClass;

// Bits consumed per output, so one input byte yields 8 / d values: 1, 2, 4 or 8. These are the
// decimations the tests expect init to accept.
const int kDecimations[] = {8, 4, 2, 1};

// Expands a coefficient set through tap() for every n from 0 to length - 1. The reference filter
// and the expected sums are built from this list, so they follow whatever tap() returns.
std::vector<double> wholeSet(int rate_class) {
    const taps_t t = tapsForClass(rate_class);
    std::vector<double> c(size_t(t.length));
    for (int n = 0; n < t.length; ++n) c[size_t(n)] = tap(t, n);
    return c;
}

// A linear congruential generator that relies on uint32_t wraparound. The same seed always gives
// the same bytes, so a failure can be repeated. The top byte is taken because the low bits of such
// a generator have short periods.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = uint8_t(seed >> 24);
    }
    return v;
}

TEST(DsdFirCoefficients, SetsHaveTheirSumsAndShape) {
    struct row {
        int rate_class;
        int taps;
        int rows;
        double sum;
        // Both ends are inclusive: for the 112-tap set, taps 26 to 40 must be below zero and the
        // rest of taps 0 to 55 must not be.
        int neg_from, neg_to;  // the band of negative taps in the first half
    };
    const row rows[] = {{1, 112, 14, 0.999901781238, 26, 40},
                        {2, 80, 10, 0.9999999724539202, 18, 28},
                        {3, 64, 8, 0.9999995084157289, 13, 22}};
    for (const row& r : rows) {
        const taps_t t = tapsForClass(r.rate_class);
        EXPECT_EQ(t.length, r.taps);
        EXPECT_EQ(t.rows, r.rows);
        auto c = wholeSet(r.rate_class);
        double sum = 0;
        for (double x : c) sum += x;
        EXPECT_NEAR(sum, r.sum, 1e-12) << r.taps << " taps";
        // The 112-tap set only just fits this bound, since its sum falls short of 1 by about
        // 9.8e-5.
        EXPECT_NEAR(sum, 1.0, 1e-4);
        for (int n = 0; n < r.taps / 2; ++n) {
            // Exact equality on purpose: the two halves must mirror each other bit for bit.
            // amplitude() depends on this symmetry, because it sums cosines only.
            EXPECT_EQ(c[size_t(n)], c[size_t(r.taps - 1 - n)]);
            const bool negative = n >= r.neg_from && n <= r.neg_to;
            EXPECT_EQ(c[size_t(n)] < 0, negative) << r.taps << " taps, tap " << n;
        }
    }
}

// Zero-phase amplitude at f (a fraction of the bit rate).
double amplitude(const std::vector<double>& c, double f) {
    // The centre of symmetry lies between two taps when the count is even, for example 55.5 for
    // 112 taps. Measuring phase from there cancels the sine terms, so the response is a real
    // number that may be negative.
    const double mid = double(c.size() - 1) / 2.0;
    double a = 0;
    for (size_t n = 0; n < c.size(); ++n)
        a += c[n] * std::cos(2.0 * 3.14159265358979323846 * f * (double(n) - mid));
    return a;
}

TEST(DsdFirCoefficients, MagnitudeResponseMeetsTheTable) {
    struct row {
        int rate_class;
        double points[6];  // -0.1, -3, -6, -20, -60, -100 dB, in fs
    };
    const double levels[6] = {-0.1, -3, -6, -20, -60, -100};
    const row rows[] = {{1, {0.0144, 0.0288, 0.0341, 0.0470, 0.0640, 0.0726}},
                        {2, {0.0196, 0.0389, 0.0458, 0.0628, 0.0848, 0.0952}},
                        {3, {0.0227, 0.0455, 0.0536, 0.0732, 0.0975, 0.1077}}};
    // The grid has about 25,000 points up to half the bit rate. The 0.001 tolerance on each table
    // entry is 50 of these steps.
    const double step = 2e-5;
    for (const row& r : rows) {
        auto c = wholeSet(r.rate_class);
        // Levels are relative to the gain at zero frequency, so a coefficient sum slightly off 1
        // does not shift the crossings.
        const double dc = amplitude(c, 0.0);
        std::vector<double> db;
        // The tiny constant inside the logarithm keeps the result finite where the amplitude is
        // exactly zero.
        for (double f = 0; f <= 0.5; f += step)
            db.push_back(20.0 * std::log10(std::fabs(amplitude(c, f)) / dc + 1e-300));
        for (int p = 0; p < 6; ++p) {
            // Finds the first grid point at or below the level. The scan stops at the first
            // crossing, so later ripple does not affect the measured frequency.
            size_t i = 0;
            while (i < db.size() && db[i] > levels[p]) ++i;
            ASSERT_LT(i, db.size());
            EXPECT_NEAR(double(i) * step, r.points[p], 0.001)
                << "rate class " << r.rate_class << " at " << levels[p] << " dB";
            // A first crossing of -100 dB does not prove that the response stays down, so
            // everything from there to half the bit rate is searched for a lobe that rises again.
            if (p == 5) {
                double worst = -1000;
                for (size_t k = i; k < db.size(); ++k) worst = std::max(worst, db[k]);
                EXPECT_LE(worst, -100.0) << "stop band of rate class " << r.rate_class;
            }
        }
    }
}

// The filter by its definition: y = sum of c[n] * x(t - n) over the last L bits, x = +-1,
// with silence before the stream.
std::vector<double> directFir(const std::vector<uint8_t>& in, int rate_class, int decimation) {
    auto c = wholeSet(rate_class);
    const int rows = tapsForClass(rate_class).rows;
    // R + 1 bytes of the silence pattern are enough lead-in. With 14 rows and decimation 1, base
    // is 120, the first output's newest bit is 112 and its oldest is 112 - 111 = 1, so no index
    // goes negative.
    std::vector<uint8_t> stream(size_t(rows) + 1, 0x69);
    stream.insert(stream.end(), in.begin(), in.end());
    // Bits are taken most significant first: position 0 is bit 7 of the first byte.
    auto bit = [&](long pos) { return (stream[size_t(pos / 8)] >> (7 - pos % 8)) & 1; };
    std::vector<double> out;
    const long base = 8L * (rows + 1);  // bit position of in[0]'s first bit
    for (size_t i = 0; i < in.size(); ++i) {
        // Outputs lag the input by one byte. With decimation 2, t runs 2, 4, 6, 8, and the newest
        // bit used for in[i] still lies in the byte before it, so in[i] itself first matters at
        // output byte i + 1.
        for (int s = 0; s < 8 / decimation; ++s) {
            const int t = (s + 1) * decimation;
            // output P*i + s ends t bits into B(i - 1)
            const long last = base + 8L * (long(i) - 1) + t - 1;
            double y = 0;
            // Tap 0 meets the newest bit and higher taps reach further back in time.
            for (size_t n = 0; n < c.size(); ++n) y += c[n] * (bit(last - long(n)) ? 1.0 : -1.0);
            out.push_back(y);
        }
    }
    return out;
}

// Carries no state; it exists so that each test below runs once in double and once in float.
template <typename T> struct DsdFirTest : ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(DsdFirTest, Precisions);

TYPED_TEST(DsdFirTest, MatchesTheDirectFilterAtEveryDecimation) {
    const double tol = sizeof(TypeParam) == 8 ? 1e-12 : 2e-6;
    const auto in = randomBytes(40, 3);
    for (int rc = 1; rc <= 3; ++rc) {
        for (int d : kDecimations) {
            dsd_fir_t<TypeParam> f;
            ASSERT_TRUE(f.init(rc, d));
            EXPECT_EQ(f.outputs_per_byte, 8 / d);
            EXPECT_EQ(f.history_length, f.R + 1);
            const size_t count = in.size() * size_t(8 / d);
            // One extra element holds a sentinel, so a write past the promised count shows up.
            std::vector<TypeParam> out(count + 1, TypeParam(-77));
            f.filter(in.data(), in.size(), out.data());
            EXPECT_EQ(out[count], TypeParam(-77)) << "wrote more than n * P values";
            const auto want = directFir(in, rc, d);
            for (size_t i = 0; i < count; ++i)
                ASSERT_NEAR(double(out[i]), want[i], tol)
                    << "rate class " << rc << " decimation " << d << " output " << i;
        }
    }
}

TYPED_TEST(DsdFirTest, ConstantStreamsGiveTheCoefficientSum) {
    for (int rc = 1; rc <= 3; ++rc) {
        double sum = 0;
        for (double x : wholeSet(rc)) sum += x;
        const double tol = sizeof(TypeParam) == 8 ? 1e-12 : 1e-6;
        for (int d : kDecimations) {
            for (uint8_t fill : {uint8_t(0xFF), uint8_t(0x00)}) {
                dsd_fir_t<TypeParam> f;
                ASSERT_TRUE(f.init(rc, d));
                // The first R + 1 bytes flush out the silence that precedes the stream, and the
                // last 8 are checked. For R = 14 that is 23 bytes, with the outputs of the first
                // 15 skipped.
                std::vector<uint8_t> in(size_t(f.R) + 1 + 8, fill);
                std::vector<TypeParam> out(in.size() * size_t(8 / d));
                f.filter(in.data(), in.size(), out.data());
                // once the window lies wholly inside the constant bytes
                const size_t first = size_t(f.R + 1) * size_t(8 / d);
                for (size_t i = first; i < out.size(); ++i)
                    ASSERT_NEAR(double(out[i]), fill ? sum : -sum, tol)
                        << "rate class " << rc << " decimation " << d;
            }
        }
    }
}

// Outputs are checked from the very first one, so the history set up by init must already hold the
// silence pattern; any other start would show as a transient.
TYPED_TEST(DsdFirTest, SilenceAfterInitStaysSilent) {
    for (int rc = 0; rc <= 3; ++rc) {
        for (int d : kDecimations) {
            dsd_fir_t<TypeParam> f;
            ASSERT_TRUE(f.init(rc, d));
            std::vector<uint8_t> in(64, 0x69);
            std::vector<TypeParam> out(in.size() * size_t(8 / d));
            f.filter(in.data(), in.size(), out.data());
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_LT(std::fabs(double(out[i])), 1e-5)
                    << "rate class " << rc << " decimation " << d << " phase " << i % size_t(8 / d);
        }
    }
}

TYPED_TEST(DsdFirTest, BlockSizesDoNotChangeTheOutput) {
    const auto in = randomBytes(300, 11);
    // The sizes lie below, at and above the history lengths of 9, 11 and 15 bytes. Short blocks
    // force the history to be pieced together from several calls, and 299 leaves a final block of
    // a single byte.
    const size_t blocks[] = {1, 3, 7, 9, 11, 14, 15, 16, 64, 299};
    for (int rc = 1; rc <= 3; ++rc) {
        for (int d : kDecimations) {
            const size_t p = size_t(8 / d);
            dsd_fir_t<TypeParam> whole;
            whole.init(rc, d);
            std::vector<TypeParam> want(in.size() * p);
            whole.filter(in.data(), in.size(), want.data());
            for (size_t bs : blocks) {
                dsd_fir_t<TypeParam> f;
                f.init(rc, d);
                std::vector<TypeParam> got(in.size() * p);
                for (size_t pos = 0; pos < in.size(); pos += bs) {
                    const size_t n = std::min(bs, in.size() - pos);
                    f.filter(in.data() + pos, n, got.data() + pos * p);
                }
                // Equality is exact, even in float, so a value may not depend on where in a block
                // it was computed.
                ASSERT_EQ(got, want)
                    << "blocks of " << bs << ", rate class " << rc << ", decimation " << d;
                // the history holds the last R + 1 bytes of the stream
                for (int k = 0; k < f.history_length; ++k)
                    EXPECT_EQ(f.history[size_t(k)],
                              in[in.size() - size_t(f.history_length) + size_t(k)]);
            }
        }
    }
}

// Every vector path the CPU has gives the scalar sums' bits: calls long enough for the
// side-by-side segments, just short of them, and shorter than one vector.
TYPED_TEST(DsdFirTest, EveryVectorPathGivesTheScalarBits) {
    using T = TypeParam;
    const auto in = randomBytes(6000, 23);
    // The lengths are used in rotation, and the last call is cut to what remains: one full round
    // takes 5709 of the 6000 bytes, and the second round ends with a call of 78.
    const size_t calls[] = {5, 17, 64, 127, 300, 1100, 4096};
    simd_path_t paths[3];
    const int path_count = sdmSimdPaths(paths);
    const simd_path_t chosen = g_sdm_simd;
    for (int rc = 1; rc <= 3; ++rc) {
        for (int d : kDecimations) {
            const size_t p = size_t(8 / d);
            std::vector<std::vector<T>> got;
            for (int pi = 0; pi < path_count; ++pi) {
                // The path is a global that init reads, so it has to be set before the filter is
                // initialised.
                g_sdm_simd = paths[pi];  // taken at init
                dsd_fir_t<T> f;
                ASSERT_TRUE(f.init(rc, d));
                std::vector<T> out(in.size() * p);
                for (size_t pos = 0, c = 0; pos < in.size(); ++c) {
                    const size_t n = std::min(calls[c % std::size(calls)], in.size() - pos);
                    f.filter(in.data() + pos, n, out.data() + pos * p);
                    pos += n;
                }
                got.push_back(std::move(out));
            }
            // Restored before the comparisons, because a failing ASSERT_EQ leaves the function at
            // once and later tests would inherit the last path.
            g_sdm_simd = chosen;
            // Compares raw bytes against the first path's result, which is stricter than ==: 0.0
            // and -0.0 would count as different. With a single path there is nothing to compare.
            for (int pi = 1; pi < path_count; ++pi)
                ASSERT_EQ(0, std::memcmp(got[size_t(pi)].data(), got[0].data(),
                                         got[0].size() * sizeof(T)))
                    << simdPathName(paths[pi]) << ", rate class " << rc << ", decimation " << d;
        }
    }
}

// An out-of-range rate class is not an error: init falls back to the 8-row set, and the output
// must equal class 3's exactly.
TYPED_TEST(DsdFirTest, UnknownRateClassesFilterLikeClassThree) {
    const auto in = randomBytes(100, 5);
    for (int rc : {0, 4, -1, 99}) {
        for (int d : kDecimations) {
            dsd_fir_t<TypeParam> three, other;
            three.init(3, d);
            other.init(rc, d);
            EXPECT_EQ(other.R, 8);
            std::vector<TypeParam> a(in.size() * size_t(8 / d)), b(a.size());
            three.filter(in.data(), in.size(), a.data());
            other.filter(in.data(), in.size(), b.data());
            EXPECT_EQ(a, b) << "rate class " << rc;
        }
    }
}

TYPED_TEST(DsdFirTest, BadDecimationAndReinit) {
    dsd_fir_t<TypeParam> f;
    std::vector<uint8_t> in(32, 0xFF);
    // Room for 32 bytes at 8 outputs each, the largest possible output, prefilled so that any
    // write can be seen.
    std::vector<TypeParam> out(256, TypeParam(5));
    f.filter(in.data(), in.size(), out.data());  // never initialised: writes nothing
    for (int d : {0, 3, 5, 16, -8}) {
        EXPECT_FALSE(f.init(1, d));
        f.filter(in.data(), in.size(), out.data());
    }
    // Covers both cases above: filter must leave the output alone before any init and also after
    // an init that returned false.
    for (TypeParam v : out) ASSERT_EQ(v, TypeParam(5));
    // a used filter starts again from silence after init
    ASSERT_TRUE(f.init(1, 8));
    // Fills the history with ones. If the next init kept any of them, the quiet outputs below
    // would not be near zero.
    f.filter(in.data(), in.size(), out.data());
    ASSERT_TRUE(f.init(2, 2));
    EXPECT_EQ(f.R, 10);
    EXPECT_EQ(f.outputs_per_byte, 4);
    std::vector<uint8_t> quiet(16, 0x69);
    f.filter(quiet.data(), quiet.size(), out.data());
    // Four outputs per byte at decimation 2, checked from the first, where leftover history would
    // have its effect.
    for (size_t i = 0; i < quiet.size() * 4; ++i) EXPECT_LT(std::fabs(double(out[i])), 1e-5);
    f.filter(in.data(), 0, out.data());  // n = 0 is harmless
}

}  // namespace
