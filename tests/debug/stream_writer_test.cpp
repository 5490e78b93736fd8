// Capture writers: the header bytes, the sizes written at closing, and ffmpeg (a reader
// nobody here wrote) reading every kind of file the writers make.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "debug/stream_writer.h"

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    return bytes;
}

uint32_t le16(const std::vector<uint8_t>& b, size_t o) { return b[o] | (b[o + 1] << 8); }
uint32_t le32(const std::vector<uint8_t>& b, size_t o) {
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (uint32_t(b[o + 3]) << 24);
}
uint64_t be64(const std::vector<uint8_t>& b, size_t o) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b[o + i];
    return v;
}
std::string text(const std::vector<uint8_t>& b, size_t o, size_t n) {
    return std::string(reinterpret_cast<const char*>(b.data() + o), n);
}

template <typename Writer> bool makeFile(const std::string& path, int32_t channels, int32_t rate,
                                         int32_t type, const std::vector<size_t>& blocks,
                                         uint8_t fill = 0) {
    Writer w;
    w.channels = channels;
    w.sample_rate = rate;
    w.sample_type = type;
    if (!w.open(path.c_str())) return false;
    for (size_t size : blocks) {
        std::vector<uint8_t> block(size, fill);
        for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>(fill + i * 7);
        if (w.write(block.data(), block.size()) != size) return false;
    }
    w.close();
    return w.file == nullptr;
}

// ---------------------------------------------------------------- ffmpeg
std::string run(const std::string& command) {
    std::string out;
#ifdef _WIN32
    (void)command;
    return out;
#else
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
#endif
}

bool haveFfprobe() {
#ifdef _WIN32
    return false;  // a Linux program; the native build runs these checks
#else
    static const bool have = run("ffprobe -version 2>/dev/null").rfind("ffprobe version", 0) == 0;
    return have;
#endif
}

// The value of "key" in ffprobe's JSON (numbers come quoted or not, depending on the field).
std::string jsonField(const std::string& json, const std::string& key) {
    const std::string k = "\"" + key + "\": ";
    size_t at = json.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (json[at] == '"') {
        const size_t end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    const size_t end = json.find_first_of(",\n}", at);
    return json.substr(at, end - at);
}

struct Probe {
    std::string codec;
    int channels = 0;
    long rate = 0;
    long frames = 0;          // duration_ts: frames in the stream's time base
    long decoded_bytes = -1;  // what ffmpeg decodes to 32-bit PCM
};

Probe probe(const std::string& path) {
    Probe p;
    const std::string json = run("ffprobe -v error -show_streams -of json '" + path + "'");
    p.codec = jsonField(json, "codec_name");
    p.channels = std::atoi(jsonField(json, "channels").c_str());
    p.rate = std::atol(jsonField(json, "sample_rate").c_str());
    p.frames = std::atol(jsonField(json, "duration_ts").c_str());
    p.decoded_bytes =
        std::atol(run("ffmpeg -v error -i '" + path + "' -f s32le - 2>/dev/null | wc -c").c_str());
    return p;
}

// ---------------------------------------------------------------- sample widths
TEST(SampleWidths, EveryPublishedTypeAndTheRest) {
    struct Row {
        int32_t type, container, valid;
    } rows[] = {
        {ASIOSTInt16MSB, 16, 16},
        {ASIOSTInt16LSB, 16, 16},
        {ASIOSTInt24MSB, 24, 24},
        {ASIOSTInt24LSB, 24, 24},
        {ASIOSTInt32MSB, 32, 32},
        {ASIOSTInt32LSB, 32, 32},
        {ASIOSTFloat32MSB, 32, 32},
        {ASIOSTFloat32LSB, 32, 32},
        {ASIOSTFloat64MSB, 64, 64},
        {ASIOSTFloat64LSB, 64, 64},
        {ASIOSTInt32MSB16, 32, 16},
        {ASIOSTInt32LSB16, 32, 16},
        {ASIOSTInt32MSB18, 32, 18},
        {ASIOSTInt32LSB18, 32, 18},
        {ASIOSTInt32MSB20, 32, 20},
        {ASIOSTInt32LSB20, 32, 20},
        {ASIOSTInt32MSB24, 32, 24},
        {ASIOSTInt32LSB24, 32, 24},
        {ASIOSTDSDInt8LSB1, 1, 1},
        {ASIOSTDSDInt8MSB1, 1, 1},
        {ASIOSTDSDInt8NER8, 8, 8},
        // Gaps in the published list and values far outside it.
        {5, 0, 0},
        {7, 0, 0},
        {12, 0, 0},
        {15, 0, 0},
        {21, 0, 0},
        {28, 0, 0},
        {31, 0, 0},
        {34, 0, 0},
        {39, 0, 0},
        {41, 0, 0},
        {-1, 0, 0},
        {0x7fffffff, 0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(sample_container_bits(r.type), r.container) << "type " << r.type;
        EXPECT_EQ(sample_valid_bits(r.type), r.valid) << "type " << r.type;
    }
}

// ---------------------------------------------------------------- WAV
TEST(WAVEWriter, StereoInt32HeaderByteForByte) {
    const std::string path = "swt_stereo_int32.wav";
    ASSERT_TRUE(makeFile<WAVEWriter>(path, 2, 44100, ASIOSTInt32LSB, {4096, 4096, 4096}));
    const auto b = readFile(path);
    ASSERT_EQ(b.size(), 68u + 12288u);
    const uint8_t expected[68] =
        {
            'R',  'I',  'F',  'F',  0x3C, 0x30, 0x00, 0x00,  // 12348
            'W',  'A',  'V',  'E',  'f',  'm',  't',  ' ',
            40,   0,    0,    0,    0xFE, 0xFF,  // extensible
            2,    0,                             // channels
            0x44, 0xAC, 0x00, 0x00,              // 44100
            0x20, 0x62, 0x05, 0x00,              // 352800 bytes per second
            8,    0,                             // block alignment
            32,   0,    22,   0,    32,   0,     // bits, extension size, valid bits
            0,    0,    0,    0,                 // channel mask
            0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71,  // PCM sub-format
            'd',  'a',  't',  'a',  0x00, 0x30, 0x00, 0x00,  // 12288
        };
    for (size_t i = 0; i < sizeof expected; ++i) EXPECT_EQ(b[i], expected[i]) << "byte " << i;
    // The samples follow exactly as they were handed over.
    EXPECT_EQ(b[68], 0);
    EXPECT_EQ(b[69], 7);
    EXPECT_EQ(b[68 + 4096 + 1], 7);
}

struct WaveCase {
    const char* name;
    int32_t type, channels, rate;
    uint32_t align, bits, valid;
    bool is_float;
    const char* codec;  // as ffmpeg names it (unused where ffmpeg misreads the widths)
};

const WaveCase kWaveCases[] = {
    {"int16", ASIOSTInt16LSB, 2, 48000, 4, 16, 16, false, "pcm_s16le"},
    {"int24", ASIOSTInt24LSB, 2, 96000, 6, 24, 24, false, "pcm_s24le"},
    {"int24_mono", ASIOSTInt24MSB, 1, 44100, 3, 24, 24, false, "pcm_s24le"},
    {"int32_8ch", ASIOSTInt32LSB, 8, 192000, 32, 32, 32, false, "pcm_s32le"},
    {"int32lsb24", ASIOSTInt32LSB24, 2, 44100, 8, 32, 24, false, "pcm_s32le"},
    {"int32msb20", ASIOSTInt32MSB20, 3, 88200, 12, 32, 20, false, "pcm_s32le"},
    {"float32", ASIOSTFloat32LSB, 2, 44100, 8, 32, 32, true, "pcm_f32le"},
    {"float64", ASIOSTFloat64LSB, 1, 44100, 8, 64, 64, true, "pcm_f64le"},
    {"float64_stereo", ASIOSTFloat64MSB, 2, 352800, 16, 64, 64, true, "pcm_f64le"},
    {"int32_768k", ASIOSTInt32LSB, 2, 768000, 8, 32, 32, false, "pcm_s32le"},
};

class WaveFormats : public ::testing::TestWithParam<WaveCase> {};

TEST_P(WaveFormats, HeaderAndIndependentReader) {
    const WaveCase& c = GetParam();
    const std::string path = std::string("swt_") + c.name + ".wav";
    const uint32_t frames = 300;  // three blocks of 100 frames
    const size_t block = 100 * c.align;
    ASSERT_TRUE(makeFile<WAVEWriter>(path, c.channels, c.rate, c.type, {block, block, block}));
    const auto b = readFile(path);
    ASSERT_EQ(b.size(), 68 + 3 * block);
    EXPECT_EQ(le16(b, 22), uint32_t(c.channels));
    EXPECT_EQ(le32(b, 24), uint32_t(c.rate));
    EXPECT_EQ(le32(b, 28), c.rate * c.align);
    EXPECT_EQ(le16(b, 32), c.align);
    EXPECT_EQ(le16(b, 34), c.bits);
    EXPECT_EQ(le16(b, 38), c.valid);
    EXPECT_EQ(b[44], c.is_float ? 3 : 1);
    EXPECT_EQ(le32(b, 64), 3 * block);
    EXPECT_EQ(le32(b, 4), b.size() - 8);

    if (!haveFfprobe()) GTEST_SKIP() << "ffprobe not on PATH";
    const Probe p = probe(path);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.rate, c.rate);
    if (c.valid < c.bits) {
        // ffmpeg takes its codec from the valid bits of the extension instead of the
        // container width, so it cuts a 32-bit container into 24-bit samples and miscounts
        // the frames; the header above is the format's own layout, so only the fields
        // ffmpeg reads as written are compared here.
        return;
    }
    EXPECT_EQ(p.codec, c.codec);
    EXPECT_EQ(p.frames, long(frames));
    EXPECT_EQ(p.decoded_bytes, long(frames) * c.channels * 4);
}

INSTANTIATE_TEST_SUITE_P(Types, WaveFormats, ::testing::ValuesIn(kWaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WAVEWriter, EdgeCasesOfTheSizes) {
    struct Row {
        const char* name;
        int32_t type, channels;
        std::vector<size_t> blocks;
        uint32_t riff, data, align, bits;
    } rows[] = {
        // Nothing written: only the header.
        {"empty", ASIOSTInt32LSB, 2, {}, 60, 0, 8, 32},
        // A type outside the table: widths 0, the bytes still land as given.
        {"unknown_type", 99, 2, {}, 60, 0, 0, 0},
        // An odd byte count gets no pad byte.
        {"odd", ASIOSTInt24LSB, 1, {3, 3, 3}, 69, 9, 3, 24},
        // Empty writes add nothing.
        {"zero_blocks", ASIOSTInt16LSB, 1, {0, 2, 0}, 62, 2, 2, 16},
    };
    for (const Row& r : rows) {
        const std::string path = std::string("swt_edge_") + r.name + ".wav";
        makeFile<WAVEWriter>(path, r.channels, 44100, r.type, r.blocks);
        const auto b = readFile(path);
        ASSERT_EQ(b.size(), 68 + r.data) << r.name;
        EXPECT_EQ(le32(b, 4), r.riff) << r.name;
        EXPECT_EQ(le32(b, 64), r.data) << r.name;
        EXPECT_EQ(le16(b, 32), r.align) << r.name;
        EXPECT_EQ(le16(b, 34), r.bits) << r.name;
    }
}

// ASIO hands 32-bit containers with fewer valid bits over right-justified; the file holds
// them left-justified, as WAVE_FORMAT_EXTENSIBLE means, and ffmpeg decodes the true level.
TEST(WAVEWriter, ShortSamplesInWideContainersAreLeftJustified) {
    struct Row {
        const char* name;
        int32_t type;
        int32_t sample;    // as ASIO has it
        uint32_t in_file;  // the 32-bit word in the file
    } rows[] = {
        {"24_in_32", ASIOSTInt32LSB24, -0x123456, 0},
        {"16_in_32", ASIOSTInt32LSB16, 0x1234, 0x12340000u},
        {"20_in_32", ASIOSTInt32MSB20, 0x54321, 0x54321000u},
        {"full_32", ASIOSTInt32LSB, 0x12345678, 0x12345678u},
    };
    rows[0].in_file = uint32_t(-0x123456) << 8;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = std::string("swt_justified_") + r.name + ".wav";
        WAVEWriter w;
        w.channels = 1;
        w.sample_rate = 48000;
        w.sample_type = r.type;
        w.left_justify = true;
        ASSERT_TRUE(w.open(path.c_str()));
        std::vector<int32_t> block(4800, r.sample);
        const std::vector<int32_t> kept = block;
        // Whole blocks, and one sample split between two writes.
        const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
        ASSERT_EQ(w.write(bytes, 4798 * 4 + 1), 4798u * 4 + 1);
        ASSERT_EQ(w.write(bytes + 4798 * 4 + 1, 7), 7u);
        EXPECT_EQ(block, kept) << "the caller's block is left as it was";
        w.close();
        const auto b = readFile(path);
        ASSERT_EQ(b.size(), 68u + 4800 * 4);
        EXPECT_EQ(le32(b, 68), r.in_file);
        EXPECT_EQ(le32(b, 68 + 4798 * 4), r.in_file);
        EXPECT_EQ(le32(b, b.size() - 4), r.in_file);
        if (!haveFfprobe()) continue;
        // ffmpeg 5 picks a codec from the valid bits (a 24-bit float, or 16-bit samples at
        // twice the frames); read as the 32-bit container, the samples have their level.
        const std::string decoded = run("ffmpeg -v error -c:a pcm_s32le -i '" + path +
                                        "' -f s32le - 2>/dev/null | od -An -t x4 -N 4");
        char want[16];
        std::snprintf(want, sizeof want, "%08x", r.in_file);
        EXPECT_NE(decoded.find(want), std::string::npos) << decoded;
    }
}

// Past the size limit a WAV capture turns into RF64 (the limit is made small here instead of
// writing 4 GiB); below it, it stays plain WAVE. ffmpeg reads both to the last frame.
TEST(WAVEWriter, LargeCapturesBecomeRf64) {
    for (const bool large : {false, true}) {
        SCOPED_TRACE(large ? "past the limit" : "below the limit");
        const std::string path = large ? "swt_rf64.wav" : "swt_not_rf64.wav";
        WAVEWriter w;
        w.channels = 2;
        w.sample_rate = 44100;
        w.sample_type = ASIOSTInt16LSB;
        w.rf64_room = true;
        w.size_limit = 40000;
        ASSERT_TRUE(w.open(path.c_str()));
        const size_t frames = large ? 20000 : 9000;  // 80000 or 36000 bytes
        std::vector<uint8_t> block(frames * 4, 0x11);
        ASSERT_EQ(w.write(block.data(), block.size()), block.size());
        w.close();
        EXPECT_EQ(w.isRf64(), large);
        const auto b = readFile(path);
        ASSERT_EQ(b.size(), 104 + frames * 4);
        EXPECT_EQ(text(b, 0, 4), large ? "RF64" : "RIFF");
        EXPECT_EQ(text(b, 12, 4), large ? "ds64" : "fmt ");
        EXPECT_EQ(text(b, large ? 48 : 60, 4), large ? "fmt " : "JUNK");
        EXPECT_EQ(text(b, 96, 4), "data");
        if (!haveFfprobe()) continue;
        const Probe p = probe(path);
        EXPECT_EQ(p.codec, "pcm_s16le");
        EXPECT_EQ(p.frames, long(frames));
        EXPECT_EQ(p.decoded_bytes, long(frames) * 2 * 4);
    }
}

// A host that dies mid-capture never closes the writer: what is on disk by then must be a
// readable file of all but the last second, as the writer patches its sizes and flushes.
TEST(Writers, CaptureOfAHostThatDiesIsReadable) {
    struct Row {
        const char* name;
        bool dsd;
        int32_t type, rate;
        size_t bytes_per_second;
    } rows[] = {
        {"swt_unclosed.wav", false, ASIOSTInt32LSB, 44100, 44100 * 8},
        {"swt_unclosed.dff", true, ASIOSTDSDInt8MSB1, 2822400, 2822400 / 8 * 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WAVEWriter wav;
        DSDIFFWriter dff;
        wav.rf64_room = true;  // as the logging wrapper makes them
        StreamWriter& w = r.dsd ? static_cast<StreamWriter&>(dff) : wav;
        w.channels = 2;
        w.sample_rate = r.rate;
        w.sample_type = r.type;
        ASSERT_TRUE(w.open(r.name));
        // Two and a half seconds in blocks of a tenth.
        std::vector<uint8_t> block(r.bytes_per_second / 10, 0x69);
        for (int i = 0; i < 25; ++i) ASSERT_EQ(w.write(block.data(), block.size()), block.size());
        const auto b = readFile(r.name);  // as the crash left it
        const size_t start = r.dsd ? 130 : 104;
        const uint64_t said = r.dsd ? be64(b, start - 8) : le32(b, start - 4);
        EXPECT_GE(said, 2 * r.bytes_per_second) << "sizes at most a second behind";
        EXPECT_LE(said + start, b.size()) << "and never past what is on disk";
        EXPECT_EQ(r.dsd ? be64(b, 4) + 12 : le32(b, 4) + 8, said + start);
        if (haveFfprobe()) {
            const std::string json =
                run(std::string("ffprobe -v error -show_streams -of json '") + r.name + "'");
            EXPECT_EQ(jsonField(json, "channels"), "2") << json;
        }
        w.close();
        remove(r.name);
    }
}

// ---------------------------------------------------------------- DSDIFF
TEST(DSDIFFWriter, StereoDsd64HeaderByteForByte) {
    const std::string path = "swt_stereo_dsd64.dff";
    ASSERT_TRUE(makeFile<DSDIFFWriter>(path, 2, 2822400, ASIOSTDSDInt8MSB1, {1024, 1024}));
    const auto b = readFile(path);
    ASSERT_EQ(b.size(), 130u + 2048u);
    std::vector<uint8_t> expected;
    auto put = [&](const char* s, size_t n) { expected.insert(expected.end(), s, s + n); };
    auto putBe = [&](uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) expected.push_back(uint8_t(v >> (8 * i)));
    };
    put("FRM8", 4), putBe(130 + 2048 - 12, 8), put("DSD ", 4);
    put("FVER", 4), putBe(4, 8), putBe(0x01050000, 4);
    put("PROP", 4), putBe(74, 8), put("SND ", 4);
    put("FS  ", 4), putBe(4, 8), putBe(2822400, 4);
    put("CHNL", 4), putBe(10, 8), putBe(2, 2), put("C000C001", 8);
    put("CMPR", 4), putBe(20, 8), put("DSD ", 4), putBe(14, 1), put("not compressed", 14),
        putBe(0, 1);
    put("DSD ", 4), putBe(2048, 8);
    ASSERT_EQ(expected.size(), 130u);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(b[i], expected[i]) << "byte " << i;
}

TEST(DSDIFFWriter, ChannelIdentifiersAndSizesFollowTheCount) {
    struct Row {
        int32_t channels;
        uint64_t prop, chnl, data_start;
        const char* last_id;
    } rows[] = {
        {1, 70, 6, 126, "C000"},
        {6, 90, 26, 146, "C005"},
        {12, 114, 50, 170, "C011"},
    };
    for (const Row& r : rows) {
        const std::string path = "swt_ids_" + std::to_string(r.channels) + ".dff";
        ASSERT_TRUE(makeFile<DSDIFFWriter>(path, r.channels, 5644800, ASIOSTDSDInt8MSB1, {}));
        const auto b = readFile(path);
        ASSERT_EQ(b.size(), r.data_start);
        EXPECT_EQ(be64(b, 36), r.prop);
        EXPECT_EQ(be64(b, 68), r.chnl);
        EXPECT_EQ(text(b, 78 + 4 * (r.channels - 1), 4), r.last_id);
        EXPECT_EQ(text(b, r.data_start - 12, 4), "DSD ");
        EXPECT_EQ(be64(b, r.data_start - 8), 0u);
        EXPECT_EQ(be64(b, 4), r.data_start - 12);
    }
}

TEST(DSDIFFWriter, OddSoundDataGetsOnePadByteThatOnlyTheFormCounts) {
    struct Row {
        std::vector<size_t> blocks;
        uint64_t sound;
        bool padded;
    } rows[] = {
        {{3}, 3, true},
        {{1, 2, 2}, 5, true},
        {{2, 2}, 4, false},
        {{}, 0, false},
    };
    for (const Row& r : rows) {
        const std::string path = "swt_pad_" + std::to_string(r.sound) + ".dff";
        ASSERT_TRUE(makeFile<DSDIFFWriter>(path, 1, 2822400, ASIOSTDSDInt8MSB1, r.blocks, 0x69));
        const auto b = readFile(path);
        const size_t start = 126;
        ASSERT_EQ(b.size(), start + r.sound + (r.padded ? 1 : 0));
        EXPECT_EQ(be64(b, start - 8), r.sound);
        EXPECT_EQ(be64(b, 4), b.size() - 12);
        if (r.padded) {
            EXPECT_EQ(b.back(), 0);
        }
        EXPECT_EQ(b.size() % 2, 0u);
    }
}

// The sizes come from 64-bit positions: a capture that has passed 4 GiB (made sparse here
// by moving the writer's position) keeps exact DSDIFF sizes; WAV turns RF64 or says "to
// the end".
TEST(Writers, PositionsBeyondFourGibibytes) {
    const int64_t beyond = (int64_t(1) << 32) + 5;  // an odd end, so DSDIFF pads
    {
        DSDIFFWriter w;
        w.channels = 2;
        w.sample_rate = 2822400;
        w.sample_type = ASIOSTDSDInt8MSB1;
        ASSERT_TRUE(w.open("swt_big.dff"));
        ASSERT_TRUE(stream_seek(w.file, beyond - 1, SEEK_SET));
        ASSERT_EQ(w.write("\x69", 1), 1u);
        w.close();
        FILE* f = fopen("swt_big.dff", "rb");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> head(130);
        ASSERT_EQ(fread(head.data(), 1, head.size(), f), head.size());
        ASSERT_TRUE(stream_seek(f, 0, SEEK_END));
        const int64_t length = stream_tell(f);
        fclose(f);
        remove("swt_big.dff");
        EXPECT_EQ(length, beyond + 1);
        EXPECT_EQ(be64(head, 122), uint64_t(beyond - 130));
        EXPECT_EQ(be64(head, 4), uint64_t(beyond + 1 - 12));
    }
    // Past 32-bit sizes a WAV file with room for it becomes RF64: the sizes go to the ds64
    // chunk, the 32-bit fields say so. Without the room the fields say "to the end".
    const int64_t past = (int64_t(1) << 32) + 200;  // a RIFF size that 32 bits cannot hold
    for (const bool room : {false, true}) {
        SCOPED_TRACE(room ? "with room for RF64" : "without room");
        WAVEWriter w;
        w.channels = 2;
        w.sample_rate = 44100;
        w.sample_type = ASIOSTInt32LSB;
        w.rf64_room = room;
        ASSERT_TRUE(w.open("swt_big.wav"));
        ASSERT_TRUE(stream_seek(w.file, past - 1, SEEK_SET));
        ASSERT_EQ(w.write("\0", 1), 1u);
        w.close();
        const auto head = [] {
            std::vector<uint8_t> h(104);
            FILE* f = fopen("swt_big.wav", "rb");
            if (f && fread(h.data(), 1, h.size(), f) != h.size()) h.clear();
            if (f) fclose(f);
            return h;
        }();
        remove("swt_big.wav");
        ASSERT_EQ(head.size(), 104u);
        if (!room) {
            EXPECT_EQ(text(head, 0, 4), "RIFF");
            EXPECT_EQ(le32(head, 4), 0xFFFFFFFFu);
            EXPECT_EQ(le32(head, 64), 0xFFFFFFFFu);
            continue;
        }
        EXPECT_EQ(text(head, 0, 4), "RF64");
        EXPECT_EQ(le32(head, 4), 0xFFFFFFFFu);
        EXPECT_EQ(text(head, 12, 4), "ds64");
        EXPECT_EQ(le32(head, 16), 28u);
        auto le64 = [&](size_t o) { return le32(head, o) | uint64_t(le32(head, o + 4)) << 32; };
        EXPECT_EQ(le64(20), uint64_t(past - 8));
        EXPECT_EQ(le64(28), uint64_t(past - 104));
        EXPECT_EQ(le64(36), uint64_t(past - 104) / 8);
        EXPECT_EQ(text(head, 48, 4), "fmt ");
        EXPECT_EQ(le16(head, 48 + 10), 2u) << "the format chunk moved whole";
        EXPECT_EQ(text(head, 96, 4), "data");
        EXPECT_EQ(le32(head, 100), 0xFFFFFFFFu);
    }
}

TEST(Writers, OpenFailsWhereNoFileCanBeMade) {
    const char* bad = "swt_no_such_dir/sub/x";
    WAVEWriter wav;
    wav.channels = 2;
    wav.sample_type = ASIOSTInt32LSB;
    EXPECT_FALSE(wav.open(bad));
    EXPECT_EQ(wav.file, nullptr);
    EXPECT_EQ(wav.write("abcd", 4), 0u);
    wav.close();  // harmless on a writer that never opened
    DSDIFFWriter dff;
    dff.channels = 2;
    EXPECT_FALSE(dff.open(bad));
    EXPECT_FALSE(dff.open(nullptr));
    dff.close();
}

struct DsdCase {
    const char* name;
    int32_t channels, rate;
    size_t bytes_per_channel;
};

class DsdFiles : public ::testing::TestWithParam<DsdCase> {};

TEST_P(DsdFiles, IndependentReaderSeesChannelsRateAndLength) {
    const DsdCase& c = GetParam();
    if (!haveFfprobe()) GTEST_SKIP() << "ffprobe not on PATH";
    const std::string path = std::string("swt_ff_") + c.name + ".dff";
    const size_t block = c.bytes_per_channel / 4 * c.channels;
    ASSERT_TRUE(makeFile<DSDIFFWriter>(path, c.channels, c.rate, ASIOSTDSDInt8MSB1,
                                       {block, block, block, block}, 0x69));
    const Probe p = probe(path);
    EXPECT_EQ(p.codec, "dsd_msbf");
    EXPECT_EQ(p.channels, c.channels);
    // ffmpeg reports DSD as one sample per byte, at an eighth of the one-bit rate.
    EXPECT_EQ(p.rate, c.rate / 8);
    EXPECT_EQ(p.frames, long(c.bytes_per_channel));
    EXPECT_EQ(p.decoded_bytes, long(c.bytes_per_channel) * c.channels * 4);
}

const DsdCase kDsdCases[] = {
    {"mono_dsd64", 1, 2822400, 4096},
    {"stereo_dsd64", 2, 2822400, 8192},
    {"stereo_dsd128_48k", 2, 6144000, 4096},
    {"six_dsd256", 6, 11289600, 2048},
    {"stereo_dsd512", 2, 22579200, 16384},
    {"three_odd", 3, 2822400, 4 * 341},  // odd sound data: the pad byte must not disturb
};

INSTANTIATE_TEST_SUITE_P(Layouts, DsdFiles, ::testing::ValuesIn(kDsdCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
