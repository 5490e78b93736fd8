/*
 * Manages the memory behind a set of double buffers and works on the samples in place, filling a
 * half with silence or reversing its byte or bit order. Channel count, sample type and buffer size
 * have to be set before allocateBuffers, which sizes the halves from them. That size is not
 * stored: fillIdle and swapOrder work it out again from the current fields, so these must keep
 * matching the halves. Pointers in buffer_infos are what the sample work follows, while own_ alone
 * decides what gets freed.
 */
#include "asio/asio_buffers.h"

#include <cstring>
#include <new>

#include "asio/sample_types.h"

void asio_buffers_t::initialise() {
    std::memset(&callbacks, 0, sizeof callbacks);
    num_channels = 0;
    sample_rate = 0.0;
    sample_type = 0;
    bytes_per_sample = 0;
    std::memset(buffer_infos, 0, sizeof buffer_infos);
    buffer_size = 0;
}

bool asio_buffers_t::setNumChannels(int32_t n) {
    if (n < 0 || n > kMaxChannels) return false;
    num_channels = n;
    return true;
}

int32_t asio_buffers_t::channelsInUse() const {
    // num_channels is a public field and can be written without setNumChannels, so the loops take
    // their bound from here.
    if (num_channels < 0) return 0;
    return num_channels > kMaxChannels ? kMaxChannels : num_channels;
}

void asio_buffers_t::setBufferInfos(const ASIOBufferInfo* descriptors) {
    if (!descriptors) return;
    const int32_t n = channelsInUse();
    for (int32_t i = 0; i < n; ++i) {
        buffer_infos[i].isInput = descriptors[i].isInput;
        buffer_infos[i].channelNum = descriptors[i].channelNum;
    }
}

int64_t asio_buffers_t::bytesPerSample(int32_t type) { return sampleTypeInfo(type).bytes; }
bool asio_buffers_t::isDsdType(int32_t type) { return sampleTypeInfo(type).dsd; }
bool asio_buffers_t::isMsbFirstType(int32_t type) { return sampleTypeInfo(type).msb_first; }

void asio_buffers_t::setSampleType(int32_t type) {
    sample_type = type;
    // Cached for the audio path; writing sample_type directly would leave it stale. An unknown
    // type gives 0, which makes channelBytes 0 and swapOrder do nothing.
    bytes_per_sample = bytesPerSample(type);
}

bool asio_buffers_t::isDsd() const { return isDsdType(sample_type); }
bool asio_buffers_t::isMsbFirst() const { return isMsbFirstType(sample_type); }
bool asio_buffers_t::isOneBit() const { return sampleTypeInfo(sample_type).container_bits == 1; }

uint64_t asio_buffers_t::channelBytes() const {
    const uint64_t bps = static_cast<uint64_t>(bytes_per_sample);
    // One-bit samples are rounded up to whole bytes: 100 samples take (100 + 7) / 8 = 13.
    if (isOneBit()) return bps * ((buffer_size + 7) / 8);
    return buffer_size * bps;
}

// One-bit silence needs as many ones as zeros: 0x69 is 01101001, four of each, and stays balanced
// with its bits reversed.
uint8_t asio_buffers_t::idleByte() const { return isOneBit() ? 0x69 : 0; }

bool asio_buffers_t::allocateBuffers() {
    const int32_t n = channelsInUse();
    const uint64_t bytes = channelBytes();
    for (int32_t i = 0; i < n; ++i) {
        for (int h = 0; h < 2; ++h) {
            // At least one byte, so that a half of a 0-byte type is still a valid address.
            own_[i][h].reset(new (std::nothrow) uint8_t[bytes ? bytes : 1]);
            buffer_infos[i].buffers[h] = own_[i][h].get();
        }
    }
    for (int32_t i = 0; i < n; ++i)
        if (!buffer_infos[i].buffers[0] || !buffer_infos[i].buffers[1]) return false;
    fillIdle(0);
    fillIdle(1);
    return true;
}

void asio_buffers_t::freeBuffers() {
    // Runs over all 8 channels, not those in use, because the count may have dropped since the
    // halves were made.
    for (int32_t i = 0; i < kMaxChannels; ++i) {
        for (int h = 0; h < 2; ++h) {
            if (!own_[i][h]) continue;
            void*& slot = buffer_infos[i].buffers[h];
            // A slot that was pointed elsewhere since allocation holds a borrowed half and keeps
            // it.
            if (slot == own_[i][h].get()) slot = nullptr;
            own_[i][h].reset();
        }
    }
}

bool asio_buffers_t::ownsHalf(int32_t channel, int32_t index) const {
    if (channel < 0 || channel >= kMaxChannels || (index != 0 && index != 1)) return false;
    const std::unique_ptr<uint8_t[]>& own = own_[channel][index];
    // The test of own comes first because an empty slot and an empty owner are both null and would
    // compare equal.
    return own && buffer_infos[channel].buffers[index] == own.get();
}

// own_ is left out, so the copied slots point at memory this set does not own and are valid only
// while its owner keeps it.
void asio_buffers_t::copyFields(const asio_buffers_t& other) {
    callbacks = other.callbacks;
    num_channels = other.num_channels;
    sample_rate = other.sample_rate;
    sample_type = other.sample_type;
    bytes_per_sample = other.bytes_per_sample;
    std::memcpy(buffer_infos, other.buffer_infos, sizeof buffer_infos);
    buffer_size = other.buffer_size;
}

asio_buffers_t::asio_buffers_t(const asio_buffers_t& other) { copyFields(other); }

asio_buffers_t& asio_buffers_t::operator=(const asio_buffers_t& other) {
    // Without this, freeBuffers would release the very halves about to be copied.
    if (this == &other) return *this;
    freeBuffers();
    copyFields(other);
    return *this;
}

asio_buffers_t::asio_buffers_t(asio_buffers_t&& other) noexcept {
    // Moving a unique_ptr keeps its address, so the copied slots still match own_ afterwards. The
    // source keeps its pointers too, now as a borrower.
    copyFields(other);
    for (int32_t i = 0; i < kMaxChannels; ++i)
        for (int h = 0; h < 2; ++h) own_[i][h] = std::move(other.own_[i][h]);
}

asio_buffers_t& asio_buffers_t::operator=(asio_buffers_t&& other) noexcept {
    if (this == &other) return *this;
    freeBuffers();
    copyFields(other);
    for (int32_t i = 0; i < kMaxChannels; ++i)
        for (int h = 0; h < 2; ++h) own_[i][h] = std::move(other.own_[i][h]);
    return *this;
}

void asio_buffers_t::fillIdle(int32_t index) {
    if (index != 0 && index != 1) return;
    const int32_t n = channelsInUse();
    const uint64_t bytes = channelBytes();
    const uint8_t idle = idleByte();
    for (int32_t i = 0; i < n; ++i)
        if (void* half = buffer_infos[i].buffers[index]) std::memset(half, idle, bytes);
}

void asio_buffers_t::swapOrder(int32_t index) {
    if (index != 0 && index != 1) return;
    const int32_t n = channelsInUse();
    if (isOneBit()) {
        const uint64_t bytes = channelBytes();
        for (int32_t i = 0; i < n; ++i) {
            auto* p = static_cast<uint8_t*>(buffer_infos[i].buffers[index]);
            if (!p) continue;
            for (uint64_t k = 0; k < bytes; ++k) p[k] = g_bit_reverse[p[k]];
        }
        return;
    }
    const int64_t w = bytes_per_sample;
    // Covers one-sample-a-byte DSD and unknown types, which have no order to reverse.
    if (w <= 1) return;
    for (int32_t i = 0; i < n; ++i) {
        auto* p = static_cast<uint8_t*>(buffer_infos[i].buffers[index]);
        if (!p) continue;
        if (w == 4) {
            for (uint64_t s = 0; s < buffer_size; ++s, p += 4) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                v = __builtin_bswap32(v);
                std::memcpy(p, &v, 4);
            }
            continue;
        }
        for (uint64_t s = 0; s < buffer_size; ++s, p += w) {
            // Swaps from both ends inwards: for 3 bytes the outer two change places and the middle
            // one stays.
            for (int64_t a = 0, b = w - 1; a < b; ++a, --b) {
                const uint8_t t = p[a];
                p[a] = p[b];
                p[b] = t;
            }
        }
    }
}
