/*
 * A logging wrapper around an ASIO driver: it forwards each driver call to the base driver, then
 * traces most of them with their results. createBuffers swaps the host's callbacks for its own,
 * which find the wrapper through a global pointer, call the host, and trace what passed. If
 * capturing is on, each buffer switch also interleaves the output channels into one preallocated
 * block and appends it to a WAVE or DSDIFF file. The file is opened after the base driver has made
 * its buffers, and closed by disposeBuffers, by the next createBuffers or by the destructor.
 */
#include "debug/co_asio_debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <random>

#include "asio/asio_buffers.h"
#include "platform/platform.h"

// ASIO callbacks carry no user pointer, so this is how they find their wrapper. It holds one
// wrapper at a time: the latest createBuffers wins.
std::atomic<CoASIODebug*> g_current_debug{nullptr};

namespace {

// Low 32 bits of an address, the way every trace line shows pointers.
unsigned addr(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Indexed by selector minus one, so the order must follow the ASIO selector numbers 1 to 15.
constexpr const char* kSelectorNames[] = {
    "kAsioSelectorSupported",    "kAsioEngineVersion",       "kAsioResetRequest",
    "kAsioBufferSizeChange",     "kAsioResyncRequest",       "kAsioLatenciesChanged",
    "kAsioSupportsTimeInfo",     "kAsioSupportsTimeCode",    "kAsioMMCCommand",
    "kAsioSupportsInputMonitor", "kAsioSupportsInputGain",   "kAsioSupportsInputMeter",
    "kAsioSupportsOutputGain",   "kAsioSupportsOutputMeter", "kAsioOverload",
};

// The capture keeps the stored order of every MSB type; unlike the buffer sets it also reads
// the eight-bit DSD container most significant bit first.
bool isMsbFirstType(int32_t type) {
    return asio_buffers_t::isMsbFirstType(type) || type == ASIOSTDSDInt8NER8;
}

// The four callbacks the base driver gets. Outside createBuffers..disposeBuffers there is no
// wrapper to ask, and a callback that arrives then is answered as a host without it would.
void debug_bufferSwitch(int32_t index, ASIOBool directProcess) {
    // The acquire load pairs with the release store in createBuffers, so the host's callbacks
    // written before that store are visible here.
    CoASIODebug* self = g_current_debug.load(std::memory_order_acquire);
    if (!self) return;
    // The host runs first because it fills the output half in this call; capturing earlier would
    // record the half's old contents.
    if (self->host_callbacks.bufferSwitch) self->host_callbacks.bufferSwitch(index, directProcess);
    self->capture_output(index);
    trace_write_timed(self->log, "ASIO_Driver::bufferSwitch(%d, %d)\n", index, directProcess);
}

void debug_sampleRateDidChange(ASIOSampleRate rate) {
    CoASIODebug* self = g_current_debug.load(std::memory_order_acquire);
    if (!self) return;
    if (self->host_callbacks.sampleRateDidChange) self->host_callbacks.sampleRateDidChange(rate);
    trace_write_timed(self->log, "ASIO_Driver::sampleRateDidChange(%.0f)\n", rate);
}

// Without a wrapper or a host handler the answer is 0, which tells the driver that the request is
// not supported.
int32_t debug_asioMessage(int32_t selector, int32_t value, void* message, double* opt) {
    CoASIODebug* self = g_current_debug.load(std::memory_order_acquire);
    if (!self) return 0;
    const int32_t result = self->host_callbacks.asioMessage
                               ? self->host_callbacks.asioMessage(selector, value, message, opt)
                               : 0;
    trace_write_timed(self->log, "ASIO_Driver::asioMessage(%d, %d, 0x%08x, 0x%08x) => %d\n",
                      selector, value, addr(message), addr(opt), result);
    const char* name = asio_selector_name(selector);
    switch (selector) {
    // Here value is itself a selector, so it is shown by name: selector 1 with value 3, answered
    // with 1, gives kAsioSelectorSupported("kAsioResetRequest") => 1.
    case kAsioSelectorSupported:
        trace_write_detail(self->log, "%s(\"%s\") => %d\n", name, asio_selector_name(value),
                           result);
        break;
    case kAsioEngineVersion:
    case kAsioResetRequest:
    case kAsioResyncRequest:
    case kAsioLatenciesChanged:
    case kAsioSupportsTimeInfo:
    case kAsioSupportsTimeCode:
    case kAsioOverload: trace_write_detail(self->log, "%s() => %d\n", name, result); break;
    default: trace_write_detail(self->log, "%s(%d) => %d\n", name, value, result); break;
    }
    return result;
}

// The time-info form of the buffer switch, with the same order of host, capture, trace. The host's
// returned pointer goes back to the driver unchanged, or null if the host has no such callback.
ASIOTime* debug_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess) {
    CoASIODebug* self = g_current_debug.load(std::memory_order_acquire);
    if (!self) return nullptr;
    ASIOTime* result = self->host_callbacks.bufferSwitchTimeInfo
                           ? self->host_callbacks.bufferSwitchTimeInfo(params, index, directProcess)
                           : nullptr;
    self->capture_output(index);
    trace_write_timed(self->log, "ASIO_Driver::bufferSwitchTimeInfo(%d, %d)\n", index,
                      directProcess);
    return result;
}

// Tests by opening for reading, so a file that exists but cannot be read counts as absent.
bool fileExists(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

}  // namespace

uint32_t capture_number() {
    // Two processes that make a capture in the same millisecond must not draw alike: the
    // time alone seeded them alike. The system's random device, the process id, a count and
    // the time, mixed (splitmix64's finaliser), give each draw its own number.
    static std::atomic<uint64_t> count{0};
    // Shift and multiplication bind tighter than ^, so the process id fills the upper 32 bits and
    // is then mixed with the count and the scaled time. The atomic increment gives each draw
    // within a process its own count, even from several threads.
    uint64_t x = uint64_t(plat::GetCurrentProcessId()) << 32 ^ count.fetch_add(1) ^
                 uint64_t(std::time(nullptr)) * 0x9E3779B97F4A7C15ull;
    // Both constructing the device and drawing from it may throw, so both stand inside the try.
    try {
        std::random_device device;
        x ^= uint64_t(device()) << 32 | device();
    } catch (...) {
        // No random device: the rest still differs between processes.
    }
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    // Reduces the result to 0..9999, which fits the four digits of the file name. Two draws can
    // still coincide after this, so setupCapture also checks whether the name is taken.
    return static_cast<uint32_t>(x % 10000);
}

const char* asio_selector_name(int32_t selector) {
    if (selector >= 1 && selector <= 15) return kSelectorNames[selector - 1];
    return "<Unknown Selector>";
}

// base_driver is stored without an AddRef here. A null base_name becomes an empty prefix, so
// capture names then start with the time stamp.
CoASIODebug::CoASIODebug(IASIO* base_driver, bool trace, const char* base_name, bool capture)
    : base(base_driver), trace_flag(trace), capture_flag(capture), log(&g_trace_log) {
    std::memcpy(bit_reverse_table, g_bit_reverse.data(), sizeof bit_reverse_table);
    capture_base_name = base_name ? base_name : "";
}

CoASIODebug::~CoASIODebug() {
    // A host that never disposed its buffers still gets a finished file, and no callback
    // can find a wrapper that is gone.
    CoASIODebug* self = this;
    // Clears the global only if it still points to this object; a wrapper that has since taken its
    // place stays registered. The exchange overwrites its first argument on a mismatch, hence the
    // local copy of this.
    g_current_debug.compare_exchange_strong(self, nullptr);
    finishCapture();
}

// This and the next two methods go straight to the base driver, so the reference count is the
// base's and the wrapper keeps none.
HRESULT STDMETHODCALLTYPE CoASIODebug::QueryInterface(REFIID riid, void** ppv) {
    return base->QueryInterface(riid, ppv);
}

ULONG STDMETHODCALLTYPE CoASIODebug::AddRef() { return base->AddRef(); }

ULONG STDMETHODCALLTYPE CoASIODebug::Release() { return base->Release(); }

ASIOBool CoASIODebug::init(void* sysHandle) {
    const ASIOBool result = base->init(sysHandle);
    trace_write_timed(log, "ASIO_Driver::init(0x%08x) => %d\n", addr(sysHandle), result);
    return result;
}

// The base driver's texts are outside input: bounded by the published buffer sizes even when
// the NUL is missing.
void CoASIODebug::getDriverName(char* name) {
    base->getDriverName(name);
    trace_write_timed(log, "ASIO_Driver::getDriverName(\"%.31s\")\n", name ? name : "");
}

int32_t CoASIODebug::getDriverVersion() {
    const int32_t result = base->getDriverVersion();
    trace_write_timed(log, "ASIO_Driver::getDriverVersion() => %d\n", result);
    return result;
}

void CoASIODebug::getErrorMessage(char* string) {
    base->getErrorMessage(string);
    trace_write_timed(log, "ASIO_Driver::getErrorMessage(\"%.123s\")\n", string ? string : "");
}

ASIOError CoASIODebug::start() {
    const ASIOError result = base->start();
    trace_write_timed(log, "ASIO_Driver::start() => %d\n", result);
    return result;
}

ASIOError CoASIODebug::stop() {
    const ASIOError result = base->stop();
    trace_write_timed(log, "ASIO_Driver::stop() => %d\n", result);
    return result;
}

// The out-values are read after the call, so the trace shows what the driver wrote. A null pointer
// shows as 0, and after an error the numbers may be just what the caller passed in.
ASIOError CoASIODebug::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    const ASIOError result = base->getChannels(numInputChannels, numOutputChannels);
    trace_write_timed(log, "ASIO_Driver::getChannels(%d, %d) => %d\n",
                      numInputChannels ? *numInputChannels : 0,
                      numOutputChannels ? *numOutputChannels : 0, result);
    return result;
}

ASIOError CoASIODebug::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    const ASIOError result = base->getLatencies(inputLatency, outputLatency);
    trace_write_timed(log, "ASIO_Driver::getLatencies(%d, %d) => %d\n",
                      inputLatency ? *inputLatency : 0, outputLatency ? *outputLatency : 0, result);
    return result;
}

ASIOError CoASIODebug::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                     int32_t* granularity) {
    const ASIOError result = base->getBufferSize(minSize, maxSize, preferredSize, granularity);
    trace_write_timed(log, "ASIO_Driver::getBufferSize(%d, %d, %d, %d) => %d\n",
                      minSize ? *minSize : 0, maxSize ? *maxSize : 0,
                      preferredSize ? *preferredSize : 0, granularity ? *granularity : 0, result);
    return result;
}

ASIOError CoASIODebug::canSampleRate(ASIOSampleRate sampleRate) {
    const ASIOError result = base->canSampleRate(sampleRate);
    trace_write_timed(log, "ASIO_Driver::canSampleRate(%.0f) => %d\n", sampleRate, result);
    return result;
}

ASIOError CoASIODebug::getSampleRate(ASIOSampleRate* sampleRate) {
    const ASIOError result = base->getSampleRate(sampleRate);
    trace_write_timed(log, "ASIO_Driver::getSampleRate(%.0f) => %d\n",
                      sampleRate ? *sampleRate : 0.0, result);
    return result;
}

ASIOError CoASIODebug::setSampleRate(ASIOSampleRate sampleRate) {
    const ASIOError result = base->setSampleRate(sampleRate);
    trace_write_timed(log, "ASIO_Driver::setSampleRate(%.0f) => %d\n", sampleRate, result);
    return result;
}

ASIOError CoASIODebug::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    // The caller's array holds as many records as it asked for; a base driver that reports
    // more must not make us read past it.
    const int32_t room = numSources ? *numSources : 0;
    const ASIOError result = base->getClockSources(clocks, numSources);
    const int32_t count = numSources ? *numSources : 0;
    trace_write_timed(log, "ASIO_Driver::getClockSources(0x%08x, %d) => %d\n", addr(clocks), count,
                      result);
    if (result != ASE_OK || !clocks) return result;
    // With room for 2 and a driver that reports 5, the call line says 5 but only clocks[0] and
    // clocks[1] are listed.
    const int32_t shown = count < room ? count : room;
    for (int32_t i = 0; i < shown; ++i) {
        const ASIOClockSource& c = clocks[i];
        trace_write_detail(log, "clocks[%d].index             = %d\n", i, c.index);
        trace_write_detail(log, "clocks[%d].associatedChannel = %d\n", i, c.associatedChannel);
        trace_write_detail(log, "clocks[%d].associatedGroup   = %d\n", i, c.associatedGroup);
        trace_write_detail(log, "clocks[%d].isCurrentSource   = %d\n", i, c.isCurrentSource);
        trace_write_detail(log, "clocks[%d].name              = \"%.31s\"\n", i, c.name);
    }
    return result;
}

ASIOError CoASIODebug::setClockSource(int32_t reference) {
    const ASIOError result = base->setClockSource(reference);
    trace_write_timed(log, "ASIO_Driver::setClockSources(%d) => %d\n", reference, result);
    return result;
}

// Traced only when capturing is on; the call and its result are the same either way.
ASIOError CoASIODebug::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    const ASIOError result = base->getSamplePosition(sPos, tStamp);
    if (capture_flag) {
        trace_write_timed(log, "ASIO_Driver::getSamplePosition(%lld, %lld) => %d\n",
                          sPos ? static_cast<long long>(asioToU64(*sPos)) : 0LL,
                          tStamp ? static_cast<long long>(asioToU64(*tStamp)) : 0LL, result);
    }
    return result;
}

ASIOError CoASIODebug::getChannelInfo(ASIOChannelInfo* info) {
    const ASIOError result = base->getChannelInfo(info);
    trace_write_timed(log, "ASIO_Driver::getChannelInfo(0x%08x) => %d\n", addr(info), result);
    // The record's fields are listed only on success, as a failing driver need not have filled
    // them.
    if (result != ASE_OK || !info) return result;
    trace_write_detail(log, "info.channel      = %d\n", info->channel);
    trace_write_detail(log, "info.isInput      = %d\n", info->isInput);
    trace_write_detail(log, "info.isActive     = %d\n", info->isActive);
    trace_write_detail(log, "info.channelGroup = %d\n", info->channelGroup);
    trace_write_detail(log, "info.type         = %d\n", info->type);
    trace_write_detail(log, "info.name         = \"%.31s\"\n", info->name);
    return result;
}

ASIOError CoASIODebug::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                     int32_t bufferSize, ASIOCallbacks* callbacks) {
    // A capture left over from buffers that were never disposed is finished first, so its
    // file is complete and nothing of it leaks.
    finishCapture();
    // Copied by value, so the host's record need not outlive this call. A null record becomes an
    // empty set, and each callback tests its pointer before calling it.
    host_callbacks = callbacks ? *callbacks : ASIOCallbacks{};
    // The set is a member because the base driver is given its address and may keep it while the
    // buffers exist.
    own_callbacks = {debug_bufferSwitch, debug_sampleRateDidChange, debug_asioMessage,
                     debug_bufferSwitchTimeInfo};
    num_buffer_infos = numChannels;
    buffer_size = bufferSize;
    // Before the call: the base driver may send messages while it creates the buffers.
    g_current_debug.store(this, std::memory_order_release);
    // No callbacks record from the caller: the base driver sees none either and refuses.
    const ASIOError result = base->createBuffers(bufferInfos, numChannels, bufferSize,
                                                 callbacks ? &own_callbacks : nullptr);
    // Runs after the base call because the buffer addresses to be copied are filled in by it.
    // Until the writer is set, capture_output returns without touching anything.
    if (capture_flag && result == ASE_OK) setupCapture(bufferInfos);
    // Shows the host's callbacks pointer, not the address of own_callbacks that the base driver
    // received.
    trace_write_timed(log, "ASIO_Driver::createBuffers(0x%08x, %d, %d, 0x%08x) => %d\n",
                      addr(bufferInfos), numChannels, bufferSize, addr(callbacks), result);
    if (result == ASE_OK && bufferInfos) {
        for (int32_t i = 0; i < numChannels; ++i) {
            const ASIOBufferInfo& b = bufferInfos[i];
            trace_write_detail(log, "bufferInfos[%d].isInput    = %d\n", i, b.isInput);
            trace_write_detail(log, "bufferInfos[%d].channelNum = %d\n", i, b.channelNum);
            trace_write_detail(log, "bufferInfos[%d].buffers[0] = 0x%08x\n", i, addr(b.buffers[0]));
            trace_write_detail(log, "bufferInfos[%d].buffers[1] = 0x%08x\n", i, addr(b.buffers[1]));
        }
    }
    return result;
}

// Every failure here only means no capture file; the buffers themselves stand.
void CoASIODebug::setupCapture(const ASIOBufferInfo* bufferInfos) {
    if (!bufferInfos || num_buffer_infos <= 0 || buffer_size <= 0) return;
    // Channels beyond kMaxBufferInfos are left out of the capture only; the base driver has
    // created them all the same. The reduced count also becomes the file's channel count.
    capture_infos = num_buffer_infos < kMaxBufferInfos ? num_buffer_infos : kMaxBufferInfos;
    std::memcpy(buffer_infos, bufferInfos,
                sizeof(ASIOBufferInfo) * static_cast<size_t>(capture_infos));

    ASIOIoFormat format = {};
    // Preset to invalid so that a driver that reports success without filling the record is not
    // taken for DSD. ASIO's future() signals success with ASE_SUCCESS, not ASE_OK.
    format.FormatType = kASIOFormatInvalid;
    const bool dsd = base->future(kAsioGetIoFormat, &format) == ASE_SUCCESS &&
                     format.FormatType == kASIODSDFormat;

    // The sample type decides how many bytes we read from each half: without the base
    // driver's word on it we read nothing.
    int32_t channel = 0;
    // The first output channel's type stands for all of them, since a file has one sample type. If
    // there is no output, channel 0 is asked.
    for (int32_t i = 0; i < capture_infos; ++i) {
        if (!buffer_infos[i].isInput) {
            channel = buffer_infos[i].channelNum;
            break;
        }
    }
    ASIOChannelInfo info = {};
    info.channel = channel;
    info.isInput = ASIOFalse;
    if (base->getChannelInfo(&info) != ASE_OK) {
        capture_infos = 0;
        return;
    }
    ASIOSampleRate rate = 0;
    // Written as a negated range so that NaN fails it too. The upper bound is 2^31, which keeps
    // the later cast to int32_t defined; a rate that is refused becomes 0.
    if (base->getSampleRate(&rate) != ASE_OK || !(rate > 0 && rate < 2147483648.0)) rate = 0;

    const int32_t bits = sample_container_bits(info.type);
    // Bytes for one half of all captured channels: 32 bits * 512 frames * 2 channels / 8 = 4096,
    // or 128 for one-bit samples. Widening the first factor makes the whole product 64-bit, so the
    // limit below is tested on the true value.
    const int64_t size = static_cast<int64_t>(bits) * buffer_size * capture_infos / 8;
    if (size > INT32_MAX) {
        capture_infos = 0;
        return;
    }

    StreamWriter* w = dsd ? static_cast<StreamWriter*>(new (std::nothrow) DSDIFFWriter)
                          : static_cast<StreamWriter*>(new (std::nothrow) WAVEWriter);
    // The trailing () zeroes the block. capture_output skips input channels and null buffers, so
    // their slots stay zero in the file. A size of 0 gives no block and is not a failure; nothing
    // is written in that case.
    uint8_t* block = size > 0 ? new (std::nothrow) uint8_t[static_cast<size_t>(size)]() : nullptr;
    if (!w || (size > 0 && !block)) {
        delete w;
        delete[] block;
        capture_infos = 0;
        return;
    }
    w->channels = capture_infos;
    w->sample_rate = static_cast<int32_t>(rate);
    w->sample_type = info.type;

    if (!dsd) {
        // Captures may run long and hold ASIO's right-justified 32-bit containers.
        static_cast<WAVEWriter*>(w)->rf64_room = true;
        static_cast<WAVEWriter*>(w)->left_justify = true;
    }
    SYSTEMTIME now = {};
    plat::GetLocalTime(&now);
    std::string path;
    // A name already taken (by a capture of this millisecond) is never overwritten.
    for (int attempt = 0; attempt < 100 && (path.empty() || fileExists(path)); ++attempt) {
        char stamp[40];
        // For example 14:05:09.007 with the draw 42 gives "_14_05_09_007_0042", followed by the
        // extension. The empty path makes the loop run at least once, and a taken name leads to a
        // fresh time and number.
        std::snprintf(stamp, sizeof(stamp), "_%02d_%02d_%02d_%03d_%04u", now.wHour, now.wMinute,
                      now.wSecond, now.wMilliseconds, static_cast<unsigned>(capture_number()));
        path = capture_base_name + stamp + (dsd ? ".dff" : ".wav");
    }
    if (!w->open(path.c_str())) {
        delete w;
        delete[] block;
        capture_infos = 0;
        return;
    }
    // The members are set only once the file is open. The earlier exits leave writer null and free
    // what they allocated, so finishCapture has nothing to undo.
    capture_path = path;
    writer = w;
    sample_bits = bits;
    msb_first = isMsbFirstType(info.type);
    interleave_buffer = block;
    interleave_size = static_cast<int32_t>(size);
}

// Can be called at any time and repeatedly: the pointers are cleared after release, so a second
// call does nothing. close() comes before delete so that the writer can complete its file.
void CoASIODebug::finishCapture() {
    if (writer) {
        writer->close();
        delete writer;
    }
    delete[] interleave_buffer;
    writer = nullptr;
    interleave_buffer = nullptr;
    interleave_size = 0;
    capture_infos = 0;
}

ASIOError CoASIODebug::disposeBuffers() {
    const ASIOError result = base->disposeBuffers();
    // After the call, so that callbacks made during it still find us.
    CoASIODebug* self = this;
    g_current_debug.compare_exchange_strong(self, nullptr);
    // The sizes are reset whatever the base driver answered, and an open capture is finished below
    // in either case.
    num_buffer_infos = 0;
    buffer_size = 0;
    sample_bits = 0;
    if (capture_flag) finishCapture();
    trace_write_timed(log, "ASIO_Driver::disposeBuffers() => %d\n", result);
    return result;
}

// Interleaves one half of the double buffer and appends it to the file. It works on the registered
// wrapper's members and does nothing while no capture is open.
void CoASIODebug::capture_output(int32_t index) {
    // Audio path: one pass over the halves into the block sized at createBuffers.
    CoASIODebug* self = g_current_debug.load(std::memory_order_acquire);
    if (!self || !self->writer || !self->interleave_buffer || self->interleave_size <= 0) return;
    // buffers has two entries, so any other index from the driver would read outside the array.
    if (index != 0 && index != 1) return;
    const int32_t n = self->capture_infos;
    const int32_t frames = self->buffer_size;
    uint8_t* dst = self->interleave_buffer;
    const bool reverse = self->msb_first;
    // Samples of whole bytes: frame j of channel i goes to byte (j * n + i) * B. With 2 channels
    // of 3-byte samples, frame 1 of channel 1 starts at (1 * 2 + 1) * 3 = 9.
    if (self->sample_bits >= 8) {
        // 8-bit containers (one DSD sample per byte) are copied as they stand.
        const int32_t B = self->sample_bits / 8;
        for (int32_t i = 0; i < n; ++i) {
            const ASIOBufferInfo& b = self->buffer_infos[i];
            const auto* src = static_cast<const uint8_t*>(b.buffers[index]);
            // A skipped channel keeps its place in every frame, so the other channels do not
            // shift.
            if (b.isInput || !src) continue;
            for (int32_t j = 0; j < frames; ++j) {
                uint8_t* out = dst + (static_cast<size_t>(j) * n + i) * B;
                const uint8_t* in = src + static_cast<size_t>(j) * B;
                if (reverse && B > 1) {
                    // Turns a most-significant-byte-first sample into little-endian order: 12 34
                    // 56 becomes 56 34 12.
                    for (int32_t k = 0; k < B; ++k) out[k] = in[B - 1 - k];
                } else {
                    std::memcpy(out, in, static_cast<size_t>(B));
                }
            }
        }
    } else if (self->sample_bits == 1) {
        // One-bit samples are packed eight frames to a byte, so 512 frames are 64 bytes per
        // channel. They are interleaved by byte: with two channels, byte 0 of each comes first,
        // then byte 1 of each.
        const int32_t bytes = frames / 8;
        for (int32_t i = 0; i < n; ++i) {
            const ASIOBufferInfo& b = self->buffer_infos[i];
            const auto* src = static_cast<const uint8_t*>(b.buffers[index]);
            if (b.isInput || !src) continue;
            for (int32_t j = 0; j < bytes; ++j) {
                // The flag works the other way round than in the branch above: MSB-first bytes
                // already have the bit order DSDIFF wants and are copied, while the others go
                // through the table.
                dst[static_cast<size_t>(j) * n + i] =
                    reverse ? src[j] : self->bit_reverse_table[src[j]];
            }
        }
    }
    // The whole block goes out on each switch, including the slots of skipped channels, so the
    // file grows by the same amount each time.
    self->writer->write(dst, static_cast<size_t>(self->interleave_size));
}

ASIOError CoASIODebug::controlPanel() {
    const ASIOError result = base->controlPanel();
    trace_write_timed(log, "ASIO_Driver::controlPanel() => %d\n", result);
    return result;
}

ASIOError CoASIODebug::future(int32_t selector, void* opt) {
    const ASIOError result = base->future(selector, opt);
    trace_write_timed(log, "ASIO_Driver::future(0x%08x, 0x%08x) => %d\n",
                      static_cast<unsigned>(selector), addr(opt), result);
    return result;
}

// Passed on with no trace line at all, unlike the other ASIO calls here.
ASIOError CoASIODebug::outputReady() { return base->outputReady(); }
