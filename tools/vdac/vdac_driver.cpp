#include "tools/vdac/vdac_driver.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <nlohmann/json.hpp>

#include "asio/asio_buffers.h"
#include "asio/sample_types.h"
#include "platform/platform.h"

namespace {

// The object whose clock thread this is, so that a host calling stop() from inside its
// own buffer switch is told yes instead of waiting for itself.
thread_local const CoVirtualDAC* t_clock_owner = nullptr;

// MeasureDelay keeps at most this much of each run: seconds of any rate a test plays.
constexpr size_t kDelayPcmFrames = size_t{1} << 22;
constexpr size_t kDelayDsdBytes = size_t{1} << 22;

// Steady time never jumps back, so it serves both the clock's deadlines and the published time
// stamps. Its zero point is arbitrary: only differences mean anything.
uint64_t nowNanos() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Cuts the text to fit and always terminates it: with a size of 32, at most 31 bytes of text are
// stored. The size must be at least 1, since size - 1 would wrap round at 0.
void copyText(char* dst, size_t size, const std::string& src) {
    const size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// Text for the summary: the system's narrow text (the ANSI code page on Windows, UTF-8
// natively) as the UTF-8 that JSON is; bytes that are no character become U+FFFD.
std::string utf8Of(const std::string& text) {
    // The conversion call treats a length of 0 as an error, so empty text is returned before it.
    if (text.empty()) return text;
    // The first call only measures. With an explicit length no terminator is counted, so the
    // buffers below hold exactly the text.
    const int wide_size =
        plat::MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
    // Text that cannot be converted goes out as it came; the JSON dump replaces whatever is not
    // valid UTF-8.
    if (wide_size <= 0) return text;
    std::vector<WCHAR> wide(static_cast<size_t>(wide_size));
    plat::MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), wide.data(), wide_size);
    const int size =
        plat::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return text;
    std::string utf8(size_t(size), '\0');
    plat::WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8.data(), size, nullptr,
                              nullptr);
    return utf8;
}

// A rate as the summary has always written it: a whole number without a fraction.
nlohmann::ordered_json rateValue(double rate) {
    // Below 9e15 a double still holds every whole number exactly and the value fits into 64 bits,
    // so the cast loses nothing. 44100.0 is written as 44100, not 44100.0.
    if (std::isfinite(rate) && rate == std::floor(rate) && std::fabs(rate) < 9e15)
        return static_cast<int64_t>(rate);
    return rate;
}

// The summary's layout, which readers and the documentation rely on: one top-level key per
// line, every nested record on the line of its key, ", " and ": " between the parts.
std::string oneLine(const nlohmann::ordered_json& v) {
    // Dumps one value without line breaks and leaves non-ASCII characters unescaped. The replace
    // handler matters for paths and names: by default, invalid UTF-8 makes dump throw.
    const auto scalar = [](const nlohmann::ordered_json& x) {
        return x.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    };
    std::string out;
    if (v.is_object()) {
        out += "{";
        for (auto it = v.begin(); it != v.end(); ++it)
            out += (it == v.begin() ? "" : ", ") + scalar(it.key()) + ": " + oneLine(it.value());
        return out + "}";
    }
    if (v.is_array()) {
        out += "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + oneLine(v[i]);
        return out + "]";
    }
    return scalar(v);
}

// The ordered JSON type keeps keys in the order they were added, so the order of assignments in
// summaryJson is the order of lines here. Keys pass through oneLine too, which quotes and escapes
// them.
std::string summaryText(const nlohmann::ordered_json& j) {
    std::string out = "{\n";
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it != j.begin()) out += ",\n";
        out += "  " + oneLine(it.key()) + ": " + oneLine(it.value());
    }
    return out + "\n}\n";
}

// Every object's changes of the device's format and rate, for kVdacGetChanges.
std::atomic<uint64_t> g_format_changes{0};
// Counts only moves made through setSampleRate. A rate that moves along with a PCM/DSD switch in
// ioFormat counts as a format change alone.
std::atomic<uint64_t> g_rate_changes{0};

}  // namespace

namespace {
// Works on a copy, so the caller's record stays as it was and the result can go straight into the
// constructor's initialiser list.
vdac_settings_t normalised(vdac_settings_t s) {
    s.normalise();
    return s;
}
}  // namespace

// Settings are normalised once more here, so that a caller who filled them by hand can never
// leave a channel without a name or a format without rates.
CoVirtualDAC::CoVirtualDAC(const vdac_settings_t& settings) : settings_(normalised(settings)) {
    // The preferred sizes are kept apart from the settings, one per mode, because announceSize may
    // move them later.
    preferred_pcm_ = settings_.pcm_buffers.preferred;
    preferred_dsd_ = settings_.dsd_buffers.preferred;
    double exact;
    // Starts at 44100 if the list has it, else at the list's first rate. Taking the list's own
    // value lets setSampleRate compare rates with a plain ==.
    rate_ = rateAccepted(44100, &exact) ? exact : settings_.pcm_rates.front();
    // A failure here is not reported at once: start() tests the event and refuses to run without
    // it.
    wake_.create();
}

CoVirtualDAC::~CoVirtualDAC() {
    // A host that forgot to stop and dispose still gets its file finished.
    if (prepared_) disposeBuffers();
    joinClock();
}

// ---------------------------------------------------------------- IUnknown
HRESULT STDMETHODCALLTYPE CoVirtualDAC::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    // ASIO hosts ask for the driver's interface under its class id.
    if (riid == IID_IUnknown || riid == kVdacClsid) {
        *ppv = static_cast<IASIO*>(this);
        // The pointer handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CoVirtualDAC::AddRef() { return ++refs_; }

// The count is copied to a local first, because after delete the member no longer exists. The
// object must therefore have been made with new.
ULONG STDMETHODCALLTYPE CoVirtualDAC::Release() {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
}

// ---------------------------------------------------------------- identity
ASIOBool CoVirtualDAC::init(void*) {
    // The failure is remembered, so that createBuffers refuses as well if the host ignores the
    // answer.
    init_failed_ = settings_.fail_init;
    if (!init_failed_) return ASIOTrue;
    setError("device not found");
    return ASIOFalse;
}

void CoVirtualDAC::getDriverName(char* name) {
    if (name) copyText(name, 32, kVdacName);
}

int32_t CoVirtualDAC::getDriverVersion() { return 1; }

void CoVirtualDAC::getErrorMessage(char* string) {
    // The host's buffer must have room for as many bytes as error_ holds. A call that succeeds
    // does not clear the text, so it is only meaningful straight after a failure.
    if (string) copyText(string, sizeof error_, error_);
}

void CoVirtualDAC::setError(const char* text) { copyText(error_, sizeof error_, text); }

ASIOError CoVirtualDAC::controlPanel() { return ASE_NotPresent; }

// Tells the host that early completion is not used: a filled half is simply taken at the next
// switch.
ASIOError CoVirtualDAC::outputReady() { return ASE_NotPresent; }

// ---------------------------------------------------------------- device properties
const vdac_buffer_sizes_t& CoVirtualDAC::sizes() const {
    return dsd_mode_ ? settings_.dsd_buffers : settings_.pcm_buffers;
}

int32_t CoVirtualDAC::currentType() const {
    return dsd_mode_ ? settings_.dsd_type : settings_.pcm_type;
}

// Finds the listed rate within one part in 1e9 and hands back the list's value. For 44100 the
// margin is about 0.00004 Hz, so 44100.00001 matches and 44100.001 does not. The list depends on
// the current mode, so a switch between PCM and DSD changes the answers. On failure exact is not
// written and must not be read.
bool CoVirtualDAC::rateAccepted(double rate, double* exact) const {
    if (!std::isfinite(rate) || rate <= 0) return false;
    const std::vector<double>& list = dsd_mode_ ? settings_.dsd_rates : settings_.pcm_rates;
    for (double r : list) {
        if (std::fabs(rate - r) <= r * 1e-9) {
            if (exact) *exact = r;
            return true;
        }
    }
    return false;
}

ASIOError CoVirtualDAC::getChannels(int32_t* numInputChannels, int32_t* numOutputChannels) {
    if (!numInputChannels || !numOutputChannels) return ASE_InvalidParameter;
    *numInputChannels = settings_.input_channels;
    *numOutputChannels = settings_.output_channels;
    return ASE_OK;
}

ASIOError CoVirtualDAC::getLatencies(int32_t* inputLatency, int32_t* outputLatency) {
    if (!inputLatency || !outputLatency) return ASE_InvalidParameter;
    // A configured latency above 0 wins. Otherwise it is one buffer: the size in use while buffers
    // exist, before that the preferred size of the current mode.
    const int32_t size = prepared_ ? buffer_size_ : (dsd_mode_ ? preferred_dsd_ : preferred_pcm_);
    *inputLatency = settings_.input_latency > 0 ? settings_.input_latency : size;
    *outputLatency = settings_.output_latency > 0 ? settings_.output_latency : size;
    return ASE_OK;
}

ASIOError CoVirtualDAC::getBufferSize(int32_t* minSize, int32_t* maxSize, int32_t* preferredSize,
                                      int32_t* granularity) {
    if (!minSize || !maxSize || !preferredSize || !granularity) return ASE_InvalidParameter;
    // Limits and granularity come from the settings of the current mode, the preferred size from
    // the field that announceSize may have moved.
    const vdac_buffer_sizes_t& s = sizes();
    *minSize = s.min_size;
    *maxSize = s.max_size;
    *preferredSize = dsd_mode_ ? preferred_dsd_ : preferred_pcm_;
    *granularity = s.granularity;
    return ASE_OK;
}

ASIOError CoVirtualDAC::canSampleRate(ASIOSampleRate sampleRate) {
    return rateAccepted(sampleRate, nullptr) ? ASE_OK : ASE_NoClock;
}

ASIOError CoVirtualDAC::getSampleRate(ASIOSampleRate* sampleRate) {
    if (!sampleRate) return ASE_InvalidParameter;
    *sampleRate = rate_;
    return ASE_OK;
}

ASIOError CoVirtualDAC::setSampleRate(ASIOSampleRate sampleRate) {
    double exact;
    if (!rateAccepted(sampleRate, &exact)) {
        setError("sample rate not supported");
        return ASE_NoClock;
    }
    // Asking for the current rate succeeds even while running, and is not counted as a change.
    if (exact == rate_) return ASE_OK;
    // The clock's period is fixed for a run; a device changes its rate only when stopped.
    if (running_.load()) {
        setError("cannot change the sample rate while running");
        return ASE_InvalidMode;
    }
    rate_ = exact;
    ++g_rate_changes;
    // The recording's header holds the rate: begin it again at the new one.
    if (prepared_ && !settings_.record_path.empty()) openRecording();
    return ASE_OK;
}

ASIOError CoVirtualDAC::getClockSources(ASIOClockSource* clocks, int32_t* numSources) {
    if (!clocks || !numSources) return ASE_InvalidParameter;
    // On entry numSources is the room in the host's array. One entry is all that gets written, and
    // the count is set to 1 on return.
    if (*numSources < 1) return ASE_InvalidParameter;
    std::memset(&clocks[0], 0, sizeof clocks[0]);
    clocks[0].index = 0;
    // In ASIO, -1 says that the source belongs to no channel and no group.
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    copyText(clocks[0].name, sizeof clocks[0].name, "Internal");
    *numSources = 1;
    return ASE_OK;
}

ASIOError CoVirtualDAC::setClockSource(int32_t reference) {
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
}

// The host fills in channel and isInput; the rest is the answer. Before createBuffers there are no
// slots, so every channel reports inactive.
ASIOError CoVirtualDAC::getChannelInfo(ASIOChannelInfo* info) {
    if (!info) return ASE_InvalidParameter;
    const bool input = info->isInput != ASIOFalse;
    const int32_t count = input ? settings_.input_channels : settings_.output_channels;
    if (info->channel < 0 || info->channel >= count) return ASE_InvalidParameter;
    info->isActive = ASIOFalse;
    for (const slot_t& s : slots_)
        if (s.is_input == input && s.channel == info->channel) info->isActive = ASIOTrue;
    info->channelGroup = 0;
    info->type = currentType();
    const auto& names = input ? settings_.input_names : settings_.output_names;
    // The index is in range because the settings were normalised to have a name for each channel.
    copyText(info->name, sizeof info->name, names[static_cast<size_t>(info->channel)]);
    return ASE_OK;
}

// ---------------------------------------------------------------- sample position
// A sequence lock: the clock thread writes the pair, any thread reads a consistent one.
// Every access is sequentially consistent, which makes the lock correct without fences.
void CoVirtualDAC::publishPosition(uint64_t frames, uint64_t nanos) {
    // The count is odd while the pair is being written, for example 4, then 5, then 6. A plain
    // load and store is enough only because there is one writer at a time: createBuffers and start
    // publish too, but before they have a clock thread running.
    const uint32_t s = pos_seq_.load();
    pos_seq_.store(s + 1);
    pos_frames_.store(frames);
    pos_nanos_.store(nanos);
    pos_seq_.store(s + 2);
}

ASIOError CoVirtualDAC::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    if (!sPos || !tStamp) return ASE_InvalidParameter;
    uint64_t frames, nanos;
    uint32_t s1, s2;
    // Reads again if a write was under way or came in between: 5 and 5 is odd, 4 and 6 differ, 6
    // and 6 is accepted. Without this, a new frame count could be paired with an old time.
    do {
        s1 = pos_seq_.load();
        frames = pos_frames_.load();
        nanos = pos_nanos_.load();
        s2 = pos_seq_.load();
    } while (s1 != s2 || (s1 & 1));
    asioFromU64(frames, *sPos);
    asioFromU64(nanos, *tStamp);
    return ASE_OK;
}

// Each field is loaded on its own, so together they may straddle a buffer switch. The frames here
// add up over all runs of a buffer set, while getSamplePosition begins at 0 with each start.
vdac_status_t CoVirtualDAC::status() const {
    vdac_status_t s{};
    s.frames = total_frames_.load();
    s.buffer_switches = switches_.load();
    s.running = running_.load() ? 1 : 0;
    s.finished = finished_.load() ? 1 : 0;
    return s;
}

// ---------------------------------------------------------------- buffers
ASIOError CoVirtualDAC::createBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                      int32_t bufferSize, ASIOCallbacks* callbacks) {
    if (prepared_) {
        setError("buffers exist already");
        return ASE_InvalidMode;
    }
    if (init_failed_) {
        setError("device not found");
        return ASE_NotPresent;
    }
    if (settings_.fail_create_buffers) {
        setError("cannot create the buffers (FailCreateBuffers)");
        return settings_.fail_create_buffers;
    }
    if (!bufferInfos || !callbacks || numChannels <= 0 ||
        numChannels > settings_.input_channels + settings_.output_channels) {
        setError("bad buffer request");
        return ASE_InvalidParameter;
    }
    if (!callbacks->bufferSwitch && !callbacks->bufferSwitchTimeInfo) {
        setError("no buffer switch callback");
        return ASE_InvalidParameter;
    }
    // Every descriptor must name an existing channel, and none twice.
    std::vector<bool> seen_in(static_cast<size_t>(settings_.input_channels), false);
    std::vector<bool> seen_out(static_cast<size_t>(settings_.output_channels), false);
    for (int32_t i = 0; i < numChannels; ++i) {
        const ASIOBufferInfo& b = bufferInfos[i];
        std::vector<bool>& seen = b.isInput ? seen_in : seen_out;
        if (b.channelNum < 0 || b.channelNum >= static_cast<int32_t>(seen.size()) ||
            seen[static_cast<size_t>(b.channelNum)]) {
            setError("bad channel in buffer request");
            return ASE_InvalidParameter;
        }
        seen[static_cast<size_t>(b.channelNum)] = true;
    }
    if (!sizes().accepts(bufferSize) || (dsd_mode_ && bufferSize % 8 != 0)) {
        setError("buffer size not supported");
        return ASE_InvalidMode;
    }

    const int32_t type = currentType();
    const size_t bytes = static_cast<size_t>(sampleTypeInfo(type).container_bits / 8);
    const size_t half =
        dsd_mode_ ? static_cast<size_t>(bufferSize) / 8 : static_cast<size_t>(bufferSize) * bytes;
    try {
        memory_.assign(half * 2 * static_cast<size_t>(numChannels),
                       dsd_mode_ ? uint8_t{0x69} : uint8_t{0});
        slots_.clear();
        outputs_.clear();
        slots_.reserve(static_cast<size_t>(numChannels));
        for (int32_t i = 0; i < numChannels; ++i) {
            uint8_t* base = memory_.data() + half * 2 * static_cast<size_t>(i);
            slots_.push_back({bufferInfos[i].isInput != ASIOFalse,
                              bufferInfos[i].channelNum,
                              {base, base + half}});
            if (!slots_.back().is_input) outputs_.push_back(slots_.size() - 1);
        }
    } catch (...) {
        memory_.clear();
        slots_.clear();
        outputs_.clear();
        setError("out of memory");
        return ASE_NoMemory;
    }
    for (int32_t i = 0; i < numChannels; ++i) {
        bufferInfos[i].buffers[0] = slots_[static_cast<size_t>(i)].halves[0];
        bufferInfos[i].buffers[1] = slots_[static_cast<size_t>(i)].halves[1];
    }

    // The host's record need not outlive this call.
    callbacks_ = *callbacks;
    time_info_ = false;
    if (callbacks_.bufferSwitchTimeInfo && callbacks_.asioMessage &&
        callbacks_.asioMessage(kAsioSelectorSupported, kAsioSupportsTimeInfo, nullptr, nullptr) ==
            1 &&
        callbacks_.asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1)
        time_info_ = true;
    if (!callbacks_.bufferSwitch) time_info_ = callbacks_.bufferSwitchTimeInfo != nullptr;

    buffer_size_ = bufferSize;
    sample_type_ = type;
    half_bytes_ = half;
    prepared_ = true;
    frames_ = 0;
    total_frames_ = 0;
    switches_ = 0;
    finished_ = false;
    starts_ = 0;
    messages_sent_ = 0;
    edge_runs_ = 0;
    edge_start_frames_ = 0;
    edge_start_non_idle_ = 0;
    edge_end_frames_ = 0;
    edge_end_non_idle_ = 0;
    publishPosition(0, nowNanos());

    const int32_t bits = sampleTypeInfo(type).container_bits;
    dop_active_ = !dsd_mode_ && settings_.dop_check && !sampleTypeInfo(type).is_float && bits >= 24;
    std::vector<int32_t> numbers;
    for (size_t o : outputs_) numbers.push_back(slots_[o].channel);
    dop_.reset(dop_active_ ? numbers : std::vector<int32_t>{});
    ++buffer_sets_;
    openRecording();
    return ASE_OK;
}

std::string CoVirtualDAC::setPath(const std::string& path) const {
    if (!settings_.keep_recordings || buffer_sets_ <= 1 || path.empty()) return path;
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    const std::string number = "." + std::to_string(buffer_sets_);
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return path + number;
    return path.substr(0, dot) + number + path.substr(dot);
}

ASIOError CoVirtualDAC::disposeBuffers() {
    if (t_clock_owner == this) return ASE_InvalidMode;  // not from inside a buffer switch
    if (!prepared_) {
        setError("no buffers");
        return ASE_InvalidMode;
    }
    // The order matters: the clock thread uses the writer, the slots and the callbacks, so it must
    // have ended before any of them goes. The summary is written while the slots are still there,
    // since it counts them.
    stop();
    joinClock();
    closeRecording();
    writeSummary();
    prepared_ = false;
    slots_.clear();
    outputs_.clear();
    memory_.clear();
    // clear() alone keeps the capacity; this asks for the memory itself to be given back.
    memory_.shrink_to_fit();
    interleave_.clear();
    interleave_.shrink_to_fit();
    callbacks_ = {};
    return ASE_OK;
}

// ---------------------------------------------------------------- recording
void CoVirtualDAC::openRecording() {
    closeRecording();
    record_format_ = record_format_t::none;
    record_error_.clear();
    record_bytes_ = 0;
    interleave_.clear();
    if (settings_.record_path.empty() || outputs_.empty()) return;

    const size_t n = outputs_.size();
    const int32_t bits = sampleTypeInfo(sample_type_).container_bits;
    std::unique_ptr<StreamWriter> w;
    size_t block = 0;
    try {
        if (dsd_mode_) {
            w = std::make_unique<DSDIFFWriter>();
            w->sample_rate = static_cast<int32_t>(rate_);
            record_format_ = record_format_t::dsdiff;
            block = half_bytes_ * n;
        } else if (settings_.dop_unpack && dop_active_) {
            w = std::make_unique<DSDIFFWriter>();
            w->sample_rate = static_cast<int32_t>(rate_ * 16);
            w->sample_type = ASIOSTDSDInt8MSB1;
            record_format_ = record_format_t::dop_dsdiff;
            block = static_cast<size_t>(buffer_size_) * 2 * n;
        } else {
            w = std::make_unique<WAVEWriter>();
            w->sample_rate = static_cast<int32_t>(rate_);
            record_format_ = record_format_t::wav;
            block = static_cast<size_t>(buffer_size_) * static_cast<size_t>(bits / 8) * n;
        }
        if (record_format_ != record_format_t::dop_dsdiff) w->sample_type = sample_type_;
        w->channels = static_cast<int32_t>(n);
        interleave_.assign(block, 0);
    } catch (...) {
        record_error_ = "out of memory";
        return;
    }
    if (!w->open(setPath(settings_.record_path).c_str())) {
        // Playback goes on; the summary tells why there is no file.
        record_error_ = "cannot create the file";
        interleave_.clear();
        return;
    }
    writer_ = std::move(w);
}

void CoVirtualDAC::closeRecording() {
    if (!writer_) return;
    writer_->close();
    writer_.reset();
}

// ---------------------------------------------------------------- the clock
void CoVirtualDAC::clockEntry(void* self) { static_cast<CoVirtualDAC*>(self)->clockMain(); }

ASIOError CoVirtualDAC::start() {
    if (!prepared_) {
        setError("no buffers");
        return ASE_InvalidMode;
    }
    if (running_.load()) return ASE_OK;
    if (t_clock_owner == this) {
        // Stopped from inside this very callback: the run ends when it returns, and a new
        // clock thread would overlap it.
        setError("cannot start from inside the buffer switch after a stop there");
        return ASE_InvalidMode;
    }
    joinClock();  // a run that the host stopped from inside its callback
    if (settings_.fail_start) {
        setError("cannot start (FailStart)");
        return settings_.fail_start;
    }
    if (!wake_.valid()) {
        setError("no event for the clock");
        return ASE_HWMalfunction;
    }
    stop_requested_ = false;
    finished_ = false;
    size_change_sent_ = false;
    reset_sent_ = false;
    run_halves_ = 0;
    last_half_non_idle_ = 0;
    frames_ = 0;
    publishPosition(0, nowNanos());
    delay_pcm_.clear();
    delay_dsd_.clear();
    if (settings_.measure_delay) {
        // Room for the whole measurement before the clock runs: it allocates nothing.
        try {
            if (dsd_mode_) delay_dsd_.reserve(kDelayDsdBytes);
            else delay_pcm_.reserve(kDelayPcmFrames);
        } catch (...) {
        }
    }
    running_ = true;
    if (!thread_.start(&CoVirtualDAC::clockEntry, this)) {
        running_ = false;
        setError("cannot start the clock thread");
        return ASE_HWMalfunction;
    }
    thread_started_ = true;
    ++starts_;
    return ASE_OK;
}

ASIOError CoVirtualDAC::stop() {
    // The two flags differ after a stop from inside a callback: running_ is false, but
    // thread_started_ stays true until another thread has joined the clock.
    if (!running_.load() && !thread_started_) return ASE_OK;
    // The flag goes before the event: a thread woken first would find no request and go back to
    // waiting.
    stop_requested_ = true;
    wake_.set();
    // From inside the host's buffer switch the thread cannot be waited for; it makes no
    // further call once that callback returns, and the next start or dispose joins it.
    if (t_clock_owner != this) joinClock();
    running_ = false;
    return ASE_OK;
}

// Does nothing when there is no thread to join or when called on the clock thread itself, which
// would wait for its own end. Otherwise it returns only after any host callback in progress has
// returned.
void CoVirtualDAC::joinClock() {
    if (!thread_started_ || t_clock_owner == this) return;
    thread_.join(plat::kWaitForever);
    thread_started_ = false;
}

void CoVirtualDAC::clockMain() {
    t_clock_owner = this;
    const bool real_time = settings_.clock == vdac_clock_t::real_time;
    // For example, 512 frames at 44100 Hz last about 11.61 ms. It is kept as a double so that the
    // fraction of a nanosecond is not lost with every buffer.
    const double period_ns = static_cast<double>(buffer_size_) * 1e9 / rate_;
    const uint64_t limit = settings_.length_limit;
    const uint64_t t0 = nowNanos();
    uint64_t k = 0;
    int32_t index = 0;
    while (!stop_requested_.load(std::memory_order_acquire)) {
        // Tested before each switch, so a run ends on a whole buffer: with a limit of 1000 and
        // buffers of 512 frames it delivers two, 1024 frames. A limit of 0 means none.
        if (limit && frames_.load() >= limit) {
            // The stream has its length: the device falls silent until stopped.
            publishPosition(frames_.load(), nowNanos());
            finished_ = true;
            while (!stop_requested_.load(std::memory_order_acquire)) wake_.wait(plat::kWaitForever);
            break;
        }
        // Counted in switches of this run: a value of 3 allows three callbacks. Unlike the length
        // limit, this does not set finished_.
        if (settings_.vanish_after && k >= settings_.vanish_after) {
            // Gone, as a device that was unplugged: no more callbacks, the position stands,
            // and only the host's stop ends the run.
            while (!stop_requested_.load(std::memory_order_acquire)) wake_.wait(plat::kWaitForever);
            break;
        }
        deliver(index);
        index ^= 1;
        ++k;
        // Counted in frames and tested after a switch, so the message goes out at the first buffer
        // boundary at or past the mark, once per run. The reset request below counts switches
        // instead.
        if (settings_.size_change_after && !size_change_sent_ &&
            frames_.load() >= settings_.size_change_after) {
            // Like a device whose user picked another size in its panel while it plays.
            size_change_sent_ = true;
            announceSize(settings_.size_change_to);
        }
        if (settings_.reset_after && !reset_sent_ && k >= settings_.reset_after) {
            // Like a device whose clock source or settings changed under a running stream.
            reset_sent_ = true;
            ++messages_sent_;
            if (callbacks_.asioMessage)
                callbacks_.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        }
        // The fast clock never waits: the next switch follows as soon as the host's callback and
        // the processing are done.
        if (!real_time) continue;
        // Absolute deadlines: a late wake-up shortens the next wait, so the average period
        // is exact even where the timer is coarse.
        const uint64_t deadline = t0 + static_cast<uint64_t>(static_cast<double>(k) * period_ns);
        // A wait may end early, so the time is checked again each time. If the thread is behind by
        // several periods it does not wait at all, and the missed buffers follow back to back.
        while (!stop_requested_.load(std::memory_order_acquire)) {
            const uint64_t now = nowNanos();
            // Also keeps the unsigned subtraction below from wrapping round.
            if (now >= deadline) break;
            // Rounds up to whole milliseconds: 1.2 ms left waits 2. Rounding down would turn the
            // last part of a millisecond into waits of 0 and a busy loop.
            const uint64_t ms = (deadline - now + 999999) / 1000000;
            wake_.wait(static_cast<uint32_t>(ms));
        }
    }
    // Runs on this thread before it ends, so that after the join the edge counts include this run.
    endRunEdges();
    t_clock_owner = nullptr;
}

void CoVirtualDAC::deliver(int32_t index) {
    const uint64_t before = frames_.load();
    const uint64_t nanos = nowNanos();
    publishPosition(before, nanos);
    if (time_info_ && callbacks_.bufferSwitchTimeInfo) {
        std::memset(&time_, 0, sizeof time_);
        time_.timeInfo.speed = 1.0;
        asioFromU64(nanos, time_.timeInfo.systemTime);
        asioFromU64(before, time_.timeInfo.samplePosition);
        time_.timeInfo.sampleRate = rate_;
        time_.timeInfo.flags =
            kSystemTimeValid | kSamplePositionValid | kSampleRateValid | kSpeedValid;
        callbacks_.bufferSwitchTimeInfo(&time_, index, ASIOTrue);
    } else if (callbacks_.bufferSwitch) {
        callbacks_.bufferSwitch(index, ASIOTrue);
    }
    // While the host fills one half, hardware plays the other: the one filled at the
    // previous switch, or before start for the first. The half just filled is heard next.
    processHalf(index ^ 1);
    countEdges(index ^ 1);
    if (settings_.measure_delay) keepForDelay(index ^ 1);
    frames_ += static_cast<uint64_t>(buffer_size_);
    total_frames_ += static_cast<uint64_t>(buffer_size_);
    ++switches_;
}

// One pass over the half being played: check it, and record it in the file's byte order
// (LSB-first PCM, MSB-first DSD).
void CoVirtualDAC::processHalf(int32_t index) {
    const size_t n = outputs_.size();
    if (n == 0) return;
    const bool recording = writer_ != nullptr;
    uint8_t* out = interleave_.data();

    if (dsd_mode_) {
        // DSD has no markers to check, so without a file there is nothing to do.
        if (!recording) return;
        const bool lsb = sample_type_ == ASIOSTDSDInt8LSB1;
        for (size_t k = 0; k < n; ++k) {
            const uint8_t* src = slots_[outputs_[k]].halves[index];
            // Channels alternate byte by byte: with two channels, byte 3 of the second lands at 3
            // * 2 + 1 = 7. LSB-first bytes are reversed so the earliest bit is on top.
            for (size_t j = 0; j < half_bytes_; ++j)
                out[j * n + k] = lsb ? g_bit_reverse[src[j]] : src[j];
        }
    } else {
        const size_t w = static_cast<size_t>(sampleTypeInfo(sample_type_).container_bits / 8);
        const bool msb = asio_buffers_t::isMsbFirstType(sample_type_);
        const bool unpack = record_format_ == record_format_t::dop_dsdiff;
        const size_t frames = static_cast<size_t>(buffer_size_);
        // k counts outputs, not device channels. It is the same slot number that createBuffers
        // used for dop_.reset, so the two orders must stay equal.
        for (size_t k = 0; k < n; ++k) {
            const uint8_t* src = slots_[outputs_[k]].halves[index];
            for (size_t j = 0; j < frames; ++j) {
                const uint8_t* s = src + j * w;
                if (dop_active_) {
                    // Marker, then the earlier and the later DSD byte, from the top down.
                    const uint8_t m = msb ? s[0] : s[w - 1];
                    // Every sample is fed whether or not a file is written, so the check works
                    // without a recording.
                    dop_.feed(k, m);
                    // Both tests are needed: the format stays set when the file could not be
                    // opened, and interleave_ is then empty.
                    if (unpack && recording) {
                        // Each frame becomes two rows of bytes. For frame 5 of the second of two
                        // channels, the earlier byte goes to 10 * 2 + 1 = 21 and the later one to
                        // 11 * 2 + 1 = 23. In a 32-bit sample the lowest byte is dropped.
                        out[(2 * j) * n + k] = msb ? s[1] : s[w - 2];
                        out[(2 * j + 1) * n + k] = msb ? s[2] : s[w - 3];
                    }
                }
                if (recording && !unpack) {
                    uint8_t* d = out + (j * n + k) * w;
                    // MSB-first samples are turned round byte by byte, so a 3-byte sample 12 34 56
                    // is stored as 56 34 12.
                    for (size_t b = 0; b < w; ++b) d[b] = msb ? s[w - 1 - b] : s[b];
                }
            }
        }
    }
    if (recording) {
        const size_t written = writer_->write(out, interleave_.size());
        // Counts what the writer took, even when that is less than a block. The first error is
        // kept, and later halves are still offered to the writer.
        record_bytes_ += written;
        if (written != interleave_.size() && record_error_.empty()) record_error_ = "short write";
    }
}

// DSD is silent where its bytes hold as many ones as zeros: the idle byte 0x69, and what a
// modulator makes of silence (0x96, 0x5A, 0xA6, ...). Bit order does not matter.
static bool silentDsdByte(uint8_t b) {
    int ones = 0;
    // Each pass clears the lowest bit that is set, so the loop runs once per one bit: four times
    // for 0x69. A byte of all zeros gives 0 and is not silent.
    for (; b; b &= static_cast<uint8_t>(b - 1)) ++ones;
    return ones == 4;
}

// Counts frames in which at least one output is not silent; several loud channels in one frame
// count once. The inner loops stop at the first loud channel.
uint64_t CoVirtualDAC::nonIdleFrames(int32_t index) const {
    const size_t n = outputs_.size();
    uint64_t count = 0;
    if (dsd_mode_) {
        for (size_t j = 0; j < half_bytes_; ++j) {
            bool quiet = true;
            for (size_t k = 0; k < n && quiet; ++k)
                quiet = silentDsdByte(slots_[outputs_[k]].halves[index][j]);
            if (!quiet) count += 8;  // eight one-bit frames per byte
        }
        return count;
    }
    // PCM: a zero sample, or DSD carried in PCM (any scheme's marker) with silent payload.
    const size_t w = static_cast<size_t>(sampleTypeInfo(sample_type_).container_bits / 8);
    const bool msb = asio_buffers_t::isMsbFirstType(sample_type_);
    for (size_t i = 0; i < static_cast<size_t>(buffer_size_); ++i) {
        bool quiet = true;
        for (size_t k = 0; k < n && quiet; ++k) {
            const uint8_t* s = slots_[outputs_[k]].halves[index] + i * w;
            bool zero = true;
            for (size_t b = 0; b < w && zero; ++b) zero = s[b] == 0;
            if (zero) continue;
            // With no marker check active, any sample that is not zero is sound.
            if (!dop_active_) {
                quiet = false;
                continue;
            }
            const uint8_t m = msb ? s[0] : s[w - 1];
            // The cast keeps the low eight bits: channel 1 gives 0xBB, channel 5 gives 0xFF and
            // channel 6 wraps round to 0x10.
            const uint8_t exd = static_cast<uint8_t>(0xAA + 0x11 * slots_[outputs_[k]].channel);
            const bool marker = m == 0x05 || m == 0xFA || m == 0xAA || m == exd;
            // A 32-bit sample of 0x05696900 is quiet: a known marker over two balanced bytes. The
            // order of the markers plays no part here; that is the work of dop_.
            quiet = marker && silentDsdByte(msb ? s[1] : s[w - 2]) &&
                    silentDsdByte(msb ? s[2] : s[w - 3]);
        }
        if (!quiet) ++count;
    }
    return count;
}

void CoVirtualDAC::keepForDelay(int32_t played_index) {
    if (outputs_.empty()) return;
    const uint8_t* src = slots_[outputs_[0]].halves[played_index];
    if (dsd_mode_) {
        const bool lsb = sample_type_ == ASIOSTDSDInt8LSB1;
        for (size_t j = 0; j < half_bytes_ && delay_dsd_.size() < delay_dsd_.capacity(); ++j)
            delay_dsd_.push_back(lsb ? g_bit_reverse[src[j]] : src[j]);
        return;
    }
    const size_t w = static_cast<size_t>(sampleTypeInfo(sample_type_).container_bits / 8);
    const bool msb = asio_buffers_t::isMsbFirstType(sample_type_);
    for (size_t i = 0;
         i < static_cast<size_t>(buffer_size_) && delay_pcm_.size() < delay_pcm_.capacity(); ++i) {
        const uint8_t* v = src + i * w;
        uint32_t top = 0;
        for (size_t b = 0; b < 4; ++b) top = top << 8 | (b < w ? (msb ? v[b] : v[w - 1 - b]) : 0u);
        delay_pcm_.push_back(top);
    }
}

namespace {

// The centre of the strongest pulse in x, after two centred moving averages of m values (m
// odd): the centroid of the part of it above a quarter of its peak, in x's units. A centred,
// symmetric smoothing moves no centre, and the chains it measures are linear-phase. -1 when
// nothing stands out of silence.
double pulseCentre(const std::vector<double>& x, size_t m) {
    auto smooth = [m](const std::vector<double>& in) {
        std::vector<double> out(in.size(), 0.0);
        const size_t h = m / 2;
        double sum = 0;
        for (size_t i = 0; i < in.size() + h; ++i) {
            if (i < in.size()) sum += in[i];
            if (i >= m) sum -= in[i - m];
            if (i >= h) out[i - h] = sum / static_cast<double>(m);
        }
        return out;
    };
    const std::vector<double> y = m > 1 ? smooth(smooth(x)) : x;
    size_t peak = 0;
    for (size_t i = 1; i < y.size(); ++i)
        if (std::fabs(y[i]) > std::fabs(y[peak])) peak = i;
    if (y.empty() || std::fabs(y[peak]) < 1e-3) return -1;
    const double sign = y[peak] > 0 ? 1 : -1, floor = 0.25 * std::fabs(y[peak]);
    size_t lo = peak, hi = peak;
    while (lo > 0 && sign * y[lo - 1] > floor) --lo;
    while (hi + 1 < y.size() && sign * y[hi + 1] > floor) ++hi;
    double moment = 0, area = 0;
    for (size_t i = lo; i <= hi; ++i) {
        moment += static_cast<double>(i) * y[i];
        area += y[i];
    }
    return moment / area;
}

// DSD bytes as levels, one per byte: ones minus zeros (-8 .. 8).
void dsdLevels(uint8_t b, std::vector<double>& into) {
    int ones = 0;
    for (uint8_t v = b; v; v &= static_cast<uint8_t>(v - 1)) ++ones;
    into.push_back(2.0 * ones - 8.0);
}

}  // namespace

double CoVirtualDAC::delayPosition() const {
    // Frames of the run at which the pulse leaves the device: where it was played, plus what
    // the device says it takes beyond its buffer (its output latency above the buffer size).
    const double beyond = settings_.output_latency > buffer_size_
                              ? static_cast<double>(settings_.output_latency - buffer_size_)
                              : 0.0;
    std::vector<double> x;
    double centre = -1;
    const bool dop = dop_active_ && dop_.scheme() != dop_scheme_t::none;
    if (dsd_mode_ || dop) {
        // One level per DSD byte, smoothed over about a 44.1 kHz period (a byte is eight
        // one-bit samples; the centre of byte k is sample 8k + 3.5).
        const double dsd_rate = dsd_mode_ ? rate_ : 16 * rate_;
        x.reserve(dsd_mode_ ? delay_dsd_.size() : 2 * delay_pcm_.size());
        if (dsd_mode_) {
            for (uint8_t b : delay_dsd_) dsdLevels(b, x);
        } else {
            for (uint32_t top : delay_pcm_) {
                dsdLevels(static_cast<uint8_t>(top >> 16), x);  // the earlier byte
                dsdLevels(static_cast<uint8_t>(top >> 8), x);
            }
        }
        const size_t m = static_cast<size_t>(std::lround(dsd_rate / 44100.0 / 8.0)) | 1u;
        const double c = pulseCentre(x, m);
        if (c < 0) return -1;
        centre = (8.0 * c + 3.5) / (dsd_mode_ ? 1.0 : 16.0);
    } else {
        if (sampleTypeInfo(sample_type_).is_float) return -1;
        x.reserve(delay_pcm_.size());
        for (uint32_t top : delay_pcm_)
            x.push_back(static_cast<double>(static_cast<int32_t>(top)) / 2147483648.0);
        centre = pulseCentre(x, 1);
        if (centre < 0) return -1;
    }
    return centre + beyond;
}

void CoVirtualDAC::countEdges(int32_t played_index) {
    if (outputs_.empty()) return;
    const uint64_t loud = nonIdleFrames(played_index);
    // Only the first half of a run adds to the start figures, which are summed over all runs.
    if (run_halves_++ == 0) {
        ++edge_runs_;
        edge_start_frames_ += static_cast<uint64_t>(buffer_size_);
        edge_start_non_idle_ += loud;
    }
    // Any half might be the last one, so its count is kept until endRunEdges adds it. A run of a
    // single half therefore counts at both edges.
    last_half_non_idle_ = loud;
}

void CoVirtualDAC::endRunEdges() {
    // A run that played nothing, or a set without outputs, has no edge to add. Resetting the count
    // below makes a second call harmless.
    if (run_halves_ == 0) return;
    edge_end_frames_ += static_cast<uint64_t>(buffer_size_);
    edge_end_non_idle_ += last_half_non_idle_;
    run_halves_ = 0;
}

// ---------------------------------------------------------------- future
ASIOError CoVirtualDAC::ioFormat(int32_t selector, ASIOIoFormat* format) {
    const int32_t type = format->FormatType;
    // PCM is always known, DSD only where the settings enable it. The Get request does not depend
    // on what the host put into the field.
    const bool known = type == kASIOPCMFormat || (type == kASIODSDFormat && settings_.dsd_enabled);
    switch (selector) {
    case kAsioGetIoFormat:
        format->FormatType = dsd_mode_ ? kASIODSDFormat : kASIOPCMFormat;
        return ASE_SUCCESS;
    case kAsioCanDoIoFormat: return known ? ASE_SUCCESS : ASE_NotPresent;
    case kAsioSetIoFormat: {
        if (!known) {
            setError("format not supported");
            return ASE_NotPresent;
        }
        const bool want_dsd = type == kASIODSDFormat;
        // Asking for the current format succeeds even while buffers exist, and is not counted.
        if (want_dsd == dsd_mode_) return ASE_SUCCESS;
        // The buffers' layout depends on the format: not while they exist.
        if (prepared_) {
            setError("cannot change the format while buffers exist");
            return ASE_InvalidMode;
        }
        // Reads the old rate before it is replaced, to stay in the same rate family: 96000 leads
        // to 3072000 and 88200 to 2822400. On the way back, 6144000 leads to 48000 and 5644800 to
        // 44100.
        const bool family48 =
            want_dsd ? std::fmod(rate_, 48000.0) == 0 : std::fmod(rate_, 3072000.0) == 0;
        // Must come before rateAccepted, which searches the list of the current mode.
        dsd_mode_ = want_dsd;
        ++g_format_changes;
        double exact;
        const double wanted =
            want_dsd ? (family48 ? 3072000.0 : 2822400.0) : (family48 ? 48000.0 : 44100.0);
        // If the family's base rate is not offered, the first rate of the new mode's list is
        // taken, so the rate always belongs to the mode.
        if (rateAccepted(wanted, &exact)) rate_ = exact;
        else rate_ = want_dsd ? settings_.dsd_rates.front() : settings_.pcm_rates.front();
        return ASE_SUCCESS;
    }
    default: return ASE_NotPresent;
    }
}

ASIOError CoVirtualDAC::future(int32_t selector, void* opt) {
    // Answers of future() use ASE_SUCCESS, a value different from the ASE_OK of the other calls;
    // hosts test for it. A selector not known here gets ASE_NotPresent.
    switch (selector) {
    case kAsioSetIoFormat:
    case kAsioGetIoFormat:
    case kAsioCanDoIoFormat:
        if (!opt) return ASE_InvalidParameter;
        return ioFormat(selector, static_cast<ASIOIoFormat*>(opt));
    case kAsioCanTimeInfo: return ASE_SUCCESS;
    case kVdacGetStatus:
        if (!opt) return ASE_InvalidParameter;
        *static_cast<vdac_status_t*>(opt) = status();
        return ASE_SUCCESS;
    case kVdacGetChanges:
        if (!opt) return ASE_InvalidParameter;
        *static_cast<vdac_changes_t*>(opt) = {g_format_changes.load(), g_rate_changes.load()};
        return ASE_SUCCESS;
    case kVdacSendMessage: {
        if (!opt) return ASE_InvalidParameter;
        // The host's callbacks are held only while buffers exist.
        if (!prepared_) return ASE_InvalidMode;
        auto* m = static_cast<vdac_message_t*>(opt);
        m->result = m->selector == kAsioBufferSizeChange ? announceSize(m->value)
                    : callbacks_.asioMessage
                        ? callbacks_.asioMessage(m->selector, m->value, nullptr, nullptr)
                        : 0;
        // announceSize has already counted its own message, so only the others are counted here.
        if (m->selector != kAsioBufferSizeChange) ++messages_sent_;
        return ASE_SUCCESS;
    }
    default: return ASE_NotPresent;
    }
}

int32_t CoVirtualDAC::announceSize(int32_t size) {
    // A size the device offers becomes its preferred one, as a device that changed its size
    // reports it afterwards. Its halves stay until the host makes its buffers again.
    if (sizes().accepts(size) && (!dsd_mode_ || size % 8 == 0))
        (dsd_mode_ ? preferred_dsd_ : preferred_pcm_) = size;
    // The message is counted and passed on even when the size is not one the device offers; in
    // that case only the preferred size stays as it was. Without an asioMessage callback the
    // answer is 0.
    ++messages_sent_;
    return callbacks_.asioMessage
               ? callbacks_.asioMessage(kAsioBufferSizeChange, size, nullptr, nullptr)
               : 0;
}

// ---------------------------------------------------------------- summary
std::string CoVirtualDAC::summaryJson() const {
    using json = nlohmann::ordered_json;
    json j;
    j["driver"] = kVdacName;
    j["mode"] = dsd_mode_ ? "dsd" : "pcm";
    j["sample_type"] = static_cast<uint64_t>(sample_type_);
    j["sample_type_name"] = sampleTypeInfo(sample_type_).name;
    j["sample_rate"] = rateValue(rate_);
    j["buffer_size"] = static_cast<uint64_t>(buffer_size_);
    j["output_channels"] = static_cast<uint64_t>(outputs_.size());
    j["input_channels"] = static_cast<uint64_t>(slots_.size() - outputs_.size());
    j["clock"] = settings_.clock == vdac_clock_t::fast ? "fast" : "real_time";
    j["time_info"] = time_info_;
    j["starts"] = static_cast<uint64_t>(starts_);
    j["buffer_switches"] = static_cast<uint64_t>(switches_.load());
    j["frames"] = static_cast<uint64_t>(total_frames_.load());
    j["length_limit_reached"] = finished_.load();
    j["messages_sent"] = static_cast<uint64_t>(messages_sent_.load());
    if (settings_.measure_delay) {
        const double at = delayPosition();
        j["delay"] = {{"measured", at >= 0}, {"position", at >= 0 ? at : 0.0}};
    }
    j["edges"] = {{"runs", static_cast<uint64_t>(edge_runs_.load())},
                  {"start_frames", static_cast<uint64_t>(edge_start_frames_.load())},
                  {"start_non_idle", static_cast<uint64_t>(edge_start_non_idle_.load())},
                  {"end_frames", static_cast<uint64_t>(edge_end_frames_.load())},
                  {"end_non_idle", static_cast<uint64_t>(edge_end_non_idle_.load())}};

    const char* format = "none";
    switch (record_format_) {
    case record_format_t::wav: format = "wav"; break;
    case record_format_t::dsdiff: format = "dsdiff"; break;
    case record_format_t::dop_dsdiff: format = "dsdiff_from_dop"; break;
    default: break;
    }
    const bool written = !settings_.record_path.empty() && record_error_.empty() &&
                         record_format_ != record_format_t::none;
    j["recording"] = {{"path", utf8Of(setPath(settings_.record_path))},
                      {"format", format},
                      {"written", written},
                      {"bytes", static_cast<uint64_t>(record_bytes_)},
                      {"error", record_error_}};

    const dop_scheme_t scheme = dop_active_ ? dop_.scheme() : dop_scheme_t::none;
    // What a DAC would make of it: the DSD rate the container rate implies, and whether
    // that is a rate it plays (0 and false when no DSD was found).
    const double dsd_rate = scheme == dop_scheme_t::none ? 0 : dopImpliedDsdRate(rate_);
    json channels = json::array();
    for (const dop_channel_result_t& r : dop_.results(scheme))
        channels.push_back({{"channel", r.channel},
                            {"frames", static_cast<uint64_t>(r.frames)},
                            {"valid_frames", static_cast<uint64_t>(r.valid_frames)},
                            {"marker_breaks", static_cast<uint64_t>(r.marker_breaks)}});
    j["dop"] = {
        {"checked", dop_active_},
        {"scheme", dopSchemeName(scheme)},
        {"dsd_rate", rateValue(dsd_rate)},
        {"dsd_rate_standard", scheme != dop_scheme_t::none && dopIsStandardDsdRate(dsd_rate)},
        {"channels", std::move(channels)}};
    return summaryText(j);
}

void CoVirtualDAC::writeSummary() const {
    std::string path = setPath(settings_.summary_path);
    if (path.empty() && !settings_.record_path.empty())
        path = setPath(settings_.record_path) + ".json";
    if (path.empty()) return;
    std::string json;
    try {
        json = summaryJson();
    } catch (...) {
        return;
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return;
    fwrite(json.data(), 1, json.size(), f);
    fclose(f);
}
