#include "driver/co_asio.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "debug/co_asio_debug.h"
#include "debug/trace_log.h"
#include "driver/module/class_factory.h"
#include "platform/platform.h"

// {A28D4E39-087D-47DD-A913-7AC27E29A860}
const CLSID driver_clsid = {0xa28d4e39, 0x087d, 0x47dd,
                            {0xa9, 0x13, 0x7a, 0xc2, 0x7e, 0x29, 0xa8, 0x60}};

int32_t g_last_out_mode = 0;

namespace {

trace_log_t* const tlog = &g_trace_log;

// Handles and pointers go into the trace as their low 32 bits.
unsigned low32(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// Truncation toward zero into 32 bits. A base driver can report anything; a value that does
// not fit must not become undefined behaviour, so it saturates (NaN gives 0).
int32_t truncToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

uint64_t truncToUint64(double v) {
    if (!(v > 0)) return 0;  // also NaN
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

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
    // The buffer sets, options, engine and link are initialised by their members; config,
    // declared last, has loaded every setting by now.
    const driver_settings_t& settings = config.settings;

    plat::InterlockedIncrement(&g_object_count);
    driver = nullptr;
    trace_flag = false;
    capture_flag = false;

    // Tracing and capture need a file; the modes alone do nothing.
    if (settings.debug_mode != 0 && settings.debug_file[0] != '\0') {
        if (settings.debug_mode == 1 || settings.debug_mode == 3) {
            trace_open(settings.debug_file);
            trace_flag = true;
        }
        if (settings.debug_mode == 2 || settings.debug_mode == 3) capture_flag = true;
    }

    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::constructor() entry\n");

    // The stored index is outside input; out-of-range indices read safely.
    transition_seconds = transition_seconds_for(settings.transition_time);
    trace_write_detail(tlog, "ASIO_MODULE => %s\n", kModuleFileName);
    trace_write_detail(tlog, "TRANSITION_TIME => %.2f\n", transition_seconds);

    ref_count.store(0);
    sys_handle = nullptr;
    driver_state = 0;
    num_channels = 0;
    inp_mode = 0;
    out_mode = 0;
    companion_channels = 0;
    companion_rate = 0;
    dsd_out = false;
    transition_active = false;

    // Without the companion's objects we simply run without them.
    link.openControl();

    trace_write_detail(tlog, "OPT_BASE_DRIVER => %s\n", settings.base_device);
    void* created = nullptr;
    // A base device registered under our own CLSID (an alias of the proxy under another
    // name) would make every proxy create another one until the host's stack runs out.
    HRESULT hr = settings.base_device_clsid == driver_clsid
                     ? CLASS_E_CLASSNOTAVAILABLE
                     : plat::CoCreateInstance(settings.base_device_clsid, nullptr,
                                              CLSCTX_INPROC_SERVER, settings.base_device_clsid,
                                              &created);
    base_driver = SUCCEEDED(hr) ? static_cast<IASIO*>(created) : nullptr;
    trace_write_detail(tlog, "CoCreateInstance() for base driver => %d\n", static_cast<int>(hr));

    // A proxy without a base driver is still a working object.
    if (result) *result = S_OK;
    driver_state = 1;
    driver = base_driver;

    // With tracing or capture on, the logging wrapper stands between us and the base
    // driver; we keep our own reference on the base driver and release it ourselves.
    if ((trace_flag || capture_flag) && base_driver) {
        std::string capture_base;
        if (capture_flag) {
            capture_base = settings.debug_file;
            const size_t dot = capture_base.rfind('.');
            if (dot != std::string::npos) capture_base.resize(dot);
        }
        // Out of memory only costs the diagnostics.
        CoASIODebug* wrapper =
            new (std::nothrow) CoASIODebug(base_driver, trace_flag, capture_base.c_str(), capture_flag);
        if (wrapper) driver = wrapper;
    }

    link.writeDriverState(driver_state);

    trace_write(tlog, "Tavrix::constructor() exit\n");
}

CoASIO::~CoASIO() {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::destructor() entry\n");
    // The wrapper goes before the base driver it stands in front of.
    if (driver && driver != base_driver) delete static_cast<CoASIODebug*>(driver);
    driver = nullptr;
    link.closeAll();
    if (base_driver) {
        base_driver->Release();
        base_driver = nullptr;
    }
    driver = nullptr;
    trace_write(tlog, "Tavrix::destructor() exit\n");
    // Our last line is written: now the log may close.
    if (trace_flag) trace_close();
    plat::InterlockedDecrement(&g_object_count);
    // config, then the engine, go with the members (reverse declaration order).
}

void CoASIO::setDriverState(int32_t state) {
    driver_state = state;
    link.writeDriverState(state);
}

double CoASIO::getOutputToInputRatio() const {
    if (out.sample_rate > 0 && inp.sample_rate > 0) return out.sample_rate / inp.sample_rate;
    return 1.0;
}

bool CoASIO::useStreamProcessor() const {
    if (inp_mode != out_mode) return true;
    return cnv2dsd.isActive() && out.sample_rate != inp.sample_rate;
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
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::QueryInterface() => %d\n", static_cast<int>(hr));
    return hr;
}

ULONG CoASIO::AddRef() {
    ULONG count = ref_count.fetch_add(1) + 1;
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::AddRef() => %d\n", static_cast<int>(count));
    return count;
}

ULONG CoASIO::Release() {
    ULONG count = ref_count.fetch_sub(1) - 1;
    if (count == 1 && own_buffers && g_current_proxy.load() == this && !insideBufferSwitch()) {
        // Only the stream's own reference is left: the host has let go while streaming.
        // Stopping and tearing down drops that reference too, and the object with it.
        releaseStream();
        return 0;
    }
    if (count == 0) delete this;
    // After the destruction: when we were the last holder of the log, this goes nowhere.
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::Release() => %d\n", static_cast<int>(count));
    return count;
}

// ------------------------------------------------------------------ IASIO

ASIOBool CoASIO::init(void* sysHandle) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::init(0x%08x) entry\n", low32(sysHandle));
    sys_handle = sysHandle;
    if (driver) {
        if (driver->init(sysHandle) == ASIOTrue) setDriverState(2);
    }
    trace_write(tlog, "Tavrix::init() exit => %d\n", ASIOTrue);
    return ASIOTrue;
}

void CoASIO::getDriverName(char* name) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::getDriverName() entry\n");
    copyText(name, kDriverName);
    trace_write(tlog, "Tavrix::getDriverName(\"%s\") exit\n", kDriverName);
}

int32_t CoASIO::getDriverVersion() {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::getDriverVersion() entry\n");
    int32_t version = driver ? driver->getDriverVersion() : 2;
    trace_write(tlog, "Tavrix::getDriverVersion() exit => %d\n", version);
    return version;
}

void CoASIO::getErrorMessage(char* string) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::getErrorMessage() entry\n");
    if (driver) {
        if (string) driver->getErrorMessage(string);
    } else {
        copyText(string, kNoDriverMessage);
    }
    trace_write(tlog, "Tavrix::getErrorMessage(\"%.*s\") exit\n", kErrorTextMax,
                string ? string : "");
}

ASIOError CoASIO::start() {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::start() entry\n");
    ASIOError result = ASE_NotPresent;
    if (driver) {
        // DoP markers for the packer: the alternation starts with 0x05.
        if (dsd_method == 1) {
            dop_marker_a = 0x05;
            dop_marker = 0x05;
            dop_marker_b = 0xFA;
        } else if (dsd_method == 2) {
            dop_marker_a = dop_marker = dop_marker_b = 0xAA;
        }
        if (out_mode != g_last_out_mode && transition_seconds > 0) {
            transition_left = transition_seconds;
            transition_active = true;
            trace_write_detail(tlog, "useStreamProcessor() => true\n");
        }
        g_last_out_mode = out_mode;
        if (own_buffers) {
            // The device plays half 1 first: what the host put there before start, ours.
            host_frames = 0;
            prefillHalf(1);
        }
        result = driver->start();
        if (result == ASE_OK) setDriverState(4);
    }
    trace_write(tlog, "Tavrix::start() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::stop() {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::stop() entry\n");
    ASIOError result = ASE_NotPresent;
    if (driver) {
        result = driver->stop();
        if (result == ASE_OK) setDriverState(3);
    }
    trace_write(tlog, "Tavrix::stop() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::getChannels() entry\n");
    ASIOError result;
    if (driver) {
        result = driver->getChannels(numInputChannels, numOutputChannels);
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
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::getLatencies() entry\n");
    ASIOError result = ASE_NotPresent;
    if (driver) {
        negotiateFormats();
        result = driver->getLatencies(inputLatency, outputLatency);
        if (result == ASE_OK) {
            const double inv = 1.0 / getOutputToInputRatio();
            if (inputLatency) *inputLatency = truncToInt32(*inputLatency * inv);
            if (outputLatency)
                *outputLatency =
                    truncToInt32((static_cast<double>(out.buffer_size) + *outputLatency) * inv);
        }
    }
    trace_write(tlog, "Tavrix::getLatencies(%d, %d) exit => %d\n", inputLatency ? *inputLatency : 0,
                outputLatency ? *outputLatency : 0, result);
    return result;
}

ASIOError CoASIO::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                int32_t* granularity) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::getBufferSize() entry\n");
    ASIOError result = ASE_NotPresent;
    if (driver) {
        negotiateFormats();
        result = driver->getBufferSize(minSize, maxSize, preferredSize, granularity);
        if (result == ASE_OK) {
            const double inv = 1.0 / getOutputToInputRatio();
            if (minSize) *minSize = truncToInt32(*minSize * inv);
            if (maxSize) *maxSize = truncToInt32(*maxSize * inv);
            if (preferredSize) *preferredSize = truncToInt32(*preferredSize * inv);
            if (granularity) *granularity = hostGranularity(*granularity);
        }
    }
    trace_write(tlog, "Tavrix::getBufferSize(%d, %d, %d, %d) exit => %d\n", minSize ? *minSize : 0,
                maxSize ? *maxSize : 0, preferredSize ? *preferredSize : 0,
                granularity ? *granularity : 0, result);
    return result;
}

ASIOError CoASIO::canSampleRate(ASIOSampleRate sampleRate) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::canSampleRate(%.0f) entry\n", sampleRate);
    ASIOError result = ASE_OK;
    if (!driver) {
        result = ASE_OK;
    } else if (!(sampleRate > 0) || !std::isfinite(sampleRate)) {
        result = ASE_NoClock;  // no device runs at that
    } else if (own_buffers) {
        // The sets and the engine are made for the current rates: a question must not move
        // them. The device is asked for the asked rate at the current ratio.
        result = driver->canSampleRate(getOutputToInputRatio() * sampleRate);
    } else {
        // A question: negotiated on a copy of the decision, answered from what the device
        // takes, and nothing changes, neither here nor in the device.
        const negotiation_t kept = saveNegotiation();
        inp.setRate(sampleRate);
        negotiateFormats();
        result = deviceAnswer(out.sample_rate, out_mode == 1);
        restoreNegotiation(kept);
    }
    trace_write(tlog, "Tavrix::canSampleRate() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::getSampleRate(ASIOSampleRate* sampleRate) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::getSampleRate() entry\n");
    ASIOError result;
    if (driver) {
        negotiateFormats();
        ASIOSampleRate now = 0;
        result = driver->getSampleRate(&now);
        if (result == ASE_OK && sampleRate) {
            // Host and device sharing everything: the device's rate is the host's. Else the
            // host's rate is the one it set (or found), never the device's divided by a
            // ratio it did not ask for; a change the device announces reaches it through
            // the callback.
            *sampleRate = !useStreamProcessor() || !(inp.sample_rate > 0)
                              ? now / getOutputToInputRatio()
                              : inp.sample_rate;
        }
    } else {
        if (sampleRate) *sampleRate = 44100.0;
        result = ASE_OK;
    }
    trace_write(tlog, "Tavrix::getSampleRate(%.0f) exit => %d\n", sampleRate ? *sampleRate : 0.0,
                result);
    return result;
}

ASIOError CoASIO::setSampleRate(ASIOSampleRate sampleRate) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::setSampleRate(%.0f) entry\n", sampleRate);
    ASIOError result = ASE_NotPresent;
    if (!driver) {
        result = ASE_NotPresent;
    } else if (!(sampleRate > 0) || !std::isfinite(sampleRate)) {
        result = ASE_NoClock;
    } else if (own_buffers) {
        // The engine and the sets were built for the current rates; another one needs the
        // buffers made again.
        result = sampleRate == inp.sample_rate
                     ? driver->setSampleRate(getOutputToInputRatio() * inp.sample_rate)
                     : ASE_InvalidMode;
    } else {
        const negotiation_t kept = saveNegotiation();
        inp.setRate(sampleRate);
        negotiateFormats();
        // The device goes into the negotiated format and rate now, not only later.
        result = putDeviceInFormat();
        if (result == ASE_OK) result = putDeviceAtRate(true);
        // A rate the device refused is not the host's rate.
        if (result != ASE_OK) restoreNegotiation(kept);
    }
    trace_write(tlog, "Tavrix::setSampleRate() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::getClockSources() entry\n");
    ASIOError result = driver ? driver->getClockSources(clocks, numSources) : ASE_NotPresent;
    trace_write(tlog, "Tavrix::getClockSources(%d) exit => %d\n", numSources ? *numSources : 0,
                result);
    return result;
}

ASIOError CoASIO::setClockSource(int32_t reference) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::setClockSource(%d) entry\n", reference);
    ASIOError result = driver ? driver->setClockSource(reference) : ASE_NotPresent;
    trace_write(tlog, "Tavrix::setClockSources() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (capture_flag) {
        trace_write(tlog, "\n");
        trace_write(tlog, "Tavrix::getSamplePosition() entry\n");
    }
    ASIOError result = ASE_NotPresent;
    if (driver) {
        result = driver->getSamplePosition(sPos, tStamp);
        if (result == ASE_OK && sPos) {
            // The device counts its own samples, a whole half ahead of what the host hears.
            const uint64_t device = asioToU64(*sPos) + out.buffer_size;
            asioFromU64(truncToUint64(static_cast<double>(device) / getOutputToInputRatio()),
                        *sPos);
        }
    }
    if (capture_flag) {
        trace_write(tlog, "Tavrix::getSamplePosition(%lld, %lld) exit => %d\n",
                    sPos ? static_cast<long long>(asioToU64(*sPos)) : 0LL,
                    tStamp ? static_cast<long long>(asioToU64(*tStamp)) : 0LL, result);
    }
    return result;
}

ASIOError CoASIO::getChannelInfo(ASIOChannelInfo* info) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::getChannelInfo() entry\n");
    ASIOError result;
    if (!info) {
        result = ASE_InvalidParameter;
    } else if (driver) {
        negotiateFormats();
        result = driver->getChannelInfo(info);
        if (result == ASE_OK) {
            if (useStreamProcessor())
                info->type = inp_mode == 1 ? ASIOSTDSDInt8MSB1 : ASIOSTInt32LSB;
            // While streaming, the type the buffer switch reads is the one it was made with.
            if (!own_buffers) inp.setSampleType(info->type);
        }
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
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::createBuffers(0x%08x, %d, %d, 0x%08x) entry\n", low32(bufferInfos),
                numChannels, bufferSize, low32(callbacks));
    ASIOError result = ASE_NotPresent;
    if (driver) {
        negotiateFormats();
        trace_write_detail(tlog, "inp_mode => %d, out_mode => %d\n", inp_mode, out_mode);
        // Whatever led here (a set rate, a question, nothing at all): the device now runs
        // in the negotiated format and rate.
        result = own_buffers ? ASE_OK : putDeviceInFormat();
        if (result == ASE_OK && !own_buffers) result = putDeviceAtRate(false);
        if (result != ASE_OK) {
            // The device refuses what was negotiated: nothing is made.
        } else if (!useStreamProcessor()) {
            trace_write_detail(tlog, "useStreamProcessor() => false\n");
            // Host and device share buffers and callbacks: straight through.
            result = driver->createBuffers(bufferInfos, numChannels, bufferSize, callbacks);
            if (result == ASE_OK) setDriverState(3);
        } else {
            trace_write_detail(tlog, "useStreamProcessor() => true\n");
            result = createOwnBuffers(bufferInfos, numChannels, bufferSize, callbacks);
        }
    }
    trace_write(tlog, "Tavrix::createBuffers() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::disposeBuffers() {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::disposeBuffers() entry\n");
    ASIOError result = ASE_NotPresent;
    if (driver && own_buffers && insideBufferSwitch()) {
        // From inside the buffer switch the sets are in use by the very call we are in.
        result = ASE_InvalidMode;
    } else if (driver) {
        result = driver->disposeBuffers();
        // What we set up is what we take down, once the device has let go of it; a device
        // that refused keeps running on our sets.
        if (result == ASE_OK && (own_buffers || useStreamProcessor())) teardownOwnBuffers();
        negotiateFormats();
        if (result == ASE_OK) setDriverState(2);
    }
    trace_write(tlog, "Tavrix::disposeBuffers() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::controlPanel() {
    // Our own panel, never the base driver's: it is where the base driver is chosen.
    config.runDialog(plat::GetActiveWindow());
    return ASE_OK;
}

ASIOError CoASIO::future(int32_t selector, void* opt) {
    trace_write(tlog, "\n");
    trace_write(tlog, "Tavrix::future(%d) entry\n", selector);
    ASIOError result = ASE_NotPresent;
    if (driver) {
        switch (selector) {
        case kAsioSetIoFormat:
        case kAsioGetIoFormat:
        case kAsioCanDoIoFormat:
            result = ioFormat(selector, static_cast<ASIOIoFormat*>(opt));
            break;
        default:
            // Everything else stays with us: the base driver's extras do not match what we
            // present to the host.
            result = ASE_NotPresent;
            break;
        }
    }
    trace_write(tlog, "Tavrix::future() exit => %d\n", result);
    return result;
}

ASIOError CoASIO::ioFormat(int32_t selector, ASIOIoFormat* format) {
    if (selector == kAsioSetIoFormat && own_buffers) {
        // The callback is running on the modes our buffers were made for: the format the
        // host already has is fine, any other waits until it disposes them.
        if (!format) return ASE_InvalidParameter;
        const int32_t current = inp_mode == 1 ? kASIODSDFormat : kASIOPCMFormat;
        return format->FormatType == current ? ASE_SUCCESS : ASE_InvalidMode;
    }
    if (dsd_method != 0) {
        // DSD reaches the device packed into PCM by us: the host's format is ours to answer.
        if (!format) return ASE_InvalidParameter;
        switch (selector) {
        case kAsioSetIoFormat:
            if (format->FormatType == kASIOPCMFormat) {
                inp_mode = 0;
                out_mode = 0;
                followHostFormat();
                return ASE_SUCCESS;
            }
            if (format->FormatType == kASIODSDFormat) {
                inp_mode = 1;
                out_mode = 0;  // the next negotiation makes it 3
                followHostFormat();
                return ASE_SUCCESS;
            }
            return ASE_NotPresent;
        case kAsioGetIoFormat:
            format->FormatType = inp_mode == 0   ? kASIOPCMFormat
                                 : inp_mode == 1 ? kASIODSDFormat
                                                 : kASIOFormatInvalid;
            return ASE_SUCCESS;
        default:  // kAsioCanDoIoFormat
            return format->FormatType == kASIOPCMFormat || format->FormatType == kASIODSDFormat
                       ? ASE_SUCCESS
                       : ASE_InvalidParameter;
        }
    }
    ASIOError result = driver->future(selector, format);
    if (selector == kAsioSetIoFormat && result == ASE_SUCCESS) {
        const int32_t type = format ? format->FormatType : kASIOFormatInvalid;
        if (type == kASIOPCMFormat) {
            inp_mode = 0;
            out_mode = 0;
            device_dsd = false;
        } else if (type == kASIODSDFormat) {
            inp_mode = 1;
            out_mode = 1;
            device_dsd = true;
        } else {
            result = ASE_NotPresent;
        }
        device_rate = 0;  // the device may have moved its rate with its format
        followHostFormat();
    }
    return result;
}

void CoASIO::followHostFormat() {
    // A host that changes its format changes its rate with it, as a device does: DSD64 of
    // the family for DSD, the family's base rate for PCM. The row of that rate applies.
    const double rate = inp.sample_rate;
    const bool dsd_rate = rate >= 2822400;
    if (inp_mode == 1 && !dsd_rate && rate > 0)
        inp.setRate(std::fmod(rate, 48000.0) == 0 ? 3072000.0 : 2822400.0);
    else if (inp_mode == 0 && dsd_rate)
        inp.setRate(std::fmod(rate, 3072000.0) == 0 ? 48000.0 : 44100.0);
}

ASIOError CoASIO::outputReady() {
    if (!driver) return ASE_NotPresent;
    if (own_buffers && insideBufferSwitch()) {
        // The host's half is not the device's yet: we pack first, then tell the device.
        // The host hears what the device said last time.
        output_ready_pending.store(true);
        return output_ready_answer.load();
    }
    const ASIOError result = driver->outputReady();
    output_ready_answer.store(result);
    return result;
}
