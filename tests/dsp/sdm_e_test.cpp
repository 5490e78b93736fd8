// SDM type E: the loops (baseline, AVX, lanes) against a plain recursion, float and double
// alike; its signal figures read straight from the bit stream; the overload guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "asio/asio_buffers.h"
#include "dsp/cnv2dsd.h"
#include "dsp/sdm.h"
#include "dsp/sdm_lanes.h"
#include "tests/dsp/signal_util.h"

namespace {

constexpr int32_t kDsd64 = 2822400;

// The recursion as written, one plain double at a time: the decision on the last state's
// sign, each new state from the old ones (pair by pair, after the lone integrator of an odd
// order), and the guard (the limits) after every eighth bit.
constexpr int kOrder = sdm_detail::kOrderE;
struct plain_e_t {
    const sdm_detail::coefs_E& c;
    uint32_t hold;
    double x[kOrder] = {};
    uint32_t resets = 0;
    uint64_t bits = 0;
    std::vector<uint8_t> process(const double* in, size_t n) {
        std::vector<uint8_t> out(n * hold / 8);
        size_t k = 0;
        const int lone = sdm_detail::kLoneE ? 1 : 0;
        for (uint8_t& byte : out) {
            unsigned b = 0;
            for (int i = 0; i < 8; ++i, ++bits) {
                const double u = in[k];
                if ((bits + 1) % hold == 0) ++k;
                const bool one = !std::signbit(x[kOrder - 1]);
                const double s = one ? 1.0 : -1.0;
                double y[kOrder];
                if (lone) y[0] = x[0] + (c.b_level * u + s * c.fb[0]);
                for (int p = 0; p < sdm_detail::kPairsE; ++p) {
                    const int j = lone + 2 * p;
                    const double below = j == 0 ? c.b_level * u : x[j - 1];
                    const double sum = x[j] + below;
                    y[j] = (sum + s * c.fb[j]) + -c.g[p] * x[j + 1];
                    y[j + 1] = (sum + s * c.fb[j + 1]) + c.e[p] * x[j + 1];
                }
                for (int j = 0; j < kOrder; ++j) x[j] = y[j];
                b = (b << 1) | (one ? 1u : 0u);
            }
            byte = uint8_t(b);
            bool out_of_range = false;
            for (int j = 0; j < kOrder; ++j) out_of_range |= !(std::fabs(x[j]) < c.limit[j]);
            if (out_of_range) {
                for (double& v : x) v = 0;
                ++resets;
            }
        }
        return out;
    }
};

// A busy test signal: two sines, a stretch far past full scale that makes the loop run
// away, and a NaN.
std::vector<double> testSignal(size_t n, double level, uint32_t seed) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = level * (0.7 * std::sin(0.0021 * double(i) * (1 + seed % 5)) +
                        0.3 * std::sin(0.00037 * double(i) + seed));
    for (size_t i = n / 3; i < n / 3 + 3000 && i < n; ++i) v[i] = 1.7;
    if (n > 9000) v[n - 9000] = std::numeric_limits<double>::quiet_NaN();
    return v;
}

std::vector<double> bitsOf(const std::vector<uint8_t>& dsd) {
    std::vector<double> b(dsd.size() * 8);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (dsd[i / 8] >> (7 - i % 8)) & 1 ? 1.0 : -1.0;
    return b;
}

}  // namespace

// Every loop gives the recursion's bits, the guard's restarts at the same bytes, for every
// hold and uneven call sizes; the float twin computes in double and gives the bits of the
// double one fed the same (exactly widened) values.
TEST(SdmTypeE, LoopsGiveTheBitsOfThePlainRecursion) {
    const bool detected = g_sdm_avx;
    for (bool wide : {false, true}) {
        if (wide && !detected) continue;
        g_sdm_avx = wide;
        for (uint32_t hold : {1u, 2u, 3u, 8u}) {
            SCOPED_TRACE(testing::Message() << "hold " << hold << (wide ? " AVX" : " baseline"));
            sdm_type_E<double> d(2 * kDsd64);
            sdm_type_E<float> f(2 * kDsd64);
            ASSERT_TRUE(d.init(hold, 32));
            ASSERT_TRUE(f.init(hold, 32));
            plain_e_t plain{sdm_detail::coefsE(2 * kDsd64), hold};
            auto in = testSignal(48 * 1024, 0.5, hold);
            std::vector<float> inf(in.begin(), in.end());
            std::vector<double> widened(inf.begin(), inf.end());
            const size_t chunk = hold == 3 ? 8 * 37 : 8 * 37 / hold;
            for (size_t pos = 0; pos + chunk <= in.size(); pos += chunk) {
                std::vector<uint8_t> got(chunk * hold / 8), gotf(got.size());
                ASSERT_EQ(d.process(widened.data() + pos, got.data(), chunk), got.size());
                ASSERT_EQ(f.process(inf.data() + pos, gotf.data(), chunk), got.size());
                ASSERT_EQ(got, plain.process(widened.data() + pos, chunk)) << "at " << pos;
                ASSERT_EQ(gotf, got) << "at " << pos;
            }
            EXPECT_GE(plain.resets, 2u);  // the stretch past full scale and the NaN
            EXPECT_EQ(d.overloads(), plain.resets);
            EXPECT_EQ(f.overloads(), plain.resets);
            for (int j = 0; j < kOrder; ++j) {
                EXPECT_EQ(d.x[j], plain.x[j]);
                EXPECT_LT(std::fabs(d.x[j]), d.coefs->limit[j]);
            }
        }
    }
    g_sdm_avx = detected;
}

// Lanes: each channel the bits, state and restart count of its own modulator, with one and
// two groups, partial groups, hold 1 and 4, and one lane running away alone.
TEST(SdmTypeE, LanesGiveEachChannelItsOwnBits) {
    simd_path_t paths[3];
    const int path_count = sdmSimdPaths(paths);
    if (path_count < 2) GTEST_SKIP() << "no vector lanes on this CPU";
    const size_t n = 16 * 1024;
    for (int pi = 1; pi < path_count; ++pi) {
        const simd_path_t path = paths[pi];
        const int w = sdmLaneWidth<double>(path);
        for (uint32_t hold : {1u, 4u}) {
            for (int channels : {1, 3, w, w + 1, 2 * w}) {
                SCOPED_TRACE(testing::Message() << simdPathName(path) << ", " << channels
                                                << " channels, hold " << hold);
                const int stride = sdmLaneStride<double>(path, channels);
                std::vector<std::unique_ptr<sdm_type_E<double>>> lanes, alone;
                std::vector<sdm_t<double>*> mods;
                std::vector<std::vector<double>> sig;
                for (int c = 0; c < channels; ++c) {
                    lanes.push_back(std::make_unique<sdm_type_E<double>>(4 * kDsd64));
                    alone.push_back(std::make_unique<sdm_type_E<double>>(4 * kDsd64));
                    lanes.back()->init(hold, 32);
                    alone.back()->init(hold, 32);
                    mods.push_back(lanes.back().get());
                    sig.push_back(testSignal(n, 0.2 + 0.05 * c, uint32_t(c)));
                    if (c != 1)  // only lane 1 keeps its overload and its NaN
                        for (double& v : sig.back())
                            if (!(std::fabs(v) < 1.0)) v = 0.1;
                }
                std::vector<double> inter(n * size_t(stride), 0.0);
                for (size_t k = 0; k < n; ++k)
                    for (int c = 0; c < channels; ++c)
                        inter[k * size_t(stride) + size_t(c)] = sig[c][k];
                const size_t chunk = 8 * 29 / hold;
                std::vector<std::vector<uint8_t>> got(static_cast<size_t>(channels)),
                    want(static_cast<size_t>(channels));
                std::vector<uint8_t*> outs(static_cast<size_t>(channels));
                for (size_t pos = 0; pos + chunk <= n; pos += chunk) {
                    const size_t bytes = chunk * hold / 8;
                    for (int c = 0; c < channels; ++c) {
                        got[c].assign(bytes, 0);
                        want[c].assign(bytes, 0);
                        outs[c] = got[c].data();
                        alone[c]->process(sig[c].data() + pos, want[c].data(), chunk);
                    }
                    ASSERT_EQ(sdmLanesProcess<double>(path, kSdmTypeE, mods.data(), channels,
                                                      inter.data() + pos * size_t(stride),
                                                      outs.data(), chunk),
                              bytes);
                    for (int c = 0; c < channels; ++c)
                        ASSERT_EQ(got[c], want[c]) << "channel " << c;
                }
                for (int c = 0; c < channels; ++c) {
                    EXPECT_EQ(lanes[c]->overloads(), alone[c]->overloads()) << c;
                    for (int j = 0; j < kOrder; ++j) EXPECT_EQ(lanes[c]->x[j], alone[c]->x[j]) << c;
                }
                if (channels > 1) {
                    EXPECT_GE(lanes[1]->overloads(), 1u);
                    EXPECT_EQ(lanes[0]->overloads(), 0u);
                }
            }
        }
        // float lanes do not take type E: the engine builds double channels for it
        sdm_type_E<float> f;
        sdm_t<float>* fm[1] = {&f};
        float v[16] = {};
        uint8_t o[1];
        uint8_t* fo[1] = {o};
        EXPECT_EQ(sdmLanesProcess<float>(path, kSdmTypeE, fm, 1, v, fo, 8), 0u);
    }
}

// Signal figures of the bit stream itself (no decoder in between), 2^20 bits after the loop
// has settled from its zero state, input in host terms (0 dBFS = half the quantiser level).
TEST(SdmTypeE, InBandSnrAndLevelFromTheBitStream) {
    struct row {
        int multiplier;
        double freq, dbfs, min_snr;
        int log2_bits;  // 50 Hz needs the longer read: 2^20 bits hold only 18 of its periods
    };
    // Measured here: 116.3, 121.3, 123.1 dB, DSD128 158.2, -60 dBFS 61.6 (floors under them;
    // the first is the figure asked of type E at DSD64, 0 dBFS must stay stable).
    const row rows[] = {
        {1, 1000, -6, 115, 20}, {1, 50, 0, 118, 21},    {1, 19000, 0, 120, 20},
        {2, 1000, -6, 155, 20}, {1, 1000, -60, 58, 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message()
                     << "DSD" << 64 * r.multiplier << " " << r.freq << " Hz " << r.dbfs << " dBFS");
        const double fs = double(kDsd64) * r.multiplier;
        sdm_type_E<double> m{int32_t(fs)};
        ASSERT_TRUE(m.init(1, 32));
        const size_t skip = size_t(1) << (17 + (r.multiplier > 1 ? 1 : 0));
        const size_t n = size_t(1) << r.log2_bits;
        const double amp = 0.5 * std::pow(10.0, r.dbfs / 20.0);
        std::vector<double> in(n + skip);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = amp * std::sin(2.0 * sig::kPi * r.freq * double(i) / fs);
        std::vector<uint8_t> out(in.size() / 8);
        m.process(in.data(), out.data(), in.size());
        const auto t = sig::analyse(bitsOf(out), fs, r.freq, skip);
        const double level_db = 20.0 * std::log10(t.amplitude / amp);
        std::printf("DSD%d %5.0f Hz %+4.0f dBFS: SNR %.1f dB, level %+.4f dB\n", 64 * r.multiplier,
                    r.freq, r.dbfs, t.snr_db, level_db);
        EXPECT_GE(t.snr_db, r.min_snr);
        EXPECT_LT(std::fabs(level_db), 0.1);
        EXPECT_EQ(m.overloads(), 0u);  // full scale is inside the stability limit
    }
}

// Digital silence and a quiet tone show no idle tone: no in-band line other than the tone's
// own harmonics stands out of the noise floor around it.
TEST(SdmTypeE, NoIdleTones) {
    for (double amp : {0.0, 0.5e-3}) {
        SCOPED_TRACE(amp);
        sdm_type_E<double> m(kDsd64);
        ASSERT_TRUE(m.init(1, 32));
        const size_t skip = size_t(1) << 17, n = size_t(1) << 20;
        std::vector<double> in(n + skip);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = amp * std::sin(2.0 * sig::kPi * 1000.0 * double(i) / kDsd64);
        std::vector<uint8_t> out(in.size() / 8);
        m.process(in.data(), out.data(), in.size());
        auto b = bitsOf(out);
        std::vector<std::complex<double>> s(n);
        for (size_t i = 0; i < n; ++i)
            s[i] = b[skip + i] * (0.5 - 0.5 * std::cos(2.0 * sig::kPi * double(i) / double(n)));
        sig::fft(s);
        // each bin of 100 Hz .. 20 kHz against the median of its +-64 neighbours, away from
        // the test tone's own bins
        const double bin = double(kDsd64) / double(n);
        double worst = -1e9, worst_f = 0;
        for (size_t k = std::max<size_t>(64, size_t(100 / bin)); k < size_t(20000 / bin); ++k) {
            // the tone and its harmonics (at -60 dBFS these sit some 85 dB under the tone)
            const double f = double(k) * bin, h = std::round(f / 1000.0);
            if (amp > 0 && h >= 1 && std::fabs(f - 1000.0 * h) < 50.0) continue;
            std::vector<double> around;
            for (size_t j = k - 64; j <= k + 64; ++j) around.push_back(std::norm(s[j]));
            std::nth_element(around.begin(), around.begin() + 64, around.end());
            const double line = 10.0 * std::log10(std::norm(s[k]) / around[64]);
            if (line > worst) worst = line, worst_f = f;
        }
        std::printf("amplitude %.4f: highest line %.1f dB over its neighbourhood at %.0f Hz\n", amp,
                    worst, worst_f);
        EXPECT_LT(worst, 20.0);
    }
}

// A host far past full scale makes the loop run away: the guard restarts it, counts it, and
// once the input is back inside the limit the stream is clean again (no noise that stays).
TEST(SdmTypeE, OverloadRestartsCleanly) {
    sdm_type_E<double> m(kDsd64);
    ASSERT_TRUE(m.init(1, 32));
    const size_t over = 1 << 16, skip = size_t(1) << 17, n = size_t(1) << 20;
    std::vector<double> in(over + skip + n);
    for (size_t i = 0; i < in.size(); ++i) {
        const double a = i < over ? 1.2 : 0.25;
        in[i] = a * std::sin(2.0 * sig::kPi * 1000.0 * double(i) / kDsd64);
    }
    std::vector<uint8_t> out(in.size() / 8);
    m.process(in.data(), out.data(), over);
    const uint32_t loud = m.overloads();
    EXPECT_GT(loud, 0u);
    // the states the loud stretch left may still run away in the first bytes after it
    const size_t settle = 256;
    m.process(in.data() + over, out.data() + over / 8, settle);
    const uint32_t during = m.overloads();
    std::printf("restarts: %u in the loud stretch, %u in the %zu values after it\n", loud,
                during - loud, settle);
    EXPECT_LE(during - loud, 1u);
    m.process(in.data() + over + settle, out.data() + (over + settle) / 8,
              in.size() - over - settle);
    EXPECT_EQ(m.overloads(), during);
    for (int j = 0; j < kOrder; ++j) EXPECT_LT(std::fabs(m.x[j]), m.coefs->limit[j]);
    const auto t = sig::analyse(bitsOf(out), kDsd64, 1000.0, over + skip);
    std::printf("after it: SNR %.1f dB\n", t.snr_db);
    EXPECT_GE(t.snr_db, 113.0);
    EXPECT_LT(std::fabs(20.0 * std::log10(t.amplitude / 0.25)), 0.1);
}

// Type E takes its coefficient set from the output rate (either family), and the engine
// builds it in double even when the precision option asks for single.
TEST(SdmTypeE, RateSetsAndDoubleEngine) {
    const struct {
        int32_t rate;
        int32_t multiplier;
    } rates[] = {
        {0, 1},         {44100, 1},      {kDsd64, 1},     {3072000, 1},      {2 * kDsd64, 2},
        {6144000, 2},   {4 * kDsd64, 4}, {8 * kDsd64, 8}, {16 * kDsd64, 16}, {32 * kDsd64, 16},
        {3 * kDsd64, 2}};
    for (const auto& r : rates)
        EXPECT_EQ(sdm_detail::coefsE(r.rate).multiplier, r.multiplier) << r.rate;

    asio_buffers_t in, out;
    in.setNumChannels(2);
    in.setSampleType(ASIOSTInt32LSB);
    in.setRate(44100);
    in.setBufferSize(64);
    out.setNumChannels(2);
    out.setSampleType(ASIOSTDSDInt8MSB1);
    out.setRate(kDsd64);
    out.setBufferSize(64 * 64);
    ASSERT_TRUE(in.allocateBuffers());
    ASSERT_TRUE(out.allocateBuffers());
    cnv2dsd_t e;
    e.setOption(cnv2dsd_t::kSlotModulator, kSdmTypeE);
    e.setOption(cnv2dsd_t::kSlotPrecision, false);
    e.setInput(&in);
    e.setOutput(&out);
    ASSERT_TRUE(e.build());
    EXPECT_NE(e.double_channels, nullptr);
    EXPECT_EQ(e.float_channels, nullptr);
    EXPECT_TRUE(e.process(0));
    EXPECT_EQ(e.overloads(), 0u);
    EXPECT_TRUE(e.release());
    in.freeBuffers();
    out.freeBuffers();
}

// A DSD stream far too hot for the loop (every bit 1, a constant at full scale) makes every
// channel's guard restart its loop; the engine sums the restarts of all channels, for the
// driver's trace.
TEST(SdmTypeE, EngineCountsTheRestartsOfEveryChannel) {
    asio_buffers_t in, out;
    in.setNumChannels(3);
    in.setSampleType(ASIOSTDSDInt8MSB1);
    in.setRate(kDsd64);
    in.setBufferSize(8 * 512);
    out.setNumChannels(3);
    out.setSampleType(ASIOSTDSDInt8MSB1);
    out.setRate(2 * kDsd64);
    out.setBufferSize(2 * 8 * 512);
    ASSERT_TRUE(in.allocateBuffers());
    ASSERT_TRUE(out.allocateBuffers());
    for (int c = 0; c < 3; ++c)
        for (int h = 0; h < 2; ++h)
            std::memset(in.buffer_infos[c].buffers[h], c == 1 ? 0x69 : 0xFF, 512);
    cnv2dsd_t e;
    e.setOption(cnv2dsd_t::kSlotModulator, kSdmTypeE);
    e.setInput(&in);
    e.setOutput(&out);
    ASSERT_TRUE(e.build());
    for (int i = 0; i < 16; ++i) e.process(i & 1);
    uint64_t per_channel[3] = {};
    for (int c = 0; c < 3; ++c) per_channel[c] = e.double_channels[c].converter->overloads();
    EXPECT_GT(per_channel[0], 0u);
    EXPECT_EQ(per_channel[1], 0u);  // silence next to them stays clean
    EXPECT_EQ(per_channel[2], per_channel[0]);
    EXPECT_EQ(e.overloads(), per_channel[0] + per_channel[2]);
    EXPECT_TRUE(e.release());
    EXPECT_EQ(e.overloads(), 0u);  // the counts go with the build
    in.freeBuffers();
    out.freeBuffers();
}
