// Auto-reset events, the bounded join and forced stop of a thread, the re-entrant lock and
// the interlocked counters. Run under TSan natively.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "platform/handles.h"
#include "platform/platform.h"
#include "platform/sync.h"
#include "tests/platform/scratch_key.h"

namespace {

constexpr uint32_t kPatientMs = 10000;  // far longer than any step needs

bool eventually(const std::atomic<int>& v, int want) {
    for (uint32_t waited = 0; waited < kPatientMs; waited += 1) {
        if (v.load() == want) return true;
        plat::Sleep(1);
    }
    return false;
}

TEST(Event, SignalWithoutWaiterIsKeptForOneWait) {
    plat::Event e;
    ASSERT_TRUE(e.create());
    EXPECT_FALSE(e.wait(0));  // created unsignalled
    e.set();
    e.set();  // a second set before any wait adds nothing
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));
    EXPECT_FALSE(e.wait(10));
}

TEST(Event, EachSetReleasesExactlyOneWaiter) {
    constexpr int kWaiters = 4;
    struct Shared {
        plat::Event event;
        std::atomic<int> released{0};
        std::atomic<int> failed{0};
    } shared;
    ASSERT_TRUE(shared.event.create());
    auto waiter = [](void* p) {
        auto* s = static_cast<Shared*>(p);
        if (s->event.wait(kPatientMs)) ++s->released;
        else ++s->failed;
    };
    plat::Thread threads[kWaiters];
    for (auto& t : threads) ASSERT_TRUE(t.start(waiter, &shared));
    for (int n = 1; n <= kWaiters; ++n) {
        shared.event.set();
        ASSERT_TRUE(eventually(shared.released, n));
        plat::Sleep(5);  // room for a wrong second release to show
        EXPECT_EQ(shared.released.load(), n);
    }
    for (auto& t : threads) EXPECT_TRUE(t.join(kPatientMs));
    EXPECT_EQ(shared.failed.load(), 0);
    EXPECT_FALSE(shared.event.wait(0));  // every signal was consumed
}

TEST(Event, UnusableUntilCreated) {
    plat::Event e;
    EXPECT_FALSE(e.valid());
    e.set();
    EXPECT_FALSE(e.wait(0));
    ASSERT_TRUE(e.create());
    EXPECT_TRUE(e.valid());
    e.close();
    EXPECT_FALSE(e.valid());
}

TEST(Thread, JoinWaitsForTheEntryToReturn) {
    std::atomic<int> ran{0};
    plat::Thread t;
    EXPECT_FALSE(t.started());
    EXPECT_TRUE(t.join(0));  // never ran
    ASSERT_TRUE(t.start([](void* p) { ++*static_cast<std::atomic<int>*>(p); }, &ran));
    EXPECT_TRUE(t.started());
    EXPECT_TRUE(t.join(kPatientMs));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(t.join(0));
    EXPECT_TRUE(t.terminate());  // nothing left to stop
}

// A worker that will not end until told, and whose data the test keeps alive.
struct Stuck {
    std::atomic<int> go{0};
    std::atomic<int> entered{0};
    std::atomic<int> finished{0};
    int scratch[64] = {};
};

void stuckWorker(void* p) {
    auto* s = static_cast<Stuck*>(p);
    s->entered = 1;
    while (!s->go.load()) plat::Sleep(1);
    for (int& v : s->scratch) ++v;  // touches its data after the forced stop
    s->finished = 1;
}

TEST(Thread, BoundedJoinOfAStuckThreadGivesUpAndForcedStopLeavesNothingDangling) {
    auto* stuck = new Stuck;
    {
        plat::Thread t;
        ASSERT_TRUE(t.start(stuckWorker, stuck));
        ASSERT_TRUE(eventually(stuck->entered, 1));
        EXPECT_FALSE(t.join(20));
        EXPECT_FALSE(t.start(stuckWorker, stuck));  // one thread at a time
        if (t.terminate()) {
            // The system ended it: it never gets further.
            EXPECT_TRUE(t.join(0));
            EXPECT_EQ(stuck->finished.load(), 0);
        } else {
            // Detached: it may still run, on its own data and ours, which stays alive.
            stuck->go = 1;
            EXPECT_TRUE(t.join(kPatientMs));
            EXPECT_EQ(stuck->finished.load(), 1);
        }
    }
    delete stuck;
}

TEST(Thread, DestroyingTheOwnerOfARunningThreadDetachesIt) {
    static Stuck stuck;  // reachable by the worker for the rest of the process
    stuck.go = 0;
    stuck.entered = 0;
    stuck.finished = 0;
    {
        plat::Thread t;
        ASSERT_TRUE(t.start(stuckWorker, &stuck));
        ASSERT_TRUE(eventually(stuck.entered, 1));
        if (t.terminate()) return;  // Windows: ended, nothing left running
    }
    // The owner is gone; the thread ends later without touching what the owner freed.
    stuck.go = 1;
    ASSERT_TRUE(eventually(stuck.finished, 1));
    plat::Sleep(20);  // let its last steps run while the sanitizers watch
}

TEST(RecursiveLock, ReentersAndExcludesOtherThreads) {
    struct Shared {
        plat::RecursiveLock lock;
        long counter = 0;  // guarded by lock only
    } shared;
    constexpr int kThreads = 4, kRounds = 20000;
    auto worker = [](void* p) {
        auto* s = static_cast<Shared*>(p);
        for (int i = 0; i < kRounds; ++i) {
            plat::LockGuard outer(s->lock);
            plat::LockGuard inner(s->lock);  // the owner enters again
            ++s->counter;
        }
    };
    plat::Thread threads[kThreads];
    for (auto& t : threads) ASSERT_TRUE(t.start(worker, &shared));
    for (auto& t : threads) ASSERT_TRUE(t.join(kPatientMs));
    EXPECT_EQ(shared.counter, long(kThreads) * kRounds);
}

TEST(Interlocked, CountersAreExactUnderContention) {
    static volatile LONG counter;
    counter = 0;
    std::atomic<LONG> peak{0};
    constexpr int kThreads = 4, kRounds = 20000;
    struct Arg {
        std::atomic<LONG>* peak;
    } arg{&peak};
    auto worker = [](void* p) {
        auto* a = static_cast<Arg*>(p);
        for (int i = 0; i < kRounds; ++i) {
            const LONG now = plat::InterlockedIncrement(&counter);
            LONG seen = a->peak->load();
            while (now > seen && !a->peak->compare_exchange_weak(seen, now)) {
            }
        }
    };
    plat::Thread threads[kThreads];
    for (auto& t : threads) ASSERT_TRUE(t.start(worker, &arg));
    for (auto& t : threads) ASSERT_TRUE(t.join(kPatientMs));
    EXPECT_EQ(counter, kThreads * kRounds);
    EXPECT_EQ(peak.load(), kThreads * kRounds);  // every value returned once, the last is the total
    EXPECT_EQ(plat::InterlockedDecrement(&counter), kThreads * kRounds - 1);
}

// The hive is shared by every thread of the driver (host thread, dialog, tools): concurrent
// creates, writes, reads, enumerations and deletes keep every value whole.
using RegistryThreads = kl_test::ScratchKey;

TEST_F(RegistryThreads, ConcurrentUseKeepsValuesWhole) {
    constexpr int kThreads = 4, kRounds = 150;
    struct Shared {
        HKEY root;
        std::atomic<int> next_id{0};
        std::atomic<int> torn{0};
        std::atomic<int> failed{0};
    } shared{root()};
    auto worker = [](void* p) {
        auto* s = static_cast<Shared*>(p);
        const int id = s->next_id++;
        char own[16];
        snprintf(own, sizeof own, "T%d", id);
        for (int i = 0; i < kRounds; ++i) {
            plat::unique_hkey k;
            char path[32];
            snprintf(path, sizeof path, "%s\\K%d", own, i % 4);
            if (plat::RegCreateKeyA(s->root, path, k.put()) != ERROR_SUCCESS) {
                ++s->failed;
                continue;
            }
            // Every writer writes four equal bytes; a reader must never see a mix.
            const BYTE mine[4] = {BYTE(id), BYTE(id), BYTE(id), BYTE(id)};
            plat::unique_hkey shared_key;
            if (plat::RegCreateKeyA(s->root, "Shared", shared_key.put()) != ERROR_SUCCESS ||
                plat::RegSetValueExA(shared_key.get(), "V", 0, REG_BINARY, mine, 4) !=
                    ERROR_SUCCESS ||
                plat::RegSetValueExA(k.get(), "Own", 0, REG_BINARY, mine, 4) != ERROR_SUCCESS) {
                ++s->failed;
                continue;
            }
            BYTE got[8];
            DWORD size = sizeof got;
            if (plat::RegQueryValueExA(shared_key.get(), "V", nullptr, nullptr, got, &size) !=
                    ERROR_SUCCESS ||
                size != 4 || got[0] != got[1] || got[1] != got[2] || got[2] != got[3])
                ++s->torn;
            char name[64];
            for (DWORD n = 0; plat::RegEnumKeyA(s->root, n, name, sizeof name) == ERROR_SUCCESS;
                 ++n) {
            }
            k.reset();
            if (i % 4 == 3) plat::RegDeleteKeyA(s->root, path);
        }
    };
    plat::Thread threads[kThreads];
    for (auto& t : threads) ASSERT_TRUE(t.start(worker, &shared));
    for (auto& t : threads) ASSERT_TRUE(t.join(60000));
    EXPECT_EQ(shared.failed.load(), 0);
    EXPECT_EQ(shared.torn.load(), 0);
}

}  // namespace
