// The conversion engine: one converter per channel. Where the CPU has vector lanes the
// buffer-switch thread converts all channels itself, side by side in the lanes (one channel
// per lane, the bits of each channel's own converter); elsewhere each channel gets a share,
// the first converted by the buffer-switch thread, the others by workers in parallel.
//
// The proxy drives it from two threads: the control thread sets options and sets, builds and
// releases; the buffer-switch thread calls process. The two never overlap (buffers are made
// and disposed while the stream is stopped), so nothing here locks.
#pragma once

#include <atomic>
#include <cstdint>

#include "asio/asio_buffers.h"
#include "dsp/converters.h"
#include "dsp/sdm_lanes.h"
#include "platform/sync.h"

// One channel: its halves and its converter.
template <typename T> struct cnv2dsd_channel_t {
    // Half to convert next, written by process before the hand-over.
    int32_t buffer_index = 0;
    const uint8_t* input_buffers[2] = {nullptr, nullptr};
    uint8_t* output_buffers[2] = {nullptr, nullptr};
    CNVDSDConverter<T>* converter = nullptr;  // owned
};

// What process and the workers hand over through: a generation counter that starts every
// worker's share, a counter of shares still running, and for each side a flag that says it
// went to sleep on its event after a short spin (only then is the event set). Kept apart
// from the engine so that a worker that could not be stopped never reaches freed memory.
struct cnv2dsd_handover_t {
    std::atomic<uint32_t> generation{0};
    std::atomic<int32_t> pending{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> caller_sleeping{false};
    plat::Event done_event;  // auto-reset; set by the last worker when the caller sleeps
    int32_t index = 0;       // the half, written before the generation moves on
};

// The channels one thread converts per half: side by side in vector lanes where the CPU
// has them (all channels of a precision fit one share), else one channel per share.
// Share 0 runs on the buffer-switch thread itself, every other share on a worker of its own.
template <typename T> struct cnv2dsd_share_t {
    cnv2dsd_channel_t<T>* channels = nullptr;  // not owned: the engine's array
    int32_t first = 0, count = 0;
    int type = 0;
    bool lanes = false;
    simd_path_t simd = simd_path_t::scalar;  // the lanes' path, fixed at build
    bool pcm = false;                        // PCM converters: the lanes are interpolated together
    cnv2dsd_handover_t* handover = nullptr;
    T* values = nullptr;  // owned (lanes): one block of every channel, interleaved
    std::atomic<bool> sleeping{false};
    plat::Event start_event;  // auto-reset; set by process when the worker sleeps
    plat::Thread worker;
};

class cnv2dsd_t {
  public:
    static constexpr int32_t kOptionSlots = 5;
    // Slot meanings: 1 modulator type (0..4; 4, type E, always builds double channels), 2 precision
    // (not 0: double), 3 sample-and-hold code, 4 stored only, 0 unused.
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
    // How PCM converters reach the modulator's rate: kPcmFilterLinear or kPcmFilterSinc.
    // Like the options, read by the next build only.
    int32_t upsampling = kPcmFilterLinear;

    cnv2dsd_t() = default;
    ~cnv2dsd_t();
    cnv2dsd_t(const cnv2dsd_t&) = delete;
    cnv2dsd_t& operator=(const cnv2dsd_t&) = delete;

    bool isActive() const { return active; }
    void setActive(int value) { active = (value & 0xFF) != 0; }
    void setOption(int32_t slot, int32_t value);
    void setOption(int32_t slot, bool value) { setOption(slot, int32_t(value ? 1 : 0)); }
    void setUpsampling(int32_t filter) { upsampling = filter; }
    void setInput(asio_buffers_t* set) { input = set; }
    void setOutput(asio_buffers_t* set) { output = set; }

    // Replaces any earlier build. False, with nothing built, when the sets cannot be
    // converted safely or a converter, event or worker cannot be made.
    bool build();
    // Audio path: allocates nothing, takes no lock. The workers are started by an atomic
    // counter and waited for by another; an event is set only for a side that went to
    // sleep after its short spin.
    bool process(int32_t index);
    bool release();
    // Worker threads of the current build (the buffer-switch thread converts a share too).
    int32_t workerCount() const { return share_count_ > 0 ? share_count_ - 1 : 0; }
    // Channels that run side by side in vector lanes in the current build, and in which
    // lanes (scalar: none).
    bool usesLanes() const;
    simd_path_t lanePath() const;
    // Overload restarts of the current build's modulators (type E's guard), all channels.
    uint64_t overloads() const;
    // The same for one channel of the current build (0 past its channels).
    uint64_t overloads(int32_t channel) const;

    // Hold factor for a sample-and-hold code: 0..3 give 1, 8, 4, 2; anything else 8.
    static int32_t holdFactor(int32_t code);
    // Worker entry, the share record as its argument.
    template <typename T> static void channel_worker(void* share);

  private:
    template <typename T>
    bool buildChannels(cnv2dsd_channel_t<T>*& channels, cnv2dsd_share_t<T>*& shares);
    template <typename T> void convert(cnv2dsd_share_t<T>* shares, int32_t index);
    template <typename T>
    void releaseChannels(cnv2dsd_channel_t<T>*& channels, cnv2dsd_share_t<T>*& shares);
    template <typename T> static void runShare(cnv2dsd_share_t<T>& share, int32_t index);

    int32_t share_count_ = 0;
    cnv2dsd_share_t<float>* float_shares_ = nullptr;  // owned, with the channel array
    cnv2dsd_share_t<double>* double_shares_ = nullptr;
    cnv2dsd_handover_t* handover_ = nullptr;  // owned, with the channel array
};
