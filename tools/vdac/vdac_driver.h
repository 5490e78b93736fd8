// CoVirtualDAC: the virtual DAC as an IASIO object. It plays to nowhere, but keeps the
// ASIO contract like hardware: buffer halves per descriptor, a clock thread that calls the
// host once per buffer period between start and stop, a sample position that advances with
// the stream. What it receives it can record (WAV, or DSDIFF for DSD) and check for DSD
// carried in PCM; at disposeBuffers it leaves a JSON summary for tests to read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asio/asio.h"
#include "debug/stream_writer.h"
#include "platform/sync.h"
#include "tools/vdac/dop_check.h"
#include "tools/vdac/vdac_api.h"
#include "tools/vdac/vdac_settings.h"

class CoVirtualDAC : public IASIO {
  public:
    explicit CoVirtualDAC(const vdac_settings_t& settings);
    virtual ~CoVirtualDAC();
    CoVirtualDAC(const CoVirtualDAC&) = delete;
    CoVirtualDAC& operator=(const CoVirtualDAC&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) override;
    ASIOError getLatencies(int32_t* inputLatency, int32_t* outputLatency) override;
    ASIOError getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                            int32_t* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, int32_t* numSources) override;
    ASIOError setClockSource(int32_t reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels, int32_t bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(int32_t selector, void* opt) override;
    ASIOError outputReady() override;

    // For tests that drive the object directly. The summary is the text written at
    // disposeBuffers; it describes the buffer set that exists or was disposed last.
    const vdac_settings_t& settings() const { return settings_; }
    vdac_status_t status() const;
    std::string summaryJson() const;
    bool isDsdMode() const { return dsd_mode_; }

  private:
    struct slot_t {
        bool is_input;
        int32_t channel;
        uint8_t* halves[2];
    };
    enum class record_format_t { none, wav, dsdiff, dop_dsdiff };

    static void clockEntry(void* self);
    void clockMain();
    void deliver(int32_t index);
    void processHalf(int32_t index);
    // Frames of the half in which some output channel is not silent (see the README).
    uint64_t nonIdleFrames(int32_t index) const;
    void countEdges(int32_t played_index);
    // MeasureDelay: keeps the first output channel of the half being played, from the run's
    // first frame on (bounded), and finds the pulse in it at the summary.
    void keepForDelay(int32_t played_index);
    double delayPosition() const;
    void endRunEdges();
    void publishPosition(uint64_t frames, uint64_t nanos);
    void joinClock();
    void openRecording();
    void closeRecording();
    void writeSummary() const;
    const vdac_buffer_sizes_t& sizes() const;
    int32_t currentType() const;
    bool rateAccepted(double rate, double* exact) const;
    ASIOError ioFormat(int32_t selector, ASIOIoFormat* format);
    void setError(const char* text);
    int32_t announceSize(int32_t size);

    const vdac_settings_t settings_;
    std::atomic<ULONG> refs_{1};
    char error_[124] = "";

    // Device state; changed only by the host's calls, never while the clock runs.
    bool dsd_mode_ = false;
    double rate_ = 44100;
    int32_t preferred_pcm_ = 0;
    int32_t preferred_dsd_ = 0;

    // The buffer set.
    bool prepared_ = false;
    std::vector<slot_t> slots_;
    std::vector<uint8_t> memory_;
    std::vector<size_t> outputs_;  // slots that are outputs, in descriptor order
    int32_t buffer_size_ = 0;
    int32_t sample_type_ = 0;
    size_t half_bytes_ = 0;  // per channel
    ASIOCallbacks callbacks_ = {};
    bool time_info_ = false;
    ASIOTime time_ = {};

    // The clock.
    plat::Thread thread_;
    plat::Event wake_;
    bool thread_started_ = false;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> running_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> frames_{0};        // since start
    std::atomic<uint64_t> total_frames_{0};  // in this buffer set
    std::atomic<uint64_t> switches_{0};      // in this buffer set
    std::atomic<uint32_t> pos_seq_{0};
    std::atomic<uint64_t> pos_frames_{0};
    std::atomic<uint64_t> pos_nanos_{0};
    int32_t starts_ = 0;

    // What it does with the stream.
    std::unique_ptr<StreamWriter> writer_;
    record_format_t record_format_ = record_format_t::none;
    std::string record_error_;
    uint64_t record_bytes_ = 0;
    int buffer_sets_ = 0;  // made by this object
    // The path of the current buffer set's file (keep_recordings numbers the later ones).
    std::string setPath(const std::string& path) const;
    std::vector<uint8_t> interleave_;
    bool dop_active_ = false;
    dop_check_t dop_;
    std::atomic<uint64_t> messages_sent_{0};
    bool size_change_sent_ = false;  // in this run
    bool reset_sent_ = false;        // in this run
    bool init_failed_ = false;       // a failed init leaves the device not there

    // What the run played on its first output channel, for MeasureDelay: the top four bytes
    // of each PCM container (most significant first), or the DSD bytes.
    std::vector<uint32_t> delay_pcm_;
    std::vector<uint8_t> delay_dsd_;

    // The first and the last half each run plays, and how many of their frames were not
    // silent: what a DAC turns into a click when a stream starts or stops.
    uint64_t run_halves_ = 0;  // halves played in this run (clock thread)
    uint64_t last_half_non_idle_ = 0;
    std::atomic<uint64_t> edge_runs_{0};
    std::atomic<uint64_t> edge_start_frames_{0};
    std::atomic<uint64_t> edge_start_non_idle_{0};
    std::atomic<uint64_t> edge_end_frames_{0};
    std::atomic<uint64_t> edge_end_non_idle_{0};
};
