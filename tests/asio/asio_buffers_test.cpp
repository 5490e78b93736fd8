/*
 * Exercises a double-buffered ASIO buffer set: sizing, allocation, idle fill, order swapping and
 * freeing. Most cases build a set through makeSet, allocate its halves, act on one of the two and
 * read it back through half, which copies channelBytes() bytes. Type and sample count come before
 * allocation because together they fix the size of a half. Ownership is tracked apart from the
 * pointers in buffer_infos, so the last case can tell allocated, borrowed, copied and moved halves
 * from one another.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "asio/asio_buffers.h"

namespace {

// The set comes back sized but without halves; the caller allocates them or plugs in its own
// pointers. EXPECT is used because the ASSERT macros cannot return from a function with a result.
asio_buffers_t makeSet(int32_t type, uint64_t samples, int32_t channels = 2) {
    asio_buffers_t set;
    EXPECT_TRUE(set.setNumChannels(channels));
    set.setSampleType(type);
    set.setBufferSize(samples);
    return set;
}

// Returns a copy, so a snapshot taken before a swap stays as it was. The half must have a non-null
// pointer unless its size is zero.
std::vector<uint8_t> half(const asio_buffers_t& set, int ch, int h) {
    const auto* p = static_cast<const uint8_t*>(set.buffer_infos[ch].buffers[h]);
    return std::vector<uint8_t>(p, p + set.channelBytes());
}

}  // namespace

TEST(BitReverse, Table) {
    EXPECT_EQ(g_bit_reverse[0x01], 0x80);
    // 0x69 is 01101001, which read backwards is 10010110, or 0x96. The loop then checks that
    // reversing twice restores each of the 256 values.
    EXPECT_EQ(g_bit_reverse[0x69], 0x96);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(g_bit_reverse[g_bit_reverse[i]], i);
}

TEST(BufferSet, InitialisedEmpty) {
    asio_buffers_t set;
    EXPECT_EQ(set.num_channels, 0);
    EXPECT_EQ(set.buffer_size, 0u);
    EXPECT_EQ(set.callbacks.bufferSwitch, nullptr);
    for (const auto& bi : set.buffer_infos) {
        EXPECT_EQ(bi.buffers[0], nullptr);
        EXPECT_EQ(bi.buffers[1], nullptr);
    }
}

struct TypeRow {
    int32_t type;
    int64_t bytes_per_sample;
    bool dsd;
    bool msb_first;
};

TEST(BufferSet, SampleTypeTable) {
    // Types without an entry (5, 12, 41, -1) yield zero bytes per sample and both flags false, so
    // zero marks an unsupported type.
    const TypeRow rows[] = {
        {0, 2, false, true},   {1, 3, false, true},   {2, 4, false, true},   {3, 4, false, true},
        {4, 8, false, true},   {5, 0, false, false},  {8, 4, false, true},   {11, 4, false, true},
        {12, 0, false, false}, {16, 2, false, false}, {17, 3, false, false}, {18, 4, false, false},
        {19, 4, false, false}, {20, 8, false, false}, {24, 4, false, false}, {27, 4, false, false},
        {32, 1, true, false},  {33, 1, true, true},   {40, 1, true, false},  {41, 0, false, false},
        {-1, 0, false, false},
    };
    for (const auto& r : rows) {
        asio_buffers_t set;
        set.setSampleType(r.type);
        EXPECT_EQ(set.bytes_per_sample, r.bytes_per_sample) << "type " << r.type;
        EXPECT_EQ(set.isDsd(), r.dsd) << "type " << r.type;
        EXPECT_EQ(set.isMsbFirst(), r.msb_first) << "type " << r.type;
    }
}

struct SizeRow {
    int32_t type;
    uint64_t samples;
    uint64_t half_bytes;
    uint8_t idle;
};

TEST(BufferSet, HalvesSizedAndIdleFilled) {
    // Types 32 and 33 pack eight samples into a byte and round up: 4097 samples need 513 bytes.
    // The others multiply by the sample size, as in 100 * 3 = 300 for type 17. Type 40 counts as
    // DSD but takes a whole byte per sample and idles at 0.
    const SizeRow rows[] = {
        {33, 4096, 512, 0x69}, {32, 4097, 513, 0x69}, {40, 4096, 4096, 0}, {18, 256, 1024, 0},
        {17, 100, 300, 0},     {4, 10, 80, 0},        {32, 1, 1, 0x69},    {33, 0, 0, 0x69},
    };
    for (const auto& r : rows) {
        auto set = makeSet(r.type, r.samples);
        EXPECT_EQ(set.channelBytes(), r.half_bytes) << "type " << r.type;
        ASSERT_TRUE(set.allocateBuffers());
        for (int ch = 0; ch < 2; ++ch)
            for (int h = 0; h < 2; ++h)
                for (uint8_t b : half(set, ch, h)) ASSERT_EQ(b, r.idle) << "type " << r.type;
        set.freeBuffers();
        EXPECT_EQ(set.buffer_infos[0].buffers[0], nullptr);
        EXPECT_EQ(set.buffer_infos[1].buffers[1], nullptr);
    }
}

TEST(BufferSet, AllocateTwiceReplacesHalves) {
    auto set = makeSet(18, 64);
    ASSERT_TRUE(set.allocateBuffers());
    ASSERT_TRUE(set.allocateBuffers());  // the first halves are released, not leaked (ASan)
    set.freeBuffers();
    set.freeBuffers();  // harmless
}

TEST(BufferSet, DsdSwapOrderReversesBitsAndIsItsOwnInverse) {
    auto set = makeSet(32, 64);
    ASSERT_TRUE(set.allocateBuffers());
    set.swapOrder(1);
    for (uint8_t b : half(set, 0, 1)) EXPECT_EQ(b, 0x96);
    for (uint8_t b : half(set, 0, 0)) EXPECT_EQ(b, 0x69);  // other half untouched
    auto* p = static_cast<uint8_t*>(set.buffer_infos[1].buffers[1]);
    // The uniform idle fill could not show bytes changing places. Here the 64 one-bit samples give
    // 8 bytes, all different: 0, 37, 74 and so on, with 7 * 37 = 259 wrapping to 3.
    for (uint64_t i = 0; i < set.channelBytes(); ++i) p[i] = static_cast<uint8_t>(i * 37);
    const auto before = half(set, 1, 1);
    set.swapOrder(1);
    set.swapOrder(1);
    EXPECT_EQ(half(set, 1, 1), before);
    set.freeBuffers();
}

TEST(BufferSet, PcmSwapOrderReversesBytesWithinSamples) {
    struct Row {
        int32_t type;
        std::vector<uint8_t> in, out;
    };
    const Row rows[] = {
        {18, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
        {17, {1, 2, 3, 4, 5, 6}, {3, 2, 1, 6, 5, 4}},  // the middle byte stays
        {16, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {20, {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}},
        {40, {1, 2}, {1, 2}},  // one byte per sample: nothing changes
    };
    for (const auto& r : rows) {
        asio_buffers_t set;
        set.setNumChannels(1);
        set.setSampleType(r.type);
        // The sample count follows from the row's length: 8 bytes of type 18 make two samples of
        // 4. A row with an unsupported type would divide by zero here.
        set.setBufferSize(r.in.size() / static_cast<size_t>(set.bytes_per_sample));
        ASSERT_TRUE(set.allocateBuffers());
        std::memcpy(set.buffer_infos[0].buffers[0], r.in.data(), r.in.size());
        set.swapOrder(0);
        EXPECT_EQ(half(set, 0, 0), r.out) << "type " << r.type;
        set.freeBuffers();
    }
}

TEST(BufferSet, RefusesMoreChannelsThanDescriptors) {
    asio_buffers_t set;
    EXPECT_TRUE(set.setNumChannels(8));
    EXPECT_FALSE(set.setNumChannels(9));
    EXPECT_FALSE(set.setNumChannels(-1));
    // A refused count leaves the last accepted one in place.
    EXPECT_EQ(set.num_channels, 8);
    // Even a count forced in from outside never reaches past the eight descriptors.
    set.num_channels = 1000;
    set.setSampleType(18);
    set.setBufferSize(16);
    ASSERT_TRUE(set.allocateBuffers());
    set.fillIdle(0);
    set.swapOrder(1);
    set.freeBuffers();
}

TEST(BufferSet, SetBufferInfosCopiesOnlyDescriptorFields) {
    asio_buffers_t set;
    set.setNumChannels(2);
    int dummy = 0;
    // The non-null pointers show that buffers are not taken over, and the third entry shows that
    // copying stops at num_channels.
    ASIOBufferInfo in[3] = {{1, 5, {&dummy, &dummy}}, {0, 6, {&dummy, &dummy}}, {1, 7, {}}};
    set.setBufferInfos(in);
    EXPECT_EQ(set.buffer_infos[0].isInput, 1);
    EXPECT_EQ(set.buffer_infos[0].channelNum, 5);
    EXPECT_EQ(set.buffer_infos[1].channelNum, 6);
    EXPECT_EQ(set.buffer_infos[0].buffers[0], nullptr);
    EXPECT_EQ(set.buffer_infos[2].channelNum, 0);  // beyond num_channels: untouched
}

TEST(BufferSet, FillIdleIgnoresBadIndex) {
    auto set = makeSet(33, 64);
    ASSERT_TRUE(set.allocateBuffers());
    // Half indexes run from 0 to 1, so 2 and -1 lie just outside on either side. Both calls must
    // return without touching a half.
    set.fillIdle(2);
    set.swapOrder(-1);
    for (uint8_t b : half(set, 0, 0)) EXPECT_EQ(b, 0x69);
    set.freeBuffers();
}

TEST(BufferSet, BorrowedHalvesAreNeverFreed) {
    // The device's halves in a set of ours: freeing (or destroying) the set leaves them be.
    uint8_t device[2][64] = {};
    {
        auto set = makeSet(18, 16, 1);
        set.buffer_infos[0].buffers[0] = device[0];
        set.buffer_infos[0].buffers[1] = device[1];
        // A pointer written straight into buffer_infos does not confer ownership; freeBuffers
        // therefore keeps it, where it would null a half the set had allocated.
        EXPECT_FALSE(set.ownsHalf(0, 0));
        set.freeBuffers();
        EXPECT_EQ(set.buffer_infos[0].buffers[0], device[0]);
        EXPECT_EQ(set.buffer_infos[0].buffers[1], device[1]);
    }
    // A copy borrows: destroying it or freeing through it leaves the original's halves.
    auto own = makeSet(18, 16, 1);
    ASSERT_TRUE(own.allocateBuffers());
    EXPECT_TRUE(own.ownsHalf(0, 1));
    {
        asio_buffers_t view = own;
        EXPECT_FALSE(view.ownsHalf(0, 1));
        view.freeBuffers();
        EXPECT_EQ(view.buffer_infos[0].buffers[1], own.buffer_infos[0].buffers[1]);
    }
    own.fillIdle(1);  // still ours to write (ASan)
    // A move takes the halves along.
    asio_buffers_t moved = std::move(own);
    // Ownership must end up in exactly one set, or the same half would be released twice when both
    // are destroyed.
    EXPECT_TRUE(moved.ownsHalf(0, 1));
    EXPECT_FALSE(own.ownsHalf(0, 1));
    moved.freeBuffers();
    EXPECT_EQ(moved.buffer_infos[0].buffers[1], nullptr);
}
