// Events, threads and the re-entrant lock on pthreads.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "platform/sync.h"

namespace plat {

// ------------------------------------------------------------------ Event

struct Event::Impl {
    std::mutex m;
    std::condition_variable cv;
    bool signalled = false;
};

Event::Event() = default;
Event::~Event() { close(); }

bool Event::create() {
    close();
    impl_ = new (std::nothrow) Impl;
    return impl_ != nullptr;
}

void Event::close() {
    delete impl_;
    impl_ = nullptr;
}

bool Event::valid() const { return impl_ != nullptr; }

void Event::set() {
    if (!impl_) return;
    {
        std::lock_guard<std::mutex> g(impl_->m);
        impl_->signalled = true;
    }
    impl_->cv.notify_one();
}

bool Event::wait(uint32_t timeout_ms) {
    if (!impl_) return false;
    std::unique_lock<std::mutex> g(impl_->m);
    auto ready = [this] { return impl_->signalled; };
    if (timeout_ms == kWaitForever) impl_->cv.wait(g, ready);
    else if (!impl_->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), ready)) return false;
    impl_->signalled = false;  // auto-reset: this waiter consumed the signal
    return true;
}

// ------------------------------------------------------------------ Thread

namespace {

// Shared by the owner and the running thread, so a detached thread never touches freed
// memory of ours: whoever lets go last frees it.
struct ThreadState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Thread::Entry entry = nullptr;
    void* arg = nullptr;
};

void* trampoline(void* p) {
    auto* held = static_cast<std::shared_ptr<ThreadState>*>(p);
    std::shared_ptr<ThreadState> s = std::move(*held);
    delete held;
    try {
        s->entry(s->arg);
    } catch (...) {
        // Nothing may leave a worker; the owner sees a thread that ended.
    }
    {
        std::lock_guard<std::mutex> g(s->m);
        s->done = true;
    }
    s->cv.notify_all();
    return nullptr;
}

}  // namespace

struct Thread::Impl {
    pthread_t tid{};
    std::shared_ptr<ThreadState> state;
    bool joined = false;    // pthread_join done
    bool detached = false;  // given up by terminate()
};

Thread::Thread() = default;

Thread::~Thread() {
    if (impl_ && !impl_->joined && !impl_->detached) {
        bool done;
        {
            std::lock_guard<std::mutex> g(impl_->state->m);
            done = impl_->state->done;
        }
        if (done) pthread_join(impl_->tid, nullptr);
        else pthread_detach(impl_->tid);
    }
    delete impl_;
}

bool Thread::start(Entry entry, void* arg) {
    if (!entry) return false;
    if (impl_ && !impl_->joined && !impl_->detached) return false;  // one at a time
    delete impl_;
    impl_ = new (std::nothrow) Impl;
    if (!impl_) return false;
    auto* held = new (std::nothrow) std::shared_ptr<ThreadState>();
    if (held) *held = std::shared_ptr<ThreadState>(new (std::nothrow) ThreadState);
    if (!held || !*held) {
        delete held;
        delete impl_;
        impl_ = nullptr;
        return false;
    }
    (*held)->entry = entry;
    (*held)->arg = arg;
    impl_->state = *held;
    if (pthread_create(&impl_->tid, nullptr, trampoline, held) != 0) {
        delete held;
        delete impl_;
        impl_ = nullptr;
        return false;
    }
    return true;
}

bool Thread::started() const { return impl_ != nullptr; }

bool Thread::join(uint32_t timeout_ms) {
    if (!impl_ || impl_->joined) return true;
    {
        std::unique_lock<std::mutex> g(impl_->state->m);
        auto done = [this] { return impl_->state->done; };
        if (timeout_ms == kWaitForever) impl_->state->cv.wait(g, done);
        else if (!impl_->state->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), done))
            return false;
    }
    if (impl_->detached) return true;  // ended on its own after terminate()
    // The entry function has returned; what is left of the thread ends at once.
    pthread_join(impl_->tid, nullptr);
    impl_->joined = true;
    return true;
}

// A pthread cannot be killed without leaving its locks and memory in an unknown state, so
// a stuck thread is detached instead. It keeps its own share of the thread state; whatever
// its entry function reaches must be kept alive by the caller.
bool Thread::terminate() {
    if (!impl_ || impl_->joined) return true;
    if (join(0)) return true;
    if (impl_->detached) return false;
    pthread_detach(impl_->tid);
    impl_->detached = true;
    return false;
}

// ------------------------------------------------------------------ RecursiveLock

static_assert(sizeof(pthread_mutex_t) <= 64 && alignof(pthread_mutex_t) <= 16,
              "the lock's storage must hold a pthread mutex");

RecursiveLock::RecursiveLock() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (storage_) pthread_mutex_t, &a);
    pthread_mutexattr_destroy(&a);
}

RecursiveLock::~RecursiveLock() {
    pthread_mutex_destroy(std::launder(reinterpret_cast<pthread_mutex_t*>(storage_)));
}

void RecursiveLock::lock() {
    pthread_mutex_lock(std::launder(reinterpret_cast<pthread_mutex_t*>(storage_)));
}

void RecursiveLock::unlock() {
    pthread_mutex_unlock(std::launder(reinterpret_cast<pthread_mutex_t*>(storage_)));
}

}  // namespace plat
