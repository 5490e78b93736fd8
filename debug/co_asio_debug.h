// The logging wrapper: an IASIO that stands between the proxy and the base driver when a
// debug mode is on. Every call goes to the base driver unchanged and its result comes back
// unchanged; afterwards one time-stamped line records what the base driver left, and record
// answers get detail lines. The four callbacks pass through the wrapper, so every buffer
// switch and message is traced and, with capture on, the output halves going to the device
// are appended to a WAV or DSDIFF file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "asio/asio.h"
#include "debug/stream_writer.h"
#include "debug/trace_log.h"

// Published name of an ASIO message selector, "<Unknown Selector>" outside 1..15.
const char* asio_selector_name(int32_t selector);

// The four-digit number (0..9999) in a capture file's name; draws of two processes at the
// same moment differ (the random device, the process id and a count go into it).
uint32_t capture_number();

class CoASIODebug : public IASIO {
  public:
    // Capture keeps copies of this many buffer infos; channels beyond them are left out of
    // the file.
    static constexpr int32_t kMaxBufferInfos = 64;

    CoASIODebug(IASIO* base, bool trace_flag, const char* capture_base_name, bool capture_flag);
    CoASIODebug(const CoASIODebug&) = delete;
    CoASIODebug& operator=(const CoASIODebug&) = delete;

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
    virtual ~CoASIODebug();

    // Copies half `index` of the output buffers into the interleave buffer and hands it to
    // the writer. Audio path: allocates nothing.
    void capture_output(int32_t index);

    uint8_t bit_reverse_table[256];
    IASIO* base;  // not owned, not counted
    bool trace_flag;
    bool capture_flag;
    std::string capture_base_name;
    StreamWriter* writer = nullptr;
    int32_t num_buffer_infos = 0;
    int32_t buffer_size = 0;
    int32_t sample_bits = 0;
    ASIOBufferInfo buffer_infos[kMaxBufferInfos] = {};
    ASIOCallbacks host_callbacks = {};
    ASIOCallbacks own_callbacks = {};
    bool msb_first = false;
    uint8_t* interleave_buffer = nullptr;
    int32_t interleave_size = 0;
    trace_log_t* log;
    // Buffer infos copied for the capture: num_buffer_infos bounded by kMaxBufferInfos.
    int32_t capture_infos = 0;
    // Name of the capture file of the current buffer set (empty when none was opened).
    std::string capture_path;

  private:
    void setupCapture(const ASIOBufferInfo* bufferInfos);
    void finishCapture();
};

// The wrapper whose buffers exist; the base driver's callbacks carry no context.
extern std::atomic<CoASIODebug*> g_current_debug;
