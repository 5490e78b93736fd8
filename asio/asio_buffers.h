// One set of ASIO double buffers with what it takes to read them: channel count, sample
// type, samples per half, rate and the callbacks of its side.
#pragma once

#include <array>
#include <cstdint>

#include "asio/asio.h"

namespace asio_detail {
constexpr std::array<uint8_t, 256> makeBitReverse() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        int r = 0;
        for (int b = 0; b < 8; ++b)
            if (i & (1 << b)) r |= 0x80 >> b;
        t[i] = static_cast<uint8_t>(r);
    }
    return t;
}
}  // namespace asio_detail

// Entry i is i with its eight bits in reverse order. Constant-initialised, so it is ready
// before any set exists, whatever the order of static initialisation.
inline constexpr std::array<uint8_t, 256> g_bit_reverse = asio_detail::makeBitReverse();

struct asio_buffers_t {
    static constexpr int32_t kMaxChannels = 8;

    ASIOCallbacks callbacks;
    int32_t num_channels;
    double sample_rate;
    int32_t sample_type;
    int64_t bytes_per_sample;
    ASIOBufferInfo buffer_infos[kMaxChannels];
    uint64_t buffer_size;

    asio_buffers_t() { initialise(); }

    void initialise();
    void setCallbacks(const ASIOCallbacks& cb) { callbacks = cb; }
    // Refuses (returns false, changes nothing) a count outside 0..8: the set holds 8
    // descriptors and must never be made to write past them.
    bool setNumChannels(int32_t n);
    void setBufferInfos(const ASIOBufferInfo* descriptors);
    void setBufferSize(uint64_t samples) { buffer_size = samples; }
    void setRate(double rate) { sample_rate = rate; }
    void setSampleType(int32_t type);
    bool allocateBuffers();
    void freeBuffers();
    // Audio path: one pass over the half, no allocation. index is 0 or 1.
    void fillIdle(int32_t index);
    void swapOrder(int32_t index);

    uint64_t channelBytes() const;
    bool isDsd() const;
    bool isMsbFirst() const;
    // One-bit DSD, eight samples to a byte (not ASIOSTDSDInt8NER8, one sample a byte).
    bool isOneBit() const;
    uint8_t idleByte() const;
    int32_t channelsInUse() const;  // num_channels bounded to 0..8

    // From the sample-type table (asio/sample_types.h).
    static int64_t bytesPerSample(int32_t type);
    static bool isDsdType(int32_t type);
    static bool isMsbFirstType(int32_t type);
};
