// What the virtual DAC's tests share: a small ASIO host with its callbacks, sample
// encoding for every PCM type, a reader for the summary, and ffprobe.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "asio/asio_buffers.h"
#include "debug/stream_writer.h"
#include "platform/platform.h"
#include "tools/vdac/vdac_api.h"

namespace vdac_test {

// ---------------------------------------------------------------- files and text
inline std::string readText(const std::string& path) {
    std::string s;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

inline std::vector<uint8_t> readBytes(const std::string& path) {
    const std::string s = readText(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The text after the nth occurrence of "key": up to the next comma or brace, unquoted.
inline std::string jsonValue(const std::string& json, const std::string& key, int nth = 0) {
    const std::string k = "\"" + key + "\": ";
    size_t at = 0;
    for (int i = 0; i <= nth; ++i) {
        at = json.find(k, i ? at + 1 : 0);
        if (at == std::string::npos) return "";
    }
    at += k.size();
    if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    return json.substr(at, json.find_first_of(",}\n]", at) - at);
}
inline long long jsonNumber(const std::string& json, const std::string& key, int nth = 0) {
    return std::atoll(jsonValue(json, key, nth).c_str());
}

// ---------------------------------------------------------------- ffprobe (native only)
inline std::string run(const std::string& command) {
    std::string out;
#ifndef _WIN32
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
#else
    (void)command;
#endif
    return out;
}

inline bool haveFfprobe() {
#ifdef _WIN32
    return false;
#else
    static const bool have = run("ffprobe -version 2>/dev/null").rfind("ffprobe version", 0) == 0;
    return have;
#endif
}

struct probe_t {
    std::string codec;
    int channels = 0;
    long rate = 0;
    long frames = 0;
    long decoded_bytes = 0;  // as 32-bit PCM
};

// decode: also let ffmpeg decode the whole file (slower: one more program run).
inline probe_t probe(const std::string& path, bool decode = true) {
    probe_t p;
    const std::string json = run("ffprobe -v error -show_streams -of json '" + path + "'");
    p.codec = jsonValue(json, "codec_name");
    p.channels = std::atoi(jsonValue(json, "channels").c_str());
    p.rate = std::atol(jsonValue(json, "sample_rate").c_str());
    p.frames = std::atol(jsonValue(json, "duration_ts").c_str());
    if (decode)
        p.decoded_bytes = std::atol(
            run("ffmpeg -v error -i '" + path + "' -f s32le - 2>/dev/null | wc -c").c_str());
    return p;
}

// ---------------------------------------------------------------- samples
// Stores the top bytes of a 32-bit value (bits 31 down) as one sample of the type: all
// four for 32-bit containers, the upper three for 24-bit, the upper two for 16-bit, in
// the type's byte order. This is where DoP puts its marker and payload.
inline void putSample(uint8_t* dst, int32_t type, uint32_t value) {
    const int w = sample_container_bits(type) / 8;
    const bool msb = asio_buffers_t::isMsbFirstType(type);
    for (int i = 0; i < w; ++i) {
        const uint8_t byte = static_cast<uint8_t>(value >> (32 - 8 * (w - i)));
        dst[msb ? w - 1 - i : i] = byte;
    }
}

// ---------------------------------------------------------------- a host
// ASIO callbacks carry no context: one host at a time, found through a global.
struct host_t;
inline std::atomic<host_t*> g_host{nullptr};

struct host_t {
    IASIO* dac = nullptr;
    std::vector<ASIOBufferInfo> infos;
    int32_t buffer_size = 0;
    int32_t sample_type = 0;
    bool supports_time_info = false;
    // Called on the driver's thread with the half index and the number of the switch.
    std::function<void(host_t&, int32_t index, uint64_t n)> fill;

    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> time_info_calls{0};
    std::atomic<uint64_t> index_errors{0};  // a half index that is not the other one
    std::atomic<int32_t> last_index{-1};
    std::atomic<uint64_t> position_errors{0};
    std::atomic<int32_t> size_change{0};
    std::atomic<int32_t> resets{0};
    std::function<void(host_t&)> on_switch;  // extra work inside the callback
    uint64_t prefilled = 0;                  // buffers filled before start

    host_t() { g_host = this; }
    ~host_t() { g_host = nullptr; }

    static void onSwitch(int32_t index, const ASIOTime* t) {
        host_t* h = g_host.load();
        if (!h) return;
        const int32_t prev = h->last_index.exchange(index);
        if ((index != 0 && index != 1) || (prev >= 0 && prev == index) || (prev < 0 && index != 0))
            ++h->index_errors;
        const uint64_t n = h->switches.load();
        if (t && asioToU64(t->timeInfo.samplePosition) != n * uint64_t(h->buffer_size))
            ++h->position_errors;
        if (h->fill) h->fill(*h, index, n + h->prefilled);
        if (h->on_switch) h->on_switch(*h);
        h->switches.fetch_add(1);
    }
    static void bufferSwitch(int32_t index, ASIOBool) { onSwitch(index, nullptr); }
    static ASIOTime* bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool) {
        if (host_t* h = g_host.load()) ++h->time_info_calls;
        onSwitch(index, params);
        return params;
    }
    static void sampleRateDidChange(ASIOSampleRate) {}
    static int32_t asioMessage(int32_t selector, int32_t value, void*, double*) {
        host_t* h = g_host.load();
        if (!h) return 0;
        switch (selector) {
        case kAsioSelectorSupported:
            return value == kAsioSupportsTimeInfo || value == kAsioResetRequest ||
                           value == kAsioBufferSizeChange || value == kAsioEngineVersion
                       ? 1
                       : 0;
        case kAsioEngineVersion: return 2;
        case kAsioSupportsTimeInfo: return h->supports_time_info ? 1 : 0;
        case kAsioBufferSizeChange: h->size_change = value; return 1;
        case kAsioResetRequest: ++h->resets; return 1;
        default: return 0;
        }
    }

    ASIOCallbacks callbacks() const {
        return {&bufferSwitch, &sampleRateDidChange, &asioMessage, &bufferSwitchTimeInfo};
    }

    // Buffers for the first `outputs` output channels (and `inputs` inputs first).
    ASIOError create(int32_t outputs, int32_t size, int32_t inputs = 0) {
        infos.clear();
        for (int32_t i = 0; i < inputs; ++i) infos.push_back({ASIOTrue, i, {nullptr, nullptr}});
        for (int32_t i = 0; i < outputs; ++i) infos.push_back({ASIOFalse, i, {nullptr, nullptr}});
        buffer_size = size;
        ASIOChannelInfo ci{};
        ci.channel = 0;
        ci.isInput = ASIOFalse;
        if (dac->getChannelInfo(&ci) == ASE_OK) sample_type = ci.type;
        // The record lives only for this call: the driver must keep its own copy.
        ASIOCallbacks cb = callbacks();
        const ASIOError r =
            dac->createBuffers(infos.data(), static_cast<int32_t>(infos.size()), size, &cb);
        std::memset(&cb, 0xCD, sizeof cb);
        return r;
    }

    // What a host does before start: fill half 1, which the device plays first. The fill
    // numbers its buffers on from there.
    void prefill() {
        if (fill) fill(*this, 1, 0);
        prefilled = 1;
    }

    vdac_status_t status() const {
        vdac_status_t s{};
        dac->future(kVdacGetStatus, &s);
        return s;
    }

    // Waits (bounded, so a fault fails instead of hanging) until the length limit is hit.
    bool waitFinished(uint32_t max_ms = 30000) const {
        for (uint32_t waited = 0; waited < max_ms; waited += 2) {
            if (status().finished) return true;
            plat::Sleep(2);
        }
        return false;
    }
    bool waitSwitches(uint64_t n, uint32_t max_ms = 30000) const {
        for (uint32_t waited = 0; waited < max_ms; waited += 1) {
            if (switches.load() >= n) return true;
            plat::Sleep(1);
        }
        return false;
    }

    // The output buffer of descriptor slot i, half `index`.
    uint8_t* out(size_t slot, int32_t index) const {
        return static_cast<uint8_t*>(infos[slot].buffers[index]);
    }
};

// DoP, dCS AA or exD AA/BB samples: the marker, then the DSD bytes a (earlier) and b.
enum class packing_t { dop, dcs, exd, pcm_sine, dop_broken };

// The DSD byte pair carried at frame f of channel c: a recognisable pattern.
inline uint8_t dsdByte(uint64_t f, size_t c, int which) {
    return static_cast<uint8_t>(0x69 + f * 2 + which + 0x40 * c);
}

// A fill function for the host: every output slot gets samples of the packing; the frame
// numbers run on across halves. `broken_frame` is damaged in channel 0 for dop_broken.
inline std::function<void(host_t&, int32_t, uint64_t)> packer(packing_t p,
                                                              uint64_t broken_frame = 100) {
    return [p, broken_frame](host_t& h, int32_t index, uint64_t n) {
        for (size_t s = 0; s < h.infos.size(); ++s) {
            if (h.infos[s].isInput) continue;
            const int32_t ch = h.infos[s].channelNum;
            const int w = sample_container_bits(h.sample_type) / 8;
            for (int32_t j = 0; j < h.buffer_size; ++j) {
                const uint64_t f = n * uint64_t(h.buffer_size) + uint64_t(j);
                uint32_t marker = (f % 2) ? 0xFA : 0x05;
                if (p == packing_t::dcs) marker = 0xAA;
                if (p == packing_t::exd) marker = (0xAA + 0x11 * ch) & 0xFF;
                if (p == packing_t::dop_broken && ch == 0 && f == broken_frame) marker = 0x00;
                uint32_t v = (marker << 24) | (uint32_t(dsdByte(f, size_t(ch), 0)) << 16) |
                             (uint32_t(dsdByte(f, size_t(ch), 1)) << 8);
                if (p == packing_t::pcm_sine) {
                    const double x = 0.7 * std::sin(double(f) * 0.05 + ch);
                    v = static_cast<uint32_t>(static_cast<int32_t>(x * 2147483647.0));
                }
                putSample(h.out(s, index) + size_t(j) * size_t(w), h.sample_type, v);
            }
        }
    };
}

}  // namespace vdac_test
