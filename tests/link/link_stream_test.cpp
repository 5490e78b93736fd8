// The link streaming for real: the companion simulator writes a counting pattern into the
// ring from another process (this program started again as the child) or another thread,
// and the proxy's side reads it half by half. Every frame must arrive once, in order,
// whatever the interleaving, and the companion must see the driver state we write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/link/link_fixture.h"
#include "tools/companion/companion.h"

namespace {

using link_test::dsd_target_t;

constexpr uint32_t kChildTimeoutMs = 60000;
constexpr auto kPatience = std::chrono::seconds(30);  // far longer than any run needs

struct stream_shape_t {
    uint64_t frames;
    int32_t channels, frame_bytes, capacity;
};

// The companion's side: streams `frames` pattern frames as fast as they are read.
// 0 when all were written and read, and the proxy was seen running.
int runCompanion(const std::string& suffix, const stream_shape_t& s) {
    companion_t companion;
    if (companion.create(companion_names_t::withSuffix(suffix), s.capacity, s.frame_bytes) != 0)
        return 10;
    // The rate makes the duration exactly the frame count.
    const int32_t rate = static_cast<int32_t>(s.frames * 8);
    pattern_source_t source(s.channels, rate);
    companion_options_t options;
    options.seconds = 1.0;
    options.real_time = false;
    options.drain_seconds = 20.0;
    options.verbose = false;
    const uint64_t written = companion.stream(source, options, nullptr);
    if (written != s.frames) return 11;
    if (companion.fill() != 0) return 12;
    if (!(companion.statesSeen() & (1u << 4))) return 13;
    return 0;
}

struct read_result_t {
    int32_t channels = 0, dsd_rate = 0, capacity = 0;  // as the control and data blocks say
    uint64_t frames = 0;
    uint64_t wrong = 0;
    std::string first_wrong;
};

// The proxy's side: waits for the companion's objects as a driver created later would,
// says it is running, then reads halves until the whole stream has arrived.
read_result_t readStream(const std::string& suffix, const stream_shape_t& s, int32_t type) {
    read_result_t r;
    const link_test::fixture_names_t names(suffix);
    shm_link_t link;
    names.pointLinkAt(link);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    auto late = [&] { return std::chrono::steady_clock::now() > until; };
    while (link.openControl() != 0 && !late()) plat::Sleep(1);
    link.writeDriverState(4);
    while (link.controlMapped() && !link.control->dsd_active && !late()) plat::Sleep(1);
    while (!link.dataMapped() && link.controlMapped() && !late()) {
        link.command(5);
        if (!link.dataMapped()) plat::Sleep(1);
    }
    if (!link.dataMapped()) return r;
    const int32_t channels = link.control->channels;
    r.channels = channels;
    r.dsd_rate = link.control->dsd_rate;
    r.capacity = link.data->capacity;
    const uint64_t need = 256;
    dsd_target_t target(channels, need, type);
    const int32_t cap = link.data->capacity;
    for (int32_t half = 0; r.frames < s.frames && !late(); half ^= 1) {
        const int32_t before = link.data->read_pos;
        if (!link.copyCompanionDsd(half, &target.set, channels)) break;
        const int32_t after = link.data->read_pos;
        const uint64_t got = uint64_t((after - before + cap) % cap) / uint64_t(s.frame_bytes);
        for (int32_t j = 0; j < channels; ++j)
            for (uint64_t i = 0; i < need; ++i) {
                uint8_t want =
                    i < got ? pattern_source_t::patternByte(r.frames + i, j) : kDsdIdleByte;
                if (type == ASIOSTDSDInt8LSB1) want = g_bit_reverse[want];
                if (target.half(j, half)[i] != want && r.wrong++ == 0)
                    r.first_wrong =
                        "frame " + std::to_string(r.frames + i) + " channel " + std::to_string(j);
            }
        r.frames += got;
        if (got == 0) plat::Sleep(1);
    }
    return r;
}

std::string suffixFor(const char* what) {
    return "_kl_link_stream_" + std::to_string(kl_test::currentProcessId()) + "_" + what;
}

TEST(LinkStream, FromAnotherProcess) {
    const stream_shape_t s{40000, 2, 3, 4096};  // frames of three bytes wrap mid-frame
    const std::string suffix = suffixFor("process");
    kl_test::ChildProcess child;
    ASSERT_TRUE(
        child.start({"--child", suffix, std::to_string(s.frames), std::to_string(s.channels),
                     std::to_string(s.frame_bytes), std::to_string(s.capacity)}));
    const read_result_t r = readStream(suffix, s, ASIOSTDSDInt8MSB1);
    EXPECT_EQ(r.frames, s.frames);
    EXPECT_EQ(r.wrong, 0u) << "first at " << r.first_wrong;
    EXPECT_EQ(child.wait(kChildTimeoutMs), 0);
}

// A player of the other bitness: its companion streams (the other Windows build's copy of this
// program, KL_LINK_PEER), this build's link reads, so a 64-bit player feeds a 32-bit host's
// driver and, run from the other build, the reverse. The control block and every ring byte
// must read the same on both sides; the peer checks the driver state we wrote.
TEST(LinkStream, FromACompanionOfTheOtherBitness) {
    const char* peer_env = std::getenv("KL_LINK_PEER");
    std::string peer = peer_env ? peer_env : "";
    if (peer.rfind('/', 0) == 0) peer = "Z:" + peer;  // Wine takes a Unix path on drive Z:
    // scripts/test.sh builds both Windows builds before it tests either, and requires the peer.
    const bool required = std::getenv("KL_REQUIRE_PEER") != nullptr;
    if (peer.empty() || (!required && !std::ifstream(peer).good()))
        GTEST_SKIP() << "the other Windows build is not built (KL_LINK_PEER: "
                     << (peer_env ? peer_env : "unset") << ")";
    const stream_shape_t s{30000, 3, 4, 3000};  // four bytes a frame of three channels
    const std::string suffix = suffixFor("peer");
    kl_test::ChildProcess child;
    ASSERT_TRUE(child.startProgram(
        peer, {"--child", suffix, std::to_string(s.frames), std::to_string(s.channels),
               std::to_string(s.frame_bytes), std::to_string(s.capacity)}))
        << peer;
    const read_result_t r = readStream(suffix, s, ASIOSTDSDInt8MSB1);
    EXPECT_EQ(r.channels, s.channels);
    EXPECT_EQ(r.dsd_rate, static_cast<int32_t>(s.frames * 8));
    EXPECT_EQ(r.capacity, s.capacity);
    EXPECT_EQ(r.frames, s.frames);
    EXPECT_EQ(r.wrong, 0u) << "first at " << r.first_wrong;
    EXPECT_EQ(child.wait(kChildTimeoutMs), 0) << "the peer's own checks (states seen, all read)";
}

// Natively the names of a killed run stay; the next run's fixture removes them.
TEST(LinkStream, NamesAKilledRunLeftAreRemoved) {
#ifdef _WIN32
    GTEST_SKIP() << "a Windows object goes with its process";
#endif
    kl_test::ChildProcess child;
    ASSERT_TRUE(child.start({"--leave-names"}));
    ASSERT_EQ(child.wait(kChildTimeoutMs), 0);
    auto left = kl_test::suffixesOfDeadProcesses(link_test::kFixtureMarker);
    ASSERT_FALSE(left.empty());
    link_test::removeLeftovers();
    left = kl_test::suffixesOfDeadProcesses(link_test::kFixtureMarker);
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST(LinkStream, FromAnotherThreadIntoAnLsbFirstSet) {
    struct row_t {
        const char* what;
        const char* tag;  // for the object names
        stream_shape_t shape;
    };
    const row_t rows[] = {
        {"stereo", "stereo", {30000, 2, 2, 4096}},
        {"mono, small ring", "mono", {20000, 1, 1, 1000}},
        {"six channels, padded frames", "six", {10000, 6, 8, 6000}},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string suffix = suffixFor(row.tag);
        std::atomic<int> companion_result{-1};
        std::thread companion([&] { companion_result = runCompanion(suffix, row.shape); });
        const read_result_t r = readStream(suffix, row.shape, ASIOSTDSDInt8LSB1);
        companion.join();
        EXPECT_EQ(companion_result.load(), 0);
        EXPECT_EQ(r.frames, row.shape.frames);
        EXPECT_EQ(r.wrong, 0u) << "first at " << r.first_wrong;
    }
}

// A mutex that stays taken elsewhere delays the copy but does not stop it: after the
// bounded waits the half is read without the lock.
TEST(LinkStream, MutexHeldElsewhereStillCopies) {
    const link_test::fixture_names_t names(suffixFor("held"));
    link_test::fake_companion_t c(names);
    ASSERT_TRUE(c.makeAll(2, 4096, 2));
    c.data()->fill = 200;
    shm_link_t link;
    names.pointLinkAt(link);
    ASSERT_EQ(link.openControl(), 0u);
    ASSERT_EQ(link.openData(), 0u);
    std::atomic<int> step{0};
    std::thread holder([&] {
        const HANDLE m = plat::OpenMutexA(SYNCHRONIZE, FALSE, names.mutex.c_str());
        plat::WaitForSingleObject(m, INFINITE);
        step = 1;
        while (step != 2) plat::Sleep(1);
        plat::ReleaseMutex(m);
        plat::CloseHandle(m);
    });
    while (step != 1) plat::Sleep(1);
    dsd_target_t target(2, 64);
    EXPECT_TRUE(link.copyCompanionDsd(0, &target.set, 2));
    step = 2;
    holder.join();
    EXPECT_EQ(c.data()->fill, 200 - 128);
    EXPECT_EQ(c.data()->read_pos, 128);
    EXPECT_EQ(target.half(1, 0)[0], link_test::fake_companion_t::ringByte(1));
}

// Child roles that end the way a killed player does: no handle closed, nothing released.
int dieHolding(const char* mutex_name) {
    const HANDLE m = plat::OpenMutexA(SYNCHRONIZE, FALSE, mutex_name);
    if (!m || plat::WaitForSingleObject(m, 10000) != WAIT_OBJECT_0) return 20;
    std::_Exit(0);
}

int dieStreaming(const std::string& suffix) {
    companion_t companion;
    if (companion.create(companion_names_t::withSuffix(suffix), 4096, 2) != 0) return 30;
    companion.announce(true, 2, 2822400);
    pattern_source_t source(2, 2822400);
    uint8_t frames[2 * 100];
    source.read(frames, 100);
    if (companion.write(frames, 100, 2) != 100) return 31;
    std::_Exit(0);
}

void killHolder(const std::string& mutex_name) {
    kl_test::ChildProcess holder;
    ASSERT_TRUE(holder.start({"--die-holding", mutex_name}));
    ASSERT_EQ(holder.wait(kChildTimeoutMs), 0);
}

// Whether another thread can take the mutex at once: nobody holds it.
bool mutexIsFree(const std::string& name) {
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread probe([&] {
        const HANDLE m = plat::OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
        result = plat::WaitForSingleObject(m, 0);
        if (result == WAIT_OBJECT_0) plat::ReleaseMutex(m);
        plat::CloseHandle(m);
    });
    probe.join();
    return result == WAIT_OBJECT_0;
}

// A player killed while it held the mutex: the reader and the next companion take it as
// abandoned, use it and give it back, so nobody waits on it afterwards.
TEST(LinkStream, MutexOfAKilledHolderIsTakenAndGivenBack) {
    const std::string suffix = suffixFor("abandoned");
    const link_test::fixture_names_t names(suffix);
    companion_t companion;
    ASSERT_EQ(companion.create(companion_names_t::withSuffix(suffix), 4096, 2), 0u);
    companion.announce(true, 2, 2822400);
    shm_link_t link;
    names.pointLinkAt(link);
    ASSERT_EQ(link.openControl(), 0u);
    ASSERT_EQ(link.openData(), 0u);
    pattern_source_t source(2, 2822400);
    uint8_t frames[2 * 64];
    source.read(frames, 64);

    killHolder(names.mutex);
    EXPECT_EQ(companion.write(frames, 64, 2), 64u) << "the companion takes an abandoned mutex";
    EXPECT_TRUE(mutexIsFree(names.mutex)) << "and gives it back";

    killHolder(names.mutex);
    dsd_target_t target(2, 64);
    EXPECT_TRUE(link.copyCompanionDsd(0, &target.set, 2));
    EXPECT_TRUE(mutexIsFree(names.mutex)) << "the reader gives it back";
    EXPECT_EQ(target.half(1, 0)[63], pattern_source_t::patternByte(63, 1));
    EXPECT_EQ(companion.fill(), 0);
}

// A player killed mid-stream leaves nothing a later driver object or companion trips over:
// its objects went with it.
TEST(LinkStream, ObjectsOfAKilledCompanionAreGone) {
    const std::string suffix = suffixFor("killed");
    const link_test::fixture_names_t names(suffix);
    kl_test::ChildProcess player;
    ASSERT_TRUE(player.start({"--die-streaming", suffix}));
    ASSERT_EQ(player.wait(kChildTimeoutMs), 0);
    shm_link_t later;
    names.pointLinkAt(later);
    EXPECT_NE(later.openControl(), 0u) << "a driver made afterwards finds no companion";
    EXPECT_FALSE(later.controlMapped());
    later.closeAll();

    companion_t next;
    EXPECT_EQ(next.create(companion_names_t::withSuffix(suffix), 4096, 2), 0u)
        << "the next companion starts";
    ASSERT_EQ(later.openControl(), 0u);
    EXPECT_EQ(later.control->dsd_active, 0) << "a new control block";
}

}  // namespace

// A companion of the fixture's names that is killed: no destructor runs.
int leaveNames() {
    link_test::fake_companion_t companion(link_test::fixture_names_t(
        link_test::kFixtureMarker + std::to_string(kl_test::currentProcessId()) + "_0"));
    if (!companion.makeAll(2, 4096, 2)) return 1;
    std::_Exit(0);
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--leave-names") == 0) return leaveNames();
    if (argc == 3 && std::strcmp(argv[1], "--die-holding") == 0) return dieHolding(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--die-streaming") == 0) return dieStreaming(argv[2]);
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0) {
        const stream_shape_t s{std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]),
                               std::atoi(argv[5]), std::atoi(argv[6])};
        return runCompanion(argv[2], s);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
