#include "tools/render/wav_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

bool fail(std::string* error, const char* text) {
    *error = text;
    return false;
}

// A float sample as the integer samples are held: full scale 1.0 at 2^31, clipped, NaN as
// silence.
int32_t fromFloat(double v) {
    if (!(v == v)) return 0;
    const double scaled = v * 2147483648.0;
    if (scaled >= 2147483647.0) return INT32_MAX;
    if (scaled <= -2147483648.0) return INT32_MIN;
    return int32_t(std::lround(scaled));
}

int32_t decode(const uint8_t* s, int bits, bool is_float) {
    if (is_float && bits == 32) {
        float f;
        std::memcpy(&f, s, 4);
        return fromFloat(f);
    }
    if (is_float) {
        double d;
        std::memcpy(&d, s, 8);
        return fromFloat(d);
    }
    switch (bits) {
    case 16: return int32_t(uint32_t(le16(s)) << 16);
    case 24: return int32_t(uint32_t(s[0] | s[1] << 8 | s[2] << 16) << 8);
    default: return int32_t(le32(s));
    }
}

}  // namespace

bool parseWav(const uint8_t* data, size_t size, wav_t* out, std::string* error) {
    *out = wav_t{};
    if (size < 12 || std::memcmp(data, "RIFF", 4) || std::memcmp(data + 8, "WAVE", 4))
        return fail(error, "not a RIFF WAVE file");
    int bits = 0, format = 0;
    const uint8_t* pcm = nullptr;
    size_t pcm_bytes = 0;
    uint64_t claimed = 0;
    // Chunks: id, 32-bit size, data padded to an even length. `left` is what follows the
    // chunk header; no step is taken that it does not cover.
    for (size_t at = 12; size - at >= 8;) {
        const uint8_t* c = data + at;
        const size_t chunk = le32(c + 4);
        const size_t left = size - at - 8;
        if (!std::memcmp(c, "fmt ", 4)) {
            if (chunk < 16 || chunk > left) return fail(error, "bad fmt chunk");
            format = le16(c + 8);
            out->channels = le16(c + 10);
            out->rate = le32(c + 12);
            bits = le16(c + 22);
            if (format == 0xFFFE && chunk >= 40) format = le16(c + 32);  // extensible: sub-format
        } else if (!std::memcmp(c, "data", 4)) {
            pcm = c + 8;
            pcm_bytes = chunk > left ? left : chunk;  // a truncated file plays what it has
            // A writer that could not go back to fill in the size leaves all ones: the data
            // then simply runs to the end of the file.
            claimed = chunk == 0xFFFFFFFFu ? pcm_bytes : chunk;
            break;
        }
        if (chunk >= left) break;  // nothing can follow, not even a pad byte and a header
        at += 8 + chunk + (chunk & 1);
    }
    const bool is_float = format == 3 && (bits == 32 || bits == 64);
    const bool is_int = format == 1 && (bits == 16 || bits == 24 || bits == 32);
    if (!(is_float || is_int) || out->channels < 1 || out->channels > 64 || out->rate <= 0)
        return fail(error,
                    "only integer PCM of 16, 24 or 32 bits and float of 32 or 64 bits are played");
    if (!pcm) return fail(error, "no data chunk");
    const size_t width = size_t(bits / 8);
    out->bytes_per_frame = int(width) * out->channels;
    const size_t count = pcm_bytes / (width * size_t(out->channels)) * size_t(out->channels);
    out->missing_bytes = claimed - count * width;
    out->samples.resize(count);
    for (size_t i = 0; i < count; ++i) out->samples[i] = decode(pcm + i * width, bits, is_float);
    return true;
}

bool readWav(const std::string& path, wav_t* out, std::string* error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return *error = "cannot open " + path, false;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return parseWav(data.data(), data.size(), out, error);
}
