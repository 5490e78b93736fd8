// kl_analyse: what a recording holds, measured with the same code as the kernel tests' SNR
// table (tests/dsp/signal_util.h): DSD decoded by the production filter, then the tone's
// frequency, level and in-band noise. Reads the virtual DAC's recordings: DSDIFF (native
// DSD or the DoP payload) and PCM WAV.
//   kl_analyse FILE [--tone HZ] [--host-level DBFS] [--source WAV] [--band LO HI] [--json]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/converters.h"
#include "tests/dsp/signal_util.h"

namespace {

void usage(FILE* to) {
    std::fprintf(
        to,
        "usage: kl_analyse FILE [--tone HZ] [--host-level DBFS] [--source WAV] [--band LO HI] "
        "[--json]\n"
        "  FILE            a recording: DSDIFF (.dff, DSD decoded by the project's own filter)\n"
        "                  or PCM WAV (16/24/32-bit integer, 32/64-bit float)\n"
        "  --tone HZ       measure the tone near HZ: frequency, level, SNR in the band\n"
        "  --host-level L  the level the host played the tone at, in dBFS (default -6)\n"
        "  --source WAV    without --tone: the file the host played, for the level change\n"
        "  --band LO HI    the band of the SNR in Hz (default 20 20000); without --tone the\n"
        "                  levels are those of the band below HI\n"
        "  --json          one JSON object instead of text\n"
        "Levels are relative to DSD's 0 dB reference, 50%% modulation, which is where PCM\n"
        "full scale lands; for a PCM recording that is dBFS.\n");
}

// A recording as multibit channels; values at 50% modulation (PCM full scale) are +-0.5.
struct audio_t {
    std::string format;   // "dsd" or "pcm"
    double dsd_rate = 0;  // one-bit rate of a DSD recording
    double rate = 0;      // rate of `channels`
    std::vector<std::vector<double>> channels;
};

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

// DSDIFF: FRM8 "DSD " with PROP/SND (FS, CHNL, CMPR "DSD ") and a DSD chunk of bytes
// interleaved per channel, earliest bit first in the most significant place. Every size is
// checked against what is left of its container.
bool readDsdiff(const std::vector<unsigned char>& d, audio_t* a, std::string* error) {
    if (d.size() < 16 || std::memcmp(d.data(), "FRM8", 4) || std::memcmp(&d[12], "DSD ", 4))
        return *error = "not a DSDIFF file", false;
    int channels = 0;
    const unsigned char* data = nullptr;
    uint64_t data_size = 0;
    bool compressed = false;
    auto walk = [&](size_t at, size_t end, auto&& self) -> bool {
        while (end - at >= 12) {
            const unsigned char* c = &d[at];
            const uint64_t size = be(c + 4, 8);
            if (size > end - at - 12) return *error = "chunk size past its container", false;
            const unsigned char* body = c + 12;
            if (!std::memcmp(c, "PROP", 4)) {
                if (size < 4 || std::memcmp(body, "SND ", 4))
                    return *error = "bad PROP chunk", false;
                if (!self(at + 16, at + 12 + size_t(size), self)) return false;
            } else if (!std::memcmp(c, "FS  ", 4) && size >= 4) {
                a->dsd_rate = double(be(body, 4));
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
    if (!walk(16, d.size(), walk)) return false;
    if (compressed) return *error = "compressed DSDIFF (DST) is not read", false;
    if (!data || channels < 1 || channels > 64 || a->dsd_rate < 2822400)
        return *error = "DSDIFF without sound data, channels or a DSD rate", false;
    const int rate_class = dsdRateClass(int32_t(a->dsd_rate));
    if (rate_class < 0) return *error = "DSD rate not supported by the filter", false;
    const size_t per_channel = size_t(data_size) / size_t(channels);
    a->format = "dsd";
    a->channels.clear();
    for (int ch = 0; ch < channels; ++ch) {
        std::vector<uint8_t> bytes(per_channel);
        for (size_t i = 0; i < per_channel; ++i) bytes[i] = data[i * size_t(channels) + size_t(ch)];
        a->channels.push_back(sig::decodeDsdClean(bytes, rate_class));
    }
    a->rate = a->dsd_rate / 8.0;  // decodeDsdClean gives one value per byte
    return true;
}

bool readWav(const std::vector<unsigned char>& d, audio_t* a, std::string* error) {
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(&d[8], "WAVE", 4))
        return *error = "not a RIFF WAVE file", false;
    int format = 0, channels = 0, bits = 0, block = 0;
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
            a->rate = double(le(c + 12, 4));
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
    if (!pcm || channels < 1 || channels > 64 || a->rate <= 0 ||
        !(is_float || (format == 1 && (bits == 16 || bits == 24 || bits == 32))) ||
        block != channels * width)
        return *error = "unsupported WAV format (integer 16/24/32 or float 32/64 bits)", false;
    const size_t frames = pcm_bytes / size_t(block);
    a->format = "pcm";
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
                // left-justified to 32 bits: full scale is +-2^31, which lands at +-0.5
                const uint32_t u = uint32_t(le(p, width)) << (32 - bits);
                v = double(int32_t(u)) * 0x1p-32;
            }
            a->channels[size_t(ch)][i] = v;
        }
    }
    return true;
}

bool readAudio(const std::string& path, audio_t* a, std::string* error) {
    const auto d = readFile(path, error);
    if (d.empty()) {
        if (error->empty()) *error = "the file is empty";
        return false;
    }
    if (d.size() >= 4 && !std::memcmp(d.data(), "FRM8", 4)) return readDsdiff(d, a, error);
    return readWav(d, a, error);
}

double db(double ratio) { return ratio > 0 ? 20.0 * std::log10(ratio) : -999.0; }

// Where the sound is: from the first to the last 10 ms window whose RMS comes within 40 dB
// of the loudest window's, less 20 ms at both ends for the filter's and the converter's
// start and the end. Windows, not single values: a DSD stream's ultrasonic noise peaks
// high in the quiet parts.
void soundSpan(const std::vector<double>& x, double rate, size_t* from, size_t* to) {
    const size_t win = std::max<size_t>(1, size_t(0.01 * rate));
    std::vector<double> power;
    for (size_t at = 0; at + win <= x.size(); at += win) {
        double sum = 0;
        for (size_t i = at; i < at + win; ++i) sum += x[i] * x[i];
        power.push_back(sum / double(win));
    }
    const double loudest = power.empty() ? 0 : *std::max_element(power.begin(), power.end());
    size_t a = 0, b = power.size();
    while (a < b && !(power[a] > 1e-4 * loudest)) ++a;
    while (b > a && !(power[b - 1] > 1e-4 * loudest)) --b;
    *from = a * win;
    *to = b * win;
    const size_t guard = size_t(0.02 * rate);
    if (*to - *from > 4 * guard) *from += guard, *to -= guard;
}

// The audio band of a channel for levels of music: a 4th-order Butterworth low-pass (two
// biquads from the bilinear transform) at `hi` Hz, so a DSD stream's ultrasonic noise does
// not count as sound. Nothing is done when `hi` is at or above half the rate.
std::vector<double> audioBand(const std::vector<double>& x, double rate, double hi) {
    if (hi >= 0.5 * rate) return x;
    std::vector<double> y = x;
    const double k = std::tan(sig::kPi * hi / rate);
    for (const double q : {0.54119610014619690, 1.3065629648763766}) {
        const double norm = 1.0 / (1.0 + k / q + k * k);
        const double b0 = k * k * norm, b1 = 2.0 * b0, b2 = b0;
        const double a1 = 2.0 * (k * k - 1.0) * norm, a2 = (1.0 - k / q + k * k) * norm;
        double z1 = 0, z2 = 0;
        for (double& v : y) {  // transposed direct form II
            const double out = b0 * v + z1;
            z1 = b1 * v - a1 * out + z2;
            z2 = b2 * v - a2 * out;
            v = out;
        }
    }
    return y;
}

// RMS over the sound spans of all channels.
double soundRms(const audio_t& a) {
    double sum = 0;
    size_t n = 0;
    for (const auto& x : a.channels) {
        size_t from = 0, to = 0;
        soundSpan(x, a.rate, &from, &to);
        for (size_t i = from; i < to; ++i) sum += x[i] * x[i];
        n += to - from;
    }
    return n ? std::sqrt(sum / double(n)) : 0;
}

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (uint8_t(c) >= 0x20) out += c;
    }
    return out + "\"";
}

struct options_t {
    std::string file, source;
    double tone = 0, host_level = -6, band_lo = 20, band_hi = 20000;
    bool json = false;
};

bool parse(int argc, char** argv, options_t* o, bool* help) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        auto number = [&](double* v) {
            if (!more) return false;
            char* end = nullptr;
            *v = std::strtod(argv[++i], &end);
            return *end == 0 && std::isfinite(*v);
        };
        if (a == "--help" || a == "-h") *help = true;
        else if (a == "--json") o->json = true;
        else if (a == "--tone") {
            if (!number(&o->tone) || o->tone <= 0) return false;
        } else if (a == "--host-level") {
            if (!number(&o->host_level)) return false;
        } else if (a == "--source" && more) o->source = argv[++i];
        else if (a == "--band") {
            if (!number(&o->band_lo) || !number(&o->band_hi) || o->band_lo >= o->band_hi)
                return false;
        } else if (!a.empty() && a[0] != '-' && o->file.empty()) o->file = a;
        else return false;
    }
    return *help || !o->file.empty();
}

}  // namespace

int main(int argc, char** argv) {
    options_t o;
    bool help = false;
    if (!parse(argc, argv, &o, &help)) {
        usage(stderr);
        return 2;
    }
    if (help) {
        usage(stdout);
        return 0;
    }
    audio_t a;
    std::string error;
    if (!readAudio(o.file, &a, &error)) {
        std::fprintf(stderr, "kl_analyse: %s: %s\n", o.file.c_str(), error.c_str());
        return 1;
    }
    double source_rms = 0;
    if (!o.source.empty() && o.tone <= 0) {
        audio_t s;
        if (!readAudio(o.source, &s, &error)) {
            std::fprintf(stderr, "kl_analyse: %s: %s\n", o.source.c_str(), error.c_str());
            return 1;
        }
        for (auto& c : s.channels) c = audioBand(c, s.rate, o.band_hi);
        source_rms = soundRms(s);
    }
    const double seconds = a.channels.empty() ? 0 : double(a.channels[0].size()) / a.rate;
    std::string json = "{\"file\": " + jsonText(o.file) + ", \"format\": \"" + a.format + "\"";
    char line[512];
    std::snprintf(line, sizeof line,
                  ", \"dsd_rate\": %.0f, \"rate\": %.0f, \"seconds\": %.3f, \"channels\": [",
                  a.dsd_rate, a.rate, seconds);
    json += line;
    if (!o.json) {
        if (a.format == "dsd")
            std::printf("%s: DSD at %.0f Hz (DSD%.0f), %zu channels, %.2f s, decoded at %.0f Hz\n",
                        o.file.c_str(), a.dsd_rate,
                        a.dsd_rate / (std::fmod(a.dsd_rate, 44100) == 0 ? 44100 : 48000),
                        a.channels.size(), seconds, a.rate);
        else
            std::printf("%s: PCM at %.0f Hz, %zu channels, %.2f s\n", o.file.c_str(), a.rate,
                        a.channels.size(), seconds);
    }
    int status = 0;
    for (size_t ch = 0; ch < a.channels.size(); ++ch) {
        const auto& x = a.channels[ch];
        size_t from = 0, to = 0;
        soundSpan(x, a.rate, &from, &to);
        if (ch) json += ", ";
        if (to - from < 4096) {
            std::snprintf(line, sizeof line, "{\"channel\": %zu, \"silent\": true}", ch);
            json += line;
            if (!o.json) std::printf("  channel %zu: silent\n", ch);
            status = 1;
            continue;
        }
        if (o.tone > 0) {
            // A few seconds say all a steady tone has to say, and keep the FFT small.
            const size_t n = std::min<size_t>(to - from, size_t(1) << 21);
            const std::vector<double> span(x.begin() + long(from), x.begin() + long(from + n));
            const sig::tone_t t = sig::analyse(span, a.rate, o.tone, 0, o.band_lo, o.band_hi);
            // PCM full scale and DSD's 0 dB both sit at amplitude 0.5.
            const double level = db(t.amplitude / 0.5);
            std::snprintf(line, sizeof line,
                          "{\"channel\": %zu, \"frequency\": %.3f, \"level_db\": %.3f, "
                          "\"level_re_host_db\": %.3f, \"snr_db\": %.2f, \"band\": [%.0f, %.0f]}",
                          ch, t.frequency, level, level - o.host_level, t.snr_db, o.band_lo,
                          o.band_hi);
            json += line;
            if (!o.json)
                std::printf(
                    "  channel %zu: %.3f Hz, %+.2f dB re DSD 0 dB (50%% modulation), %+.2f dB re "
                    "the host's sine, SNR %.1f dB (%.0f Hz - %.0f kHz)\n",
                    ch, t.frequency, level, level - o.host_level, t.snr_db, o.band_lo,
                    o.band_hi / 1000);
        } else {
            const std::vector<double> band = audioBand(x, a.rate, o.band_hi);
            soundSpan(band, a.rate, &from, &to);
            const auto& x = band;
            double sum = 0, peak = 0;
            for (size_t i = from; i < to; ++i)
                sum += x[i] * x[i], peak = std::max(peak, std::fabs(x[i]));
            const double rms = std::sqrt(sum / double(to - from));
            std::snprintf(
                line, sizeof line,
                "{\"channel\": %zu, \"rms_db\": %.3f, \"peak_db\": %.3f, \"seconds\": %.3f", ch,
                db(rms / 0.5), db(peak / 0.5), double(to - from) / a.rate);
            json += line;
            if (source_rms > 0) {
                std::snprintf(line, sizeof line, ", \"rms_re_source_db\": %.3f",
                              db(rms / source_rms));
                json += line;
            }
            json += "}";
            if (!o.json) {
                std::printf(
                    "  channel %zu: RMS %+.2f dB, peak %+.2f dB re DSD 0 dB (50%% modulation) in "
                    "the "
                    "band up to %.0f kHz over %.2f s",
                    ch, db(rms / 0.5), db(peak / 0.5), o.band_hi / 1000,
                    double(to - from) / a.rate);
                if (source_rms > 0)
                    std::printf(", RMS %+.2f dB re the source file", db(rms / source_rms));
                std::printf("\n");
            }
        }
    }
    json += "]}";
    if (o.json) std::printf("%s\n", json.c_str());
    return status;
}
