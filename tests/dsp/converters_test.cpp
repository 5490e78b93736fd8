// Converters: set-up arithmetic, DoP recognition and unpacking, PCM scaling and
// interpolation, and the converters that must do nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "dsp/converters.h"
#include "tests/dsp/signal_util.h"

// Counts allocations of this test program while a window is open: the conversions must
// not allocate at all. (The replaced operators pair malloc with free; the compiler's
// new/delete pairing check cannot see that.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Runs the DSD-to-DSD and PCM-to-DSD converters on small generated buffers and checks both their
// derived set-up and the bytes they write. A test builds a converter from type, rates, block
// length and hold factor, then reads its public fields or passes a buffer to process() and
// compares the result. Output buffers are often pre-filled with 0xEE, so that a byte written past
// the end, or by a converter that must stay idle, shows up. The replaced allocation operators
// share the two counters here: a test zeroes the count, opens the window, runs process() and
// closes the window before it reads the count.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// A request for zero bytes is raised to one, because malloc(0) may return null and that would be
// taken for exhausted memory and throw. The count goes up before malloc runs, so a failed request
// inside the window counts too.
void* operator new(std::size_t n) {
    if (g_counting) ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the scalar form, which does the counting, so an array allocation counts once and not
// twice.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (g_counting) ++g_allocations;
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Every replaced form of new takes its memory from malloc, so each matching delete has to end in
// free. The sized forms ignore the size, since free does not need it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Multiples of 44100 Hz: 64 * 44100 = 2822400, up to 512 * 44100 = 22579200. The constant below is
// the same 64x step for the other family, 64 * 48000 = 3072000.
constexpr int32_t k64 = 2822400, k128 = 5644800, k256 = 11289600, k512 = 22579200;
constexpr int32_t k64_48 = 3072000;

TEST(ConverterSetup, RateClasses) {
    struct row {
        int32_t rate;
        int32_t rate_class;
    };
    // Class 3 takes in both 256x and 512x. A rate outside the listed steps, such as 45158400
    // (1024x), a PCM rate, zero or a negative value, gives class 0.
    const row rows[] = {{2822400, 1},  {3072000, 1},  {5644800, 2},  {6144000, 2},
                        {11289600, 3}, {12288000, 3}, {22579200, 3}, {24576000, 3},
                        {44100, 0},    {45158400, 0}, {0, 0},        {-2822400, 0}};
    for (const row& r : rows) EXPECT_EQ(dsdRateClass(r.rate), r.rate_class) << r.rate;
}

TEST(ConverterSetup, DsdToDsdHoldAndDecimation) {
    struct row {
        int mul_in, mul_out, hold_factor;
        int32_t n, p, decimation;
    };
    // In each row n * p = 8 * mul_out / mul_in, the output bits owed for one input byte, and p *
    // decimation = 8. The requested hold factor gives way to this: 64x to 128x owes 16 bits and p
    // cannot exceed 8, so a request of 1 becomes 2, while 128x to 64x owes only 4 bits, so a
    // request of 8 becomes 4.
    const row rows[] = {
        {64, 64, 1, 1, 8, 1},  {64, 64, 8, 8, 1, 8},  {64, 128, 1, 2, 8, 1}, {64, 128, 8, 8, 2, 4},
        {64, 512, 1, 8, 8, 1}, {64, 512, 8, 8, 8, 1}, {128, 64, 1, 1, 4, 2}, {128, 64, 8, 4, 1, 8},
        {256, 64, 1, 1, 2, 4}, {256, 64, 8, 2, 1, 8}, {512, 64, 1, 1, 1, 8}, {512, 64, 8, 1, 1, 8},
        {64, 512, 2, 8, 8, 1}, {64, 512, 4, 8, 8, 1}, {64, 128, 4, 4, 4, 2},
    };
    for (int32_t base : {44100, 48000}) {
        for (const row& r : rows) {
            DSDDSDConverter<double> c(0, base * r.mul_in, 64, r.hold_factor, base * r.mul_out);
            EXPECT_TRUE(c.valid());
            EXPECT_EQ(c.hold, r.n) << r.mul_in << "x to " << r.mul_out << "x, c " << r.hold_factor;
            EXPECT_EQ(c.outputs_per_byte, r.p);
            EXPECT_EQ(c.fir.decimation, r.decimation);
            // The work buffer holds one value for each filter output, p for each of the 64 input
            // bytes. Repeating a value n times is left to the modulator, whose own hold must
            // therefore agree with the converter's.
            EXPECT_EQ(c.work_length, uint64_t(r.p) * 64);
            EXPECT_EQ(c.modulator->hold, uint32_t(r.n));
        }
    }
}

TEST(ConverterSetup, PcmInterpolationFactor) {
    struct row {
        int32_t in_rate, out_rate;
        int32_t m[4];  // for hold factor 1, 2, 4, 8
    };
    // M is out_rate / (in_rate * hold) in whole numbers: 2822400 / 44100 = 64 with hold 1 and 8
    // with hold 8. At 705600 Hz with hold 8 the quotient is one half, which truncates to 0 and
    // makes the converter invalid.
    const row rows[] = {
        {44100, k64, {64, 32, 16, 8}},      {48000, k64_48, {64, 32, 16, 8}},
        {44100, k512, {512, 256, 128, 64}}, {88200, k128, {64, 32, 16, 8}},
        {96000, k64_48, {32, 16, 8, 4}},    {352800, k64, {8, 4, 2, 1}},
        {705600, k64, {4, 2, 1, 0}},
    };
    const int32_t holds[4] = {1, 2, 4, 8};
    for (const row& r : rows) {
        for (int h = 0; h < 4; ++h) {
            PCMDSDConverter<float> c(1, r.in_rate, 32, 4, holds[h], r.out_rate);
            EXPECT_EQ(c.interp_factor, r.m[h]) << r.in_rate << " to " << r.out_rate;
            // Unlike the DSD-to-DSD set-up, the PCM path keeps the requested hold factor as it is
            // and lets M absorb the difference.
            EXPECT_EQ(c.hold, holds[h]);
            EXPECT_EQ(c.valid(), r.m[h] > 0);
            // one block of whole output bytes, never more than the half
            EXPECT_EQ(c.work_length, uint64_t(r.m[h]) * converterBlockUnits(32, uint64_t(r.m[h])));
        }
    }
}

TEST(ConverterSetup, DoPConverterExistsOnlyAtDoPRates) {
    struct row {
        int32_t rate;
        bool dop;
    };
    // Both families: 192 kHz carries DSD64 of 48 kHz as 176.4 kHz carries it of 44.1 kHz.
    const row rows[] = {{176400, true},   {352800, true}, {705600, true}, {1411200, true},
                        {192000, true},   {384000, true}, {768000, true}, {1536000, true},
                        {44100, false},   {96000, false}, {88200, false}, {48000, false},
                        {2822400, false}, {176401, false}};
    for (const row& r : rows) {
        for (int32_t out : {k64, 3072000}) {
            PCMDSDConverter<double> c(0, r.rate, 16, 4, 1, out);
            EXPECT_EQ(c.dop != nullptr, r.dop) << r.rate;
            if (c.dop) {
                // A DoP frame carries 16 DSD bits per channel, so the nested converter sees 16
                // times the frame rate: 16 * 176400 = 2822400. Only when that equals the output
                // rate can the bytes pass through; 352800 Hz carries 5644800 and has to be
                // converted for both outputs tried here.
                EXPECT_EQ(c.dop->input_rate, 16 * r.rate);
                EXPECT_EQ(c.dop->passThrough(), 16 * r.rate == out) << r.rate << " to " << out;
            }
        }
    }
    // 176400 Hz DoP into 128x goes through the 64x filter set and N = max(2, hold factor)
    for (int32_t h : {1, 2, 4, 8}) {
        PCMDSDConverter<double> c(2, 176400, 16, 3, h, k128);
        ASSERT_TRUE(c.dop && c.dop->valid());
        EXPECT_EQ(c.dop->fir.R, 14);
        // Going from 64x to 128x owes 16 output bits per byte and the filter yields at most 8
        // values, so the hold cannot drop below 2.
        EXPECT_EQ(c.dop->hold, std::max(2, h));
        // 16 frames with two DSD bytes each.
        EXPECT_EQ(c.dop->unpack_length, 32u);
    }
}

// A buffer of b frames whose samples carry alternating markers in the top byte and
// `payload` bytes below them.
std::vector<uint8_t> dopBuffer(size_t frames, unsigned width, const std::vector<uint8_t>& dsd,
                               bool start_with_fa = false) {
    // The fill value stays visible only in the lowest byte of 4-byte samples, which carries
    // neither marker nor payload. The width must be at least 3, or the index width - 3 below would
    // wrap around.
    std::vector<uint8_t> b(frames * width, 0x11);
    for (size_t i = 0; i < frames; ++i) {
        uint8_t* s = b.data() + i * width;
        // Even frames get 0x05 and odd frames 0xFA; start_with_fa swaps the two, because a stream
        // may begin on either marker.
        s[width - 1] = ((i % 2 == 0) != start_with_fa) ? 0x05 : 0xFA;
        // The earlier DSD byte sits directly under the marker and the later one below it, so dsd
        // must hold at least 2 * frames bytes.
        s[width - 2] = dsd[2 * i];
        s[width - 3] = dsd[2 * i + 1];
    }
    return b;
}

// A linear congruential generator whose unsigned arithmetic wraps at 32 bits. The top byte of the
// state is used because the low bits of such a generator repeat after short periods. The same seed
// gives the same bytes on every run.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = uint8_t(seed >> 24);
    }
    return v;
}

TEST(ConverterDoP, PassThroughIsBitExact) {
    for (unsigned width : {3u, 4u}) {
        for (bool fa_first : {false, true}) {
            PCMDSDConverter<double> c(3, 176400, 64, width, 1, k64);
            // The same converter takes three different buffers in a row, so anything carried over
            // from one buffer into the next would break the equality. 64 frames unpack to 128
            // bytes, and byte 128 is the guard.
            for (int buffer = 0; buffer < 3; ++buffer) {
                const auto dsd = randomBytes(128, 40u + unsigned(buffer));
                const auto in = dopBuffer(64, width, dsd, fa_first);
                std::vector<uint8_t> out(129, 0xEE);
                c.process(in.data(), out.data());
                EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 128), dsd);
                EXPECT_EQ(out[128], 0xEE);
            }
        }
    }
}

TEST(ConverterDoP, TestWindow) {
    const auto dsd = randomBytes(128, 9);
    struct row {
        int32_t rate;
        size_t frames;
        int broken_sample;  // -1: none; its top byte is set to 0x00
        uint8_t broken_to;
        bool dop;
    };
    // Samples are 4 bytes wide, so the marker of sample 31 is byte 31 * 4 + 3 = 127 of the buffer.
    // The pairs of rows around 31 and 32 pin the edge of the window, and the rows with one to
    // three frames pin its lower end.
    const row rows[] = {
        {176400, 64, -1, 0, true},
        {176400, 64, 32, 0x00, true},  // beyond the 32 samples looked at
        {176400, 64, 40, 0x00, true},
        {176400, 64, 31, 0x00, false},  // the last one looked at
        {176400, 64, 0, 0x00, false},
        {176400, 64, 1, 0x05, false},  // two equal markers in a pair
        {705600, 64, -1, 0, true},
        {1411200, 64, -1, 0, true},
        {96000, 64, -1, 0, false},  // no DoP converter at this rate
        {44100, 64, -1, 0, false},
        {176400, 1, 0, 0x00, true},   // one frame: nothing to look at
        {176400, 2, 1, 0x00, false},  // k = 1 still looks at the first pair
        {176400, 3, 1, 0x00, false},
    };
    for (const row& r : rows) {
        auto in = dopBuffer(r.frames, 4, dsd);
        if (r.broken_sample >= 0) in[size_t(r.broken_sample) * 4 + 3] = r.broken_to;
        PCMDSDConverter<double> c(0, r.rate, r.frames, 4, 1, 16 * 176400);
        EXPECT_EQ(c.isDoP(in.data()), r.dop)
            << r.rate << " Hz, " << r.frames << " frames, broken " << r.broken_sample;
    }
    // 16-bit samples cannot carry two DSD bytes
    std::vector<uint8_t> pcm16(64 * 2);
    // The top bytes alternate exactly as DoP markers would, so the refusal must come from the
    // sample width and not from the markers.
    for (size_t i = 0; i < 64; ++i) pcm16[2 * i + 1] = (i % 2) ? 0xFA : 0x05;
    PCMDSDConverter<double> c16(0, 176400, 64, 2, 1, k64);
    EXPECT_FALSE(c16.isDoP(pcm16.data()));
}

TEST(ConverterDoP, DoPIntoAnotherRateIsRemodulated) {
    // 176400 Hz DoP (64x) into 128x: the nested converter filters and re-modulates, and the
    // result equals a DSD-to-DSD conversion of the unpacked bytes.
    for (int type = 0; type < 4; ++type) {
        PCMDSDConverter<float> c(type, 176400, 32, 3, 1, k128);
        // 32 DoP frames unpack to 64 bytes, hence the block of 64 here. At twice the rate they
        // give 128 output bytes. Both converters keep filter and modulator state, so they have to
        // be fed the same buffers in the same order to stay equal.
        DSDDSDConverter<float> plain(type, k64, 64, 1, k128);
        for (int buffer = 0; buffer < 3; ++buffer) {
            const auto dsd = randomBytes(64, 70u + unsigned(buffer));
            const auto in = dopBuffer(32, 3, dsd);
            std::vector<uint8_t> got(129, 0xEE), want(128);
            c.process(in.data(), got.data());
            plain.process(dsd.data(), want.data());
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 128), want);
            EXPECT_EQ(got[128], 0xEE);
        }
    }
}

template <typename T> struct PcmTest : ::testing::Test {};
using Precisions = ::testing::Types<double, float>;
TYPED_TEST_SUITE(PcmTest, Precisions);

TYPED_TEST(PcmTest, FullScaleScalingsAndFirstRamp) {
    struct row {
        unsigned width;
        std::vector<uint8_t> sample;  // little-endian
        double value;
    };
    // The expected value is the signed integer divided by 2 to the power of the sample's bit
    // count, so full scale maps to one half: 0x7FFF in 16 bits gives 32767 / 65536 = 0.5 - 1 /
    // 65536. In float the largest 32-bit sample rounds to exactly 0.5.
    const row rows[] = {
        {4, {0xFF, 0xFF, 0xFF, 0x7F}, 0.49999999976716936},
        {4, {0x00, 0x00, 0x00, 0x80}, -0.5},
        {3, {0xFF, 0xFF, 0x7F}, 0.5 - 1.0 / 16777216.0},
        {3, {0x00, 0x00, 0x80}, -0.5},
        {2, {0xFF, 0x7F}, 0.5 - 1.0 / 65536.0},
        {2, {0x01, 0x00}, 1.0 / 65536.0},
        {4, {0x00, 0x00, 0x00, 0x00}, 0.0},
    };
    for (const row& r : rows) {
        const size_t frames = 8;
        PCMDSDConverter<TypeParam> c(0, 44100, frames, r.width, 1, k64);
        ASSERT_TRUE(c.valid());
        std::vector<uint8_t> in;
        for (size_t i = 0; i < frames; ++i) in.insert(in.end(), r.sample.begin(), r.sample.end());
        std::vector<uint8_t> out(frames * 8);
        c.process(in.data(), out.data());
        const TypeParam x = TypeParam(r.value);
        EXPECT_EQ(c.previous, x) << "width " << r.width;
        // the first frame rises linearly from 0; later frames hold the constant
        const TypeParam* w = c.work.get();
        EXPECT_EQ(w[0], TypeParam(0));
        for (int j = 1; j < 64; ++j) {
            EXPECT_NEAR(double(w[j]), double(x) * j / 64.0, 1e-6 * std::fabs(double(x)) + 1e-12);
            if (x > 0) {
                EXPECT_GT(w[j], w[j - 1]);
            }
        }
        // From the second frame on the previous sample equals the current one, so the interpolated
        // difference is zero and the values can be compared exactly instead of within a tolerance.
        for (size_t j = 64; j < c.work_length; ++j) EXPECT_EQ(w[j], x);
    }
}

TYPED_TEST(PcmTest, InterpolationRunsOneSampleBehind) {
    // Scaled by 2^-32 these are 0.125, -0.25, 0.0625 and 0.0625. The first frame climbs from 0 in
    // steps of 0.015625 and ends at 0.109375; 0.125 itself appears only as the first value of the
    // second frame. The repeated last sample gives a flat frame.
    const std::vector<int32_t> s = {0x20000000, -0x40000000, 0x10000000, 0x10000000};
    const auto in = sig::pcmBytes(s, 4);
    PCMDSDConverter<TypeParam> c(2, 352800, 4, 4, 1, k64);  // M = 8
    ASSERT_EQ(c.interp_factor, 8);
    std::vector<uint8_t> out(4);
    c.process(in.data(), out.data());
    const TypeParam* w = c.work.get();
    TypeParam prev = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const TypeParam x = TypeParam(s[i]) * TypeParam(2.3283064365386963e-10);
        TypeParam phi = 0;
        for (int j = 0; j < 8; ++j) {
            EXPECT_EQ(w[i * 8 + size_t(j)], prev + (x - prev) * phi) << "frame " << i;
            // One eighth is exact in binary, so the accumulated phase has no rounding error and
            // the comparison above can ask for equality.
            phi += TypeParam(1) / TypeParam(8);
        }
        prev = x;
    }
}

TEST(ConverterOutput, ByteCounts) {
    // Each conversion writes exactly the bytes of one output half and nothing more.
    struct row {
        int32_t in_rate, out_rate;
        uint64_t block;
        int32_t hold;
        bool dsd_in;
        size_t bytes;
    };
    // The byte count follows from the rates and block alone: 64 bytes at 128x become 32 at 64x,
    // and 64 PCM frames at 44100 Hz become 64 * 64 / 8 = 512 bytes at 64x, whether the hold factor
    // is 1 or 8.
    const row rows[] = {
        {k128, k64, 64, 1, true, 32},      {k512, k64, 64, 1, true, 8},
        {k64, k512, 64, 1, true, 512},     {k64, k64, 64, 8, true, 64},
        {44100, k64, 64, 1, false, 512},   {44100, k64, 64, 8, false, 512},
        {44100, k512, 16, 1, false, 1024}, {96000, k64_48, 64, 2, false, 256},
    };
    for (const row& r : rows) {
        for (int type = 0; type < 4; ++type) {
            std::unique_ptr<CNVDSDConverter<double>> c;
            std::vector<uint8_t> in;
            if (r.dsd_in) {
                c.reset(new DSDDSDConverter<double>(type, r.in_rate, r.block, r.hold, r.out_rate));
                in = randomBytes(r.block, 1);
            } else {
                c.reset(
                    new PCMDSDConverter<double>(type, r.in_rate, r.block, 4, r.hold, r.out_rate));
                in = sig::pcmBytes(sig::sinePcm(1000, r.in_rate, -6, r.block), 4);
            }
            ASSERT_TRUE(c->valid());
            std::vector<uint8_t> out(r.bytes + 16, 0xEE);
            c->process(in.data(), out.data());
            for (size_t i = r.bytes; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
            // A converted byte may happen to equal 0xEE, so the untouched ones cannot be told
            // apart exactly. Asking for more than half to differ still catches a converter that
            // writes too little.
            size_t touched = 0;
            for (size_t i = 0; i < r.bytes; ++i) touched += out[i] != 0xEE;
            EXPECT_GT(touched, r.bytes / 2);
        }
    }
}

// Equal DSD rates still go through the filter and the modulator, so the bits change. Only DoP that
// already matches the output rate is passed on unchanged.
TEST(ConverterOutput, SameRateIsNotACopy) {
    const auto in = randomBytes(256, 2);
    DSDDSDConverter<double> c(0, k64, 256, 1, k64);
    std::vector<uint8_t> out(256);
    c.process(in.data(), out.data());
    EXPECT_NE(out, in);
}

TEST(ConverterFailure, ConvertersWithoutModulatorLeaveTheOutputAlone) {
    const auto dsd = randomBytes(64, 4);
    const auto dop = dopBuffer(32, 4, dsd);
    const auto pcm = sig::pcmBytes(sig::sinePcm(1000, 44100, -6, 32), 4);
    struct row {
        const char* what;
        // The rows own converters of both kinds through their common base. The input is only
        // borrowed, so the three buffers above have to outlive the rows.
        std::unique_ptr<CNVDSDConverter<float>> c;
        const std::vector<uint8_t>* in;
    };
    std::vector<row> rows;
    rows.push_back({"type 5", std::make_unique<DSDDSDConverter<float>>(5, k64, 64, 1, k128), &dsd});
    rows.push_back(
        {"type -1", std::make_unique<DSDDSDConverter<float>>(-1, k64, 64, 1, k128), &dsd});
    rows.push_back(
        {"PCM type 7", std::make_unique<PCMDSDConverter<float>>(7, 44100, 32, 4, 1, k64), &pcm});
    rows.push_back(
        {"DoP type 9", std::make_unique<PCMDSDConverter<float>>(9, 176400, 32, 4, 1, k128), &dop});
    // Copying DoP bytes needs no modulator, but an unknown type must still silence the converter
    // even when the rates match.
    rows.push_back({"DoP pass-through type 9",
                    std::make_unique<PCMDSDConverter<float>>(9, 176400, 32, 4, 1, k64), &dop});
    rows.push_back(
        {"M = 0", std::make_unique<PCMDSDConverter<float>>(0, 705600, 32, 4, 8, k64), &pcm});
    rows.push_back(
        {"input rate 0", std::make_unique<DSDDSDConverter<float>>(0, 0, 64, 1, k64), &dsd});
    rows.push_back(
        {"input rate 4", std::make_unique<PCMDSDConverter<float>>(0, 4, 32, 4, 1, k64), &pcm});
    rows.push_back({"output below input/8",
                    std::make_unique<DSDDSDConverter<float>>(0, k512, 64, 0, 44100), &dsd});
    rows.push_back(
        {"hold factor 0", std::make_unique<PCMDSDConverter<float>>(0, 44100, 32, 4, 0, k64), &pcm});
    rows.push_back(
        {"width 5", std::make_unique<PCMDSDConverter<float>>(0, 44100, 32, 5, 1, k64), &pcm});
    rows.push_back(
        {"width 1", std::make_unique<PCMDSDConverter<float>>(0, 44100, 32, 1, 1, k64), &pcm});
    // families mixed: P would be 6, beyond what whole-byte decimation can feed
    rows.push_back(
        {"P = 6", std::make_unique<DSDDSDConverter<float>>(0, k64, 64, 4, 3 * k64), &dsd});
    for (row& r : rows) {
        EXPECT_FALSE(r.c->valid()) << r.what;
        std::vector<uint8_t> out(4096, 0xEE);
        r.c->process(r.in->data(), out.data());
        for (uint8_t b : out) ASSERT_EQ(b, 0xEE) << r.what;
    }
    // With M = 0 the PCM path is idle, but DoP at that rate still converts.
    PCMDSDConverter<float> m0(0, 705600, 32, 4, 8, k64);
    // 705600 Hz DoP carries 256x DSD, so 32 frames give 64 bytes and 64x output needs a quarter of
    // them, 16 bytes. The nested converter is valid although the outer PCM path is not.
    ASSERT_TRUE(m0.dop && m0.dop->valid());
    std::vector<uint8_t> dop2 = dopBuffer(32, 4, dsd);
    std::vector<uint8_t> out(16, 0xEE);
    m0.process(dop2.data(), out.data());
    EXPECT_NE(out, std::vector<uint8_t>(16, 0xEE));
}

TEST(ConverterOutput, ConversionsDoNotAllocate) {
    const auto dsd = randomBytes(256, 8);
    const auto dop = dopBuffer(128, 4, dsd);
    const auto pcm = sig::pcmBytes(sig::sinePcm(1000, 44100, -6, 128), 4);
    std::vector<std::unique_ptr<CNVDSDConverter<double>>> cs;
    std::vector<const std::vector<uint8_t>*> ins;
    for (int type = 0; type < 4; ++type) {
        cs.emplace_back(new DSDDSDConverter<double>(type, k64, 256, 1, k512));
        ins.push_back(&dsd);
        cs.emplace_back(new DSDDSDConverter<double>(type, k512, 256, 1, k64));
        ins.push_back(&dsd);
        cs.emplace_back(new PCMDSDConverter<double>(type, 44100, 128, 4, 2, k64));
        ins.push_back(&pcm);
        cs.emplace_back(new PCMDSDConverter<double>(type, 176400, 128, 4, 1, k128));
        ins.push_back(&dop);
        cs.emplace_back(new PCMDSDConverter<double>(type, 176400, 128, 4, 1, k128));
        ins.push_back(&pcm);  // the same converter taking PCM at a DoP rate
    }
    // Sized for the largest case in the list, 256 bytes going from 64x to 512x.
    std::vector<uint8_t> out(256 * 8);
    // Building the converters and buffers allocates, so the count is cleared only after all of
    // that. No gtest macro runs inside the window, because its bookkeeping could allocate and
    // spoil the count.
    g_allocations = 0;
    g_counting = true;
    for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < cs.size(); ++i) cs[i]->process(ins[i]->data(), out.data());
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
}

TEST(ConverterFailure, EmptyBlocksAreHarmless) {
    DSDDSDConverter<double> d(1, k64, 0, 1, k128);
    PCMDSDConverter<double> p(1, 44100, 0, 4, 1, k64);
    PCMDSDConverter<double> q(1, 176400, 0, 4, 1, k64);
    uint8_t out = 0xEE;
    // With a block length of 0 the null input must never be read. The third converter covers the
    // DoP pass-through rate, where the marker test also has nothing to look at.
    d.process(nullptr, &out);
    p.process(nullptr, &out);
    q.process(nullptr, &out);
    EXPECT_EQ(out, 0xEE);
}

}  // namespace
