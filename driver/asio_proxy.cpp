// The proxy's side of each IASIO operation with a base driver present: passed on to it, with
// rates, buffer sizes, latencies and positions rescaled between the device's side and the
// host's. Also where the base driver comes and goes.
#include "driver/asio_proxy.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <numeric>
#include <string>

#include "asio/kestrel_future.h"
#include "asio/rates.h"
#include "debug/co_asio_debug.h"
#include "debug/trace_log.h"
#include "driver/driver_identity.h"
#include "driver/modes.h"
#include "driver/process_globals.h"
#include "driver/saturate.h"
#include "dsp/dsd_fir.h"
#include "platform/platform.h"

namespace {

trace_log_t* const tlog = &g_trace_log;

// What COM answers for an in-process server whose file is gone, unreadable or no DLL for
// this process: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED (Wine's
// answer for any DLL it cannot load), ERROR_MOD_NOT_FOUND, ERROR_BAD_EXE_FORMAT as
// HRESULTs, and CO_E_DLLNOTFOUND.
constexpr HRESULT kDllNotLoaded[] = {
    static_cast<HRESULT>(0x80070002), static_cast<HRESULT>(0x80070003),
    static_cast<HRESULT>(0x80070005), static_cast<HRESULT>(0x8007007E),
    static_cast<HRESULT>(0x800700C1), static_cast<HRESULT>(0x800401F8)};

bool dllNotLoaded(HRESULT hr) {
    for (HRESULT code : kDllNotLoaded)
        if (hr == code) return true;
    return false;
}

// Would the device take a buffer of d frames? Its granularity -1 means powers of two, 0 the
// preferred size alone, n > 0 the minimum plus steps of n; one-bit DSD comes in whole bytes.
bool deviceTakesSize(int64_t d, int32_t mn, int32_t mx, int32_t pref, int32_t g, bool dsd) {
    if (d < std::max(mn, 1) || d > mx || (dsd && d % 8 != 0)) return false;
    if (g == -1) return (d & (d - 1)) == 0;
    if (g == 0) return d == pref;
    if (g > 0) return (d - std::max(mn, 1)) % g == 0;
    return true;
}

// The device sizes it takes, walked from d up (dir +1) or down (-1); 0 past its bounds.
int64_t nextTakenSize(int64_t d, int dir, int32_t mn, int32_t mx, int32_t pref, int32_t g,
                      bool dsd) {
    const int64_t lo = std::max(mn, 1);
    for (int32_t n = 0; n < 4096; ++n, d += dir) {
        if (d < lo) d = dir > 0 ? lo : 0;
        if (d > mx) d = dir > 0 ? 0 : mx;
        if (d <= 0) return 0;
        if (g == 0)
            return (dir > 0 ? d <= pref : d >= pref) && deviceTakesSize(pref, mn, mx, pref, g, dsd)
                       ? pref
                       : 0;
        if (g == -1) {  // straight to the next power of two that way
            int64_t p = 1;
            while (p < d) p <<= 1;
            if (dir < 0 && p > d) p >>= 1;
            d = p;
        } else if (g > 0) {  // and to the next step of the grid
            const int64_t k = (d - lo) / g;
            d = lo + (dir > 0 && (d - lo) % g ? k + 1 : k) * g;
        }
        if (deviceTakesSize(d, mn, mx, pref, g, dsd)) return d;
    }
    return 0;
}
}  // namespace

void asio_proxy_t::openDevice(bool trace_flag, bool capture_flag) {
    const driver_settings_t& settings = config.settings;
    // Without the companion's objects we simply run without them.
    link.openControl();

    trace_write_detail(tlog, "OPT_BASE_DRIVER => %s\n", settings.base_device);
    void* created = nullptr;
    // A base device registered under our own CLSID (an alias of the proxy under another
    // name) would make every proxy create another one until the host's stack runs out.
    HRESULT hr =
        settings.base_device_clsid == driver_clsid
            ? CLASS_E_CLASSNOTAVAILABLE
            : plat::CoCreateInstance(settings.base_device_clsid, nullptr, CLSCTX_INPROC_SERVER,
                                     settings.base_device_clsid, &created);
    base_driver = SUCCEEDED(hr) ? static_cast<IASIO*>(created) : nullptr;
    if (base_driver) opened_clsid = settings.base_device_clsid;
    trace_write_detail(tlog, "CoCreateInstance() for base driver => %d\n", static_cast<int>(hr));
    describeOpenFailure(hr);

    driver_state = kDriverLoaded;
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
        CoASIODebug* wrapper = new (std::nothrow)
            CoASIODebug(base_driver, trace_flag, capture_base.c_str(), capture_flag);
        if (wrapper) driver = wrapper;
    }

    link.writeDriverState(driver_state);
}

void asio_proxy_t::describeOpenFailure(HRESULT hr) {
    open_error[0] = '\0';
    const driver_settings_t& settings = config.settings;
    if (base_driver || settings.base_device[0] == '\0') return;  // opened, or none chosen
    // Why, in the words of someone who installs drivers.
    char reason[80];
    if (settings.base_device_clsid == GUID_NULL)
        std::snprintf(reason, sizeof reason, "it is not installed (no ASIO entry with a CLSID)");
    else if (settings.base_device_clsid == driver_clsid)
        std::snprintf(reason, sizeof reason, "it is %s itself", kDriverName);
    else if (hr == REGDB_E_CLASSNOTREG)
        std::snprintf(reason, sizeof reason, "its COM class is not registered (0x%08X)",
                      static_cast<unsigned>(hr));
    else if (hr == E_NOINTERFACE)
        std::snprintf(reason, sizeof reason, "it is no ASIO driver (0x%08X)",
                      static_cast<unsigned>(hr));
    else if (dllNotLoaded(hr))
        std::snprintf(reason, sizeof reason, "its DLL could not be loaded (0x%08X)",
                      static_cast<unsigned>(hr));
    else
        std::snprintf(reason, sizeof reason, "its driver could not be created (0x%08X)",
                      static_cast<unsigned>(hr));
    // The host's buffer holds 124 bytes: a long name is cut, the reason never.
    const int room = static_cast<int>(sizeof open_error) - 1 -
                     static_cast<int>(std::strlen("Cannot open \"\": ")) -
                     static_cast<int>(std::strlen(reason));
    const int name_length = static_cast<int>(strnlen(settings.base_device, sizeof open_error));
    const bool cut = name_length > room;
    std::snprintf(open_error, sizeof open_error, "Cannot open \"%.*s%s\": %s",
                  cut ? room - 3 : name_length, settings.base_device, cut ? "..." : "", reason);
}

void asio_proxy_t::closeDevice() {
    // A host that lets go with its buffers still made (no stop, no dispose, the device's own
    // buffers): the device stops and gives them back first, so that its thread has made its
    // last callback, into the host or into us, before anything it could call goes.
    arrival.stop();
    if (driver && driver_state == kDriverRunning) driver->stop();
    if (driver && device_buffers) {
        driver->disposeBuffers();
        device_buffers = false;
        setDriverState(kDriverInitialized);
    }
    forgetStream();
    // A companion that went quiet under our stream stays known as quiet to the next object.
    noteCompanionLoss();
    // The wrapper goes before the base driver it stands in front of.
    if (driver && driver != base_driver) delete static_cast<CoASIODebug*>(driver);
    driver = nullptr;
    link.closeAll();
    if (base_driver) {
        base_driver->Release();
        base_driver = nullptr;
    }
}

void asio_proxy_t::setDriverState(int32_t state) {
    driver_state = state;
    link.writeDriverState(state);
}

double asio_proxy_t::getOutputToInputRatio() const {
    if (out.sample_rate > 0 && inp.sample_rate > 0) return out.sample_rate / inp.sample_rate;
    return 1.0;
}

bool asio_proxy_t::useStreamProcessor() const {
    if (decision.inp_mode != decision.out_mode) return true;
    return cnv2dsd.isActive() && out.sample_rate != inp.sample_rate;
}

void asio_proxy_t::init(void* sysHandle) {
    init_called = true;
    // A host may init again later: the buffers and a running stream stay what they are.
    if (driver->init(sysHandle) != ASIOTrue) return;  // not there: probed when it is asked to work
    if (driver_state < kDriverInitialized) setDriverState(kDriverInitialized);
    // Where a host expects the device to be worked: what it takes is asked now, once, and
    // the row of the device's current rate is loaded, so that the host's first questions
    // (sizes, formats, rates) are answered as after a rate call, and move nothing.
    probeAndNegotiate();
}

void asio_proxy_t::probeAndNegotiate() {
    if (device_caps.probed || own_buffers || device_buffers) return;
    probeDevice();
    negotiateFormats();
}

int32_t asio_proxy_t::getDriverVersion() { return driver->getDriverVersion(); }

void asio_proxy_t::getErrorMessage(char* string) {
    if (!string) return;
    // Our own refusal is the last error the host met; the device never heard of it.
    if (const char* text = refusal.load()) std::memcpy(string, text, std::strlen(text) + 1);
    else driver->getErrorMessage(string);
}

ASIOError asio_proxy_t::refuse(ASIOError code, const char* text) {
    trace_write_detail(tlog, "refused => %s\n", text);
    refusal.store(text);
    return code;
}

ASIOError asio_proxy_t::start() {
    // Already running: the device thread packs with the markers, counts the host's frames and
    // fills the halves. A second start touches none of them and, like a device's, is no error.
    if (driver_state == kDriverRunning) return ASE_OK;
    if (stop_unfinished) {
        // Stopped from inside its own callback, the last run is still ending in the very
        // call we would start from: a new one would overlap it.
        if (insideCallback())
            return refuse(ASE_InvalidMode,
                          "cannot start from inside the callback after a stop there");
        // From the host's thread the device's stop is finished first: once it returns, the
        // device's thread of that run has made its last call and read its last half.
        driver->stop();
        stop_unfinished = false;
    }
    // A run stopped from inside its own switch may still be finishing that switch: nothing
    // of the new run is prepared before it is over.
    if (own_buffers) awaitCallbacks();
    beginRun();
    // Everything of the run is in place before the device runs: its first callback may
    // already stop it, and that stop must find the run started. The host's own PCM plays:
    // a companion that starts now asks it for new buffers.
    const int32_t before = driver_state;
    if (decision.inp_mode == kInpPcm && (own_buffers || device_buffers))
        arrival.start(link.control_name, host_message);
    setDriverState(kDriverRunning);
    const ASIOError result = driver->start();
    if (result != ASE_OK) {
        arrival.stop();
        setDriverState(before);
    }
    return result;
}

void asio_proxy_t::beginRun() {
    run_t fresh;
    // DoP markers for the packer: the alternation starts with 0x05.
    if (decision.dsd_method == kMethodDop) {
        fresh.dop_marker_a = fresh.dop_marker = 0x05;
        fresh.dop_marker_b = 0xFA;
    } else if (decision.dsd_method == kMethodMarkerAA) {
        fresh.dop_marker_a = fresh.dop_marker = fresh.dop_marker_b = 0xAA;
    }
    if (decision.out_mode != g_last_out_mode && transition_seconds > 0) {
        fresh.transition_left = transition_seconds;
        fresh.transition_active = true;
        trace_write_detail(tlog, "useStreamProcessor() => true\n");
    }
    g_last_out_mode = decision.out_mode;
    run = fresh;
    // The device plays half 1 first: what the host put there before start, ours.
    if (own_buffers) prefillHalf(1);
}

ASIOError asio_proxy_t::stop() {
    arrival.stop();  // nothing of ours calls the host once stop has returned
    const ASIOError result = driver->stop();
    if (result != ASE_OK) return result;
    // Once stop has returned the host is called no more: a device that ends its thread
    // without waiting for it may still be inside our switch. From inside our own callback
    // that wait would never end; the host's next start or stop finishes it.
    const bool inside = own_buffers && insideCallback();
    if (own_buffers && !inside) awaitCallbacks();
    // Before the state says stopped: a start that sees the state sees this too.
    stop_unfinished = inside;
    setDriverState(kDriverPrepared);
    return result;
}

ASIOError asio_proxy_t::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    return driver->getChannels(numInputChannels, numOutputChannels);
}

ASIOError asio_proxy_t::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    negotiateFormats();
    const ASIOError result = driver->getLatencies(inputLatency, outputLatency);
    if (result == ASE_OK) {
        const double inv = 1.0 / getOutputToInputRatio();
        if (inputLatency) *inputLatency = truncToInt32(*inputLatency * inv);
        // The device's output latency already runs from the buffer switch that hands it a
        // half to its output; ours add no half (the host's half goes out in the device half
        // it was called for), only the converter's delay. The virtual DAC measures this.
        if (outputLatency)
            *outputLatency =
                saturateToInt32(int64_t(truncToInt32(*outputLatency * inv)) + filterLatency());
    }
    return result;
}

int32_t asio_proxy_t::upsamplingFilter() const {
    return config.settings.upsampling_filter == kUpsamplingSinc ? kPcmFilterSinc
                                                                : kPcmFilterLinear;
}

int32_t asio_proxy_t::filterLatency() const {
    if (!cnv2dsd.isActive()) return 0;
    if (decision.inp_mode == kInpDsd) {
        // The host's DSD through the DSD filter: the middle of its taps, and the byte its
        // window lies behind the stream, in the host's one-bit frames.
        const int32_t rate = saturateToInt32(truncRate(inp.sample_rate));
        return dsd_fir_detail::tapsForClass(dsdRateClass(rate)).length / 2 + 8;
    }
    if (decision.inp_mode != kInpPcm) return 0;  // the companion's stream: not the host's frames
    // The engine's rates as the build will take them: the host's, and the DSD bit rate.
    const double a = std::trunc(inp.sample_rate), d = std::trunc(out.sample_rate * dopFactor());
    if (!(a >= 1.0 && a < 2147483648.0 && d >= 1.0 && d < 2147483648.0)) return 0;
    const double frames =
        pcmFilterDelayFrames(upsamplingFilter(), int32_t(a),
                             cnv2dsd_t::holdFactor(cnv2dsd.options[cnv2dsd_t::kSlotHold]),
                             int32_t(d));
    // The linear path (also where the steep one does not fit) goes from each frame to the
    // next: one frame behind.
    return frames > 0 ? int32_t(std::lround(frames)) : 1;
}

ASIOError asio_proxy_t::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                      int32_t* granularity) {
    negotiateFormats();
    // The sizes of the format the decision puts the device in: a device still in the other
    // one is not switched to ask, the probe has its sizes.
    const bool dsd = decision.out_mode == kOutDsd;
    const device_sizes_t& probed = device_caps.sizes[dsd ? 1 : 0];
    ASIOError result;
    if (!own_buffers && dsd != device_dsd && probed.known && minSize && maxSize && preferredSize &&
        granularity) {
        *minSize = probed.min_size;
        *maxSize = probed.max_size;
        *preferredSize = probed.preferred;
        *granularity = probed.granularity;
        result = ASE_OK;
    } else {
        result = driver->getBufferSize(minSize, maxSize, preferredSize, granularity);
    }
    if (result == ASE_OK && minSize && maxSize && preferredSize && granularity)
        hostSizes(minSize, maxSize, preferredSize, granularity, dsd);
    else if (result == ASE_OK) {
        const double inv = 1.0 / getOutputToInputRatio();
        if (minSize) *minSize = truncToInt32(*minSize * inv);
        if (maxSize) *maxSize = truncToInt32(*maxSize * inv);
        if (preferredSize) *preferredSize = truncToInt32(*preferredSize * inv);
        if (granularity) *granularity = hostGranularity(*granularity);
    }
    return result;
}

void asio_proxy_t::hostSizes(int32_t* mn, int32_t* mx, int32_t* pref, int32_t* g, bool dsd) const {
    const double r = getOutputToInputRatio();
    const int32_t dmn = *mn, dmx = *mx, dpref = *pref, dg = *g;
    *g = hostGranularity(dg);
    // Every size we tell is one createBuffers makes into a device size the device takes
    // (host frames times r, truncated): the minimum and the preferred size rounded up, the
    // maximum down, and never below one frame.
    auto takes = [&](int64_t h) {
        return h >= 1 && h <= INT32_MAX &&
               deviceTakesSize(truncSize(static_cast<double>(h) * r), dmn, dmx, dpref, dg, dsd);
    };
    auto hostAbove = [&](int64_t d) {  // the first host size from device size d up
        for (int32_t n = 0; n < 64 && (d = nextTakenSize(d, +1, dmn, dmx, dpref, dg, dsd)) > 0;
             ++n, ++d) {
            auto h = static_cast<int64_t>(std::ceil(static_cast<double>(d) / r - 1e-7));
            h = std::max<int64_t>(h, 1);
            while (truncSize(static_cast<double>(h) * r) < d) ++h;
            if (takes(h)) return h;
            d = std::max<int64_t>(d, truncSize(static_cast<double>(h) * r));
        }
        return int64_t{0};
    };
    auto hostBelow = [&](int64_t d) {  // the first from device size d down
        for (int32_t n = 0; n < 64 && (d = nextTakenSize(d, -1, dmn, dmx, dpref, dg, dsd)) > 0;
             ++n, --d) {
            const auto h = static_cast<int64_t>(std::floor(static_cast<double>(d) / r + 1e-7));
            if (takes(h)) return h;
            if (h < 1) break;
            d = std::min<int64_t>(d, truncSize(static_cast<double>(h) * r));
        }
        return int64_t{0};
    };
    const int64_t low = hostAbove(dmn);
    const int64_t high = hostBelow(dmx);
    if (low == 0 || high < low) {
        // No host size gives the device one it takes: the nearest we can say, never 0.
        *mn = std::max(1, truncToInt32(dmn / r));
        *mx = std::max(*mn, truncToInt32(dmx / r));
        *pref = std::clamp(truncToInt32(dpref / r), *mn, *mx);
        return;
    }
    int64_t preferred = hostAbove(dpref);
    if (preferred == 0) preferred = high;
    *mn = saturateToInt32(low);
    *mx = saturateToInt32(high);
    *pref = saturateToInt32(std::clamp(preferred, low, high));
}

int32_t asio_proxy_t::hostGranularity(int32_t g) const {
    if (g <= 0) return g;  // -1 (powers of two) and 0 (one fixed size) are codes, not sizes
    // The ratio as p / q in lowest terms; a host step h gives the device h * p / q frames,
    // which must be a multiple of g: h = g * q / gcd(p, g * q).
    const int64_t out_rate = truncRate(out.sample_rate);
    const int64_t inp_rate = truncRate(inp.sample_rate);
    if (out_rate <= 0 || inp_rate <= 0 || out_rate != out.sample_rate ||
        inp_rate != inp.sample_rate)
        return truncSize(g / getOutputToInputRatio()) > 0 ? truncSize(g / getOutputToInputRatio())
                                                          : 1;
    const int64_t d = std::gcd(out_rate, inp_rate);
    const int64_t p = out_rate / d, q = inp_rate / d;
    const int64_t step = int64_t{g} * q / std::gcd(p, int64_t{g} * q);
    return saturateToInt32(step);
}

ASIOError asio_proxy_t::canSampleRate(ASIOSampleRate sampleRate) {
    // No device runs at that.
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return ASE_NoClock;
    if (own_buffers || device_buffers) {
        // Buffers exist, and a callback may read the rates: a question must not move them,
        // not even for a moment. The device is asked for the rate at the current ratio.
        return driver->canSampleRate(getOutputToInputRatio() * sampleRate);
    }
    // A question: negotiated on a copy of the decision, answered from what the device
    // takes, and nothing changes, neither here nor in the device.
    const kept_t kept = saveNegotiation();
    inp.setRate(sampleRate);
    negotiateFormats();
    const ASIOError result = deviceAnswer(out.sample_rate, decision.out_mode == kOutDsd);
    restoreNegotiation(kept);
    return result;
}

ASIOError asio_proxy_t::getSampleRate(ASIOSampleRate* sampleRate) {
    negotiateFormats();
    ASIOSampleRate now = 0;
    const ASIOError result = driver->getSampleRate(&now);
    if (result == ASE_OK && sampleRate) {
        // Host and device sharing everything: the device's rate is the host's. Else the
        // host's rate is the one it set (or found), never the device's divided by a
        // ratio it did not ask for; a change the device announces reaches it through
        // the callback.
        *sampleRate = !useStreamProcessor() || !(inp.sample_rate > 0)
                          ? now / getOutputToInputRatio()
                          : inp.sample_rate;
    }
    return result;
}

ASIOError asio_proxy_t::setSampleRate(ASIOSampleRate sampleRate) {
    // Before init there is no device to set, as hosts expect of any driver.
    if (!init_called) return refuse(ASE_NotPresent, kNoDeviceBeforeInit);
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return ASE_NoClock;
    probeAndNegotiate();  // a device that was not there at init
    if (own_buffers) {
        // The engine and the sets were built for the current rates; another one needs the
        // buffers made again.
        return sampleRate == inp.sample_rate
                   ? driver->setSampleRate(getOutputToInputRatio() * inp.sample_rate)
                   : ASE_InvalidMode;
    }
    if (device_buffers) {
        // Host and device share their buffers: the device's rate is the host's, and the row
        // of the new rate applies when the host makes its buffers again.
        const ASIOError result = driver->setSampleRate(sampleRate);
        if (result == ASE_OK) {
            inp.setRate(sampleRate);
            out.setRate(sampleRate);
            device_rate = sampleRate;
        }
        return result;
    }
    const kept_t kept = saveNegotiation();
    inp.setRate(sampleRate);
    negotiateFormats();
    // The device goes into the negotiated format and rate now, not only later.
    ASIOError result = putDeviceInFormat();
    if (result == ASE_OK) result = putDeviceAtRate(true);
    // A rate the device refused is not the host's rate.
    if (result != ASE_OK) restoreNegotiation(kept);
    return result;
}

ASIOError asio_proxy_t::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    return driver->getClockSources(clocks, numSources);
}

ASIOError asio_proxy_t::setClockSource(int32_t reference) {
    return driver->setClockSource(reference);
}

ASIOError asio_proxy_t::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    const ASIOError result = driver->getSamplePosition(sPos, tStamp);
    if (result == ASE_OK && sPos) {
        // The device's count in the host's frames. Our buffers add no half of their own:
        // the host's half goes out in the device half it was called for, so inside a
        // callback this is the position its time info carries. Asked from the callback, it
        // is rescaled as the stream was made (THREADS.md).
        const uint64_t device = asioToU64(*sPos);
        asioFromU64(truncToUint64(static_cast<double>(device) / streamRatio()), *sPos);
    }
    return result;
}

ASIOError asio_proxy_t::getChannelInfo(ASIOChannelInfo* info) {
    negotiateFormats();
    const ASIOError result = driver->getChannelInfo(info);
    if (result == ASE_OK) {
        if (useStreamProcessor())
            info->type = decision.inp_mode == kInpDsd ? ASIOSTDSDInt8MSB1 : ASIOSTInt32LSB;
        // While streaming, the type the buffer switch reads is the one it was made with.
        if (!own_buffers) inp.setSampleType(info->type);
    }
    return result;
}

ASIOError asio_proxy_t::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                      int32_t bufferSize, ASIOCallbacks* callbacks) {
    // Before init: nothing made, nothing asked.
    if (!init_called) return refuse(ASE_NotPresent, kNoDeviceBeforeInit);
    // Buffers exist (ours or the device's, maybe streaming): a second set is refused before
    // anything is decided or made, as a device refuses it.
    refusal.store(nullptr);
    if (own_buffers || device_buffers) return refuse(ASE_InvalidMode, "buffers exist already");
    host_message = callbacks ? callbacks->asioMessage : nullptr;
    probeDevice();  // a device that was not there at init
    negotiateFormats();
    trace_write_detail(tlog, "inp_mode => %d, out_mode => %d\n", decision.inp_mode,
                       decision.out_mode);
    // What no device could serve is refused alike on every route, before the device moves.
    const ASIOError malformed = refuseMalformed(bufferInfos, numChannels, bufferSize, callbacks);
    if (malformed != ASE_OK) return malformed;
    // Whatever led here (a set rate, a question, nothing at all): the device now runs in
    // the negotiated format and rate.
    ASIOError result = putDeviceInFormat();
    if (result == ASE_OK) result = putDeviceAtRate(false);
    if (result != ASE_OK) return result;  // the device refuses what was negotiated: nothing is made
    if (!useStreamProcessor()) {
        trace_write_detail(tlog, "useStreamProcessor() => false\n");
        // Host and device share buffers and callbacks: straight through.
        result = driver->createBuffers(bufferInfos, numChannels, bufferSize, callbacks);
        if (result == ASE_OK) {
            device_buffers = true;
            setDriverState(kDriverPrepared);
            holdStreamView();
        }
        return result;
    }
    trace_write_detail(tlog, "useStreamProcessor() => true\n");
    result = createOwnBuffers(bufferInfos, numChannels, bufferSize, callbacks);
    if (result == ASE_OK) holdStreamView();
    return result;
}

void asio_proxy_t::holdStreamView() { stream_ratio.store(getOutputToInputRatio()); }

void asio_proxy_t::forgetStream() { stream_ratio.store(0); }

double asio_proxy_t::streamRatio() const {
    const double ratio = stream_ratio.load();
    return ratio > 0 ? ratio : getOutputToInputRatio();
}

ASIOError asio_proxy_t::disposeBuffers() {
    // From inside the buffer switch the sets are in use by the very call we are in.
    if (own_buffers && insideBufferSwitch()) return ASE_InvalidMode;
    arrival.stop();
    const ASIOError result = driver->disposeBuffers();
    // What we set up is what we take down, once the device has let go of it; a device that
    // refused keeps running on our sets.
    if (result == ASE_OK && (own_buffers || useStreamProcessor())) teardownOwnBuffers();
    // A refused dispose of buffers that exist leaves the stream as it was, and may have been
    // asked on the device's thread: nothing to decide afresh, and nothing to decide there.
    if (result != ASE_OK && (own_buffers || device_buffers)) return result;
    if (result == ASE_OK) {
        device_buffers = false;
        forgetStream();
    }
    negotiateFormats();
    if (result == ASE_OK) setDriverState(kDriverInitialized);
    return result;
}

ASIOError asio_proxy_t::future(int32_t selector, void* opt) {
    switch (selector) {
    case kAsioSetIoFormat:
    case kAsioGetIoFormat:
    case kAsioCanDoIoFormat: return ioFormat(selector, static_cast<ASIOIoFormat*>(opt));
    case kKestrelGetRestarts: {
        // Ours alone: the restarts of each converted channel's modulator (none is silent).
        if (!opt) return ASE_InvalidParameter;
        auto* q = static_cast<kestrel_restarts_t*>(opt);
        const int32_t n =
            own_buffers ? std::min(cnv2dsd.channel_count, kestrel_restarts_t::kMaxChannels) : 0;
        q->channels = n;
        for (int32_t c = 0; c < kestrel_restarts_t::kMaxChannels; ++c)
            q->restarts[c] =
                c < n ? uint32_t(std::min<uint64_t>(cnv2dsd.overloads(c), UINT32_MAX)) : 0;
        return ASE_SUCCESS;
    }
    default:
        // Everything else stays with us: the base driver's extras do not match what we
        // present to the host.
        return ASE_NotPresent;
    }
}

ASIOError asio_proxy_t::ioFormat(int32_t selector, ASIOIoFormat* format) {
    // Every answer reads or writes the record: without one there is nothing to ask, and a
    // device need not be trusted with a null.
    if (!format) return ASE_InvalidParameter;
    if (selector == kAsioSetIoFormat && own_buffers) {
        // The callback is running on the modes our buffers were made for: the format the
        // host already has is fine, any other waits until it disposes them.
        const int32_t current = decision.inp_mode == kInpDsd ? kASIODSDFormat : kASIOPCMFormat;
        return format->FormatType == current ? ASE_SUCCESS : ASE_InvalidMode;
    }
    // The row of the host's rate decides who answers a question or a change of format:
    // loaded now, so that a host asking before any rate call hears what it would hear after
    // one. (The format it is in was answered by whoever took it.)
    if (!own_buffers && !device_buffers && selector != kAsioGetIoFormat) {
        ensureHostRate();
        loadOptions();
    }
    if (decision.dsd_method != kMethodNative) {
        // DSD reaches the device packed into PCM by us: the host's format is ours to answer.
        switch (selector) {
        case kAsioSetIoFormat:
            if (format->FormatType == kASIOPCMFormat) {
                decision.inp_mode = kInpPcm;
                decision.out_mode = kOutPcm;
                followHostFormat();
                return ASE_SUCCESS;
            }
            if (format->FormatType == kASIODSDFormat) {
                decision.inp_mode = kInpDsd;
                decision.out_mode = kOutPcm;  // the next negotiation makes it kOutPacked
                followHostFormat();
                return ASE_SUCCESS;
            }
            return ASE_NotPresent;
        case kAsioGetIoFormat:
            format->FormatType = decision.inp_mode == kInpPcm   ? kASIOPCMFormat
                                 : decision.inp_mode == kInpDsd ? kASIODSDFormat
                                                                : kASIOFormatInvalid;
            return ASE_SUCCESS;
        default:  // kAsioCanDoIoFormat
            return format->FormatType == kASIOPCMFormat || format->FormatType == kASIODSDFormat
                       ? ASE_SUCCESS
                       : ASE_InvalidParameter;
        }
    }
    // The host's DSD on a device that takes it only in PCM: the DSD rows decide, not the row
    // of the host's PCM rate, and the device never hears of the format.
    if (format->FormatType == kASIODSDFormat && selector != kAsioGetIoFormat && !device_buffers &&
        packsHostDsd()) {
        if (selector == kAsioSetIoFormat) {
            decision.inp_mode = kInpDsd;
            decision.out_mode = kOutPcm;  // the next negotiation decides how it goes out
            followHostFormat();
            loadOptions();  // the row of the DSD rate it is at now
        }
        return ASE_SUCCESS;
    }
    // ... and asked which format it is in: the one it took from us.
    if (selector == kAsioGetIoFormat && decision.inp_mode == kInpDsd && !device_dsd) {
        format->FormatType = kASIODSDFormat;
        return ASE_SUCCESS;
    }
    ASIOError result = driver->future(selector, format);
    if (selector == kAsioSetIoFormat && result == ASE_SUCCESS) {
        const int32_t type = format ? format->FormatType : kASIOFormatInvalid;
        if (type == kASIOPCMFormat) {
            decision.inp_mode = kInpPcm;
            decision.out_mode = kOutPcm;
            device_dsd = false;
        } else if (type == kASIODSDFormat) {
            decision.inp_mode = kInpDsd;
            decision.out_mode = kOutDsd;
            device_dsd = true;
        } else {
            result = ASE_NotPresent;
        }
        device_rate = 0;  // the device may have moved its rate with its format
        followHostFormat();
    }
    return result;
}

void asio_proxy_t::followHostFormat() {
    // A host that changes its format changes its rate with it, as a device does: DSD64 of
    // the family for DSD, the family's base rate for PCM. The row of that rate applies.
    const double rate = inp.sample_rate;
    const bool dsd_rate = rate >= kDsd64Rate44;
    if (decision.inp_mode == kInpDsd && !dsd_rate && rate > 0)
        inp.setRate(std::fmod(rate, kFamily48) == 0 ? kDsd64Rate48 : kDsd64Rate44);
    else if (decision.inp_mode == kInpPcm && dsd_rate)
        inp.setRate(std::fmod(rate, kDsd64Rate48) == 0 ? kFamily48 : kFamily44);
}

ASIOError asio_proxy_t::outputReady() {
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
