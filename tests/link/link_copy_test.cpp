// The companion link on its own: opening and its failure paths, the copy of one half from
// the ring, and every value a hostile or broken companion could put into the blocks.
#include <gtest/gtest.h>

#include <vector>

#include "tests/link/link_fixture.h"

namespace {

using link_test::dsd_target_t;
using link_test::fake_companion_t;
using link_test::fixture_names_t;

class Link : public ::testing::Test {
  protected:
    fixture_names_t names{link_test::uniqueSuffix()};
    fake_companion_t companion{names};
    shm_link_t link;
    void SetUp() override { names.pointLinkAt(link); }
};

// ---------------------------------------------------------------- opening

TEST_F(Link, NothingThereLeavesEverythingClosed) {
    EXPECT_NE(link.openControl(), 0u);
    EXPECT_EQ(link.mutex.get(), nullptr);
    EXPECT_EQ(link.control_mapping.get(), nullptr);
    EXPECT_FALSE(link.controlMapped());
    EXPECT_NE(link.openData(), 0u);
    EXPECT_EQ(link.data_mapping.get(), nullptr);
    EXPECT_FALSE(link.dataMapped());
}

TEST_F(Link, MutexStaysOpenWhenTheControlBlockIsMissing) {
    ASSERT_TRUE(companion.makeMutex());
    EXPECT_NE(link.openControl(), 0u);
    EXPECT_NE(link.mutex.get(), nullptr);
    EXPECT_EQ(link.control_mapping.get(), nullptr);
    EXPECT_FALSE(link.controlMapped());
    // Once the companion has made the block, the next try finds it with the same mutex.
    const HANDLE mutex = link.mutex.get();
    ASSERT_TRUE(companion.makeControl());
    EXPECT_EQ(link.openControl(), 0u);
    EXPECT_EQ(link.mutex.get(), mutex);
    EXPECT_TRUE(link.controlMapped());
    EXPECT_EQ(link.openControl(), 0u);  // already mapped: nothing happens
}

TEST_F(Link, DriverStateGoesIntoTheControlBlock) {
    ASSERT_TRUE(companion.makeMutex() && companion.makeControl());
    ASSERT_EQ(link.openControl(), 0u);
    link.writeDriverState(4);
    EXPECT_EQ(companion.control()->driver_state, 4);
}

TEST_F(Link, DataBlockIsMappedWithItsSpareRoom) {
    ASSERT_TRUE(companion.makeAll(2, 4096, 2));
    ASSERT_EQ(link.openControl(), 0u);
    EXPECT_EQ(link.openData(), 0u);
    ASSERT_TRUE(link.dataMapped());
    EXPECT_GE(link.data_view_bytes, 4096 + kDataSpareBytes);
    EXPECT_EQ(link.data->capacity, 4096);
    dsd_data_block* const first = link.data;
    EXPECT_EQ(link.openData(), 0u);  // already mapped: the same view
    EXPECT_EQ(link.data, first);
}

// The data block can be refused for many reasons; each time the data mapping is closed
// again and the mutex and the control block stay as they were.
TEST_F(Link, RefusedDataBlockLeavesTheRestAlone) {
    struct row_t {
        const char* what;
        int32_t capacity;
        uint64_t mapping_bytes;  // 0: capacity plus the spare room
    };
    const row_t rows[] = {
        {"capacity 0", 0, 4096},
        {"capacity negative", -4096, 4096},
        {"capacity beyond the mapping", 0x7fffffff, 1 << 20},
        {"mapping without the spare room", 4096, 4096 + 1024},
        {"mapping shorter than the header", 4096, 8},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        fixture_names_t own(link_test::uniqueSuffix());
        fake_companion_t c(own);
        shm_link_t l;
        own.pointLinkAt(l);
        ASSERT_TRUE(c.makeMutex() && c.makeControl());
        ASSERT_TRUE(c.makeData(row.capacity, 2, row.mapping_bytes) || row.mapping_bytes < 20);
        ASSERT_EQ(l.openControl(), 0u);
        const HANDLE mutex = l.mutex.get();
        EXPECT_NE(l.openData(), 0u);
        EXPECT_EQ(l.data_mapping.get(), nullptr);
        EXPECT_EQ(l.data, nullptr);
        EXPECT_EQ(l.mutex.get(), mutex);
        EXPECT_TRUE(l.controlMapped());
    }
}

TEST_F(Link, CommandsOpenAndClose) {
    ASSERT_TRUE(companion.makeAll(2, 4096, 2));
    link.command(10);
    EXPECT_TRUE(link.controlMapped());
    for (int32_t other : {0, 4, 6, 9, 12, -1}) link.command(other);
    EXPECT_FALSE(link.dataMapped());
    link.command(5);
    EXPECT_TRUE(link.dataMapped());
    link.command(11);
    EXPECT_EQ(link.mutex.get(), nullptr);
    EXPECT_EQ(link.control_mapping.get(), nullptr);
    EXPECT_EQ(link.data_mapping.get(), nullptr);
    EXPECT_FALSE(link.controlMapped());
    EXPECT_FALSE(link.dataMapped());
    link.command(11);  // closing twice is harmless
}

TEST_F(Link, CopyNeedsBothBlocks) {
    dsd_target_t target(2, 64);
    EXPECT_FALSE(link.copyCompanionDsd(0, &target.set, 2));
    ASSERT_TRUE(companion.makeAll(2, 4096, 2));
    ASSERT_EQ(link.openControl(), 0u);
    EXPECT_FALSE(link.copyCompanionDsd(0, &target.set, 2));  // stream on, no data block
    ASSERT_EQ(link.openData(), 0u);
    EXPECT_TRUE(link.copyCompanionDsd(0, &target.set, 2));
    EXPECT_FALSE(link.copyCompanionDsd(2, &target.set, 2));
    EXPECT_FALSE(link.copyCompanionDsd(0, nullptr, 2));
}

// ---------------------------------------------------------------- the copy

struct copy_row_t {
    const char* what;
    // companion
    int32_t channels, frame_bytes, fill, capacity, read_pos;
    // target
    int32_t set_channels, num_channels;
    uint64_t need;  // bytes per channel in a half
    int32_t type;
    // expected
    int64_t frames, fill_after, read_pos_after;
};

// What channel j plays of a frame: mono on the first two, otherwise its own byte if the
// stream and the frame have one; -1 for idle.
int32_t sourceByte(const copy_row_t& r, int32_t j) {
    if (r.channels == 1) return j < 2 ? 0 : -1;
    return j < r.channels && j < r.frame_bytes ? j : -1;
}

// Runs one row against a fresh companion and checks every byte of the half.
void runCopy(const copy_row_t& r, uint64_t mapping_bytes = 0) {
    SCOPED_TRACE(r.what);
    fixture_names_t names(link_test::uniqueSuffix());
    fake_companion_t c(names);
    ASSERT_TRUE(c.makeMutex() && c.makeControl(r.channels));
    // The block is opened with a sane capacity; the hostile values arrive afterwards.
    const int32_t open_capacity = r.capacity > 0 && r.capacity < (1 << 24) ? r.capacity : 4096;
    ASSERT_TRUE(c.makeData(open_capacity, r.frame_bytes, mapping_bytes));
    shm_link_t link;
    names.pointLinkAt(link);
    ASSERT_EQ(link.openControl(), 0u);
    ASSERT_EQ(link.openData(), 0u);
    c.data()->capacity = r.capacity;
    c.data()->fill = r.fill;
    c.data()->read_pos = r.read_pos;

    dsd_target_t target(r.set_channels, r.need, r.type);
    for (int32_t j = 0; j < r.set_channels; ++j) std::memset(target.half(j, 1), 0x00, r.need);
    std::vector<uint8_t> ring_before(c.ring(), c.ring() + open_capacity);
    ASSERT_TRUE(link.copyCompanionDsd(1, &target.set, r.num_channels));

    EXPECT_EQ(c.data()->fill, r.fill_after);
    EXPECT_EQ(c.data()->read_pos, r.read_pos_after);
    const bool reversed = r.type == ASIOSTDSDInt8LSB1;
    for (int32_t j = 0; j < r.set_channels; ++j) {
        const uint8_t* got = target.half(j, 1);
        uint64_t wrong = 0, first_wrong = 0;
        for (uint64_t i = 0; i < r.need; ++i) {
            uint8_t want;
            if (j >= r.num_channels) {
                want = 0x00;  // not the host's channel: left as it was
            } else {
                const int32_t s = sourceByte(r, j);
                want =
                    s >= 0 && int64_t(i) < r.frames
                        ? ring_before[(uint64_t(r.read_pos) + i * r.frame_bytes + s) % r.capacity]
                        : kDsdIdleByte;
                if (reversed) want = g_bit_reverse[want];
            }
            if (got[i] != want && wrong++ == 0) first_wrong = i;
        }
        EXPECT_EQ(wrong, 0u) << "channel " << j << ", first wrong byte " << first_wrong;
    }
}

TEST(LinkCopy, OneHalfFromTheRing) {
    const int32_t M = ASIOSTDSDInt8MSB1, L = ASIOSTDSDInt8LSB1;
    const copy_row_t rows[] = {
        // what                              ch fb  fill  cap   rp   set n  need type frames fill'
        // rp'
        {"fill 1000, frame 2, half 512", 2, 2, 1000, 4096, 0, 2, 2, 512, M, 500, 0, 1000},
        {"mono into four channels", 1, 1, 2048, 4096, 0, 4, 4, 512, M, 512, 1536, 512},
        {"six channels into two", 6, 6, 3600, 4096, 0, 2, 2, 512, M, 512, 528, 3072},
        {"wrap at 4096 from 4000", 2, 2, 1024, 4096, 4000, 2, 2, 256, M, 256, 512, 416},
        {"read ends exactly at the ring end", 2, 2, 192, 4096, 4000, 2, 2, 48, M, 48, 96, 0},
        {"frame split by the wrap", 2, 2, 10, 4095, 4093, 2, 2, 8, M, 5, 0, 8},
        {"LSB-first target", 2, 2, 200, 4096, 0, 2, 2, 128, L, 100, 0, 200},
        {"empty ring: idle, nothing taken", 2, 2, 0, 4096, 100, 2, 2, 64, M, 0, 0, 100},
        {"empty ring into LSB-first", 2, 2, 0, 4096, 0, 2, 2, 64, L, 0, 0, 0},
        {"fill not a whole frame count", 2, 2, 7, 4096, 0, 2, 2, 64, M, 3, 1, 6},
        {"frame wider than the channels", 2, 4, 400, 4096, 0, 2, 2, 64, M, 64, 144, 256},
        {"stream of two into four", 2, 2, 400, 4096, 0, 4, 4, 64, M, 64, 272, 128},
        {"host uses two of four channels", 2, 2, 400, 4096, 0, 4, 2, 64, M, 64, 272, 128},
        {"mono with padded frames", 1, 2, 400, 4096, 0, 2, 2, 64, M, 64, 272, 128},
        {"mono into a one-channel set", 1, 1, 100, 4096, 0, 1, 1, 64, M, 64, 36, 64},
        {"more host channels than the set", 2, 2, 400, 4096, 0, 2, 5, 64, M, 64, 272, 128},
    };
    for (const copy_row_t& r : rows) runCopy(r);
}

// The wrapped bytes are made contiguous behind the ring: the first 416 bytes reappear
// right after its end.
TEST_F(Link, WrapCopiesTheRingStartBehindItsEnd) {
    ASSERT_TRUE(companion.makeAll(2, 4096, 2));
    ASSERT_EQ(link.openControl(), 0u);
    ASSERT_EQ(link.openData(), 0u);
    companion.data()->fill = 1024;
    companion.data()->read_pos = 4000;
    dsd_target_t target(2, 256);
    ASSERT_TRUE(link.copyCompanionDsd(0, &target.set, 2));
    EXPECT_EQ(std::memcmp(companion.ring() + 4096, companion.ring(), 416), 0);
    EXPECT_NE(companion.ring()[4096 + 416], companion.ring()[416]);  // and no further
}

// Values no sane companion writes. None may make the copy touch anything outside the
// mapping, divide by zero or run the counters off; where the header makes no sense the half
// is idle and nothing is consumed.
TEST(LinkCopy, HostileValuesAreBounded) {
    const int32_t M = ASIOSTDSDInt8MSB1;
    const int32_t kMax = 0x7fffffff;
    const copy_row_t rows[] = {
        // what                              ch  fb    fill  cap   rp    set n need type frames
        // fill' rp'
        {"capacity grown past the mapping", 2, 2, 1000, kMax, 0, 2, 2, 64, M, 0, 1000, 0},
        {"capacity 0", 2, 2, 1000, 0, 0, 2, 2, 64, M, 0, 1000, 0},
        {"capacity negative", 2, 2, 1000, -8, 0, 2, 2, 64, M, 0, 1000, 0},
        {"read_pos negative", 2, 2, 1000, 4096, -1, 2, 2, 64, M, 0, 1000, -1},
        {"read_pos at capacity", 2, 2, 1000, 4096, 4096, 2, 2, 64, M, 0, 1000, 4096},
        {"read_pos far out", 2, 2, 1000, 4096, kMax, 2, 2, 64, M, 0, 1000, kMax},
        {"frame_bytes 0", 2, 0, 1000, 4096, 0, 2, 2, 64, M, 0, 1000, 0},
        {"frame_bytes negative", 2, -2, 1000, 4096, 0, 2, 2, 64, M, 0, 1000, 0},
        {"frame_bytes above capacity", 2, 8192, 4096, 4096, 0, 2, 2, 64, M, 0, 4096, 0},
        {"fill negative", 2, 2, -100, 4096, 0, 2, 2, 64, M, 0, -100, 0},
        {"fill above capacity", 2, 2, kMax, 4096, 0, 2, 2, 64, M, 64, kMax - 128, 128},
        {"fill above capacity, half > ring", 2, 2, kMax, 4096, 0, 2, 2, 4096, M, 2048, kMax - 4096,
         0},
        {"channels negative", -3, 2, 1000, 4096, 0, 2, 2, 64, M, 64, 872, 128},
        {"channels 0", 0, 2, 1000, 4096, 0, 2, 2, 64, M, 64, 872, 128},
        {"channels above the frame", 8, 2, 1000, 4096, 0, 4, 4, 64, M, 64, 872, 128},
        {"channels far above the frame", kMax, 2, 1000, 4096, 0, 2, 2, 64, M, 64, 872, 128},
    };
    for (const copy_row_t& r : rows) runCopy(r);
}

// A half that would need more than the 262124 spare bytes behind the ring: only what lies
// inside the mapping is read, the rest of the half is idle and stays in the ring.
TEST(LinkCopy, ReadBeyondTheSpareRoomIsCut) {
    const int32_t capacity = 0x80000;
    const int32_t start = capacity - 1;
    const int64_t fits = int64_t(kDataSpareBytes) - int64_t(kDataHeaderBytes) + 1;  // 262125
    const copy_row_t row = {"half of 300000 bytes from the ring's last byte",
                            1,
                            1,
                            capacity,
                            capacity,
                            start,
                            2,
                            2,
                            300000,
                            ASIOSTDSDInt8MSB1,
                            fits,
                            capacity - fits,
                            start + fits - capacity};
    runCopy(row);
}

// The same with a companion whose mapping is larger than asked: the bound follows the view
// we really hold, so more of the half is read. Natively a view is the whole mapping; Windows
// maps only the bytes asked for, where this is the case above again.
#ifndef _WIN32
TEST(LinkCopy, LargerMappingAllowsALongerRead) {
    const int32_t capacity = 0x80000;
    const copy_row_t row = {"mapping with 64 KiB more",
                            1,
                            1,
                            capacity,
                            capacity,
                            capacity - 1,
                            2,
                            2,
                            300000,
                            ASIOSTDSDInt8MSB1,
                            300000,
                            capacity - 300000,
                            300000 - 1};
    runCopy(row, uint64_t(capacity) + kDataSpareBytes + 0x10000);
}
#endif

// Both halves in turn, across the wrap several times: every frame arrives once, in order.
TEST_F(Link, SuccessiveHalvesReadTheStreamInOrder) {
    constexpr int32_t kCapacity = 1000, kFrame = 3, kNeed = 128;
    ASSERT_TRUE(companion.makeAll(3, kCapacity, kFrame));
    ASSERT_EQ(link.openControl(), 0u);
    ASSERT_EQ(link.openData(), 0u);
    dsd_target_t target(3, kNeed);
    uint64_t frame = 0;  // frame f of the stream lies at offset f * 3 mod 1000
    for (int half = 0; half < 40; ++half) {
        companion.data()->fill = kCapacity;  // always full: the ring's content is the stream
        ASSERT_TRUE(link.copyCompanionDsd(half & 1, &target.set, 3));
        for (int32_t j = 0; j < 3; ++j)
            for (int32_t i = 0; i < kNeed; ++i)
                ASSERT_EQ(target.half(j, half & 1)[i],
                          fake_companion_t::ringByte(((frame + i) * kFrame + j) % kCapacity))
                    << "half " << half << " channel " << j << " byte " << i;
        frame += kNeed;
        EXPECT_EQ(companion.data()->read_pos, int32_t(frame * kFrame % kCapacity));
    }
}

}  // namespace
