// Audio content through whole conversions: a 1 kHz tone at -6 dBFS, converted and decoded
// back to multibit by the filter, keeps its level and frequency, and the in-band noise of
// each modulator stays under its measured floor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "dsp/converters.h"
#include "tests/dsp/signal_util.h"

namespace {

constexpr int32_t k64 = 2822400, k128 = 5644800;
constexpr double kTone = 1000.0, kLevelDb = -6.0;
constexpr size_t kBlock = 512;  // PCM frames per buffer
// Amplitude of the tone in modulator units: PCM full scale is +-0.5.
const double kAmplitude = 0.5 * std::pow(10.0, kLevelDb / 20.0);

// Runs a converter over `in` buffer by buffer.
std::vector<uint8_t> convert(CNVDSDConverter<double>* d, CNVDSDConverter<float>* f,
                             const std::vector<uint8_t>& in, size_t in_step, size_t out_step) {
    std::vector<uint8_t> out(in.size() / in_step * out_step);
    for (size_t i = 0; i + in_step <= in.size(); i += in_step) {
        uint8_t* o = out.data() + i / in_step * out_step;
        if (d) d->process(in.data() + i, o);
        if (f) f->process(in.data() + i, o);
    }
    return out;
}

// 44.1 kHz PCM tone to DSD at `out_rate`.
std::vector<uint8_t> pcmToDsd(int type, bool dbl, int32_t out_rate, size_t blocks) {
    const auto pcm = sig::pcmBytes(sig::sinePcm(kTone, 44100, kLevelDb, kBlock * blocks), 4);
    const size_t out_step = kBlock * size_t(out_rate / 44100) / 8;
    if (dbl) {
        PCMDSDConverter<double> c(type, 44100, kBlock, 4, 1, out_rate);
        return convert(&c, nullptr, pcm, kBlock * 4, out_step);
    }
    PCMDSDConverter<float> c(type, 44100, kBlock, 4, 1, out_rate);
    return convert(nullptr, &c, pcm, kBlock * 4, out_step);
}

std::vector<uint8_t> dsdToDsd(int type, bool dbl, int32_t in_rate, int32_t out_rate,
                              const std::vector<uint8_t>& in) {
    const size_t block = 256;
    const size_t out_step = block * size_t(out_rate) / size_t(in_rate);
    if (dbl) {
        DSDDSDConverter<double> c(type, in_rate, block, 1, out_rate);
        return convert(&c, nullptr, in, block, out_step);
    }
    DSDDSDConverter<float> c(type, in_rate, block, 1, out_rate);
    return convert(nullptr, &c, in, block, out_step);
}

// Decodes to an eighth of the bit rate and analyses past the start-up.
sig::tone_t measure(const std::vector<uint8_t>& dsd, int32_t rate) {
    const auto pcm = sig::decodeDsdClean(dsd, dsdRateClass(rate));
    return sig::analyse(pcm, double(rate) / 8.0, kTone, 4096);
}

void expectTone(const sig::tone_t& t, const char* what) {
    EXPECT_NEAR(20.0 * std::log10(t.amplitude / kAmplitude), 0.0, 0.1) << what;
    EXPECT_NEAR(t.frequency, kTone, 0.05) << what;
}

const char* kTypeName[4] = {"A", "B", "C", "D"};

TEST(AudioContent, PcmToDsd64PerModulator) {
    // In-band (20 Hz - 20 kHz) SNR floors, about 3 dB under the measured figures (A 79.5 /
    // 80.1, B 92.0 / 92.2, C 55.7 / 57.5, D 97.0 / 97.0 dB in double / float). The noise of
    // every design rises steeply from 10 kHz on: the 10-20 kHz octave decides these figures.
    struct row {
        int type;
        bool dbl;
        double floor_db;
    };
    const row rows[] = {
        {0, true, 76.5}, {0, false, 77.0}, {1, true, 89.0}, {1, false, 89.0},
        {2, true, 52.5}, {2, false, 54.5}, {3, true, 94.0}, {3, false, 94.0},
    };
    for (const row& r : rows) {
        const auto dsd = pcmToDsd(r.type, r.dbl, k64, 18);
        const auto t = measure(dsd, k64);
        char what[64];
        std::snprintf(what, sizeof what, "type %s %s", kTypeName[r.type],
                      r.dbl ? "double" : "float");
        expectTone(t, what);
        EXPECT_GE(t.snr_db, r.floor_db) << what;
        std::printf("%s: level %+.4f dB, frequency %.4f Hz, SNR %.1f dB\n", what,
                    20.0 * std::log10(t.amplitude / kAmplitude), t.frequency, t.snr_db);
    }
}

TEST(AudioContent, DsdToDsdBothWays) {
    struct row {
        int type;
        bool dbl;
        int32_t from, to;
        double floor_db;  // measured 96.0, 97.0, 91.8, 57.5
    };
    const row rows[] = {
        {0, true, k64, k128, 93.0},
        {3, false, k64, k128, 94.0},
        {1, true, k128, k64, 88.5},
        {2, false, k128, k64, 54.5},
    };
    for (const row& r : rows) {
        // the source stream: the tone modulated by type D in double
        const auto src = pcmToDsd(3, true, r.from, r.from == k64 ? 18 : 36);
        const auto out = dsdToDsd(r.type, r.dbl, r.from, r.to, src);
        const auto t = measure(out, r.to);
        char what[80];
        std::snprintf(what, sizeof what, "%dx to %dx, type %s %s", r.from / 44100, r.to / 44100,
                      kTypeName[r.type], r.dbl ? "double" : "float");
        expectTone(t, what);
        EXPECT_GE(t.snr_db, r.floor_db) << what;
        std::printf("%s: level %+.4f dB, frequency %.4f Hz, SNR %.1f dB\n", what,
                    20.0 * std::log10(t.amplitude / kAmplitude), t.frequency, t.snr_db);
    }
}

}  // namespace
