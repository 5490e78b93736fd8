#include "tools/analyse/audio_file.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>

#include "dsp/dsd_fir.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<unsigned char> readFile(const std::string& path, std::string* error) {
    std::vector<unsigned char> data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return *error = "cannot open " + path, data;
    unsigned char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

uint64_t be(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}
uint64_t le(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// DSD bytes to multibit values at an eighth of the bit rate, as the kernel tests measure
// noise (tests/dsp/signal_util.h, decodeDsdClean): the production filter at the full bit
// rate, then the mean of each 8 values, whose nulls on the multiples of the new rate keep
// the shaped noise far above the audio band from folding into it. In slices, so a long
// DSD512 recording never needs its full-rate values in memory at once; the same values.
std::vector<double> decodeClean(const std::vector<uint8_t>& dsd, int rate_class) {
    dsd_fir_t<double> f;
    f.init(rate_class, 1);
    std::vector<double> out(dsd.size());
    constexpr size_t kSlice = 1 << 16;
    std::vector<double> full(kSlice * 8);
    for (size_t at = 0; at < dsd.size(); at += kSlice) {
        const size_t n = std::min(kSlice, dsd.size() - at);
        f.filter(dsd.data() + at, n, full.data());
        for (size_t i = 0; i < n; ++i) {
            double acc = 0;
            for (size_t k = 0; k < 8; ++k) acc += full[8 * i + k];
            out[at + i] = acc / 8.0;
        }
    }
    return out;
}

bool takeDsd(std::vector<std::vector<uint8_t>> bytes, double dsd_rate, audio_t* a,
             std::string* error) {
    char what[160];
    auto times = [&](double base) {
        const double k = dsd_rate / base;
        return k >= 1 && k <= 1024 && k == std::floor(k) && (int64_t(k) & (int64_t(k) - 1)) == 0;
    };
    if (!times(44100 * 64.0) && !times(48000 * 64.0)) {
        std::snprintf(what, sizeof what, "%.0f Hz is not a DSD rate (64 x 44100 or 48000, times 2^k)",
                      dsd_rate);
        return *error = what, false;
    }
    a->format = "dsd";
    a->dsd_rate = dsd_rate;
    a->rate_class = dsdRateClass(int32_t(std::min(dsd_rate, 2e9)));
    a->rate = dsd_rate / 8.0;  // one value per byte
    a->channels.clear();
    for (auto& b : bytes) a->channels.push_back(decodeClean(b, a->rate_class));
    return true;
}

// DSDIFF: FRM8 "DSD " with PROP/SND (FS, CHNL, CMPR "DSD ") and a DSD chunk of bytes
// interleaved per channel, earliest bit first in the most significant place. Every size is
// checked against what is left of its container.
bool readDsdiff(const std::vector<unsigned char>& d, audio_t* a, std::string* error) {
    if (d.size() < 16 || std::memcmp(d.data(), "FRM8", 4) || std::memcmp(&d[12], "DSD ", 4))
        return *error = "not a DSDIFF file", false;
    int channels = 0;
    double dsd_rate = 0;
    const unsigned char* data = nullptr;
    uint64_t data_size = 0;
    bool compressed = false;
    // A PROP is read only where DSDIFF puts it, in the FRM8 itself: one nested in another
    // would recurse as deep as the file is long.
    auto walk = [&](size_t at, size_t end, bool top, auto&& self) -> bool {
        while (end - at >= 12) {
            const unsigned char* c = &d[at];
            const uint64_t size = be(c + 4, 8);
            if (size > end - at - 12) return *error = "chunk size past its container", false;
            const unsigned char* body = c + 12;
            if (!std::memcmp(c, "PROP", 4)) {
                if (!top || size < 4 || std::memcmp(body, "SND ", 4))
                    return *error = "bad PROP chunk", false;
                if (!self(at + 16, at + 12 + size_t(size), false, self)) return false;
            } else if (!std::memcmp(c, "FS  ", 4) && size >= 4) {
                dsd_rate = double(be(body, 4));
            } else if (!std::memcmp(c, "CHNL", 4) && size >= 2) {
                channels = int(be(body, 2));
            } else if (!std::memcmp(c, "CMPR", 4) && size >= 4) {
                compressed = std::memcmp(body, "DSD ", 4) != 0;
            } else if (!std::memcmp(c, "DSD ", 4)) {
                data = body;
                data_size = size;
            }
            at += 12 + size_t(size) + (size & 1);
            if (at > end) break;
        }
        return true;
    };
    if (!walk(16, d.size(), true, walk)) return false;
    if (compressed) return *error = "compressed DSDIFF (DST) is not read", false;
    if (!data || channels < 1 || channels > 64 || dsd_rate < 2822400)
        return *error = "DSDIFF without sound data, channels or a DSD rate", false;
    const size_t per_channel = size_t(data_size) / size_t(channels);
    std::vector<std::vector<uint8_t>> bytes(size_t(channels), std::vector<uint8_t>(per_channel, 0));
    for (int ch = 0; ch < channels; ++ch)
        for (size_t i = 0; i < per_channel; ++i)
            bytes[size_t(ch)][i] = data[i * size_t(channels) + size_t(ch)];
    a->container = "dsdiff";
    return takeDsd(std::move(bytes), dsd_rate, a, error);
}

// DoP as a DAC sees it: the top byte of each 24-bit word alternates 0x05 and 0xFA, and the
// two bytes below carry sixteen DSD bits, the upper byte the earlier eight. A stream is DoP
// when more than half of every channel's samples continue the alternation (a capture may
// begin or end with PCM silence); the samples that do not carry DSD silence.
bool dopPayload(const std::vector<std::vector<uint32_t>>& words,
                std::vector<std::vector<uint8_t>>* bytes) {
    if (words.empty() || words[0].empty()) return false;
    for (const auto& w : words) {
        size_t fits = 0;
        for (size_t i = 1; i < w.size(); ++i) {
            const uint8_t m = uint8_t(w[i] >> 24), prev = uint8_t(w[i - 1] >> 24);
            fits += (m == 0x05 && prev == 0xFA) || (m == 0xFA && prev == 0x05);
        }
        if (2 * fits <= w.size()) return false;
    }
    bytes->clear();
    for (const auto& w : words) {
        std::vector<uint8_t> b(2 * w.size());
        for (size_t i = 0; i < w.size(); ++i) {
            const uint8_t m = uint8_t(w[i] >> 24);
            const bool dop = m == 0x05 || m == 0xFA;
            b[2 * i] = dop ? uint8_t(w[i] >> 16) : 0x69;
            b[2 * i + 1] = dop ? uint8_t(w[i] >> 8) : 0x69;
        }
        bytes->push_back(std::move(b));
    }
    return true;
}

bool readWav(const std::vector<unsigned char>& d, audio_t* a, std::string* error) {
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(&d[8], "WAVE", 4))
        return *error = "not a RIFF WAVE file", false;
    int format = 0, channels = 0, bits = 0, block = 0;
    double rate = 0;
    const unsigned char* pcm = nullptr;
    size_t pcm_bytes = 0;
    for (size_t at = 12; d.size() - at >= 8;) {
        const unsigned char* c = &d[at];
        const size_t size = size_t(le(c + 4, 4));
        const size_t room = d.size() - at - 8;
        if (!std::memcmp(c, "fmt ", 4)) {
            if (size < 16 || size > room) return *error = "bad fmt chunk", false;
            format = int(le(c + 8, 2));
            channels = int(le(c + 10, 2));
            rate = double(le(c + 12, 4));
            block = int(le(c + 20, 2));
            bits = int(le(c + 22, 2));
            if (format == 0xFFFE && size >= 40) format = int(le(c + 32, 2));
        } else if (!std::memcmp(c, "data", 4)) {
            pcm = c + 8;
            pcm_bytes = std::min(size, room);  // a writer that never finished its sizes
        }
        if (size >= room) break;  // nothing can follow; an odd size's pad would pass the end
        at += 8 + size + (size & 1);
    }
    const int width = bits / 8;
    const bool is_float = format == 3 && (bits == 32 || bits == 64);
    if (!pcm || channels < 1 || channels > 64 || rate <= 0 ||
        !(is_float || (format == 1 && (bits == 16 || bits == 24 || bits == 32))) ||
        block != channels * width)
        return *error = "unsupported WAV format (integer 16/24/32 or float 32/64 bits)", false;
    const size_t frames = pcm_bytes / size_t(block);
    // Integers left-justified to 32 bits: full scale is +-2^31, the DoP marker the top byte.
    std::vector<std::vector<uint32_t>> words;
    if (!is_float) {
        words.assign(size_t(channels), std::vector<uint32_t>(frames));
        for (size_t i = 0; i < frames; ++i)
            for (int ch = 0; ch < channels; ++ch)
                words[size_t(ch)][i] =
                    uint32_t(le(pcm + i * size_t(block) + size_t(ch * width), width)) << (32 - bits);
        std::vector<std::vector<uint8_t>> dsd;
        if (bits >= 24 && dopPayload(words, &dsd)) {
            a->container = "dop";
            a->container_rate = rate;
            if (!takeDsd(std::move(dsd), rate * 16, a, error)) {
                char what[200];
                std::snprintf(what, sizeof what, "DoP at %.0f Hz: %s", rate, error->c_str());
                return *error = what, false;
            }
            return true;
        }
    }
    a->format = "pcm";
    a->container = "wav";
    a->rate = rate;
    a->channels.assign(size_t(channels), std::vector<double>(frames));
    for (size_t i = 0; i < frames; ++i) {
        for (int ch = 0; ch < channels; ++ch) {
            const unsigned char* p = pcm + i * size_t(block) + size_t(ch * width);
            double v;
            if (is_float && bits == 32) {
                float f;
                std::memcpy(&f, p, 4);
                v = 0.5 * f;
            } else if (is_float) {
                double x;
                std::memcpy(&x, p, 8);
                v = 0.5 * x;
            } else {
                v = double(int32_t(words[size_t(ch)][i])) * 0x1p-32;  // +-2^31 lands at +-0.5
            }
            a->channels[size_t(ch)][i] = v;
        }
    }
    return true;
}

double decoderResponse(int rate_class, double dsd_rate, double f) {
    const dsd_fir_detail::taps_t t = dsd_fir_detail::tapsForClass(rate_class);
    std::complex<double> sum(0, 0);
    for (int n = 0; n < t.length; ++n) {
        const double ph = -2.0 * kPi * f * double(n) / dsd_rate;
        sum += dsd_fir_detail::tap(t, n) * std::complex<double>(std::cos(ph), std::sin(ph));
    }
    // the mean of 8 values
    const double x = kPi * f / dsd_rate;
    const double box = x == 0 ? 1.0 : std::fabs(std::sin(8.0 * x) / (8.0 * std::sin(x)));
    return std::abs(sum) * box;
}

}  // namespace

double audio_t::response(double f) const {
    return format == "dsd" ? decoderResponse(rate_class, dsd_rate, f) : 1.0;
}

double decoderBandTop(double dsd_rate) {
    const int rate_class = dsdRateClass(int32_t(std::min(dsd_rate, 2e9)));
    const double pass = decoderResponse(rate_class, dsd_rate, 1000.0);
    double f = 1000.0;
    while (f < dsd_rate / 16 && decoderResponse(rate_class, dsd_rate, f) > pass * 0.70794578)
        f *= 1.01;
    return f;
}

bool parseAudio(const std::vector<unsigned char>& d, audio_t* a, std::string* error) {
    if (d.empty()) return *error = "the file is empty", false;
    if (d.size() >= 4 && !std::memcmp(d.data(), "FRM8", 4)) return readDsdiff(d, a, error);
    return readWav(d, a, error);
}

bool readAudio(const std::string& path, audio_t* a, std::string* error) {
    error->clear();
    const auto d = readFile(path, error);
    if (d.empty() && !error->empty()) return false;
    return parseAudio(d, a, error);
}
