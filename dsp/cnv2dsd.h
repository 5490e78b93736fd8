// The conversion engine: one converter and one worker thread per channel, all channels of a
// buffer half converted in parallel.
//
// The proxy drives it from two threads: the control thread sets options and sets, builds and
// releases; the buffer-switch thread calls process. The two never overlap (buffers are made
// and disposed while the stream is stopped), so nothing here locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "asio/asio_buffers.h"
#include "dsp/converters.h"
#include "platform/sync.h"

// One channel: its converter, its worker and the two events the hand-over runs on.
template <typename T> struct cnv2dsd_channel_t {
    // Half to convert next: written by process before start_event is set, read by the
    // worker after its wait returns; the event orders the two.
    int32_t buffer_index = 0;
    const uint8_t* input_buffers[2] = {nullptr, nullptr};
    uint8_t* output_buffers[2] = {nullptr, nullptr};
    // Cleared by teardown while the worker may be running: atomic.
    std::atomic<bool> running{false};
    CNVDSDConverter<T>* converter = nullptr;  // owned
    plat::Thread worker;
    plat::Event done_event;   // auto-reset, set by the worker after each conversion
    plat::Event start_event;  // auto-reset, set by process (and teardown) to wake the worker
};

class cnv2dsd_t {
public:
    static constexpr int32_t kOptionSlots = 5;
    // Slot meanings: 1 modulator type (0..3), 2 precision (not 0: double), 3 sample-and-hold
    // code, 4 stored only, 0 unused.
    static constexpr int32_t kSlotModulator = 1;
    static constexpr int32_t kSlotPrecision = 2;
    static constexpr int32_t kSlotHold = 3;
    // How long a worker gets to end after being told to stop, before it is stopped by force.
    static constexpr uint32_t kJoinTimeoutMs = 100;

    bool active = false;
    int32_t options[kOptionSlots] = {0, 0, 0, 0, 0};
    asio_buffers_t* input = nullptr;   // not owned
    asio_buffers_t* output = nullptr;  // not owned
    int32_t channel_count = 0;
    cnv2dsd_channel_t<float>* float_channels = nullptr;    // owned; at most one of the
    cnv2dsd_channel_t<double>* double_channels = nullptr;  // two arrays exists

    cnv2dsd_t() = default;
    ~cnv2dsd_t();
    cnv2dsd_t(const cnv2dsd_t&) = delete;
    cnv2dsd_t& operator=(const cnv2dsd_t&) = delete;

    bool isActive() const { return active; }
    void setActive(int value) { active = (value & 0xFF) != 0; }
    void setOption(int32_t slot, int32_t value);
    void setOption(int32_t slot, bool value) { setOption(slot, int32_t(value ? 1 : 0)); }
    void setInput(asio_buffers_t* set) { input = set; }
    void setOutput(asio_buffers_t* set) { output = set; }

    // Replaces any earlier build. False, with nothing built, when the sets cannot be
    // converted safely or a converter, event or worker cannot be made.
    bool build();
    // Audio path: allocates nothing, takes no lock; two event operations per channel.
    bool process(int32_t index);
    bool release();

    // Hold factor for a sample-and-hold code: 0..3 give 1, 8, 4, 2; anything else 8.
    static int32_t holdFactor(int32_t code);
    // Worker entry, the channel record as its argument.
    template <typename T> static void channel_worker(void* record);

private:
    template <typename T> bool buildChannels(cnv2dsd_channel_t<T>*& channels);
    template <typename T> void convert(cnv2dsd_channel_t<T>* channels, int32_t index);
    template <typename T> void releaseChannels(cnv2dsd_channel_t<T>*& channels);
};
