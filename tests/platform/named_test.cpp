// Named mutexes and mappings between two processes, and their failure codes. The test
// program starts itself again as the other process ("--child <role> ...").
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/sync.h"
#include "tests/platform/process.h"

namespace {

// Twice kPatientMs, so a child whose own wait runs out can still end and report its exit code
// before the parent gives up on it.
constexpr uint32_t kChildTimeoutMs = 20000;
constexpr DWORD kPatientMs = 10000;  // far longer than any step needs

// The process id keeps two runs of the tests at the same time from meeting. Children receive
// finished names as arguments, because building them here would use the child's own id and give
// different names.
std::string objectName(const char* what) {
    return "Local\\kl_platform_test_" + std::to_string(kl_test::currentProcessId()) + "_" + what;
}

// Cut to a byte: index 0 gives 3, 36 gives 255 and 37 gives 6. As 7 is odd, the sequence repeats
// only after 256 bytes, so data shifted by a smaller distance is noticed.
BYTE pattern(size_t i) { return static_cast<BYTE>(i * 7 + 3); }

// Polls a shared byte until it has the wanted value; false after kPatientMs.
bool awaitByte(volatile BYTE* p, BYTE want) {
    // Adds up the requested sleeps, not real time, so on a busy machine the wait can last longer
    // than kPatientMs but does not end early by count.
    for (DWORD waited = 0; waited < kPatientMs; waited += 2) {
        if (*p == want) return true;
        plat::Sleep(2);
    }
    return false;
}

// ---------------------------------------------------------------- child roles

// Takes the mutex, says so in the flag byte of the mapping, holds it until the parent
// writes 2 there, then releases it.
int childHoldMutex(const char* mutex_name, const char* map_name) {
    // Opens and does not create, so the parent must have made both objects before it starts this
    // child. Otherwise the exit code is 10.
    plat::unique_handle mutex(plat::OpenMutexA(SYNCHRONIZE, FALSE, mutex_name));
    plat::unique_handle map(plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, map_name));
    if (!mutex || !map) return 10;
    plat::unique_view view(plat::MapViewOfFile(map.get(), FILE_MAP_ALL_ACCESS, 0, 0, 1));
    if (!view) return 11;
    auto* flag = static_cast<volatile BYTE*>(view.get());
    // Only a normal acquisition counts. An abandoned mutex would also end here with 12.
    if (plat::WaitForSingleObject(mutex.get(), kPatientMs) != WAIT_OBJECT_0) return 12;
    *flag = 1;
    // The answer is kept and the mutex released either way, so a parent that stays silent yields
    // 14 and not an abandoned mutex.
    const bool told = awaitByte(flag, 2);
    if (!plat::ReleaseMutex(mutex.get())) return 13;
    return told ? 0 : 14;
}

// Waits for the mutex with a time-out: exit 0 when it was taken (and given back), 1 on
// time-out, 2 on any other answer, 3 when the mutex does not open.
int childWaitMutex(const char* mutex_name, const char* timeout) {
    plat::unique_handle mutex(plat::OpenMutexA(SYNCHRONIZE, FALSE, mutex_name));
    if (!mutex) return 3;
    const DWORD r = plat::WaitForSingleObject(mutex.get(), static_cast<DWORD>(atoi(timeout)));
    // WAIT_ABANDONED ends as 2, not 0, even though it grants ownership. A parent that sees 0
    // therefore knows that the mutex was in its ordinary state.
    if (r == WAIT_OBJECT_0) return plat::ReleaseMutex(mutex.get()) ? 0 : 2;
    return r == WAIT_TIMEOUT ? 1 : 2;
}

// Checks the parent's pattern in the mapping and writes its answer into the second half.
int childReadMapping(const char* map_name, const char* size_text) {
    const size_t size = static_cast<size_t>(atoi(size_text));
    plat::unique_handle map(plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, map_name));
    if (!map) return 20;
    plat::unique_view view(plat::MapViewOfFile(map.get(), FILE_MAP_ALL_ACCESS, 0, 0, size));
    if (!view) return 21;
    // A view may be larger than asked, since views cover whole pages, but a smaller one would make
    // the loops below run past its end.
    if (plat::viewSize(view.get()) < size) return 22;
    const auto* p = static_cast<const BYTE*>(view.get());
    // Only the first half holds the parent's data. For the 196708 bytes the test uses, that is
    // indexes 0 to 98353, and the answer starts at 98354.
    for (size_t i = 0; i < size / 2; ++i)
        if (p[i] != pattern(i)) return 23;
    auto* answer = static_cast<BYTE*>(view.get()) + size / 2;
    // The complement differs from the pattern in each bit, so untouched or merely copied bytes
    // cannot pass as the answer. The first one is 0xFC, the complement of 3.
    for (size_t i = 0; i < size / 2; ++i) answer[i] = static_cast<BYTE>(~pattern(i));
    return 0;
}

// Takes the mutex and ends without giving it back: the mutex is abandoned.
int childDieHolding(const char* mutex_name) {
    const HANDLE mutex = plat::OpenMutexA(SYNCHRONIZE, FALSE, mutex_name);
    if (!mutex) return 30;
    if (plat::WaitForSingleObject(mutex, kPatientMs) != WAIT_OBJECT_0) return 31;
    std::_Exit(0);  // no handle closed, nothing released: as a killed process
}

// Creates a mutex and a mapping with a mark in it, and ends without closing them; with a
// signal mapping, it first says so there (1) and waits for the word to end (2).
int childCreateAndDie(const char* mutex_name, const char* map_name, const char* signal_name) {
    // The handle is deliberately not kept: it stays open until the process ends, and that end is
    // what the parent tests.
    if (!plat::CreateMutexA(nullptr, FALSE, mutex_name)) return 40;
    const HANDLE map =
        plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, map_name);
    // The last error is read right after the create, before another call can replace it. An
    // existing mapping gives 41, so exit 0 tells the parent that this child made a new one.
    if (!map || plat::GetLastError() == ERROR_ALREADY_EXISTS) return 41;
    void* view = plat::MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view) return 42;
    // The mark by which the parent tells this mapping from a later one of the same name, which
    // starts out zeroed.
    static_cast<BYTE*>(view)[0] = 0x5A;
    if (signal_name) {
        const HANDLE signal = plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, signal_name);
        auto* flag = signal ? static_cast<volatile BYTE*>(
                                  plat::MapViewOfFile(signal, FILE_MAP_ALL_ACCESS, 0, 0, 1))
                            : nullptr;
        // The flag is raised only after both objects exist and the mark is written, so a parent
        // that sees 1 can open them at once.
        if (!flag) return 43;
        *flag = 1;
        if (!awaitByte(flag, 2)) return 44;
    }
    std::_Exit(0);
}

// Picks the role from argv[2]. The count includes the program name, --child and the role itself,
// so argc 5 means two arguments for the role. An unknown role or a wrong count gives 99, a code no
// role returns.
int runChild(int argc, char** argv) {
    const std::string role = argc > 2 ? argv[2] : "";
    if (role == "die-holding" && argc == 4) return childDieHolding(argv[3]);
    if (role == "create-and-die" && (argc == 5 || argc == 6))
        return childCreateAndDie(argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
    if (role == "hold-mutex" && argc == 5) return childHoldMutex(argv[3], argv[4]);
    if (role == "wait-mutex" && argc == 5) return childWaitMutex(argv[3], argv[4]);
    if (role == "read-mapping" && argc == 5) return childReadMapping(argv[3], argv[4]);
    return 99;
}

// ---------------------------------------------------------------- tests

class Named : public ::testing::Test {
  protected:
    // The tests share these three names within one process id, so each test unlinks them before it
    // creates its own objects.
    void SetUp() override {
        for (const char* n : {"mutex", "map", "other"})
            plat::nativeUnlinkNamed(objectName(n).c_str());
    }
};

TEST_F(Named, MutexHeldByAnotherProcessBoundsTheWait) {
    const std::string mutex_name = objectName("mutex"), map_name = objectName("map");
    // Created without an owner, so that the child can take it. The parent creates both objects
    // before starting the child, which only opens them.
    plat::unique_handle mutex(plat::CreateMutexA(nullptr, FALSE, mutex_name.c_str()));
    ASSERT_TRUE(mutex);
    plat::unique_handle map(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                     0, 4096, map_name.c_str()));
    ASSERT_TRUE(map);
    plat::unique_view view(plat::MapViewOfFile(map.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(view);
    auto* flag = static_cast<volatile BYTE*>(view.get());

    kl_test::ChildProcess holder;
    ASSERT_TRUE(holder.start({"--child", "hold-mutex", mutex_name, map_name}));
    // The child writes 1 after its wait succeeded, so from here on the mutex is known to be held
    // and the time-outs below cannot come from starting too early.
    ASSERT_TRUE(awaitByte(flag, 1)) << "the child never took the mutex";
    // Held elsewhere: a bounded wait ends with a time-out, in this process and in a third.
    EXPECT_EQ(plat::WaitForSingleObject(mutex.get(), 50), WAIT_TIMEOUT);
    EXPECT_EQ(plat::WaitForSingleObject(mutex.get(), 0), WAIT_TIMEOUT);
    kl_test::ChildProcess waiter;
    ASSERT_TRUE(waiter.start({"--child", "wait-mutex", mutex_name, "50"}));
    // Exit code 1 is the role's word for a time-out. A mutex that did not open would give 3.
    EXPECT_EQ(waiter.wait(kChildTimeoutMs), 1);
    // Released there: taken here within the wait.
    *flag = 2;
    // This may begin before the child has seen the 2, so it also shows that a waiting thread is
    // woken by a release in another process.
    EXPECT_EQ(plat::WaitForSingleObject(mutex.get(), kPatientMs), WAIT_OBJECT_0);
    // Exit 0 means that the child saw the 2 and that its own release succeeded.
    EXPECT_EQ(holder.wait(kChildTimeoutMs), 0);
    // Held here: another process times out, then gets it once we let go.
    ASSERT_TRUE(waiter.start({"--child", "wait-mutex", mutex_name, "50"}));
    EXPECT_EQ(waiter.wait(kChildTimeoutMs), 1);
    // Must come before the patient waiter starts. The parent blocks in waiter.wait below, so a
    // mutex still held here would make that child time out.
    EXPECT_TRUE(plat::ReleaseMutex(mutex.get()));
    ASSERT_TRUE(waiter.start({"--child", "wait-mutex", mutex_name, "10000"}));
    EXPECT_EQ(waiter.wait(kChildTimeoutMs), 0);
}

TEST_F(Named, MappingWrittenByOneProcessIsReadByAnother) {
    const std::string map_name = objectName("map");
    constexpr size_t kSize = 3 * 65536 + 100;  // not a whole number of pages
    plat::unique_handle map(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                     0, kSize, map_name.c_str()));
    ASSERT_TRUE(map);
    // A successful create that leaves ERROR_SUCCESS made a new mapping; an existing one would
    // report ERROR_ALREADY_EXISTS.
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    plat::unique_view view(plat::MapViewOfFile(map.get(), FILE_MAP_ALL_ACCESS, 0, 0, kSize));
    ASSERT_TRUE(view);
    EXPECT_GE(plat::viewSize(view.get()), kSize);
    auto* p = static_cast<BYTE*>(view.get());
    for (size_t i = 0; i < kSize / 2; ++i) p[i] = pattern(i);
    kl_test::ChildProcess reader;
    ASSERT_TRUE(reader.start({"--child", "read-mapping", map_name, std::to_string(kSize)}));
    // The child returns 0 only after checking its half and writing the answer, so the bytes read
    // below are complete.
    ASSERT_EQ(reader.wait(kChildTimeoutMs), 0);
    // Mismatches are summed and compared once, so a broken mapping gives one failure with a count
    // and not one for each of 98354 bytes.
    size_t wrong = 0;
    for (size_t i = 0; i < kSize / 2; ++i)
        wrong += p[kSize / 2 + i] != static_cast<BYTE>(~pattern(i));
    EXPECT_EQ(wrong, 0u);
}

TEST_F(Named, MissingObjectsFailWithFileNotFound) {
    // Cleared first, so that the code checked below must come from this call and not from an
    // earlier failure.
    plat::SetLastError(0);
    EXPECT_EQ(plat::OpenMutexA(SYNCHRONIZE, FALSE, objectName("other").c_str()), nullptr);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    plat::SetLastError(0);
    EXPECT_EQ(plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, objectName("other").c_str()),
              nullptr);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Named, CreatingAnExistingObjectOpensItAndSaysSo) {
    const std::string mutex_name = objectName("mutex"), map_name = objectName("map");
    // TRUE makes this thread the owner from the start, which the release through the second handle
    // below relies on.
    plat::unique_handle first(plat::CreateMutexA(nullptr, TRUE, mutex_name.c_str()));
    ASSERT_TRUE(first);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    plat::unique_handle second(plat::CreateMutexA(nullptr, FALSE, mutex_name.c_str()));
    ASSERT_TRUE(second);
    // The call succeeds and still sets an error code: the handle is valid, and the code is the one
    // sign that the mutex was already there.
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_TRUE(plat::ReleaseMutex(second.get()));  // the same mutex, owned by this thread

    plat::unique_handle m1(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                    0, 4096, map_name.c_str()));
    ASSERT_TRUE(m1);
    plat::unique_handle m2(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                    0, 4096, map_name.c_str()));
    ASSERT_TRUE(m2);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    plat::unique_view v1(plat::MapViewOfFile(m1.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    plat::unique_view v2(plat::MapViewOfFile(m2.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(v1 && v2);
    // Written through one view and read through the other, which works only if both handles lead
    // to the same memory.
    static_cast<BYTE*>(v1.get())[100] = 0x5A;
    EXPECT_EQ(static_cast<volatile BYTE*>(v2.get())[100], 0x5A);
}

TEST_F(Named, ViewsAreBoundedToTheMapping) {
    const std::string map_name = objectName("map");
    plat::unique_handle map(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                     0, 65536, map_name.c_str()));
    ASSERT_TRUE(map);
    // In each row a byte count of 0 asks for everything from the offset to the end of the mapping.
    // Offsets must be multiples of the 64 KiB allocation granularity, so 4096 fails although it
    // lies inside the mapping.
    struct Row {
        const char* what;
        DWORD offset;
        SIZE_T bytes;
        bool ok;
    } rows[] = {
        {"whole mapping", 0, 0, true},
        {"exactly the mapping", 0, 65536, true},
        {"first bytes", 0, 20, true},
        {"far more than the mapping", 0, 4 * 65536, false},
        {"offset past the end", 2 * 65536, 0, false},
        {"offset not on the allocation granularity", 4096, 16, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        plat::unique_view v(
            plat::MapViewOfFile(map.get(), FILE_MAP_ALL_ACCESS, 0, row.offset, row.bytes));
        EXPECT_EQ(static_cast<bool>(v), row.ok);
        if (v) {
            // At least, not exactly, because a view is rounded up to whole pages: the 20-byte view
            // may report a full page. A row with 0 bytes must cover all 65536.
            EXPECT_GE(plat::viewSize(v.get()), row.bytes ? row.bytes : 65536);
        }
    }
    // An address that never came from MapViewOfFile has size 0 and cannot be unmapped, so viewSize
    // can be asked about foreign pointers.
    int local = 0;
    EXPECT_EQ(plat::viewSize(&local), 0u);
    EXPECT_EQ(plat::viewSize(nullptr), 0u);
    EXPECT_FALSE(plat::UnmapViewOfFile(&local));
}

TEST_F(Named, MutexOwnershipIsPerThreadAndRecursive) {
    plat::unique_handle mutex(plat::CreateMutexA(nullptr, FALSE, objectName("mutex").c_str()));
    ASSERT_TRUE(mutex);
    EXPECT_FALSE(plat::ReleaseMutex(mutex.get()));  // not owned
    ASSERT_EQ(plat::WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
    ASSERT_EQ(plat::WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);  // again, same thread

    // Passed by pointer because the thread function is a lambda without captures. The result
    // starts at 0xFFFF, which is no wait code, so a thread that never ran cannot look like a
    // time-out.
    struct Probe {
        HANDLE mutex;
        std::atomic<DWORD> result{0xFFFF};
    } probe{mutex.get()};
    auto tryTake = [](void* p) {
        auto* pr = static_cast<Probe*>(p);
        const DWORD r = plat::WaitForSingleObject(pr->mutex, 20);  // a timed wait, not a poll
        // Given back at once, because a thread that ended as owner would leave the mutex abandoned
        // for the next user.
        if (r == WAIT_OBJECT_0) plat::ReleaseMutex(pr->mutex);
        pr->result = r;
    };
    struct Row {
        int releases_before;
        // The releases add up over the rows while this thread starts with two acquisitions. After
        // 0 and 1 releases the other thread still times out; after the second it gets the mutex.
        DWORD other_thread_gets;
    } rows[] = {{0, WAIT_TIMEOUT}, {1, WAIT_TIMEOUT}, {1, WAIT_OBJECT_0}};
    for (const Row& row : rows) {
        for (int i = 0; i < row.releases_before; ++i) EXPECT_TRUE(plat::ReleaseMutex(mutex.get()));
        plat::Thread t;
        ASSERT_TRUE(t.start(tryTake, &probe));
        // Joined before the result is read, and before the next round reuses the same probe.
        ASSERT_TRUE(t.join(kPatientMs));
        EXPECT_EQ(probe.result.load(), row.other_thread_gets);
    }
    // Two waits were matched by two releases, so a third has nothing to give back and must fail.
    EXPECT_FALSE(plat::ReleaseMutex(mutex.get()));
}

// A mutex whose owner ended while holding it goes to the next waiter as abandoned, once;
// after that it is an ordinary mutex again.
TEST_F(Named, MutexOfAnOwnerThatEndedIsAbandoned) {
    const std::string mutex_name = objectName("mutex");
    // The parent's handle stays open through both rows, so the mutex outlives each holder and can
    // be reported as abandoned. It is created without an owner so that the holder can take it.
    plat::unique_handle mutex(plat::CreateMutexA(nullptr, FALSE, mutex_name.c_str()));
    ASSERT_TRUE(mutex);
    struct Row {
        const char* what;
        bool process;
    } rows[] = {{"another process", true}, {"another thread of ours", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.process) {
            kl_test::ChildProcess holder;
            ASSERT_TRUE(holder.start({"--child", "die-holding", mutex_name}));
            ASSERT_EQ(holder.wait(kChildTimeoutMs), 0);
        } else {
            // Returns without releasing, so the mutex is abandoned by the end of the thread while
            // the process lives on.
            auto takeAndEnd = [](void* m) {
                plat::WaitForSingleObject(static_cast<HANDLE>(m), kPatientMs);
            };
            plat::Thread t;
            ASSERT_TRUE(t.start(takeAndEnd, mutex.get()));
            // The thread must have ended before the wait below, because ending is what abandons
            // the mutex.
            ASSERT_TRUE(t.join(kPatientMs));
        }
        EXPECT_EQ(plat::WaitForSingleObject(mutex.get(), kPatientMs), WAIT_ABANDONED);
        // WAIT_ABANDONED grants ownership too, so a release is due, and it puts the mutex back in
        // its normal state.
        EXPECT_TRUE(plat::ReleaseMutex(mutex.get())) << "an abandoned mutex is taken";
        kl_test::ChildProcess waiter;
        ASSERT_TRUE(waiter.start({"--child", "wait-mutex", mutex_name, "10000"}));
        // Exit 0 requires WAIT_OBJECT_0 in the child, so the abandoned state was reported once and
        // did not stick.
        EXPECT_EQ(waiter.wait(kChildTimeoutMs), 0) << "free again for everybody";
        // Checks the same from this process and leaves the mutex free, which the next row's holder
        // depends on.
        EXPECT_EQ(plat::WaitForSingleObject(mutex.get(), 0), WAIT_OBJECT_0);
        EXPECT_TRUE(plat::ReleaseMutex(mutex.get()));
    }
}

// Objects whose creator ended without closing them are gone, as its last handle went with
// it: an open does not find them, a create makes new ones.
TEST_F(Named, ObjectsOfACreatorThatEndedAreGone) {
    const std::string mutex_name = objectName("mutex"), map_name = objectName("map");
    for (bool create : {false, true}) {
        SCOPED_TRACE(create ? "create" : "open");
        kl_test::ChildProcess creator;
        // Without a signal name the child does not wait for anybody: it creates both objects,
        // writes its mark and ends.
        ASSERT_TRUE(creator.start({"--child", "create-and-die", mutex_name, map_name}));
        // In the second round this also shows that the first creator's mapping is gone, as the
        // child would exit with 41 if it had found one.
        ASSERT_EQ(creator.wait(kChildTimeoutMs), 0);
        if (!create) {
            EXPECT_EQ(plat::OpenMutexA(SYNCHRONIZE, FALSE, mutex_name.c_str()), nullptr);
            EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            EXPECT_EQ(plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, map_name.c_str()),
                      nullptr);
            EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
            // The open round ends here. The create round starts its own creator, so it meets
            // leftovers as fresh as the first round did.
            continue;
        }
        plat::unique_handle mutex(plat::CreateMutexA(nullptr, TRUE, mutex_name.c_str()));
        ASSERT_TRUE(mutex);
        EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        // Succeeds only if the TRUE above took effect. An existing mutex would have ignored the
        // request for ownership.
        EXPECT_TRUE(plat::ReleaseMutex(mutex.get())) << "a new mutex, owned as asked";
        plat::unique_handle map(plat::CreateFileMappingA(
            INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, map_name.c_str()));
        ASSERT_TRUE(map);
        EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        plat::unique_view view(plat::MapViewOfFile(map.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
        ASSERT_TRUE(view);
        // A new mapping starts zeroed, while the dead child's would still show 0x5A.
        EXPECT_EQ(static_cast<BYTE*>(view.get())[0], 0) << "not the old mapping";
    }
}

#ifndef _WIN32
// Natively a dead creator's objects are replaced even while we hold them open (Windows would
// keep them for our handles), so that a new companion can always start; our old view keeps
// the old contents.
TEST_F(Named, ObjectsOfACreatorThatEndedAreReplacedWhileOpenHere) {
    const std::string mutex_name = objectName("mutex"), map_name = objectName("map");
    const std::string signal_name = objectName("other");
    // This one-byte mapping belongs to the parent and carries the flag in both directions: 1 from
    // the child when its objects exist, 2 from the parent when it may end.
    plat::unique_handle signal(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr,
                                                        PAGE_READWRITE, 0, 1, signal_name.c_str()));
    ASSERT_TRUE(signal);
    plat::unique_view signal_view(plat::MapViewOfFile(signal.get(), FILE_MAP_ALL_ACCESS, 0, 0, 1));
    ASSERT_TRUE(signal_view);
    auto* flag = static_cast<volatile BYTE*>(signal_view.get());
    kl_test::ChildProcess creator;
    ASSERT_TRUE(creator.start({"--child", "create-and-die", mutex_name, map_name, signal_name}));
    ASSERT_TRUE(awaitByte(flag, 1)) << "the child made nothing";
    // Opened while the creator is still alive, since after its end the name would no longer be
    // found.
    plat::unique_handle old_map(
        plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, map_name.c_str()));
    plat::unique_handle old_mutex(plat::OpenMutexA(SYNCHRONIZE, FALSE, mutex_name.c_str()));
    ASSERT_TRUE(old_map && old_mutex);
    plat::unique_view old_view(plat::MapViewOfFile(old_map.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(old_view);
    EXPECT_EQ(static_cast<BYTE*>(old_view.get())[0], 0x5A);
    *flag = 2;
    // The creator must have ended before the creates below. While it lives, its objects are valid
    // and a create would open them.
    ASSERT_EQ(creator.wait(kChildTimeoutMs), 0);

    plat::unique_handle map(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                     0, 4096, map_name.c_str()));
    ASSERT_TRUE(map);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "a new mapping";
    plat::unique_view view(plat::MapViewOfFile(map.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(view);
    EXPECT_EQ(static_cast<BYTE*>(view.get())[0], 0);
    EXPECT_EQ(static_cast<BYTE*>(old_view.get())[0], 0x5A) << "the old view keeps the old one";
    plat::unique_handle mutex(plat::CreateMutexA(nullptr, FALSE, mutex_name.c_str()));
    ASSERT_TRUE(mutex);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "a new mutex";
    // Opens by name once the old and the new mapping exist side by side, to see which of them the
    // name leads to.
    plat::unique_handle again(plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, map_name.c_str()));
    ASSERT_TRUE(again);
    plat::unique_view again_view(plat::MapViewOfFile(again.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_TRUE(again_view);
    // Uses byte 1, so byte 0 stays as the place where the old and the new mapping are told apart.
    static_cast<BYTE*>(view.get())[1] = 0x44;
    EXPECT_EQ(static_cast<volatile BYTE*>(again_view.get())[1], 0x44) << "opens find the new one";
}
#endif

TEST_F(Named, BadHandlesFail) {
    EXPECT_EQ(plat::WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_FALSE(plat::CloseHandle(nullptr));
    EXPECT_FALSE(plat::ReleaseMutex(nullptr));
    EXPECT_EQ(plat::MapViewOfFile(nullptr, FILE_MAP_ALL_ACCESS, 0, 0, 0), nullptr);
    // INVALID_HANDLE_VALUE means that no file backs the mapping, so there is no file size that a
    // size of 0 could stand for.
    EXPECT_EQ(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0,
                                       objectName("other").c_str()),
              nullptr);  // a mapping needs a size
}

#ifndef _WIN32
// Natively the names are machine-wide; KESTREL_NAMESPACE keeps a process's objects apart,
// and without it (or empty) the plain names are used, so a companion and a driver started
// without it meet.
class NamespaceSwitch {
  public:
    // Remembers whether the variable was set apart from its value, because set but empty and not
    // set at all are different states to restore. The value is copied, as a later setenv may
    // invalidate the pointer from getenv.
    NamespaceSwitch() {
        const char* env = getenv("KESTREL_NAMESPACE");
        had_ = env != nullptr;
        if (had_) saved_ = env;
    }
    // Runs also when an ASSERT leaves the test early, so a namespace set here does not leak into
    // later tests.
    ~NamespaceSwitch() {
        if (had_) setenv("KESTREL_NAMESPACE", saved_.c_str(), 1);
        else unsetenv("KESTREL_NAMESPACE");
    }
    // Null removes the variable and an empty string sets it to nothing, so a test can try both
    // cases.
    void set(const char* ns) {
        if (ns) setenv("KESTREL_NAMESPACE", ns, 1);
        else unsetenv("KESTREL_NAMESPACE");
    }

  private:
    bool had_ = false;
    std::string saved_;
};

TEST_F(Named, NamespacesKeepObjectsApart) {
    NamespaceSwitch ns;
    const std::string name = objectName("spaced");
    const std::string own = "kl_ns_" + std::to_string(kl_test::currentProcessId());
    // The variable is changed between calls within one process, so the test relies on the
    // namespace being looked up at each call and not once at the start.
    ns.set(nullptr);
    plat::unique_handle plain(plat::CreateMutexA(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(plain);
    ns.set(own.c_str());
    EXPECT_EQ(plat::OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()), nullptr) << "another namespace";
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The plain mutex of the same name is still open, so ERROR_SUCCESS here means that the two
    // names do not collide.
    plat::unique_handle spaced(plat::CreateMutexA(nullptr, FALSE, name.c_str()));
    ASSERT_TRUE(spaced);
    EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "a new object";
    plat::unique_handle map(plat::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                     0, 64, name.c_str()));
    ASSERT_TRUE(map);
    ns.set("");
    plat::unique_handle again(plat::OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()));
    EXPECT_TRUE(again) << "an empty namespace is the plain names";
    // The mapping was made under the other namespace, so it stays hidden from the plain names.
    // This covers mappings as the opens above cover mutexes.
    EXPECT_EQ(plat::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    // Separators, a space and a text of 66 characters. Each must be refused with an error: a bad
    // value that was silently ignored would open the plain mutex, which still exists.
    for (const char* bad : {"a/b", "a\\b", "with space",
                            "a_namespace_longer_than_sixty_four_characters_is_refused_as_well_x"}) {
        SCOPED_TRACE(bad);
        ns.set(bad);
        EXPECT_EQ(plat::CreateMutexA(nullptr, FALSE, name.c_str()), nullptr);
        EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    }
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // Checked before GoogleTest starts, so a child runs its role and nothing else, and its exit
    // code is the role's answer and not a test result.
    if (argc > 1 && strcmp(argv[1], "--child") == 0) return runChild(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
