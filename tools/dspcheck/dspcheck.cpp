// Runs every modulator, filter set and converter in both precisions over fixed inputs and
// prints one line per case: its name and the FNV-1a 64 digest of its output bytes.
// With --expect FILE it compares its lines with FILE instead and fails on any difference.
//
// The inputs are made with integer arithmetic and IEEE additions and multiplications only
// (no libm), so they are the same bits on every build.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "asio/asio_buffers.h"
#include "dsp/cnv2dsd.h"
#include "dsp/converters.h"
#include "dsp/sdm_lanes.h"
#include "tools/common/cli.h"

namespace {

// The hash state carries over from one add to the next, so several calls give the digest of their
// bytes joined together, and where the chunks are cut makes no difference. Adding nothing leaves
// the digest as it was.
struct digest_t {
    uint64_t h = 14695981039346656037ull;
    void add(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ull;
        }
    }
};

// A slow tone from a rotating phasor (cos and sin of the step as literals), some noise from
// a linear congruential generator, and every fourth stretch pushed far beyond full scale so
// that the clamps take part.
std::vector<double> testSignal(size_t n, double level) {
    // The seed and the phase are fixed, so a longer signal begins with exactly the samples of a
    // shorter one at the same level. lane_signals_t and the engine cases rely on this when they
    // take later stretches as other channels.
    std::vector<double> v(n);
    const double c = 0.99999802608561372, s = 0.0019867959222863;  // step of 0.0019868 rad
    double x = 1.0, y = 0.0;
    uint32_t seed = 12345;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 2^32 by definition, which makes the noise repeatable. Read
        // as a signed number and scaled by 2^-31, it lies from -1 up to just below 1.
        seed = seed * 1664525u + 1013904223u;
        const double noise = double(int32_t(seed)) * (1.0 / 2147483648.0);
        double val = level * y + 0.05 * noise;
        // Samples 15000 to 19999 and 35000 to 39999 are the first two bursts. At level 0.6 the
        // peak there is about 5 * 0.65 = 3.25.
        if ((i / 5000) % 4 == 3) val = val * 5.0;
        v[i] = val;
        // Both new coordinates need the old x and y, so neither may be assigned before both are
        // computed. One turn of the tone takes about 3162 samples.
        const double nx = c * x - s * y, ny = s * x + c * y;
        x = nx;
        y = ny;
    }
    return v;
}

// The same seed gives the same bytes. They come from bits 16 to 23 because the lowest bits of a
// generator modulo a power of two repeat after very short periods.
std::vector<uint8_t> lcgBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16);
    }
    return v;
}

// 32-bit little-endian PCM of the tone without the bursts, at `width` bytes per sample.
std::vector<uint8_t> testPcm(size_t frames, unsigned width) {
    // The bursts begin at sample 15000 and the callers here ask for at most 4048 frames (600 * 6 +
    // 64 * 7), so what they get peaks near 0.95.
    auto sig = testSignal(frames, 0.9);
    std::vector<uint8_t> out(frames * width);
    for (size_t i = 0; i < frames; ++i) {
        double v = sig[i];
        // A product outside the int32_t range would make the conversion below undefined, so the
        // value is limited first.
        if (v > 0.999) v = 0.999;
        if (v < -0.999) v = -0.999;
        const uint32_t u = uint32_t(int32_t(v * 2147483647.0));
        // Takes the top `width` bytes of the 32-bit sample, lowest first: width 3 shifts by 8, 16
        // and 24 and drops the least significant byte, width 2 shifts by 16 and 24.
        for (unsigned j = 0; j < width; ++j)
            out[i * width + j] = uint8_t(u >> (8 * (4 - width + j)));
    }
    return out;
}

// Packs a DSD stream as DoP: the top byte of a frame is the marker, and the two below it hold 16
// DSD bits with the earlier byte higher. It needs width of at least 3 and 2 * frames bytes in dsd.
// Lower bytes keep the 0x33 fill.
std::vector<uint8_t> dopPcm(size_t frames, unsigned width, const std::vector<uint8_t>& dsd) {
    std::vector<uint8_t> out(frames * width, 0x33);
    for (size_t i = 0; i < frames; ++i) {
        uint8_t* s = out.data() + i * width;
        // The marker alternates by frame and starts at 0x05 in every call, so blocks packed
        // separately join without a break only when their frame count is even.
        s[width - 1] = i % 2 ? 0xFA : 0x05;
        s[width - 2] = dsd[2 * i];
        s[width - 3] = dsd[2 * i + 1];
    }
    return out;
}

// Indexed by the type number given to sdmCreate and the converters. The letters are part of the
// line names, so changing one changes the expected list.
const char* kType[4] = {"A", "B", "C", "D"};

// Collects the result lines in the order the cases run. The list is compared by position, so that
// order matters as much as the text.
struct runner_t {
    std::vector<std::string> lines;
    void add(const std::string& name, const digest_t& d) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%016" PRIx64, d.h);
        lines.push_back(name + " " + buf);
    }
};

// Tells the precision by size, which is enough because the templates here are only instantiated
// with double and float.
template <typename T> const char* precName() { return sizeof(T) == 8 ? "double" : "float"; }

// Runs one fresh modulator per type and hold over ten chunks of 4000 samples. Its state carries
// from chunk to chunk, and 40000 samples take in both of the first two bursts.
template <typename T> void modulators(runner_t& r) {
    const auto sig = testSignal(40000, 0.6);
    std::vector<T> in(sig.begin(), sig.end());
    for (int type = 0; type < 4; ++type) {
        for (uint32_t hold : {1u, 2u, 4u, 8u}) {
            std::unique_ptr<sdm_t<T>> m(sdmCreate<T>(type));
            m->init(hold, 32);
            digest_t d;
            const size_t chunk = 4000;  // whole bytes for every hold
            // One input sample becomes `hold` output bits, so a chunk fills 500 bytes at hold 1
            // and 4000 at hold 8.
            std::vector<uint8_t> out(chunk * hold / 8);
            for (size_t pos = 0; pos + chunk <= in.size(); pos += chunk) {
                const uint64_t n = m->process(in.data() + pos, out.data(), chunk);
                d.add(out.data(), size_t(n));
            }
            // The final integrator states go into the digest too, so a rounding difference that
            // has not yet flipped an output bit still shows.
            T st[5] = {m->s1, m->s2, m->s3, m->s4, m->s5};
            d.add(st, sizeof st);
            r.add(std::string("sdm ") + kType[type] + " " + precName<T>() + " hold " +
                      std::to_string(hold),
                  d);
        }
    }
}

// Feeds 3000 bytes in six calls to one filter object per case, so that what the filter keeps
// between calls is tested along with its coefficients.
template <typename T> void filters(runner_t& r) {
    const auto bytes = lcgBytes(3000, 77);
    for (int rc = 0; rc <= 3; ++rc) {
        for (int dec : {8, 4, 2, 1}) {
            dsd_fir_t<T> f;
            f.init(rc, dec);
            // 500 bytes are 4000 DSD bits, which give 500 values at decimation 8 and 4000 at
            // decimation 1.
            std::vector<T> out(500 * size_t(8 / dec));
            digest_t d;
            for (size_t pos = 0; pos < bytes.size(); pos += 500) {
                f.filter(bytes.data() + pos, 500, out.data());
                d.add(out.data(), out.size() * sizeof(T));
            }
            r.add(std::string("fir class ") + std::to_string(rc) + " decimation " +
                      std::to_string(dec) + " " + precName<T>(),
                  d);
        }
    }
}

// Drives a converter one half at a time. in_step must be the input bytes of one half as the
// converter was built, and out_bytes what it writes for them; a rest shorter than in_step is not
// fed.
template <typename T> void runConverter(runner_t& r, const std::string& name, CNVDSDConverter<T>& c,
                                        const std::vector<uint8_t>& in, size_t in_step,
                                        size_t out_bytes) {
    digest_t d;
    // The fill gives the digest defined bytes even where a converter leaves part of the buffer
    // unwritten.
    std::vector<uint8_t> out(out_bytes, 0x69);
    for (size_t pos = 0; pos + in_step <= in.size(); pos += in_step) {
        c.process(in.data() + pos, out.data());
        d.add(out.data(), out.size());
    }
    r.add(name + " " + precName<T>(), d);
}

// The PCM converters of the table, through the linear step alone or the steep filter
// (whose lines say so), in halves of `frames`.
template <typename T> void pcmConverters(runner_t& r, int32_t filter, size_t frames) {
    const int32_t k64 = 2822400;
    struct pcm_case {
        int32_t in_rate, out_rate;
        unsigned width;
        int32_t hold;
    };
    // Every output rate here is a whole multiple of its input rate, which the integer division for
    // out_bytes depends on. A new case has to keep to that.
    const pcm_case pcm_cases[] = {
        {44100, k64, 4, 1},     {44100, k64, 4, 8},  {44100, 8 * k64, 4, 1}, {48000, 3072000, 3, 2},
        {96000, 3072000, 4, 4}, {352800, k64, 3, 1}, {705600, k64, 4, 8},    {88200, 2 * k64, 2, 1},
    };
    const std::string prefix = filter == kPcmFilterSinc ? "steep pcm " : "pcm ";
    for (const pcm_case& p : pcm_cases) {
        const auto in = testPcm(frames * 6, p.width);
        for (int type = 0; type < 4; ++type) {
            // A new converter for each type starts from fresh state on the same six halves, so the
            // lines do not depend on one another.
            PCMDSDConverter<T> c(type, p.in_rate, frames, p.width, p.hold, p.out_rate, filter);
            // One bit per output sample: 256 frames from 44100 to 2822400 are 256 * 64 / 8 = 2048
            // bytes.
            const size_t out_bytes = frames * size_t(p.out_rate / p.in_rate) / 8;
            runConverter(r,
                         prefix + std::to_string(p.in_rate) + " to " + std::to_string(p.out_rate) +
                             " w" + std::to_string(p.width) + " hold " + std::to_string(p.hold) +
                             " " + kType[type],
                         c, in, frames * p.width, out_bytes);
        }
    }
}

template <typename T> void converters(runner_t& r) {
    const int32_t k64 = 2822400;
    const size_t frames = 256;
    pcmConverters<T>(r, kPcmFilterLinear, frames);
    // DoP at 176400 Hz into 64x (pass-through) and 128x (re-modulated)
    const auto dsd = lcgBytes(frames * 2 * 6, 5);
    // A DoP frame carries 16 DSD bits, so 176400 Hz holds exactly 176400 * 16 = 2822400 bits per
    // second. The first rate therefore matches the stream and the second is twice as fast.
    for (int32_t out_rate : {k64, 2 * k64}) {
        std::vector<uint8_t> in;
        // Packed half by half; 256 frames is an even count, so the markers keep alternating across
        // the joins.
        for (int b = 0; b < 6; ++b) {
            std::vector<uint8_t> part(dsd.begin() + b * 2 * long(frames),
                                      dsd.begin() + (b + 1) * 2 * long(frames));
            auto pcm = dopPcm(frames, 4, part);
            in.insert(in.end(), pcm.begin(), pcm.end());
        }
        for (int type = 0; type < 4; ++type) {
            PCMDSDConverter<T> c(type, 176400, frames, 4, 1, out_rate);
            // 256 frames carry 512 DSD bytes, so a half gives 512 bytes at 64x and 1024 at 128x.
            runConverter(r, "dop 176400 to " + std::to_string(out_rate) + " " + kType[type], c, in,
                         frames * 4, frames * 2 * size_t(out_rate / k64));
        }
    }
    // DSD to DSD: the conversions of the table, at hold factors 1 and 8
    const int muls[][2] = {{64, 64}, {64, 128}, {64, 512}, {128, 64}, {256, 64}, {512, 64}};
    // The block divides evenly by the steepest reduction: from 512x to 64x, 128 bytes become 16.
    const size_t block = 128;
    const auto stream = lcgBytes(block * 5, 9);
    for (const auto& m : muls) {
        for (int32_t hold : {1, 8}) {
            for (int type = 0; type < 4; ++type) {
                const int32_t a = 44100 * m[0], dr = 44100 * m[1];
                DSDDSDConverter<T> c(type, a, block, hold, dr);
                // The output size multiplies before it divides, since m[1] / m[0] alone would be 0
                // for the conversions to a lower rate.
                runConverter(r,
                             "dsd " + std::to_string(m[0]) + "x to " + std::to_string(m[1]) +
                                 "x hold " + std::to_string(hold) + " " + kType[type],
                             c, stream, block, block * size_t(m[1]) / size_t(m[0]));
            }
        }
    }
}

// Channels side by side in vector lanes (the per-channel loops where the lanes are off):
// every channel its own signal, one of them with a NaN, digested channel after channel.
// Every channel its own signal, one of them (channel 1) with a NaN, also interleaved in
// the lanes' layout.
template <typename T> struct lane_signals_t {
    static constexpr size_t n = 16000, chunk = 4000;
    // stride is the distance in samples between two moments in inter, so channel c at time k sits
    // at k * stride + c. Places beyond the last channel stay zero.
    int channels, stride;
    std::vector<std::vector<T>> sig;
    std::vector<T> inter;

    // (the stride of the path in use; where it takes no lanes the interleaved copy is not read)
    explicit lane_signals_t(int count)
        : channels(count),
          stride(count <= sdmLanesMax<T>(g_sdm_simd) ? sdmLaneStride<T>(g_sdm_simd, count)
                                                     : count) {
        for (int c = 0; c < channels; ++c) {
            const auto v = testSignal(n + 997 * size_t(c), 0.3 + 0.04 * c);
            sig.emplace_back(v.begin() + 997 * long(c), v.end());
        }
        sig[1][9000] = std::numeric_limits<T>::quiet_NaN();
        inter.assign(n * size_t(stride), T(0));
        for (size_t k = 0; k < n; ++k)
            for (int c = 0; c < channels; ++c) inter[k * size_t(stride) + size_t(c)] = sig[c][k];
    }

    // The modulators of type over the signals in chunks, in the lanes or channel by channel.
    std::vector<std::vector<uint8_t>> run(int type, const std::vector<sdm_t<T>*>& mods,
                                          uint32_t hold) const {
        std::vector<std::vector<uint8_t>> out(static_cast<size_t>(channels),
                                              std::vector<uint8_t>(n * hold / 8));
        for (size_t pos = 0; pos + chunk <= n; pos += chunk) {
            std::vector<uint8_t*> outs;
            for (int c = 0; c < channels; ++c)
                outs.push_back(out[size_t(c)].data() + pos * hold / 8);
            if (channels <= sdmLanesMax<T>(g_sdm_simd)) {
                sdmLanesProcess<T>(g_sdm_simd, type, mods.data(), channels,
                                   inter.data() + pos * size_t(stride), outs.data(), chunk);
            } else {
                for (int c = 0; c < channels; ++c)
                    mods[size_t(c)]->process(sig[size_t(c)].data() + pos, outs[size_t(c)], chunk);
            }
        }
        return out;
    }
};

// Channel counts: 3 and the full set of two AVX2 groups; then (lines of their own after the
// others) the full set of two AVX-512 groups.
template <typename T> constexpr int kAvx2Set = sizeof(T) == 8 ? 8 : 16;
template <typename T> constexpr int kAvx512Set = 2 * kAvx2Set<T>;

template <typename T> void lanes(runner_t& r, std::initializer_list<int> counts) {
    for (int channels : counts) {
        const lane_signals_t<T> signals(channels);
        for (int type = 0; type < 4; ++type) {
            for (uint32_t hold : {1u, 8u}) {
                std::vector<std::unique_ptr<sdm_t<T>>> own;
                std::vector<sdm_t<T>*> mods;
                for (int c = 0; c < channels; ++c) {
                    own.emplace_back(sdmCreate<T>(type));
                    own.back()->init(hold, 32);
                    mods.push_back(own.back().get());
                }
                const auto out = signals.run(type, mods, hold);
                digest_t d;
                for (int c = 0; c < channels; ++c) {
                    d.add(out[size_t(c)].data(), out[size_t(c)].size());
                    if (c == 1) continue;  // NaN states
                    T st[5] = {mods[c]->s1, mods[c]->s2, mods[c]->s3, mods[c]->s4, mods[c]->s5};
                    d.add(st, sizeof st);
                    d.add(&mods[c]->seed, sizeof mods[c]->seed);
                }
                r.add(std::string("lanes ") + std::to_string(channels) + " ch sdm " + kType[type] +
                          " " + precName<T>() + " hold " + std::to_string(hold),
                      d);
            }
        }
    }
}

// Type E: the modulator at two rates (its coefficient sets), in lanes with a NaN in one
// channel (the guard restarts that lane), and through the engine. Lines of their own after
// the others, so that the earlier lines stay as they were.
template <typename T> void typeELanes(runner_t& r, std::initializer_list<int> counts);

template <typename T> void typeE(runner_t& r) {
    const auto sig = testSignal(40000, 0.6);
    std::vector<T> in(sig.begin(), sig.end());
    for (int32_t rate : {2822400, 22579200}) {
        for (uint32_t hold : {1u, 2u, 4u, 8u}) {
            sdm_type_E<T> m(rate);
            m.init(hold, 32);
            digest_t d;
            const size_t chunk = 4000;
            std::vector<uint8_t> out(chunk * hold / 8);
            for (size_t pos = 0; pos + chunk <= in.size(); pos += chunk) {
                const uint64_t n = m.process(in.data() + pos, out.data(), chunk);
                d.add(out.data(), size_t(n));
            }
            d.add(m.x, sizeof m.x);
            const uint32_t o = m.overloads();
            d.add(&o, sizeof o);
            r.add(std::string("sdm E ") + std::to_string(rate) + " " + precName<T>() + " hold " +
                      std::to_string(hold),
                  d);
        }
    }
    typeELanes<T>(r, {3, kAvx2Set<T>});
}

template <typename T> void typeELanes(runner_t& r, std::initializer_list<int> counts) {
    if constexpr (sizeof(T) != 8) return;
    for (int channels : counts) {
        const lane_signals_t<T> signals(channels);
        for (uint32_t hold : {1u, 8u}) {
            std::vector<std::unique_ptr<sdm_type_E<T>>> own;
            std::vector<sdm_t<T>*> mods;
            for (int c = 0; c < channels; ++c) {
                own.emplace_back(new sdm_type_E<T>(5644800));
                own.back()->init(hold, 32);
                mods.push_back(own.back().get());
            }
            const auto out = signals.run(kSdmTypeE, mods, hold);
            digest_t d;
            for (int c = 0; c < channels; ++c) {
                d.add(out[size_t(c)].data(), out[size_t(c)].size());
                d.add(own[size_t(c)]->x, sizeof own[size_t(c)]->x);
                const uint32_t o = own[size_t(c)]->overloads();
                d.add(&o, sizeof o);
            }
            r.add(std::string("lanes ") + std::to_string(channels) + " ch sdm E " + precName<T>() +
                      " hold " + std::to_string(hold),
                  d);
        }
    }
}

// The whole engine, 8 channels, over several halves.
void engine(runner_t& r) {
    // in_size counts samples per channel in one half. For DSD a sample is one bit, so 8192 samples
    // are 1024 bytes.
    struct case_t {
        const char* name;
        int32_t in_type, in_rate;
        uint64_t in_size;
        int32_t out_rate;
        int type;
        bool dbl;
        int32_t filter = kPcmFilterLinear;
        int dop_channel = -1;  // this channel's third half carries DoP
    };
    const case_t cases[] = {
        {"pcm 44100 to 22579200 A double", ASIOSTInt32LSB, 44100, 48, 22579200, 0, true},
        {"pcm 44100 to 22579200 D float", ASIOSTInt32LSB, 44100, 48, 22579200, 3, false},
        {"pcm 48000 to 3072000 B float", ASIOSTInt32LSB, 48000, 64, 3072000, 1, false},
        {"pcm 88200 to 5644800 C double", ASIOSTInt32LSB, 88200, 64, 5644800, 2, true},
        {"dsd 2822400 to 5644800 C float", ASIOSTDSDInt8MSB1, 2822400, 8192, 5644800, 2, false},
        {"dsd 11289600 to 2822400 B double", ASIOSTDSDInt8MSB1, 11289600, 16384, 2822400, 1, true},
        // The steep filter: lanes, its chunks across the lane blocks, a DoP half beside PCM.
        {"44100 to 22579200 A double", ASIOSTInt32LSB, 44100, 600, 22579200, 0, true,
         kPcmFilterSinc},
        {"44100 to 5644800 D float", ASIOSTInt32LSB, 44100, 512, 5644800, 3, false, kPcmFilterSinc},
        {"176400 to 5644800 B double, DoP on channel 3", ASIOSTInt32LSB, 176400, 64, 5644800, 1,
         true, kPcmFilterSinc, 3},
        // type E builds double channels whatever the precision says
        {"pcm 44100 to 22579200 E float", ASIOSTInt32LSB, 44100, 48, 22579200, 4, false},
        {"dsd 2822400 to 5644800 E double", ASIOSTDSDInt8MSB1, 2822400, 8192, 5644800, 4, true},
    };
    for (const case_t& c : cases) {
        asio_buffers_t inp, out;
        inp.setNumChannels(8);
        inp.setSampleType(c.in_type);
        inp.setRate(c.in_rate);
        inp.setBufferSize(c.in_size);
        out.setNumChannels(8);
        out.setSampleType(ASIOSTDSDInt8MSB1);
        out.setRate(c.out_rate);
        // Both buffers cover the same stretch of time: 48 samples at 44100 become 48 * 512 = 24576
        // at 22579200. Multiplying first keeps the reductions exact, as in 16384 / 4 = 4096.
        out.setBufferSize(c.in_size * uint64_t(c.out_rate) / uint64_t(c.in_rate));
        digest_t d;
        // A case whose buffers or engine cannot be set up still adds its line, with the digest of
        // no bytes (cbf29ce484222325), so it differs from the expected one without shifting those
        // after it.
        if (inp.allocateBuffers() && out.allocateBuffers()) {
            cnv2dsd_t e;
            e.setInput(&inp);
            e.setOutput(&out);
            e.setOption(cnv2dsd_t::kSlotModulator, c.type);
            e.setOption(cnv2dsd_t::kSlotPrecision, c.dbl);
            e.setOption(cnv2dsd_t::kSlotHold, 0);
            e.setUpsampling(c.filter);
            if (e.build()) {
                const uint64_t in_bytes = inp.channelBytes();
                for (int half = 0; half < 6; ++half) {
                    // The halves alternate between the two buffers of a channel, as in ASIO double
                    // buffering, so each buffer is filled three times.
                    const int h = half & 1;
                    for (int ch = 0; ch < 8; ++ch) {
                        auto* p = static_cast<uint8_t*>(inp.buffer_infos[ch].buffers[h]);
                        // Only the third half of this channel is DoP, so the engine has to go from
                        // PCM to DoP and back while the other channels stay on PCM.
                        if (ch == c.dop_channel && half == 2) {
                            const auto dop = dopPcm(c.in_size, 4, lcgBytes(2 * c.in_size, 9));
                            std::memcpy(p, dop.data(), in_bytes);
                        } else if (c.in_type == ASIOSTInt32LSB) {
                            // Channel ch starts 64 * ch frames into the tone and each half takes
                            // the next in_size frames. With in_size 48, the last half of channel 7
                            // is frames 688 to 735, exactly the end of the 736 generated.
                            const auto pcm = testPcm(c.in_size * 6 + 64 * size_t(ch), 4);
                            std::memcpy(
                                p, pcm.data() + (64 * size_t(ch) + c.in_size * size_t(half)) * 4,
                                in_bytes);
                        } else {
                            // Six halves of eight channels give the seeds 100 to 147 without a
                            // repeat, so swapped channels or halves change the digest.
                            const auto b = lcgBytes(in_bytes, uint32_t(100 + 8 * half + ch));
                            std::memcpy(p, b.data(), in_bytes);
                        }
                    }
                    e.process(h);
                    for (int ch = 0; ch < 8; ++ch)
                        d.add(out.buffer_infos[ch].buffers[h], out.channelBytes());
                }
            }
        }
        r.add(std::string(c.filter == kPcmFilterSinc ? "steep engine 8 ch " : "engine 8 ch ") +
                  c.name,
              d);
        // The engine holds pointers to both buffer sets; it went out of scope with the block
        // above, before they are freed here.
        inp.freeBuffers();
        out.freeBuffers();
    }
}

void runAll(runner_t& r) {
    modulators<double>(r);
    modulators<float>(r);
    filters<double>(r);
    filters<float>(r);
    converters<double>(r);
    converters<float>(r);
    lanes<double>(r, {3, kAvx2Set<double>});
    lanes<float>(r, {3, kAvx2Set<float>});
    engine(r);
    // Halves of 600 frames: the steep filter's chunks cut inside them.
    pcmConverters<double>(r, kPcmFilterSinc, 600);
    pcmConverters<float>(r, kPcmFilterSinc, 600);
    typeE<double>(r);
    typeE<float>(r);
    lanes<double>(r, {kAvx512Set<double>});
    lanes<float>(r, {kAvx512Set<float>});
    typeELanes<double>(r, {kAvx512Set<double>});
}

}  // namespace

int main(int argc, char** argv) {
    std::string expect;
    CLI::App app(
        "Runs every modulator, filter set and converter in both precisions over fixed inputs "
        "and prints one line per case: its name and the FNV-1a 64 digest of its output bytes.",
        "dspcheck");
    kl_cli::style(app);
    app.add_option("--expect", expect,
                   "compare the lines with FILE instead of printing them; any difference fails")
        ->type_name("FILE");
    if (const int code = kl_cli::parse(app, argc, argv); code >= 0) return code;

    // Everything once with the modulator loops and the vector path this process gets, once
    // with the baseline loops channel by channel, and once under every other path the CPU
    // has: a line whose digests disagree is marked, so that it can never match the expected
    // list.
    simd_path_t paths[3];
    const int path_count = sdmSimdPaths(paths);
    const bool avx = g_sdm_avx;
    const simd_path_t chosen = g_sdm_simd;
    std::string names;
    for (int i = 0; i < path_count; ++i)
        names += std::string(i ? ", " : "") + simdPathName(paths[i]);
    std::fprintf(stderr, "dspcheck: modulator loops %s; paths %s (printed: %s)\n",
                 avx ? "AVX and baseline" : "baseline", names.c_str(), simdPathName(chosen));
    runner_t r;
    runAll(r);
    const std::vector<std::string> plain = r.lines;
    auto compare = [&](bool loops, simd_path_t path, const std::string& mark) {
        g_sdm_avx = loops;
        g_sdm_simd = path;
        runner_t other;
        runAll(other);
        for (size_t i = 0; i < r.lines.size(); ++i)
            if (i >= other.lines.size() || other.lines[i] != plain[i])
                r.lines[i] += " (" + mark + " differ)";
    };
    if (avx || chosen != simd_path_t::scalar) compare(false, simd_path_t::scalar, "baseline loops");
    for (int i = 0; i < path_count; ++i)
        if (paths[i] != chosen)
            compare(avx, paths[i], std::string(simdPathName(paths[i])) + " lanes");
    g_sdm_avx = avx;
    g_sdm_simd = chosen;

    if (!expect.empty()) {
        std::ifstream f(expect);
        if (!f) {
            std::fprintf(stderr, "dspcheck: cannot read %s\n", expect.c_str());
            return 2;
        }
        std::vector<std::string> want;
        for (std::string line; std::getline(f, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) want.push_back(line);
        }
        size_t passed = 0, failed = 0;
        for (size_t i = 0; i < r.lines.size() || i < want.size(); ++i) {
            const std::string got = i < r.lines.size() ? r.lines[i] : "(none)";
            const std::string exp = i < want.size() ? want[i] : "(none)";
            if (got == exp) {
                ++passed;
            } else {
                ++failed;
                std::printf("differs: got \"%s\", expected \"%s\"\n", got.c_str(), exp.c_str());
            }
        }
        std::printf("dspcheck: %zu passed, %zu failed\n", passed, failed);
        return failed ? 1 : 0;
    }
    for (const auto& l : r.lines) std::printf("%s\n", l.c_str());
    return 0;
}
