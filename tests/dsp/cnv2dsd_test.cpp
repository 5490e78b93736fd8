// Conversion engine: build refusals, rebuilds and teardown, the order conversions around
// the converters, the option slots, and byte equality of the threaded engine with each
// channel's converter run alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif

#include "asio/asio_buffers.h"
#include "dsp/cnv2dsd.h"
#include "dsp/converters.h"
#include "dsp/sdm_lanes.h"
#include "platform/platform.h"

namespace {

// Threads of this process; -1 where the system gives no cheap way to count them.
int threadCount() {
#if defined(__linux__)
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
#else
    return -1;
#endif
}

// Workers told to stop end on their own; give the scheduler a fair while to let them go
// before calling the count wrong. Returns the last count seen.
int settleThreadCount(int want) {
    int n = threadCount();
    for (int i = 0; i < 1000 && n != want; ++i) {
        plat::Sleep(5);
        n = threadCount();
    }
    return n;
}

struct setup_t {
    int32_t channels;
    int32_t in_type;
    double in_rate;
    uint64_t in_size;  // samples per half
    int32_t out_type;
    double out_rate;
    uint64_t out_size;
};

// An input and an output set with halves of their own, as the proxy's buffer sets have.
struct rig_t {
    asio_buffers_t inp, out;
    cnv2dsd_t engine;

    explicit rig_t(const setup_t& s) {
        fill(inp, s.channels, s.in_type, s.in_rate, s.in_size);
        fill(out, s.channels, s.out_type, s.out_rate, s.out_size);
        engine.setInput(&inp);
        engine.setOutput(&out);
    }
    ~rig_t() {
        engine.release();
        inp.freeBuffers();
        out.freeBuffers();
    }
    static void fill(asio_buffers_t& set, int32_t n, int32_t type, double rate, uint64_t size) {
        set.setNumChannels(n);
        set.setSampleType(type);
        set.setRate(rate);
        set.setBufferSize(size);
        EXPECT_TRUE(set.allocateBuffers());
    }
    static uint8_t* half(asio_buffers_t& set, int ch, int h) {
        return static_cast<uint8_t*>(set.buffer_infos[ch].buffers[h]);
    }
};

std::vector<uint8_t> firstBytes(const uint8_t* p, size_t n) { return {p, p + n}; }

bool nothingBuilt(const cnv2dsd_t& e) {
    return e.channel_count == 0 && e.float_channels == nullptr && e.double_channels == nullptr;
}

const setup_t kPcm64 = {2, ASIOSTInt32LSB, 44100, 64, ASIOSTDSDInt8MSB1, 2822400, 4096};

// ---------------------------------------------------------------- options

TEST(EngineOptions, SlotsOutsideTheFiveAreIgnored) {
    cnv2dsd_t e;
    EXPECT_FALSE(e.isActive());
    for (int32_t s = 0; s < cnv2dsd_t::kOptionSlots; ++s) EXPECT_EQ(e.options[s], 0);
    e.setOption(7, 1);
    e.setOption(-1, 1);
    e.setOption(5, 1);
    for (int32_t s = 0; s < cnv2dsd_t::kOptionSlots; ++s) EXPECT_EQ(e.options[s], 0) << s;
    e.setOption(4, -12345);
    e.setOption(2, true);
    EXPECT_EQ(e.options[4], -12345);
    EXPECT_EQ(e.options[2], 1);
    e.setOption(2, false);
    EXPECT_EQ(e.options[2], 0);
}

TEST(EngineOptions, ActiveFlagIsTheLowByte) {
    struct row {
        int value;
        bool active;
    } rows[] = {{1, true}, {0, false}, {0x100, false}, {0x101, true}, {-1, true}, {0x80, true}};
    cnv2dsd_t e;
    for (const row& r : rows) {
        e.setActive(r.value);
        EXPECT_EQ(e.isActive(), r.active) << r.value;
    }
}

// Every sample-and-hold code reaches the converters as its factor, unknown codes as 8.
TEST(EngineOptions, HoldCodeGivesTheConvertersHoldFactor) {
    struct row {
        int32_t code;
        int32_t factor;
    } rows[] = {{0, 1}, {1, 8}, {2, 4}, {3, 2}, {5, 8}, {-1, 8}, {4, 8}};
    for (const row& r : rows) {
        rig_t rig(kPcm64);
        rig.engine.setOption(cnv2dsd_t::kSlotHold, r.code);
        ASSERT_TRUE(rig.engine.build()) << r.code;
        ASSERT_NE(rig.engine.float_channels, nullptr);
        for (int c = 0; c < rig.engine.channel_count; ++c)
            EXPECT_EQ(rig.engine.float_channels[c].converter->hold_factor, r.factor) << r.code;
    }
}

// ---------------------------------------------------------------- build and release

TEST(EngineBuild, RefusalsLeaveNothingBuilt) {
    struct row {
        const char* name;
        std::function<void(rig_t&)> spoil;
        // clang-format off
    } rows[] = {
        {"no input set", [](rig_t& r) { r.engine.setInput(nullptr); }},
        {"no output set", [](rig_t& r) { r.engine.setOutput(nullptr); }},
        {"no channels", [](rig_t& r) { r.inp.num_channels = 0; r.out.num_channels = 0; }},
        {"negative channels", [](rig_t& r) { r.inp.num_channels = -2; r.out.num_channels = -2; }},
        {"2 in, 4 out", [](rig_t& r) { r.out.num_channels = 4; }},
        // Written around setNumChannels, as a careless caller could.
        {"more channels than descriptors",
         [](rig_t& r) { r.inp.num_channels = 9; r.out.num_channels = 9; }},
        // The set still owns the half it no longer shows, and frees it.
        {"null input half", [](rig_t& r) { r.inp.buffer_infos[1].buffers[1] = nullptr; }},
        {"null output half", [](rig_t& r) { r.out.buffer_infos[0].buffers[0] = nullptr; }},
        // 64 frames at 64 times the rate need 512 bytes; 4088 samples hold 511.
        {"output half too small", [](rig_t& r) { r.out.buffer_size = 4088; }},
        {"unknown modulator", [](rig_t& r) { r.engine.setOption(cnv2dsd_t::kSlotModulator, 5); }},
        {"float samples of 8 bytes", [](rig_t& r) { r.inp.setSampleType(ASIOSTFloat64LSB); }},
        // Hold 8 exceeds the rate ratio 4: the PCM path of this converter has nothing to do.
        {"hold above the rate ratio",
         [](rig_t& r) {
             r.inp.setRate(705600);
             r.engine.setOption(cnv2dsd_t::kSlotHold, 1);
         }},
        {"no input rate", [](rig_t& r) { r.inp.setRate(0); }},
        {"input rate not a number", [](rig_t& r) { r.inp.setRate(std::nan("")); }},
    };
    // clang-format on
    const int base = threadCount();
    for (const row& r : rows) {
        for (bool dbl : {false, true}) {
            rig_t rig(kPcm64);
            rig.engine.setOption(cnv2dsd_t::kSlotPrecision, dbl);
            // An earlier good build must go too: build starts by releasing it.
            ASSERT_TRUE(rig.engine.build()) << r.name;
            r.spoil(rig);
            EXPECT_FALSE(rig.engine.build()) << r.name;
            EXPECT_TRUE(nothingBuilt(rig.engine)) << r.name;
            EXPECT_TRUE(rig.engine.process(0)) << r.name;
            if (base >= 0) {
                EXPECT_EQ(settleThreadCount(base), base) << r.name;
            }
            // Back to the two channels that own halves, so that the rig frees them all.
            rig.inp.num_channels = 2;
            rig.out.num_channels = 2;
        }
    }
}

TEST(EngineBuild, RebuildLeavesOneSetOfWorkers) {
    {
        // A runtime that starts a helper thread of its own with the first thread (TSan does)
        // has done so before the count is taken.
        plat::Thread t;
        ASSERT_TRUE(t.start([](void*) {}, nullptr));
        ASSERT_TRUE(t.join(10000));
    }
    const int base = threadCount();
    const simd_path_t detected = g_sdm_simd;
    simd_path_t paths[3];
    const int path_count = sdmSimdPaths(paths);
    for (int pi = 0; pi < path_count; ++pi) {
        g_sdm_simd = paths[pi];
        const bool lanes = paths[pi] != simd_path_t::scalar;
        {
            rig_t rig({8, ASIOSTInt32LSB, 44100, 64, ASIOSTDSDInt8MSB1, 2822400, 4096});
            ASSERT_TRUE(rig.engine.build());
            ASSERT_TRUE(rig.engine.build());
            EXPECT_EQ(rig.engine.channel_count, 8);
            // Lanes: the buffer-switch thread converts all channels; else a share per
            // channel, the first on the buffer-switch thread.
            EXPECT_EQ(rig.engine.usesLanes(), lanes);
            EXPECT_EQ(rig.engine.workerCount(), lanes ? 0 : 7);
            if (base >= 0) {
                const int want = base + rig.engine.workerCount();
                EXPECT_EQ(settleThreadCount(want), want);
            }
            EXPECT_TRUE(rig.engine.process(0));
            EXPECT_TRUE(rig.engine.process(1));
            // Destroyed with its workers still built.
        }
        if (base >= 0) {
            EXPECT_EQ(settleThreadCount(base), base);
        }
    }
    g_sdm_simd = detected;
    if (base < 0) GTEST_SKIP() << "no thread count on this system";
}

// The lanes' width by the channels: AVX-512 only where they need more than one AVX2 group.
TEST(EngineBuild, LaneWidthFollowsTheChannels) {
    const simd_path_t detected = g_sdm_simd;
    struct row {
        int32_t channels;
        bool dbl;
        simd_path_t on_avx512;
    };
    const row rows[] = {{2, true, simd_path_t::avx2},
                        {4, true, simd_path_t::avx2},
                        {5, true, simd_path_t::avx512},
                        {8, true, simd_path_t::avx512},
                        {8, false, simd_path_t::avx2}};
    simd_path_t paths[3];
    const int path_count = sdmSimdPaths(paths);
    for (int pi = 0; pi < path_count; ++pi) {
        g_sdm_simd = paths[pi];
        for (const row& r : rows) {
            rig_t rig({r.channels, ASIOSTInt32LSB, 44100, 64, ASIOSTDSDInt8MSB1, 2822400, 4096});
            rig.engine.setOption(cnv2dsd_t::kSlotPrecision, r.dbl);
            ASSERT_TRUE(rig.engine.build());
            const simd_path_t want = paths[pi] == simd_path_t::avx512 ? r.on_avx512 : paths[pi];
            EXPECT_EQ(rig.engine.lanePath(), want)
                << simdPathName(paths[pi]) << ", " << r.channels << (r.dbl ? " double" : " float");
        }
    }
    g_sdm_simd = detected;
}

TEST(EngineBuild, PrecisionSlotPicksTheArray) {
    rig_t rig(kPcm64);
    struct step {
        bool dbl;
    } steps[] = {{true}, {false}, {true}};
    for (const step& s : steps) {
        rig.engine.setOption(cnv2dsd_t::kSlotPrecision, s.dbl);
        ASSERT_TRUE(rig.engine.build());
        EXPECT_EQ(rig.engine.double_channels != nullptr, s.dbl);
        EXPECT_EQ(rig.engine.float_channels != nullptr, !s.dbl);
        EXPECT_EQ(rig.engine.channel_count, 2);
    }
    // Options change nothing until the next build.
    rig.engine.setOption(cnv2dsd_t::kSlotPrecision, false);
    EXPECT_NE(rig.engine.double_channels, nullptr);
}

TEST(EngineBuild, ReleaseIsHarmlessWhenIdleAndTwice) {
    const int base = threadCount();
    cnv2dsd_t idle;
    EXPECT_TRUE(idle.release());
    EXPECT_TRUE(idle.release());
    EXPECT_TRUE(nothingBuilt(idle));

    rig_t rig(kPcm64);
    ASSERT_TRUE(rig.engine.build());
    EXPECT_TRUE(rig.engine.release());
    EXPECT_TRUE(rig.engine.release());
    EXPECT_TRUE(nothingBuilt(rig.engine));
    if (base >= 0) {
        EXPECT_EQ(settleThreadCount(base), base);
    }
    // And it builds again after a release.
    EXPECT_TRUE(rig.engine.build());
}

// ---------------------------------------------------------------- order conversions

// Before any build, process only brings the input half into the internal order and the
// output half into the device's, and leaves the other half alone.
TEST(EngineOrder, ProcessBeforeBuildOnlyConvertsTheOrder) {
    struct row {
        const char* name;
        int32_t in_type, out_type;
        std::vector<uint8_t> in_after, out_after;  // half 1 after process(1), from 01 69 02 03
    } rows[] = {
        {"LSB-first DSD in",
         ASIOSTDSDInt8LSB1,
         ASIOSTDSDInt8MSB1,
         {0x80, 0x96, 0x40, 0xC0},
         {0x01, 0x69, 0x02, 0x03}},
        {"LSB-first DSD out",
         ASIOSTDSDInt8MSB1,
         ASIOSTDSDInt8LSB1,
         {0x01, 0x69, 0x02, 0x03},
         {0x80, 0x96, 0x40, 0xC0}},
        {"big-endian PCM in",
         ASIOSTInt32MSB,
         ASIOSTDSDInt8MSB1,
         {0x03, 0x02, 0x69, 0x01},
         {0x01, 0x69, 0x02, 0x03}},
        {"little-endian PCM in",
         ASIOSTInt32LSB,
         ASIOSTDSDInt8MSB1,
         {0x01, 0x69, 0x02, 0x03},
         {0x01, 0x69, 0x02, 0x03}},
        {"NER8 both sides",
         ASIOSTDSDInt8NER8,
         ASIOSTDSDInt8NER8,
         {0x01, 0x69, 0x02, 0x03},
         {0x01, 0x69, 0x02, 0x03}},
    };
    const uint8_t pattern[4] = {0x01, 0x69, 0x02, 0x03};
    for (const row& r : rows) {
        // 32 one-bit samples are 4 bytes; one 32-bit sample is 4 bytes; 4 NER8 samples too.
        const uint64_t in_size = asio_buffers_t::bytesPerSample(r.in_type) == 4 ? 1
                                 : r.in_type == ASIOSTDSDInt8NER8               ? 4
                                                                                : 32;
        const uint64_t out_size = r.out_type == ASIOSTDSDInt8NER8 ? 4 : 32;
        rig_t rig({2, r.in_type, 44100, in_size, r.out_type, 2822400, out_size});
        for (int c = 0; c < 2; ++c)
            for (int h = 0; h < 2; ++h) {
                std::memcpy(rig_t::half(rig.inp, c, h), pattern, 4);
                std::memcpy(rig_t::half(rig.out, c, h), pattern, 4);
            }
        EXPECT_TRUE(rig.engine.process(1)) << r.name;
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(firstBytes(rig_t::half(rig.inp, c, 1), 4), r.in_after) << r.name;
            EXPECT_EQ(firstBytes(rig_t::half(rig.out, c, 1), 4), r.out_after) << r.name;
            EXPECT_EQ(std::memcmp(rig_t::half(rig.inp, c, 0), pattern, 4), 0) << r.name;
            EXPECT_EQ(std::memcmp(rig_t::half(rig.out, c, 0), pattern, 4), 0) << r.name;
        }
    }
}

TEST(EngineOrder, ProcessWithoutSetsOrWithABadIndexTouchesNothing) {
    cnv2dsd_t bare;
    EXPECT_TRUE(bare.process(0));
    EXPECT_TRUE(bare.process(1));

    rig_t rig({1, ASIOSTDSDInt8LSB1, 2822400, 64, ASIOSTDSDInt8LSB1, 2822400, 64});
    ASSERT_TRUE(rig.engine.build());
    std::memset(rig_t::half(rig.inp, 0, 0), 0x01, 8);
    std::memset(rig_t::half(rig.out, 0, 0), 0x01, 8);
    for (int32_t index : {2, -1, 0x7FFFFFFF}) EXPECT_TRUE(rig.engine.process(index));
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(rig_t::half(rig.inp, 0, 0)[k], 0x01);
        EXPECT_EQ(rig_t::half(rig.out, 0, 0)[k], 0x01);
    }
}

// ---------------------------------------------------------------- equality with one converter

// Deterministic test signals, different per channel and half.
struct lcg_t {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
};

// mixed: DoP on the odd channels, PCM on the even ones, in the same halves
enum class signal_t { pcm, dsd, dop, mixed };

struct equality_row {
    const char* name;
    int32_t in_type;
    double in_rate;
    uint64_t in_size;
    int32_t out_type;
    double out_rate;
    uint64_t out_size;
    bool dbl;
    int32_t modulator;
    int32_t hold_code;
    signal_t signal;
    int32_t filter = kPcmFilterLinear;
};

// The input half in the internal order (what the converter alone is given) and in the
// set's own order (what the engine is given).
void makeInput(const equality_row& r, int ch, int half_no, std::vector<uint8_t>& internal,
               std::vector<uint8_t>& wire) {
    const uint64_t bps = uint64_t(asio_buffers_t::bytesPerSample(r.in_type));
    lcg_t g{uint32_t(977 * ch + 31 * half_no + 1)};
    if (r.signal == signal_t::dsd) {
        internal.resize((r.in_size + 7) / 8);
        for (auto& b : internal) b = uint8_t(g.next() >> 24);
    } else {
        internal.resize(r.in_size * bps);
        const double f = 400.0 * (ch + 1);
        for (uint64_t i = 0; i < r.in_size; ++i) {
            const double t = double(half_no * r.in_size + i) / r.in_rate;
            const double tone = 0.5 * 2147483647.0 * std::sin(6.283185307179586 * f * t);
            const int32_t v = int32_t(std::lround(tone)) + int32_t(g.next() >> 20);
            uint32_t u = uint32_t(v);
            if (r.signal == signal_t::dop || (r.signal == signal_t::mixed && (ch & 1))) {
                // Two DSD bytes under the alternating marker, the low byte unused.
                const uint8_t marker = (i & 1) ? 0xFA : 0x05;
                u = (uint32_t(marker) << 24) | (g.next() & 0x00FFFF00u);
            }
            for (uint64_t k = 0; k < bps; ++k)
                internal[i * bps + k] = uint8_t(u >> (8 * (4 - bps + k)));
        }
    }
    wire = internal;
    if (r.in_type == ASIOSTDSDInt8LSB1)
        for (auto& b : wire) b = g_bit_reverse[b];
    else if (asio_buffers_t::isMsbFirstType(r.in_type) && !asio_buffers_t::isDsdType(r.in_type))
        for (uint64_t i = 0; i < r.in_size; ++i)
            for (uint64_t k = 0; k < bps; ++k) wire[i * bps + k] = internal[i * bps + bps - 1 - k];
}

template <typename T> std::unique_ptr<CNVDSDConverter<T>> aloneConverter(const equality_row& r) {
    const int32_t hold = cnv2dsd_t::holdFactor(r.hold_code);
    if (asio_buffers_t::isDsdType(r.in_type))
        return std::make_unique<DSDDSDConverter<T>>(r.modulator, int32_t(r.in_rate), r.in_size / 8,
                                                    hold, int32_t(r.out_rate));
    return std::make_unique<PCMDSDConverter<T>>(r.modulator, int32_t(r.in_rate), r.in_size,
                                                uint64_t(asio_buffers_t::bytesPerSample(r.in_type)),
                                                hold, int32_t(r.out_rate), r.filter);
}

template <typename T> void runEquality(const equality_row& r, int32_t channels) {
    SCOPED_TRACE(testing::Message() << r.name << ", " << channels << " channels");
    rig_t rig({channels, r.in_type, r.in_rate, r.in_size, r.out_type, r.out_rate, r.out_size});
    rig.engine.setOption(cnv2dsd_t::kSlotModulator, r.modulator);
    rig.engine.setOption(cnv2dsd_t::kSlotPrecision, r.dbl);
    rig.engine.setOption(cnv2dsd_t::kSlotHold, r.hold_code);
    rig.engine.setUpsampling(r.filter);
    ASSERT_TRUE(rig.engine.build());

    std::vector<std::unique_ptr<CNVDSDConverter<T>>> alone;
    for (int c = 0; c < channels; ++c) alone.push_back(aloneConverter<T>(r));
    const uint64_t out_bytes = rig.out.channelBytes();
    std::vector<uint8_t> internal, wire, expect(out_bytes);

    for (int n = 0; n < 6; ++n) {  // several halves, alternating
        const int h = n & 1;
        std::vector<std::vector<uint8_t>> inputs(static_cast<size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            makeInput(r, c, n, inputs[size_t(c)], wire);
            std::memcpy(rig_t::half(rig.inp, c, h), wire.data(), wire.size());
        }
        ASSERT_TRUE(rig.engine.process(h));
        for (int c = 0; c < channels; ++c) {
            // The engine leaves its input half in the internal order.
            EXPECT_EQ(std::memcmp(rig_t::half(rig.inp, c, h), inputs[size_t(c)].data(),
                                  inputs[size_t(c)].size()),
                      0)
                << "input half " << n << " channel " << c;
            std::fill(expect.begin(), expect.end(), rig.out.idleByte());
            alone[size_t(c)]->process(inputs[size_t(c)].data(), expect.data());
            if (r.out_type == ASIOSTDSDInt8LSB1)
                for (auto& b : expect) b = g_bit_reverse[b];
            ASSERT_EQ(std::memcmp(rig_t::half(rig.out, c, h), expect.data(), out_bytes), 0)
                << "half " << n << " channel " << c;
        }
    }
}

const equality_row kEqualityRows[] = {
    {"PCM 44.1k to DSD64, float, A", ASIOSTInt32LSB, 44100, 128, ASIOSTDSDInt8MSB1, 2822400, 8192,
     false, 0, 0, signal_t::pcm},
    {"big-endian PCM 48k to DSD64, double, D, hold 2", ASIOSTInt32MSB, 48000, 128,
     ASIOSTDSDInt8MSB1, 3072000, 8192, true, 3, 3, signal_t::pcm},
    {"24-bit PCM 88.2k to DSD128 LSB-first out, float, B, hold 4", ASIOSTInt24LSB, 88200, 64,
     ASIOSTDSDInt8LSB1, 5644800, 4096, false, 1, 2, signal_t::pcm},
    {"DoP 176.4k re-modulated to DSD128, double, C", ASIOSTInt32LSB, 176400, 64, ASIOSTDSDInt8MSB1,
     5644800, 2048, true, 2, 0, signal_t::dop},
    {"DoP and PCM 176.4k side by side to DSD128, float, D", ASIOSTInt32LSB, 176400, 64,
     ASIOSTDSDInt8MSB1, 5644800, 2048, false, 3, 0, signal_t::mixed},
    {"PCM 44.1k to DSD512 in several blocks, double, B", ASIOSTInt32LSB, 44100, 32,
     ASIOSTDSDInt8MSB1, 22579200, 16384, true, 1, 0, signal_t::pcm},
    {"PCM 44.1k to DSD1024 (1024 values per sample), float, D", ASIOSTInt32LSB, 44100, 32,
     ASIOSTDSDInt8MSB1, 45158400, 32768, false, 3, 0, signal_t::pcm},
    {"LSB-first DSD64 to DSD128, double, C", ASIOSTDSDInt8LSB1, 2822400, 2048, ASIOSTDSDInt8MSB1,
     5644800, 4096, true, 2, 0, signal_t::dsd},
    {"DSD128 to DSD64 LSB-first out, float, A, hold 8", ASIOSTDSDInt8MSB1, 5644800, 4096,
     ASIOSTDSDInt8LSB1, 2822400, 2048, false, 0, 1, signal_t::dsd},
    // The steep filter: its own state per channel, chunks across the lane blocks.
    {"steep: PCM 44.1k to DSD64, float, A", ASIOSTInt32LSB, 44100, 128, ASIOSTDSDInt8MSB1, 2822400,
     8192, false, 0, 0, signal_t::pcm, kPcmFilterSinc},
    {"steep: big-endian PCM 48k to DSD64, double, D, hold 2", ASIOSTInt32MSB, 48000, 128,
     ASIOSTDSDInt8MSB1, 3072000, 8192, true, 3, 3, signal_t::pcm, kPcmFilterSinc},
    {"steep: 24-bit PCM 88.2k to DSD128 LSB-first out, float, B, hold 4", ASIOSTInt24LSB, 88200, 64,
     ASIOSTDSDInt8LSB1, 5644800, 4096, false, 1, 2, signal_t::pcm, kPcmFilterSinc},
    {"steep: DoP and PCM 176.4k side by side to DSD128, float, D", ASIOSTInt32LSB, 176400, 64,
     ASIOSTDSDInt8MSB1, 5644800, 2048, false, 3, 0, signal_t::mixed, kPcmFilterSinc},
    {"steep: PCM 44.1k to DSD512 in several blocks and chunks, double, C", ASIOSTInt32LSB, 44100,
     600, ASIOSTDSDInt8MSB1, 22579200, 307200, true, 2, 0, signal_t::pcm, kPcmFilterSinc},
    {"steep: PCM 352.8k to DSD64 (factor 8, hold 1), double, A", ASIOSTInt32LSB, 352800, 64,
     ASIOSTDSDInt8MSB1, 2822400, 512, true, 0, 0, signal_t::pcm, kPcmFilterSinc},
};

// With the lanes of every width the CPU has and with a share per channel (the fallback where
// the CPU has no lanes).
TEST(EngineEquality, EveryChannelEqualsItsConverterAlone) {
    const simd_path_t detected = g_sdm_simd;
    simd_path_t paths[3];
    const int path_count = sdmSimdPaths(paths);
    for (int pi = 0; pi < path_count; ++pi) {
        g_sdm_simd = paths[pi];
        for (const equality_row& r : kEqualityRows)
            for (int32_t channels : {1, 2, 5, 8}) {
                SCOPED_TRACE(paths[pi] == simd_path_t::scalar
                                 ? std::string("a share per channel")
                                 : std::string("lanes ") + simdPathName(paths[pi]));
                if (r.dbl) runEquality<double>(r, channels);
                else runEquality<float>(r, channels);
            }
    }
    g_sdm_simd = detected;
}

// An LSB-first DSD half is turned MSB-first before the converters read it: the engine's
// output equals a converter fed the reversed bytes, not the raw ones.
TEST(EngineEquality, LsbFirstDsdInputIsReadMsbFirst) {
    rig_t rig({1, ASIOSTDSDInt8LSB1, 2822400, 1024, ASIOSTDSDInt8MSB1, 2822400, 1024});
    ASSERT_TRUE(rig.engine.build());
    std::vector<uint8_t> raw(128);
    lcg_t g{7};
    // An asymmetric pattern, so that a reversal shows in the filtered output.
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = (g.next() >> 31) ? 0x0F : 0x07;
    std::memcpy(rig_t::half(rig.inp, 0, 0), raw.data(), raw.size());
    ASSERT_TRUE(rig.engine.process(0));

    std::vector<uint8_t> msb(raw);
    for (auto& b : msb) b = g_bit_reverse[b];
    EXPECT_EQ(std::memcmp(rig_t::half(rig.inp, 0, 0), msb.data(), msb.size()), 0);

    std::vector<uint8_t> from_msb(128, 0x69), from_raw(128, 0x69);
    DSDDSDConverter<float> a(0, 2822400, 128, 1, 2822400), b(0, 2822400, 128, 1, 2822400);
    a.process(msb.data(), from_msb.data());
    b.process(raw.data(), from_raw.data());
    ASSERT_NE(from_msb, from_raw);
    EXPECT_EQ(std::memcmp(rig_t::half(rig.out, 0, 0), from_msb.data(), from_msb.size()), 0);
}

}  // namespace
