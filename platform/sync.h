// Threads, auto-reset events and a re-entrant lock. Windows: kernel32 threads, events and a
// critical section. Native: pthreads, condition variables and a recursive mutex.
#pragma once

#include <cstdint>

namespace plat {

constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// Auto-reset event: set() releases exactly one wait(); with no waiter it stays signalled
// until the next wait() consumes it. Created unsignalled.
class Event {
  public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool create();  // false when the system gives no event; the object is then unusable
    void close();
    bool valid() const;
    void set();
    // True when the event was signalled (and is now reset), false on time-out.
    bool wait(uint32_t timeout_ms = kWaitForever);

  private:
    struct Impl;
    Impl* impl_ = nullptr;
};

// A worker thread with a bounded join and a forced stop.
class Thread {
  public:
    using Entry = void (*)(void* arg);

    Thread();
    ~Thread();  // a thread still running is detached, never joined here
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool start(Entry entry, void* arg);
    bool started() const;
    // Waits up to timeout_ms for the thread to end; true when it has ended (or never ran).
    bool join(uint32_t timeout_ms);
    // Forced stop of a thread that did not end in time. True when the system ended it
    // (Windows TerminateThread). False when it could only be detached (native: a pthread
    // cannot be killed safely): the thread may still run, so the caller must keep
    // everything the thread can reach alive for the rest of the process.
    bool terminate();

  private:
    struct Impl;
    Impl* impl_ = nullptr;
};

// Re-entrant lock for the owning thread (a critical section).
class RecursiveLock {
  public:
    RecursiveLock();
    ~RecursiveLock();
    RecursiveLock(const RecursiveLock&) = delete;
    RecursiveLock& operator=(const RecursiveLock&) = delete;
    void lock();
    void unlock();

  private:
    alignas(16) unsigned char storage_[64];
};

class LockGuard {
  public:
    explicit LockGuard(RecursiveLock& l) : l_(l) { l_.lock(); }
    ~LockGuard() { l_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    RecursiveLock& l_;
};

}  // namespace plat
