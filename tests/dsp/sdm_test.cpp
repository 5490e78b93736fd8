// Sigma-delta modulators: start-up bytes, densities, hold, the empty call, and bit
// identity with the plain form of each recursion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "dsp/sdm.h"
#include "dsp/sdm_lanes.h"
#include "tests/dsp/sdm_reference.h"

namespace {

// Indexed by type number, so messages print a letter. The loops below run type 0 to 3, which
// matches its four entries.
const char* kTypeName[4] = {"A", "B", "C", "D"};

// Returns a modulator already initialised for 32-bit input. An ASSERT cannot stand in a function
// that returns a value, so a failure is recorded by EXPECT and the test carries on. The && keeps
// init from being called on a null pointer.
template <typename T> std::unique_ptr<sdm_t<T>> make(int type, uint32_t hold) {
    std::unique_ptr<sdm_t<T>> m(sdmCreate<T>(type));
    EXPECT_TRUE(m && m->init(hold, 32));
    return m;
}

// Compares s1 to s5 with the reference's limits for this type and precision. A limit of 0 means
// there is nothing to check for that state, and a state exactly on its limit passes. A NaN state
// fails the comparison, so callers that feed NaN leave this check out.
template <typename T> void expectStatesInside(const sdm_t<T>& m, int type) {
    const T* lim = ref::consts<T>::lim[type];
    const T s[5] = {m.s1, m.s2, m.s3, m.s4, m.s5};
    for (int i = 0; i < 5; ++i) {
        if (lim[i] == 0) continue;
        EXPECT_LE(std::fabs(s[i]), lim[i]) << kTypeName[type] << " s" << (i + 1);
    }
}

// The fixture holds no state. It exists so that each TYPED_TEST below runs once with TypeParam
// double and once with float.
template <typename T> struct ModulatorTest : ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(ModulatorTest, Precisions);

TYPED_TEST(ModulatorTest, InitialStateAndGain) {
    struct row {
        int type;
        int16_t order;
        TypeParam s2, s5;
        uint32_t seed;
        uint8_t shift;
    };
    // Only B starts with nonzero values in the states checked here (s2 = 4, s5 = 1), while B and D
    // both start from seed 5000. The expected start bytes and the reference comparison depend on
    // these values.
    const row rows[] = {
        {0, 4, 0, 0, 0, 0}, {1, 5, 4, 1, 5000, 12}, {2, 3, 0, 0, 0, 0}, {3, 5, 0, 0, 5000, 9}};
    for (const row& r : rows) {
        std::unique_ptr<sdm_t<TypeParam>> m(sdmCreate<TypeParam>(r.type));
        // An ASSERT, because the lines after it dereference m.
        ASSERT_TRUE(m);
        // Before init both hold and gain are zero, which shows that the values checked afterwards
        // come from init itself.
        EXPECT_EQ(m->hold, 0u);
        EXPECT_EQ(m->gain, TypeParam(0));
        EXPECT_TRUE(m->init(4, 32));
        EXPECT_EQ(m->order, r.order);
        EXPECT_EQ(m->gain, TypeParam(8388608.0));
        EXPECT_TRUE(m->hold_flag);
        EXPECT_EQ(m->s1, TypeParam(0));
        EXPECT_EQ(m->s2, r.s2);
        EXPECT_EQ(m->s5, r.s5);
        EXPECT_EQ(m->seed, r.seed);
        EXPECT_EQ(m->shift, r.shift);
        // Each input value gives one bit per hold step: 10 values at hold 4 are 40 bits.
        EXPECT_EQ(m->getOutputBits(10), 40u);
        // too narrow an input cannot be scaled
        EXPECT_FALSE(m->init(1, 16));
        // The refused init must also undo the earlier good one: the gain goes back to 0 and the
        // flag is cleared, so 10 values now count as 10 bits instead of the former 40.
        EXPECT_EQ(m->gain, TypeParam(0));
        EXPECT_FALSE(m->hold_flag);
        EXPECT_EQ(m->getOutputBits(10), 10u);
    }
    // Numbers just outside the valid range on either side must give null and not some default
    // type.
    EXPECT_EQ(sdmCreate<TypeParam>(5), nullptr);
    EXPECT_EQ(sdmCreate<TypeParam>(-1), nullptr);
}

TYPED_TEST(ModulatorTest, FirstBytesFromSilence) {
    struct row {
        int type;
        std::vector<uint8_t> bytes;
    };
    // 0x96 is 10010110 and 0x69 is its complement 01101001. Both hold four ones in eight bits, so
    // each pattern averages to zero, as silence should. A alternates the two bytes, C repeats one,
    // and B and D go through a cycle of four bytes.
    const row rows[] = {
        {0, {0x96, 0x69, 0x96, 0x69, 0x96, 0x69, 0x96, 0x69}},
        {1, {0x96, 0x69, 0x69, 0x96, 0x96, 0x69, 0x69, 0x96}},
        {2, {0x96, 0x96, 0x96, 0x96, 0x96, 0x96, 0x96, 0x96}},
        {3, {0x96, 0x69, 0x69, 0x96, 0x96, 0x69, 0x69, 0x96}},
    };
    for (const row& r : rows) {
        auto m = make<TypeParam>(r.type, 1);
        // At hold 1 a byte takes eight values, so the eight expected bytes need 64 zeros.
        std::vector<TypeParam> zeros(8 * r.bytes.size(), TypeParam(0));
        std::vector<uint8_t> out(r.bytes.size(), 0);
        EXPECT_EQ(m->process(zeros.data(), out.data(), zeros.size()), r.bytes.size());
        EXPECT_EQ(out, r.bytes) << "type " << kTypeName[r.type];
    }
}

TYPED_TEST(ModulatorTest, ConstantInputDensity) {
    // Density of ones (1 + x) / 2 for a constant x, with every state inside its clamp.
    const double inputs[] = {0.25, 0.5};
    // For x = 0.25 the expected share of ones is 0.625, for x = 0.5 it is 0.75. The 44 counted
    // blocks of 4096 bits make 180224 bits, so the tolerance of 1e-3 allows about 180 ones too
    // many or too few.
    for (int type = 0; type < 4; ++type) {
        for (double x : inputs) {
            auto m = make<TypeParam>(type, 1);
            std::vector<TypeParam> in(4096, TypeParam(x));
            std::vector<uint8_t> out(512);
            uint64_t ones = 0, bits = 0;
            for (int block = 0; block < 48; ++block) {
                m->process(in.data(), out.data(), in.size());
                expectStatesInside(*m, type);
                // The skip comes after the state check, so the clamps are verified in the settling
                // blocks too; only the count of ones leaves them out.
                if (block < 4) continue;  // settling
                for (uint8_t b : out) ones += uint64_t(__builtin_popcount(b));
                bits += 8 * out.size();
            }
            EXPECT_NEAR(double(ones) / double(bits), (1.0 + x) / 2.0, 1e-3)
                << "type " << kTypeName[type] << " input " << x;
        }
    }
}

TYPED_TEST(ModulatorTest, HoldFourUsesEachValueForFourBits) {
    for (int type = 0; type < 4; ++type) {
        // Both modulators are fresh, so they start from equal states and any difference in the
        // byte comes from the hold handling alone.
        auto held = make<TypeParam>(type, 4);
        auto plain = make<TypeParam>(type, 1);
        const TypeParam in[2] = {TypeParam(0.4), TypeParam(-0.3)};
        const TypeParam spread[8] = {in[0], in[0], in[0], in[0], in[1], in[1], in[1], in[1]};
        // Two values at hold 4 are eight bits, exactly one byte. The second element is a marker
        // that must survive the call.
        uint8_t a[2] = {0, 0xEE}, b = 0;
        EXPECT_EQ(held->process(in, a, 2), 1u);
        EXPECT_EQ(a[1], 0xEE) << "wrote past its one byte";
        plain->process(spread, &b, 8);
        EXPECT_EQ(a[0], b) << "type " << kTypeName[type];
    }
}

TYPED_TEST(ModulatorTest, EmptyAndPartialCallsAreHarmless) {
    for (int type = 0; type < 4; ++type) {
        auto m = make<TypeParam>(type, 1);
        std::vector<TypeParam> warm(64, TypeParam(0.1));
        std::vector<uint8_t> sink(8);
        // The warm-up call moves the states away from their start values. Without it, a call that
        // wrongly reset the modulator could pass the comparison below unnoticed.
        m->process(warm.data(), sink.data(), warm.size());
        const TypeParam s[5] = {m->s1, m->s2, m->s3, m->s4, m->s5};
        const uint32_t seed = m->seed;
        uint8_t out = 0x5A;
        EXPECT_EQ(m->process(nullptr, &out, 0), 0u);
        // fewer values than one byte needs: no byte, and nothing read past the input
        std::unique_ptr<TypeParam[]> three(new TypeParam[3]{0.1, 0.2, 0.3});
        // The heap array is exactly three values long, so a memory checker would catch a read past
        // it. With too little input for a byte, the output marker, the states and the seed must
        // all stay as they were.
        EXPECT_EQ(m->process(three.get(), &out, 3), 0u);
        EXPECT_EQ(out, 0x5A);
        const TypeParam t[5] = {m->s1, m->s2, m->s3, m->s4, m->s5};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(s[i], t[i]);
        EXPECT_EQ(m->seed, seed);
    }
}

TYPED_TEST(ModulatorTest, ChannelsBuiltTogetherGiveTheSameStream) {
    for (int type = 0; type < 4; ++type) {
        auto left = make<TypeParam>(type, 1), right = make<TypeParam>(type, 1);
        std::vector<TypeParam> in(2048);
        for (size_t i = 0; i < in.size(); ++i) in[i] = TypeParam(0.3 * std::sin(0.01 * double(i)));
        std::vector<uint8_t> a(256), b(256);
        for (int block = 0; block < 4; ++block) {
            // The two modulators take turns on the same block, and their states carry over from
            // block to block. Anything shared between the instances would be advanced by the left
            // call before the right one and make the outputs differ.
            left->process(in.data(), a.data(), in.size());
            right->process(in.data(), b.data(), in.size());
            EXPECT_EQ(a, b) << "type " << kTypeName[type];
        }
    }
}

// Deterministic test signal: a slow sine with noise, occasionally driven far beyond full
// scale so that every clamp is reached, and optionally NaN.
template <typename T> std::vector<T> roughSignal(size_t n, uint32_t seed, double level) {
    std::vector<T> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The unsigned multiplication wraps by definition, so a given seed yields the same
        // sequence on every platform. The low bits of such a generator repeat quickly, so the
        // noise uses the upper 24: a value in [-0.5, 0.5), scaled to at most 0.1 either way.
        seed = seed * 1103515245u + 12345u;
        double noise = double(seed >> 8) / double(1u << 24) - 0.5;
        double x = level * std::sin(0.003 * double(i)) + 0.2 * noise;
        // The first burst covers indices 9000 to 11999 and the next starts at 21000. At level 0.5
        // a burst can reach (0.5 + 0.1) * 6 = 3.6. A signal of 9000 values or fewer contains no
        // burst.
        if ((i / 3000) % 4 == 3) x *= 6.0;  // bursts far over full scale
        v[i] = T(x);
    }
    return v;
}

TYPED_TEST(ModulatorTest, SameBitsAsThePlainRecursion) {
    struct row {
        uint32_t hold;
        double level;
        bool nan;
    };
    const row rows[] = {{1, 0.5, false}, {2, 0.7, false}, {4, 0.45, false},
                        {8, 0.9, false}, {3, 0.5, false}, {1, 0.5, true}};
    // both sets of loops where the CPU has the wider one
    const bool detected = g_sdm_avx;
    for (bool wide : {false, true}) {
        if (wide && !detected) continue;
        // The switch is global to the process, so it is put back after the loops; otherwise later
        // tests would run on the path forced here.
        g_sdm_avx = wide;
        for (int type = 0; type < 4; ++type) {
            for (const row& r : rows) {
                auto m = make<TypeParam>(type, r.hold);
                ref::modulator<TypeParam> plain(type, r.hold);
                auto in = roughSignal<TypeParam>(24 * 1024, 7u + uint32_t(type), r.level);
                // Index 20000 lies between the two bursts, so the loops meet the NaN during
                // ordinary input.
                if (r.nan) in[20000] = std::numeric_limits<TypeParam>::quiet_NaN();
                // uneven call sizes, each a whole number of bytes
                const size_t chunk = r.hold == 3 ? 8 * 37 : 8 * 37 / r.hold;
                // Holds 1, 2, 4 and 8 give 37 bytes per call, hold 3 gives 296 * 3 / 8 = 111. Both
                // are odd, so no call fits a wider word evenly. A remainder shorter than a chunk
                // is not fed: at hold 1, 83 calls use 24568 of the 24576 values.
                for (size_t pos = 0; pos + chunk <= in.size(); pos += chunk) {
                    std::vector<uint8_t> got(chunk * r.hold / 8);
                    ASSERT_EQ(m->process(in.data() + pos, got.data(), chunk), got.size());
                    auto want = plain.process(in.data() + pos, chunk);
                    ASSERT_EQ(got, want) << "type " << kTypeName[type] << " hold " << r.hold
                                         << " at value " << pos << (wide ? " (AVX loops)" : "");
                }
                // NaN compares unequal even to itself, so after a NaN input the states are left
                // out; the bits above and the seed below are still compared.
                if (!r.nan) {
                    EXPECT_EQ(m->s1, plain.s1);
                    EXPECT_EQ(m->s2, plain.s2);
                    EXPECT_EQ(m->s3, plain.s3);
                    expectStatesInside(*m, type);
                }
                EXPECT_EQ(m->seed, plain.seed);
            }
        }
    }
    g_sdm_avx = detected;
}

// KESTREL_SIMD: a path the CPU has is taken as asked; none, one it lacks or an unknown name
// give the CPU's best, the last two with a note.
TEST(SimdPath, TheVariableForcesAPathTheCpuHas) {
    using p = simd_path_t;
    // The CPU's path is passed in as an argument, so every combination can be tested on any
    // machine.
    struct row {
        const char* value;
        p cpu, want;
        bool note;
    };
    // Names are matched by exact case: "AVX2" counts as unknown and falls back to the CPU's best
    // with a note.
    const row rows[] = {
        {nullptr, p::avx512, p::avx512, false},  {"", p::avx2, p::avx2, false},
        {"scalar", p::avx512, p::scalar, false}, {"avx2", p::avx512, p::avx2, false},
        {"avx512", p::avx512, p::avx512, false}, {"avx512", p::avx2, p::avx2, true},
        {"avx2", p::scalar, p::scalar, true},    {"AVX2", p::avx512, p::avx512, true},
        {"sse", p::avx2, p::avx2, true},
    };
    for (const row& r : rows) {
        // A fresh string for each row, so that a note from one row cannot satisfy the next.
        std::string note;
        EXPECT_EQ(simdPathFor(r.value, r.cpu, &note), r.want) << (r.value ? r.value : "(unset)");
        EXPECT_EQ(!note.empty(), r.note) << note;
    }
    // the process's path is one its CPU has
    EXPECT_LE(int(g_sdm_simd), int(sdmCpuSimd()));
}

// Channels side by side in vector lanes give each channel the bits and the state of its own
// scalar modulator: every type and hold, full and partial lane groups, one group and two,
// a NaN in one lane only (its neighbours must not notice), uneven call sizes.
TYPED_TEST(ModulatorTest, LanesGiveEachChannelItsOwnBits) {
    using T = TypeParam;
    simd_path_t paths[3];
    const int path_count = sdmSimdPaths(paths);
    if (path_count < 2) GTEST_SKIP() << "no vector lanes on this CPU";
    const size_t n = 4 * 1024;
    // Starts at 1 because entry 0 is not a vector path, which is also why fewer than two paths
    // skips the test.
    for (int pi = 1; pi < path_count; ++pi) {
        const simd_path_t path = paths[pi];
        SCOPED_TRACE(simdPathName(path));
        // One lane in use, one full group plus a single lane of a second, and the largest count
        // the path takes.
        const int counts[] = {1, sdmLaneWidth<T>(path) + 1, sdmLanesMax<T>(path)};
        for (int type = 0; type < 4; ++type) {
            for (uint32_t hold : {1u, 8u, 3u}) {
                for (int channels : counts) {
                    const int stride = sdmLaneStride<T>(path, channels);
                    std::vector<std::unique_ptr<sdm_t<T>>> lanes, alone;
                    std::vector<sdm_t<T>*> mods;
                    std::vector<std::vector<T>> sig;
                    for (int c = 0; c < channels; ++c) {
                        lanes.push_back(make<T>(type, hold));
                        alone.push_back(make<T>(type, hold));
                        // every channel its own start, so that a lane mix-up shows
                        lanes.back()->seed = alone.back()->seed = 5000u + 77u * uint32_t(c);
                        // These are plain pointers; lanes owns the objects and must outlive every
                        // call. A modulator's position here is its lane, and must match its column
                        // in inter and its entry in outs.
                        mods.push_back(lanes.back().get());
                        sig.push_back(roughSignal<T>(n, 31u + uint32_t(c), 0.3 + 0.05 * c));
                        // The bursts built into roughSignal begin at index 9000, beyond these 4096
                        // values, so the overdriven stretch has to be added by hand.
                        for (size_t k = 1500; k < 2500; ++k) sig.back()[k] *= T(6);  // clamps
                    }
                    // Must come before the interleaving below: the lanes read the copy in inter
                    // while the single modulators read sig, and both have to see the NaN.
                    if (channels > 2) sig[2][3000] = std::numeric_limits<T>::quiet_NaN();
                    // The stride may exceed the channel count; the unused lanes then stay at zero.
                    // Channel c of frame k sits at k * stride + c, so with stride 8, channel 2 of
                    // frame 3 is element 26.
                    std::vector<T> inter(n * size_t(stride), T(0));
                    for (size_t k = 0; k < n; ++k)
                        for (int c = 0; c < channels; ++c)
                            inter[k * size_t(stride) + size_t(c)] = sig[c][k];
                    const size_t chunk = hold == 3 ? 8 * 29 : 8 * 29 / hold;
                    std::vector<std::vector<uint8_t>> got(static_cast<size_t>(channels)),
                        want(static_cast<size_t>(channels));
                    std::vector<uint8_t*> outs(static_cast<size_t>(channels));
                    for (size_t pos = 0; pos + chunk <= n; pos += chunk) {
                        const size_t bytes = chunk * hold / 8;
                        for (int c = 0; c < channels; ++c) {
                            got[c].assign(bytes, 0);
                            want[c].assign(bytes, 0);
                            // Taken after assign, which may move the buffer.
                            outs[c] = got[c].data();
                            alone[c]->process(sig[c].data() + pos, want[c].data(), chunk);
                        }
                        // The chunk counts frames, so the offset into inter is pos times the
                        // stride, and the result is the bytes written per channel, not their sum.
                        ASSERT_EQ(sdmLanesProcess<T>(path, type, mods.data(), channels,
                                                     inter.data() + pos * size_t(stride),
                                                     outs.data(), chunk),
                                  bytes);
                        for (int c = 0; c < channels; ++c)
                            ASSERT_EQ(got[c], want[c])
                                << "type " << kTypeName[type] << " hold " << hold << " channel "
                                << c << " of " << channels << " at value " << pos;
                    }
                    for (int c = 0; c < channels; ++c) {
                        // Channel 2 exists only when there are more than two channels, and then it
                        // has the NaN. Its output bytes were already compared in the loop above.
                        if (c == 2) continue;  // NaN states never compare equal
                        // Equal states after the last call show that the lanes write each
                        // channel's state back into its own modulator, where the next call picks
                        // it up.
                        EXPECT_EQ(lanes[c]->s1, alone[c]->s1);
                        EXPECT_EQ(lanes[c]->s2, alone[c]->s2);
                        EXPECT_EQ(lanes[c]->s3, alone[c]->s3);
                        EXPECT_EQ(lanes[c]->s4, alone[c]->s4);
                        EXPECT_EQ(lanes[c]->s5, alone[c]->s5);
                        EXPECT_EQ(lanes[c]->seed, alone[c]->seed);
                    }
                }
            }
        }
    }
}

}  // namespace
