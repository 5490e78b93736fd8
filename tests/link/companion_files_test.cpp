// The simulator's file readers: a DSF and a DSDIFF file made here byte by byte must give
// back the interleaved MSB-first frames they hold, and cut or lying files must be refused
// or read only as far as they go.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/companion/companion.h"

// GCC 12 (the cross compiler) sees writes "into a region of size 0" in these growing
// builders once they are inlined; a known false alarm of its stringop checks.
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace {

void putLe(std::vector<uint8_t>& v, uint64_t x, int n) {
    const size_t at = v.size();
    v.resize(at + n);
    for (int i = 0; i < n; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void putBe(std::vector<uint8_t>& v, uint64_t x, int n) {
    const size_t at = v.size();
    v.resize(at + n);
    for (int i = 0; i < n; ++i) v[at + i] = uint8_t(x >> (8 * (n - 1 - i)));
}
void putId(std::vector<uint8_t>& v, const char* id) {
    const size_t at = v.size();
    v.resize(at + 4);
    std::memcpy(v.data() + at, id, 4);
}
void putByte(std::vector<uint8_t>& v, uint8_t b) { putLe(v, b, 1); }

uint8_t frameByte(uint64_t i, int j) { return uint8_t(i * 5 + j * 77 + 9); }

constexpr int kChannels = 2;
constexpr uint64_t kBytesPerChannel = 5000;  // two DSF blocks, the second one padded
constexpr uint32_t kRate = 2822400;

std::vector<uint8_t> makeDsf() {
    const uint64_t block = 4096, blocks = 2;
    std::vector<uint8_t> f;
    putId(f, "DSD ");
    putLe(f, 28, 8);
    putLe(f, 0, 8);  // file size: not needed by the reader
    putLe(f, 0, 8);
    putId(f, "fmt ");
    putLe(f, 52, 8);
    putLe(f, 1, 4);  // version
    putLe(f, 0, 4);  // raw DSD
    putLe(f, 2, 4);  // stereo
    putLe(f, kChannels, 4);
    putLe(f, kRate, 4);
    putLe(f, 1, 4);  // LSB first
    putLe(f, kBytesPerChannel * 8, 8);
    putLe(f, block, 4);
    putLe(f, 0, 4);
    putId(f, "data");
    putLe(f, 12 + block * blocks * kChannels, 8);
    for (uint64_t b = 0; b < blocks; ++b)
        for (int j = 0; j < kChannels; ++j)
            for (uint64_t k = 0; k < block; ++k) {
                const uint64_t i = b * block + k;
                putByte(f, i < kBytesPerChannel ? g_bit_reverse[frameByte(i, j)] : 0);
            }
    return f;
}

std::vector<uint8_t> makeDsdiff() {
    std::vector<uint8_t> prop;
    putId(prop, "SND ");
    putId(prop, "FS  ");
    putBe(prop, 4, 8);
    putBe(prop, kRate, 4);
    putId(prop, "CHNL");
    putBe(prop, 10, 8);
    putBe(prop, kChannels, 2);
    putId(prop, "SLFT");
    putId(prop, "SRGT");
    putId(prop, "CMPR");
    putBe(prop, 5, 8);  // "DSD " plus an empty name, padded to even
    putId(prop, "DSD ");
    putByte(prop, 0);
    putByte(prop, 0);
    std::vector<uint8_t> body;
    putId(body, "DSD ");
    putId(body, "FVER");
    putBe(body, 4, 8);
    putBe(body, 0x01050000, 4);
    putId(body, "PROP");
    putBe(body, prop.size(), 8);
    body.insert(body.end(), prop.begin(), prop.end());
    putId(body, "DSD ");
    putBe(body, kBytesPerChannel * kChannels, 8);
    for (uint64_t i = 0; i < kBytesPerChannel; ++i)
        for (int j = 0; j < kChannels; ++j) putByte(body, frameByte(i, j));
    std::vector<uint8_t> f;
    putId(f, "FRM8");
    putBe(f, body.size(), 8);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

void expectFrames(file_source_t& src, uint64_t frames) {
    EXPECT_EQ(src.channels(), kChannels);
    EXPECT_EQ(src.rate(), int32_t(kRate));
    ASSERT_EQ(src.framesTotal(), frames);
    std::vector<uint8_t> out(frames * kChannels);
    EXPECT_EQ(src.read(out.data(), frames + 10), frames);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < frames; ++i)
        for (int j = 0; j < kChannels; ++j) wrong += out[i * kChannels + j] != frameByte(i, j);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(src.read(out.data(), 1), 0u);  // at the end
}

TEST(CompanionFiles, DsfAndDsdiffGiveTheirFrames) {
    {
        file_source_t src;
        std::string error;
        ASSERT_TRUE(src.parseDsf(makeDsf(), &error)) << error;
        expectFrames(src, kBytesPerChannel);
    }
    {
        file_source_t src;
        std::string error;
        ASSERT_TRUE(src.parseDsdiff(makeDsdiff(), &error)) << error;
        expectFrames(src, kBytesPerChannel);
    }
}

// Cut files and lying sizes: refused, or read as far as the bytes go, never past them.
TEST(CompanionFiles, CutAndLyingFilesStayInBounds) {
    struct row_t {
        const char* what;
        bool dsf;
        size_t keep;      // bytes kept (0: all)
        size_t patch_at;  // offset of an 8-byte size to overwrite (0: none)
        bool readable;
        uint64_t max_frames;     // at most this many frames when readable
        uint64_t value = ~0ull;  // what goes to patch_at, in the file's byte order
    };
    const uint64_t all = kBytesPerChannel;
    const row_t rows[] = {
        {"DSF cut to its first header", true, 28, 0, false, 0},
        {"DSF cut inside fmt", true, 60, 0, false, 0},
        {"DSF with no sample data", true, 92, 0, true, 0},
        {"DSF cut inside the first block", true, 92 + 3000, 0, true, 0},
        {"DSF cut inside the second block group", true, 92 + 8192 + 100, 0, true, 4096},
        {"DSF data size huge", true, 0, 84, true, all},
        {"DSF header size huge", true, 0, 4, false, 0},
        {"DSF fmt size wrong", true, 0, 32, false, 0},
        {"DSF data size below its own header", true, 0, 84, true, 0, 5},
        {"DSDIFF cut to its form header", false, 16, 0, false, 0},
        {"DSDIFF cut inside PROP", false, 50, 0, false, 0},
        {"DSDIFF cut inside DSD data", false, 120 + 1001, 0, true, all},
        {"DSDIFF form size huge", false, 0, 4, true, all},
        {"DSDIFF FVER size huge", false, 0, 20, false, 0},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<uint8_t> f = row.dsf ? makeDsf() : makeDsdiff();
        if (row.keep) f.resize(row.keep);
        for (int k = 0; row.patch_at && k < 8; ++k)
            f[row.patch_at + k] = uint8_t(row.value >> (8 * (row.dsf ? k : 7 - k)));
        file_source_t src;
        std::string error;
        const bool ok = row.dsf ? src.parseDsf(f, &error) : src.parseDsdiff(f, &error);
        EXPECT_EQ(ok, row.readable) << error;
        if (!ok) continue;
        EXPECT_LE(src.framesTotal(), row.max_frames);
        EXPECT_LE(src.framesTotal() * kChannels, f.size());
        std::vector<uint8_t> out(src.framesTotal() * kChannels + 1);
        EXPECT_EQ(src.read(out.data(), src.framesTotal() + 1), src.framesTotal());
    }
}

TEST(CompanionFiles, ToneIsBalancedAndDeterministic) {
    // A first-order loop around a sine: about as many ones as zeros, the same every time.
    tone_source_t a(2, kRate, 1000, 0.5), b(2, kRate, 1000, 0.5);
    std::vector<uint8_t> x(2 * 44100), y(2 * 44100);
    a.read(x.data(), 44100);
    b.read(y.data(), 44100);
    EXPECT_EQ(x, y);
    uint64_t ones = 0;
    for (uint8_t v : x) ones += __builtin_popcount(v);
    const double share = double(ones) / (x.size() * 8);
    EXPECT_NEAR(share, 0.5, 0.01);
}

}  // namespace
