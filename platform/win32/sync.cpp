// Events, threads and the re-entrant lock through kernel32.
#include <new>

#include "platform/platform.h"
#include "platform/sync.h"

namespace plat {

// ------------------------------------------------------------------ Event

struct Event::Impl {
    // Owned by the Impl. impl_ is set only once this handle exists, so a non-null impl_ is the
    // test for a usable event.
    HANDLE h;
};

Event::Event() = default;
Event::~Event() { close(); }

bool Event::create() {
    // Dropping the old handle first lets create() be called again without a leak. If creation then
    // fails, the event is left invalid.
    close();
    HANDLE h = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);  // auto-reset, unsignalled
    if (!h) return false;
    impl_ = new (std::nothrow) Impl{h};
    if (!impl_) ::CloseHandle(h);
    return impl_ != nullptr;
}

// Calling it twice is harmless. No lock guards impl_, so no other thread may be inside set() or
// wait() at this moment.
void Event::close() {
    if (!impl_) return;
    ::CloseHandle(impl_->h);
    delete impl_;
    impl_ = nullptr;
}

bool Event::valid() const { return impl_ != nullptr; }

void Event::set() {
    if (impl_) ::SetEvent(impl_->h);
}

bool Event::wait(uint32_t timeout_ms) {
    // An event that was not created returns false at once, without waiting, so false does not
    // prove that the time has passed.
    return impl_ && ::WaitForSingleObject(impl_->h, timeout_ms) == WAIT_OBJECT_0;
}

// ------------------------------------------------------------------ Thread

namespace {

// Carries both values through the single pointer CreateThread passes on. It lives on the heap
// because start() may return before the new thread reads it.
struct StartBlock {
    Thread::Entry entry;
    void* arg;
};

DWORD WINAPI trampoline(LPVOID p) {
    // Copied and freed before the entry runs, so a later forced stop inside the entry cannot leak
    // the block.
    const StartBlock start = *static_cast<StartBlock*>(p);
    delete static_cast<StartBlock*>(p);
    try {
        start.entry(start.arg);
    } catch (...) {
        // Nothing may leave a worker.
    }
    return 0;
}

}  // namespace

struct Thread::Impl {
    HANDLE h = nullptr;
    // Set only by a successful join(), which terminate() also uses. From then on join() answers
    // without waiting on the handle.
    bool ended = false;
};

Thread::Thread() = default;

Thread::~Thread() {
    // Closing the handle of a running thread lets it run on (a detach).
    if (impl_ && impl_->h) ::CloseHandle(impl_->h);
    delete impl_;
}

bool Thread::start(Entry entry, void* arg) {
    if (!entry) return false;
    // A thread that has finished but was not joined still counts as running here, so join() must
    // succeed before the object can be started again.
    if (impl_ && !impl_->ended) return false;  // one at a time
    if (impl_) {
        if (impl_->h) ::CloseHandle(impl_->h);
        delete impl_;
        impl_ = nullptr;
    }
    auto* block = new (std::nothrow) StartBlock{entry, arg};
    auto* impl = new (std::nothrow) Impl;
    if (!block || !impl) {
        delete block;
        delete impl;
        return false;
    }
    impl->h = ::CreateThread(nullptr, 0, trampoline, block, 0, nullptr);
    if (!impl->h) {
        // The trampoline did not run, so the block is still ours to free. After a successful
        // CreateThread it belongs to the new thread.
        delete block;
        delete impl;
        return false;
    }
    impl_ = impl;
    return true;
}

// Stays true after the thread has ended and been joined.
bool Thread::started() const { return impl_ != nullptr; }

bool Thread::join(uint32_t timeout_ms) {
    if (!impl_ || impl_->ended) return true;
    if (::WaitForSingleObject(impl_->h, timeout_ms) != WAIT_OBJECT_0) return false;
    impl_->ended = true;
    return true;
}

bool Thread::terminate() {
    if (!impl_ || impl_->ended) return true;
    // A zero time-out only polls, and catches a thread that has ended by itself since the last
    // join().
    if (join(0)) return true;
    if (!::TerminateThread(impl_->h, 0)) return false;
    // TerminateThread only starts the end; it is over when the handle is signalled.
    return join(1000);
}

// ------------------------------------------------------------------ RecursiveLock

static_assert(sizeof(CRITICAL_SECTION) <= 64 && alignof(CRITICAL_SECTION) <= 16,
              "the lock's storage must hold a critical section");

// Builds the critical section inside storage_, without a heap allocation. Each lock() needs its
// own unlock() from the same thread.
RecursiveLock::RecursiveLock() { ::InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

RecursiveLock::~RecursiveLock() {
    ::DeleteCriticalSection(std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage_)));
}

void RecursiveLock::lock() {
    ::EnterCriticalSection(std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage_)));
}

void RecursiveLock::unlock() {
    ::LeaveCriticalSection(std::launder(reinterpret_cast<CRITICAL_SECTION*>(storage_)));
}

}  // namespace plat
