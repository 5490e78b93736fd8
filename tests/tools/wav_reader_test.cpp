// kl_render's WAV reader: the files it plays decode to left-justified samples, and cut or
// lying files are refused or read only as far as they go, whatever their chunk sizes say.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/render/wav_reader.h"

// GCC 12 (the cross compiler) sees writes "into a region of size 0" in these growing
// builders once they are inlined; a known false alarm of its stringop checks.
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace {

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void putId(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }

// RIFF, a 16-byte fmt chunk and whatever chunks follow.
Bytes wav(int bits, int channels, const Bytes& chunks, uint16_t format = 1) {
    Bytes b;
    putId(b, "RIFF");
    put(b, 0, 4);  // the reader does not need the RIFF size
    putId(b, "WAVE");
    putId(b, "fmt ");
    put(b, 16, 4);
    put(b, format, 2);
    put(b, uint32_t(channels), 2);
    put(b, 44100, 4);
    put(b, 44100 * uint32_t(channels * bits / 8), 4);
    put(b, uint32_t(channels * bits / 8), 2);
    put(b, uint32_t(bits), 2);
    b.insert(b.end(), chunks.begin(), chunks.end());
    return b;
}

Bytes chunk(const char* id, uint32_t claimed, const Bytes& body) {
    Bytes b;
    putId(b, id);
    put(b, claimed, 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(WavReader, DecodesSixteenAndTwentyFourBitsLeftJustified) {
    wav_t w;
    std::string error;
    const Bytes pcm16 = wav(16, 2, chunk("data", 8, {0x01, 0x80, 0xFF, 0x7F, 0, 0, 0x34, 0x12}));
    ASSERT_TRUE(parseWav(pcm16.data(), pcm16.size(), &w, &error)) << error;
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 44100);
    EXPECT_EQ(w.samples, (std::vector<int32_t>{int32_t(0x80010000u), 0x7FFF0000, 0, 0x12340000}));
    // An odd chunk before the data is skipped with its pad byte.
    const Bytes pcm24 =
        wav(24, 1, chunk("LIST", 3, {1, 2, 3, 0}) + chunk("data", 6, {1, 2, 3, 4, 5, 0x86}));
    ASSERT_TRUE(parseWav(pcm24.data(), pcm24.size(), &w, &error)) << error;
    EXPECT_EQ(w.samples, (std::vector<int32_t>{0x03020100, int32_t(0x86050400u)}));
}

TEST(WavReader, CutAndLyingFilesStayInBounds) {
    struct row_t {
        const char* what;
        Bytes file;
        bool readable;
        size_t samples;          // when readable
        uint64_t missing_bytes = 0;  // when readable
    };
    const Bytes two_samples = chunk("data", 4, {1, 2, 3, 4});
    const row_t rows[] = {
        // 45 bytes: the last chunk's odd size reaches the end, so its pad byte would not.
        {"odd last chunk that ends the file", wav(16, 1, chunk("junk", 1, {7})), false, 0},
        {"odd last chunk, then a lone byte", wav(16, 1, chunk("junk", 1, {7, 0})), false, 0},
        {"chunk longer than the file", wav(16, 1, chunk("junk", 0xFFFFFFFF, {1, 2, 3})), false, 0},
        {"chunk header cut", wav(16, 1, Bytes{'d', 'a', 't', 'a', 4}), false, 0},
        {"data longer than the file", wav(16, 1, chunk("data", 0xFFFFFFF0, {1, 2, 3, 4, 5})), true,
         2, 0xFFFFFFF0u - 4},
        {"data of half a frame", wav(16, 2, chunk("data", 2, {1, 2})), true, 0, 2},
        {"data cut within a frame", wav(24, 2, chunk("data", 12, Bytes(10, 1))), true, 2, 6},
        {"data after a chunk", wav(16, 1, chunk("junk", 2, {0, 0}) + two_samples), true, 2, 0},
        // A writer that could not go back leaves the size all ones: the data runs to the end.
        {"data of unknown length", wav(16, 1, chunk("data", 0xFFFFFFFF, {1, 2, 3, 4})), true, 2, 0},
        {"float of 16 bits", wav(16, 1, two_samples, 3), false, 0},
        {"integers of 64 bits", wav(64, 1, Bytes(8, 1)), false, 0},
        {"eight bits", wav(8, 1, two_samples), false, 0},
        {"no channels", wav(16, 0, two_samples), false, 0},
        {"fmt chunk cut", Bytes{'R', 'I', 'F', 'F', 0,   0,  0, 0, 'W', 'A', 'V',
                                'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,   1,   0},
         false, 0},
        {"fmt chunk too small",
         Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'} + chunk("fmt ", 8, Bytes(8, 1)),
         false, 0},
        {"not RIFF", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, 0},
        {"shorter than a RIFF header", Bytes{'R', 'I', 'F', 'F'}, false, 0},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        // An exact-size copy, so that any read past its end is one past the allocation.
        const std::unique_ptr<uint8_t[]> exact(new uint8_t[row.file.size() + !row.file.size()]);
        std::memcpy(exact.get(), row.file.data(), row.file.size());
        wav_t w;
        std::string error;
        EXPECT_EQ(parseWav(exact.get(), row.file.size(), &w, &error), row.readable) << error;
        if (row.readable) {
            EXPECT_EQ(w.samples.size(), row.samples);
            EXPECT_EQ(w.missing_bytes, row.missing_bytes);
        }
    }
    EXPECT_EQ(wav(16, 1, chunk("junk", 1, {7})).size(), 45u);
}

// 32-bit integers as they are; float full scale (1.0) at 2^31 like kl_analyse reads it,
// clipped beyond, NaN as silence; plain and extensible headers alike.
TEST(WavReader, DecodesThirtyTwoBitIntegersAndFloats) {
    const auto f32 = [](float v) {
        Bytes b(4);
        std::memcpy(b.data(), &v, 4);
        return b;
    };
    const auto f64 = [](double v) {
        Bytes b(8);
        std::memcpy(b.data(), &v, 8);
        return b;
    };
    const struct {
        const char* what;
        int bits;
        uint16_t format;
        Bytes data;
        std::vector<int32_t> samples;
    } rows[] = {
        {"int32", 32, 1, {0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0x80}, {0x12345678, INT32_MIN}},
        {"float32", 32, 3, f32(0.5f) + f32(-0.25f) + f32(0.0f), {0x40000000, -0x20000000, 0}},
        {"float32 at and beyond full scale",
         32,
         3,
         f32(1.0f) + f32(-1.0f) + f32(3.0f) + f32(-7.5f),
         {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN}},
        {"float32 NaN", 32, 3, f32(std::nanf("")), {0}},
        {"float64", 64, 3, f64(0.125) + f64(-0.5), {0x10000000, -0x40000000}},
        {"float64 rounded", 64, 3, f64(1.0 / 3.0), {715827883}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes body = chunk("data", uint32_t(row.data.size()), row.data);
        for (bool extensible : {false, true}) {
            Bytes file = wav(row.bits, 1, body, row.format);
            if (extensible) {
                // The same fmt chunk as WAVE_FORMAT_EXTENSIBLE: 40 bytes, the sub-format's
                // first two bytes are the format.
                file = wav(row.bits, 1, {}, 0xFFFE);
                file[16] = 40;
                Bytes extension(24, 0);
                extension[0] = 22;  // cbSize
                extension[2] = uint8_t(row.bits);
                extension[8] = uint8_t(row.format);
                file = file + extension + body;
            }
            wav_t w;
            std::string error;
            ASSERT_TRUE(parseWav(file.data(), file.size(), &w, &error)) << error << extensible;
            EXPECT_EQ(w.samples, row.samples) << extensible;
            EXPECT_EQ(w.missing_bytes, 0u);
        }
    }
}

}  // namespace
