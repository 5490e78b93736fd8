// One set of ASIO double buffers with what it takes to read them: channel count, sample
// type, samples per half, rate and the callbacks of its side.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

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

// The halves a set points at are either its own (allocateBuffers made them, freeBuffers and
// the destructor free them) or borrowed (put into buffer_infos by somebody else, such as the
// base driver's createBuffers, and never freed here). A copy borrows all of its source's
// halves; a move takes its own along.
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
    asio_buffers_t(const asio_buffers_t& other);
    asio_buffers_t& operator=(const asio_buffers_t& other);
    asio_buffers_t(asio_buffers_t&& other) noexcept;
    asio_buffers_t& operator=(asio_buffers_t&& other) noexcept;
    ~asio_buffers_t() = default;

    void initialise();
    void setCallbacks(const ASIOCallbacks& cb) { callbacks = cb; }
    // Refuses (returns false, changes nothing) a count outside 0..8: the set holds 8
    // descriptors and must never be made to write past them.
    bool setNumChannels(int32_t n);
    void setBufferInfos(const ASIOBufferInfo* descriptors);
    void setBufferSize(uint64_t samples) { buffer_size = samples; }
    void setRate(double rate) { sample_rate = rate; }
    void setSampleType(int32_t type);
    // Own halves for the channels in use, idle-filled; halves borrowed before are replaced,
    // not freed. False when memory runs out (what was made stays until freeBuffers).
    bool allocateBuffers();
    // Frees the set's own halves and clears their slots; borrowed halves stay as they are.
    void freeBuffers();
    bool ownsHalf(int32_t channel, int32_t index) const;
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

  private:
    void copyFields(const asio_buffers_t& other);
    std::unique_ptr<uint8_t[]> own_[kMaxChannels][2];
};
