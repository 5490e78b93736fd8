// A companion that appears while the host streams its own PCM: the stream was made without
// it, and only the host's next buffers can carry it. While such a stream runs, a thread of
// ours looks at the companion's control block by name a few times a second (never on the
// audio path, holding nothing between looks) and asks the host for one reset
// (kAsioResetRequest) when the companion's stream goes on: once per arrival.
#pragma once

#include <atomic>

#include "asio/asio.h"
#include "platform/sync.h"

class companion_arrival_t {
  public:
    companion_arrival_t() = default;
    ~companion_arrival_t() { stop(); }
    companion_arrival_t(const companion_arrival_t&) = delete;
    companion_arrival_t& operator=(const companion_arrival_t&) = delete;

    // Host thread. What the block says at the first look is the baseline: a companion already
    // announcing (one the negotiation refused, or a quiet one) is no arrival.
    void start(const char* control_name, int32_t (*asioMessage)(int32_t, int32_t, void*, double*));
    // Returns once the thread has made its last call into the host; from inside that call
    // (a host that stops in its message handler) it returns at once and the thread ends after.
    // Any thread: a host may stop on its own thread while its callback disposes or stops on
    // the device's.
    void stop();
    // Arrivals told to a host since start, for the tests.
    int32_t requests() const { return requests_.load(); }

    // How often it looks.
    static constexpr uint32_t kLookMs = 50;

  private:
    static void entry(void* self);
    void run();
    // The companion's stream on now? (-1: no block.)
    int look() const;

    plat::Thread thread_;
    plat::Event wake_;
    std::atomic<bool> stop_{false};
    std::atomic<int32_t> requests_{0};
    const char* name_ = nullptr;
    int32_t (*message_)(int32_t, int32_t, void*, double*) = nullptr;
    std::atomic<bool> running_{false};  // started and not yet joined
    std::atomic<bool> ended_{true};     // the thread has made its last call
};
