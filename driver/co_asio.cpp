#include "driver/co_asio.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "debug/trace_log.h"
#include "platform/platform.h"

namespace {

trace_log_t* const tlog = &g_trace_log;

// Every operation of ours opens its part of the trace the same way: an empty separator line,
// then "Tavrix::" with the operation, its inputs and (for entries) the word entry.
void traceEntry(const char* format, ...) KL_TRACE_FORMAT(1, 2);
void traceEntry(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::%s", line);
}

// Handles and pointers go into the trace as their low 32 bits.
unsigned low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Copies a fixed text with its NUL into a host buffer of the published size.
void copyText(char* dst, const char* text) {
    if (dst) std::memcpy(dst, text, std::strlen(text) + 1);
}

// The base driver's texts are outside input: trace them bounded by the published buffer
// sizes (32 for names, 124 for error messages) even if it forgot the NUL.
constexpr int kErrorTextMax = 123;

}  // namespace

CoASIO::CoASIO(IUnknown* outer, HRESULT* result) {
    (void)outer;  // aggregation is refused by the factory before we get here
    // The proxy, declared last, has loaded every setting by now.
    const driver_settings_t& settings = proxy.config.settings;

    plat::InterlockedIncrement(&g_object_count);
    proxy.owner = this;

    // Tracing and capture need a file; the modes alone do nothing.
    const int32_t mode = settings.debug_mode;
    if (mode != kDebugNone && settings.debug_file[0] != '\0') {
        if (mode == kDebugTrace || mode == kDebugTraceAndCapture) {
            trace_open(settings.debug_file);
            trace_flag = true;
        }
        if (mode == kDebugCapture || mode == kDebugTraceAndCapture) capture_flag = true;
    }

    traceEntry("constructor() entry\n");

    // The stored index is outside input; out-of-range indices read safely.
    proxy.transition_seconds = transition_seconds_for(settings.transition_time);
    trace_write_detail(tlog, "ASIO_MODULE => %s\n", kModuleFileName);
    trace_write_detail(tlog, "TRANSITION_TIME => %.2f\n", proxy.transition_seconds);

    proxy.openDevice(trace_flag, capture_flag);
    // A proxy without a base driver is still a working object.
    if (result) *result = S_OK;

    trace_write(tlog, "Tavrix::constructor() exit\n");
}

CoASIO::~CoASIO() {
    traceEntry("destructor() entry\n");
    proxy.closeDevice();
    trace_write(tlog, "Tavrix::destructor() exit\n");
    // Our last line is written: now the log may close.
    if (trace_flag) trace_close();
    plat::InterlockedDecrement(&g_object_count);
    // The proxy (its settings, then the engine) goes with the members.
}

// ------------------------------------------------------------------ IUnknown

HRESULT CoASIO::QueryInterface(REFIID riid, void** ppv) {
    HRESULT hr;
    if (!ppv) {
        hr = E_POINTER;
    } else if (riid == IID_IUnknown || riid == driver_clsid) {
        *ppv = static_cast<IASIO*>(this);
        AddRef();
        hr = S_OK;
    } else {
        *ppv = nullptr;
        hr = E_NOINTERFACE;
    }
    traceEntry("QueryInterface() => %d\n", static_cast<int>(hr));
    return hr;
}

ULONG CoASIO::AddRef() {
    ULONG count = ref_count.fetch_add(1) + 1;
    traceEntry("AddRef() => %d\n", static_cast<int>(count));
    return count;
}

ULONG CoASIO::Release() {
    ULONG count = ref_count.fetch_sub(1) - 1;
    if (count == 1 && proxy.holdsStream()) {
        // Only the stream's own reference is left: the host has let go while streaming.
        // Stopping and tearing down drops that reference too, and the object with it. The
        // host's line first: once the object is gone its log may be closed.
        traceEntry("Release() => %d\n", 0);
        proxy.releaseStream();
        return 0;
    }
    if (count == 0) delete this;
    // After the destruction: when we were the last holder of the log, this goes nowhere.
    traceEntry("Release() => %d\n", static_cast<int>(count));
    return count;
}

// ------------------------------------------------------------------ IASIO

ASIOBool CoASIO::init(void* sysHandle) {
    traceEntry("init(0x%08x) entry\n", low32(sysHandle));
    proxy.sys_handle = sysHandle;
    if (proxy.driver) proxy.init(sysHandle);
    trace_write(tlog, "Tavrix::init() exit => %d\n", ASIOTrue);
    return ASIOTrue;
}

void CoASIO::getDriverName(char* name) {
    traceEntry("getDriverName() entry\n");
    copyText(name, kDriverName);
    trace_write(tlog, "Tavrix::getDriverName(\"%s\") exit\n", kDriverName);
}

int32_t CoASIO::getDriverVersion() {
    traceEntry("getDriverVersion() entry\n");
    const int32_t version = proxy.driver ? proxy.getDriverVersion() : 2;
    trace_write(tlog, "Tavrix::getDriverVersion() exit => %d\n", version);
    return version;
}

void CoASIO::getErrorMessage(char* string) {
    traceEntry("getErrorMessage() entry\n");
    if (proxy.driver) proxy.getErrorMessage(string);
    else copyText(string, proxy.open_error[0] ? proxy.open_error : kNoDriverMessage);
    trace_write(tlog, "Tavrix::getErrorMessage(\"%.*s\") exit\n", kErrorTextMax,
                string ? string : "");
}

ASIOError CoASIO::start() {
    traceEntry("start() entry\n");
    const ASIOError result = proxy.command([&] { return proxy.start(); });
    trace_write(tlog, "Tavrix::start() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::stop() {
    traceEntry("stop() entry\n");
    const ASIOError result = proxy.command([&] { return proxy.stop(); });
    trace_write(tlog, "Tavrix::stop() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    traceEntry("getChannels() entry\n");
    ASIOError result;
    if (proxy.driver) {
        result =
            proxy.question([&] { return proxy.getChannels(numInputChannels, numOutputChannels); });
    } else {
        if (numInputChannels) *numInputChannels = 0;
        if (numOutputChannels) *numOutputChannels = 2;
        result = ASE_OK;
    }
    trace_write(tlog, "Tavrix::getChannels(%d, %d) exit => %d\n",
                numInputChannels ? *numInputChannels : 0,
                numOutputChannels ? *numOutputChannels : 0, result);
    return result;
}

ASIOError CoASIO::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    traceEntry("getLatencies() entry\n");
    const ASIOError result =
        proxy.question([&] { return proxy.getLatencies(inputLatency, outputLatency); });
    trace_write(tlog, "Tavrix::getLatencies(%d, %d) exit => %d\n", inputLatency ? *inputLatency : 0,
                outputLatency ? *outputLatency : 0, result);
    return result;
}

ASIOError CoASIO::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                int32_t* granularity) {
    traceEntry("getBufferSize() entry\n");
    const ASIOError result = proxy.question(
        [&] { return proxy.getBufferSize(minSize, maxSize, preferredSize, granularity); });
    trace_write(tlog, "Tavrix::getBufferSize(%d, %d, %d, %d) exit => %d\n", minSize ? *minSize : 0,
                maxSize ? *maxSize : 0, preferredSize ? *preferredSize : 0,
                granularity ? *granularity : 0, result);
    return result;
}

ASIOError CoASIO::canSampleRate(ASIOSampleRate sampleRate) {
    traceEntry("canSampleRate(%.0f) entry\n", sampleRate);
    const ASIOError result =
        proxy.question([&] { return proxy.canSampleRate(sampleRate); }, ASE_OK);
    trace_write(tlog, "Tavrix::canSampleRate() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::getSampleRate(ASIOSampleRate* sampleRate) {
    traceEntry("getSampleRate() entry\n");
    ASIOError result;
    if (proxy.driver) {
        result = proxy.question([&] { return proxy.getSampleRate(sampleRate); });
    } else {
        if (sampleRate) *sampleRate = 44100.0;
        result = ASE_OK;
    }
    trace_write(tlog, "Tavrix::getSampleRate(%.0f) exit => %d\n", sampleRate ? *sampleRate : 0.0,
                result);
    return result;
}

ASIOError CoASIO::setSampleRate(ASIOSampleRate sampleRate) {
    traceEntry("setSampleRate(%.0f) entry\n", sampleRate);
    const ASIOError result = proxy.command([&] { return proxy.setSampleRate(sampleRate); });
    trace_write(tlog, "Tavrix::setSampleRate() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    traceEntry("getClockSources() entry\n");
    const ASIOError result =
        proxy.question([&] { return proxy.getClockSources(clocks, numSources); });
    trace_write(tlog, "Tavrix::getClockSources(%d) exit => %d\n", numSources ? *numSources : 0,
                result);
    return result;
}

ASIOError CoASIO::setClockSource(int32_t reference) {
    traceEntry("setClockSource(%d) entry\n", reference);
    const ASIOError result = proxy.command([&] { return proxy.setClockSource(reference); });
    trace_write(tlog, "Tavrix::setClockSources() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    // Called for every half: traced only when capturing, where positions matter.
    if (capture_flag) traceEntry("getSamplePosition() entry\n");
    const ASIOError result = proxy.command([&] { return proxy.getSamplePosition(sPos, tStamp); });
    if (capture_flag) {
        trace_write(tlog, "Tavrix::getSamplePosition(%lld, %lld) exit => %d\n",
                    sPos ? static_cast<long long>(asioToU64(*sPos)) : 0LL,
                    tStamp ? static_cast<long long>(asioToU64(*tStamp)) : 0LL, result);
    }
    return result;
}

ASIOError CoASIO::getChannelInfo(ASIOChannelInfo* info) {
    traceEntry("getChannelInfo() entry\n");
    ASIOError result;
    if (!info) {
        result = ASE_InvalidParameter;
    } else if (proxy.driver) {
        result = proxy.question([&] { return proxy.getChannelInfo(info); });
    } else {
        info->isActive = ASIOFalse;
        info->channelGroup = 0;
        info->type = ASIOSTInt32LSB;
        std::snprintf(info->name, sizeof(info->name), "Null %d", info->channel + 1);
        result = ASE_OK;
    }
    trace_write(tlog, "Tavrix::getChannelInfo() => %d\n", result);
    return result;
}

ASIOError CoASIO::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                int32_t bufferSize, ASIOCallbacks* callbacks) {
    traceEntry("createBuffers(0x%08x, %d, %d, 0x%08x) entry\n", low32(bufferInfos), numChannels,
               bufferSize, low32(callbacks));
    const ASIOError result = proxy.command(
        [&] { return proxy.createBuffers(bufferInfos, numChannels, bufferSize, callbacks); });
    trace_write(tlog, "Tavrix::createBuffers() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::disposeBuffers() {
    traceEntry("disposeBuffers() entry\n");
    const ASIOError result = proxy.command([&] { return proxy.disposeBuffers(); });
    trace_write(tlog, "Tavrix::disposeBuffers() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::controlPanel() {
    traceEntry("controlPanel() entry\n");
    // Our own panel, never the base driver's: it is where the base driver is chosen. Its
    // automatic configuration takes what we probed of the device we hold open, rather than
    // opening that device a second time.
    proxy.config.open_device_caps = proxy.device_caps.probed ? &proxy.device_caps : nullptr;
    proxy.config.open_device_clsid = proxy.opened_clsid;
    proxy.config.runDialog(plat::GetActiveWindow());
    proxy.config.open_device_caps = nullptr;
    trace_write(tlog, "Tavrix::controlPanel() exit => %d\n", ASE_OK);
    return ASE_OK;
}

ASIOError CoASIO::future(int32_t selector, void* opt) {
    traceEntry("future(%d) entry\n", selector);
    // A format change works the device; the other selectors ask.
    const auto op = [&] { return proxy.future(selector, opt); };
    const ASIOError result = selector == kAsioSetIoFormat ? proxy.command(op) : proxy.question(op);
    trace_write(tlog, "Tavrix::future() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::outputReady() {
    traceEntry("outputReady() entry\n");
    const ASIOError result = proxy.command([&] { return proxy.outputReady(); });
    trace_write(tlog, "Tavrix::outputReady() exit => %d\n", result);
    return result;
}
