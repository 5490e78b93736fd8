// CoASIO: the driver object the host talks to, a COM shell over asio_proxy_t. It counts
// references, traces every IASIO call (a separator, an entry line and an exit line), answers
// name, error text and control panel itself and, while there is no base driver, every other
// call too, so that a host can list the driver and open its control panel. With a base
// driver, the proxy does the work.
#pragma once

#include <atomic>
#include <cstdint>

#include "asio/asio.h"
#include "driver/asio_proxy.h"
#include "driver/driver_identity.h"
#include "driver/process_globals.h"
#include "platform/win_types.h"

inline constexpr char kNoDriverMessage[] = "ASIO driver is not selected";

class CoASIO final : public IASIO {
  public:
    // outer must be null (no aggregation; the factory checks). *result always gets S_OK:
    // a proxy without a base driver is still a working object.
    CoASIO(IUnknown* outer, HRESULT* result);
    // Not virtual: Release destroys the object directly, and nothing derives from it.
    ~CoASIO();
    CoASIO(const CoASIO&) = delete;
    CoASIO& operator=(const CoASIO&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IASIO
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

    std::atomic<ULONG> ref_count{0};
    bool trace_flag = false;
    bool capture_flag = false;
    // Built (and its settings loaded) before the constructor's body runs.
    asio_proxy_t proxy;
};
