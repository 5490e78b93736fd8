// Our own buffer sets between host and device, the routes through them, and the callbacks
// the base driver calls while they exist: copy, conversion, packing into PCM and the silent
// transition after a change of output mode.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "debug/trace_log.h"
#include "driver/asio_proxy.h"
#include "driver/modes.h"
#include "driver/process_globals.h"
#include "driver/saturate.h"
#include "platform/platform.h"

namespace {

trace_log_t* const tlog = &g_trace_log;

// The callback thread is inside this object's buffer switch: calls the host makes from
// there (disposeBuffers, outputReady) are told apart from its other calls.
thread_local const asio_proxy_t* t_in_switch = nullptr;

// Callbacks of ours running now, counted before they look for their object: once
// g_current_proxy is null and this is 0, none is running and none will reach the object.
std::atomic<int32_t> g_callbacks_running{0};
thread_local bool t_in_callback = false;

class callback_scope_t {
  public:
    callback_scope_t() : outer_(t_in_callback) {
        g_callbacks_running.fetch_add(1);
        t_in_callback = true;
    }
    ~callback_scope_t() {
        t_in_callback = outer_;
        g_callbacks_running.fetch_sub(1);
    }
    callback_scope_t(const callback_scope_t&) = delete;
    callback_scope_t& operator=(const callback_scope_t&) = delete;

  private:
    bool outer_;
};

// A callback that does not return within this is the host's own hang; we go on.
constexpr uint32_t kCallbackWaitMs = 2000;

}  // namespace

void asio_proxy_t::awaitCallbacks() const {
    if (t_in_callback) return;  // our own would never end
    // By the clock: a sleep of 1 ms may take 15 on Windows.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallbackWaitMs);
    while (g_callbacks_running.load() > 0 && std::chrono::steady_clock::now() < until)
        plat::Sleep(1);
}

bool asio_proxy_t::insideBufferSwitch() const { return t_in_switch == this; }

bool asio_proxy_t::insideCallback() { return t_in_callback; }

bool asio_proxy_t::holdsStream() const {
    return own_buffers && g_current_proxy.load() == this && !insideBufferSwitch();
}

namespace {

using P = asio_proxy_t;

// The rows the negotiation can decide on that need our own sets; ROUTING.md tells them.
constexpr P::route_t kRoutes[] = {
    // host          device      engine  engine reads  engine writes  ring into     packed from
    {kInpPcm, kOutDsd, true, &P::inp, &P::out, nullptr, nullptr},
    {kInpPcm, kOutPacked, true, &P::inp, &P::aux_out, nullptr, &P::aux_out},
    {kInpDsd, kOutDsd, true, &P::inp, &P::out, nullptr, nullptr},
    {kInpDsd, kOutPacked, true, &P::inp, &P::aux_out, nullptr, &P::aux_out},
    {kInpDsd, kOutPacked, false, nullptr, nullptr, nullptr, &P::inp},
    {kInpCompanion, kOutDsd, true, &P::aux_inp, &P::out, &P::aux_inp, nullptr},
    {kInpCompanion, kOutDsd, false, nullptr, nullptr, &P::out, nullptr},
    {kInpCompanion, kOutPacked, true, &P::aux_inp, &P::aux_out, &P::aux_inp, &P::aux_out},
    {kInpCompanion, kOutPacked, false, nullptr, nullptr, &P::aux_out, &P::aux_out},
};

P::channel_split_t splitChannels(const ASIOBufferInfo* bufferInfos, int32_t numChannels) {
    P::channel_split_t split;
    for (int32_t k = 0; k < numChannels; ++k) {
        if (bufferInfos[k].isInput) split.inputs[split.num_inputs++] = bufferInfos[k];
        else split.outputs[split.num_outputs++] = bufferInfos[k];
    }
    return split;
}

}  // namespace

const asio_proxy_t::route_t* asio_proxy_t::currentRoute() const {
    const bool engine = cnv2dsd.isActive();
    for (const route_t& route : kRoutes)
        if (route.inp_mode == decision.inp_mode && route.out_mode == decision.out_mode &&
            route.engine == engine)
            return &route;
    return nullptr;
}

ASIOError asio_proxy_t::createOwnBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                         int32_t bufferSize, ASIOCallbacks* callbacks) {
    // The sets hold 8 descriptors; a request they cannot describe is refused before any
    // of them changes.
    if (numChannels > asio_buffers_t::kMaxChannels)
        return refuse(ASE_InvalidParameter, "more channels than the driver converts");
    // Callbacks carry no context: while another object (or an earlier set of ours) owns
    // them, a second set of own buffers could not be served.
    if (g_current_proxy.load() != nullptr)
        return refuse(ASE_InvalidMode, "another driver object of this process streams");
    // Every decision a negotiation leaves has its row; a decision without one is refused.
    const route_t* route = currentRoute();
    if (!route) return refuse(ASE_InvalidMode, "no route for this format");

    // The device's inputs are not asked for at all.
    const channel_split_t split = splitChannels(bufferInfos, numChannels);
    if (split.num_outputs == 0)
        return refuse(ASE_InvalidMode, "no output channel: only outputs are converted");
    // What the device would refuse is refused before anything is made for it.
    const ASIOError refused = refuseRequest(bufferInfos, numChannels, bufferSize);
    if (refused != ASE_OK) return refused;

    ASIOChannelInfo device{};
    device.channel = 0;
    device.isInput = ASIOFalse;
    if (driver->getChannelInfo(&device) != ASE_OK) return ASE_NotPresent;

    takeCallbacks(callbacks);
    const double r = getOutputToInputRatio();
    trace_write_detail(tlog, "getOutputToInputRatio() => %.3f\n", r);
    if (!makeHostSets(split, bufferSize)) return ASE_NoMemory;
    describeDeviceSet(split, bufferSize, r, device.type);
    if (route->link_target) link.command(kLinkOpenData);
    claimStream(split.num_outputs);

    // From here on a failure takes everything down again: a host that gives up after a
    // failed createBuffers need not call disposeBuffers, and must not leave this object
    // pinned in g_current_proxy.
    bool device_buffers = false;
    auto fail = [&](ASIOError code) {
        if (device_buffers) driver->disposeBuffers();
        teardownOwnBuffers();
        return code;
    };

    ASIOError result = driver->createBuffers(out.buffer_infos, split.num_outputs,
                                             static_cast<int32_t>(out.buffer_size), &out.callbacks);
    if (result != ASE_OK) return fail(result);
    device_buffers = true;
    if (!deviceHalvesPresent()) return fail(ASE_InvalidMode);
    // Packed output always has its DSD set, also when the host's DSD is packed directly.
    if (decision.out_mode == kOutPacked && !makeAuxOut(split, bufferSize, r))
        return fail(ASE_NoMemory);
    giveHostItsHalves(bufferInfos, numChannels);
    if (route->engine) {
        result = buildEngine(*route, split, bufferSize, r);
        if (result != ASE_OK) return fail(result);
    }
    applyRoute(*route);

    setDriverState(kDriverPrepared);
    return ASE_OK;
}

ASIOError asio_proxy_t::refuseMalformed(const ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                        int32_t bufferSize, const ASIOCallbacks* callbacks) {
    if (!bufferInfos || numChannels <= 0)
        return refuse(ASE_InvalidParameter, "no channels asked for");
    // The host is called for every half: without a buffer switch the device would play
    // whatever the halves held.
    if (!callbacks || (!callbacks->bufferSwitch && !callbacks->bufferSwitchTimeInfo))
        return refuse(ASE_InvalidParameter, "no buffer switch callback");
    // Sizes are the device's to offer (getBufferSize): none offers no frames.
    if (bufferSize <= 0) return refuse(ASE_InvalidMode, "buffer size not supported by the device");
    // A DSD half is bytes of 8 samples each.
    if (decision.inp_mode == kInpDsd && bufferSize % 8 != 0)
        return refuse(ASE_InvalidMode, "a DSD buffer size is a multiple of 8 samples");
    return ASE_OK;
}

ASIOError asio_proxy_t::refuseRequest(const ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                      int32_t bufferSize) {
    // Channels the device does not have, or one asked for twice.
    int32_t inputs = 0, outputs = 0;
    if (driver->getChannels(&inputs, &outputs) != ASE_OK) return ASE_NotPresent;
    for (int32_t k = 0; k < numChannels; ++k) {
        const ASIOBufferInfo& b = bufferInfos[k];
        if (b.channelNum < 0 || b.channelNum >= (b.isInput ? inputs : outputs))
            return refuse(ASE_InvalidParameter, "no such channel on the device");
        for (int32_t m = 0; m < k; ++m)
            if (bufferInfos[m].channelNum == b.channelNum &&
                (bufferInfos[m].isInput != ASIOFalse) == (b.isInput != ASIOFalse))
                return refuse(ASE_InvalidParameter, "a channel asked for twice");
    }
    // A size the device does not offer: asked before we allocate for it (2^30 frames would
    // take gigabytes and seconds before the device said no).
    int32_t smallest = 0, largest = 0, preferred = 0, granularity = 0;
    if (driver->getBufferSize(&smallest, &largest, &preferred, &granularity) == ASE_OK) {
        const double device_size = static_cast<double>(bufferSize) * getOutputToInputRatio();
        if (smallest > 0 && largest >= smallest &&
            (device_size < smallest || device_size > largest))
            return refuse(ASE_InvalidMode, "buffer size not supported by the device");
    }
    return ASE_OK;
}

void asio_proxy_t::takeCallbacks(const ASIOCallbacks* callbacks) {
    inp.setCallbacks(callbacks ? *callbacks : ASIOCallbacks{});
    out.setCallbacks(ASIOCallbacks{proxy_bufferSwitch, proxy_sampleRateDidChange, proxy_asioMessage,
                                   proxy_bufferSwitchTimeInfo});
    // A host that can take time info gets it whichever callback the device calls; one that
    // gave only one of the two gets that one.
    host_time_info = false;
    if (inp.callbacks.bufferSwitchTimeInfo) {
        const auto message = inp.callbacks.asioMessage;
        host_time_info =
            !inp.callbacks.bufferSwitch ||
            (message &&
             message(kAsioSelectorSupported, kAsioSupportsTimeInfo, nullptr, nullptr) == 1 &&
             message(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1);
    }
}

bool asio_proxy_t::makeHostSets(const channel_split_t& split, int32_t bufferSize) {
    const bool dsd = decision.inp_mode == kInpDsd;
    const int32_t host_type = dsd ? ASIOSTDSDInt8MSB1 : ASIOSTInt32LSB;
    inp.setNumChannels(split.num_outputs);
    inp.setBufferInfos(split.outputs);
    inp.setBufferSize(static_cast<uint64_t>(bufferSize));
    inp.setSampleType(host_type);
    trace_write_detail(tlog, dsd ? "inp.setSampleType(ASIOSTDSDInt8MSB1)\n"
                                 : "inp.setSampleType(ASIOSTInt32LSB)\n");
    inp_silent.setNumChannels(split.num_inputs);
    inp_silent.setBufferInfos(split.inputs);
    inp_silent.setBufferSize(static_cast<uint64_t>(bufferSize));
    inp_silent.setSampleType(host_type);
    if (inp.allocateBuffers() && inp_silent.allocateBuffers()) return true;
    inp.freeBuffers();
    inp_silent.freeBuffers();
    inp.setCallbacks(ASIOCallbacks{});
    return false;
}

void asio_proxy_t::describeDeviceSet(const channel_split_t& split, int32_t bufferSize, double r,
                                     ASIOSampleType device_type) {
    // The halves are the device's: it fills them in at its createBuffers.
    out.setNumChannels(split.num_outputs);
    out.setBufferInfos(split.outputs);
    for (int32_t j = 0; j < split.num_outputs; ++j)
        out.buffer_infos[j].buffers[0] = out.buffer_infos[j].buffers[1] = nullptr;
    out.setBufferSize(static_cast<uint64_t>(truncSize(bufferSize * r)));
    out.setSampleType(device_type);
    trace_write_detail(tlog, "out.setSampleType(%d)\n", device_type);
}

void asio_proxy_t::claimStream(int32_t num_outputs) {
    num_channels = num_outputs;
    g_current_proxy.store(this);
    owner->AddRef();  // ours for as long as the own buffers exist
    own_buffers = true;
    device_stale.store(false);
    resetCompanionWatch();
}

bool asio_proxy_t::deviceHalvesPresent() const {
    // The device's halves are written into by every buffer switch: a base driver that
    // reports success without them is not streamed to.
    for (int32_t j = 0; j < num_channels; ++j)
        if (!out.buffer_infos[j].buffers[0] || !out.buffer_infos[j].buffers[1]) return false;
    return true;
}

bool asio_proxy_t::makeAuxOut(const channel_split_t& split, int32_t bufferSize, double r) {
    aux_out.setRate(dopFactor() * out.sample_rate);
    aux_out.setNumChannels(split.num_outputs);
    aux_out.setBufferInfos(split.outputs);
    aux_out.setBufferSize(
        static_cast<uint64_t>(truncSize(static_cast<double>(dopFactor()) * bufferSize * r)));
    aux_out.setSampleType(ASIOSTDSDInt8MSB1);
    trace_write_detail(tlog, "aux_out.setSampleType(ASIOSTDSDInt8MSB1)\n");
    return aux_out.allocateBuffers();
}

void asio_proxy_t::giveHostItsHalves(ASIOBufferInfo* bufferInfos, int32_t numChannels) const {
    for (int32_t k = 0, o = 0, i = 0; k < numChannels; ++k) {
        const asio_buffers_t& from = bufferInfos[k].isInput ? inp_silent : inp;
        const int32_t j = bufferInfos[k].isInput ? i++ : o++;
        bufferInfos[k].buffers[0] = from.buffer_infos[j].buffers[0];
        bufferInfos[k].buffers[1] = from.buffer_infos[j].buffers[1];
    }
}

ASIOError asio_proxy_t::buildEngine(const route_t& route, const channel_split_t& split,
                                    int32_t bufferSize, double r) {
    trace_write_detail(tlog, "cnv2dsd.isActive() => true\n");
    if (route.engine_input == &asio_proxy_t::aux_inp) {
        // The companion's DSD at its own rate, copied in from the ring for the engine.
        aux_inp.setRate(decision.companion_rate);
        aux_inp.setNumChannels(split.num_outputs);
        aux_inp.setBufferInfos(split.outputs);
        const double size =
            out.sample_rate > 0 ? bufferSize * r * decision.companion_rate / out.sample_rate : 0.0;
        aux_inp.setBufferSize(static_cast<uint64_t>(truncSize(size)));
        aux_inp.setSampleType(ASIOSTDSDInt8MSB1);
        trace_write_detail(tlog, "aux_inp.setSampleType(ASIOSTDSDInt8MSB1)\n");
        if (!aux_inp.allocateBuffers()) return ASE_NoMemory;
    }
    cnv2dsd.setInput(&(this->*route.engine_input));
    cnv2dsd.setOutput(&(this->*route.engine_output));
    cnv2dsd.setUpsampling(upsamplingFilter());
    // Which filter takes the host's PCM up (none for DSD, which goes through the DSD filter).
    trace_write_detail(tlog, "cnv2dsd.setUpsampling(%s)\n",
                       decision.inp_mode != kInpPcm           ? "none: DSD input"
                       : upsamplingFilter() == kPcmFilterSinc ? "sinc"
                                                              : "linear");
    return cnv2dsd.build() ? ASE_OK : ASE_InvalidMode;
}

void asio_proxy_t::applyRoute(const route_t& route) {
    link_target = route.link_target ? &(this->*route.link_target) : nullptr;
    dop_source = route.dop_source ? &(this->*route.dop_source) : nullptr;
}

void asio_proxy_t::teardownOwnBuffers() {
    // The callbacks let go of us first: none is running, and none will find us, before the
    // sets they work on go.
    asio_proxy_t* expected = this;
    const bool held = g_current_proxy.compare_exchange_strong(expected, nullptr);
    awaitCallbacks();
    own_buffers = false;
    stop_unfinished = false;  // the device's dispose has ended the run, if it had not
    link_target = nullptr;
    dop_source = nullptr;
    inp.setCallbacks(ASIOCallbacks{});
    // Our own halves; out's are the base driver's, borrowed, and never freed by a set.
    inp.freeBuffers();
    inp_silent.freeBuffers();
    aux_inp.freeBuffers();
    aux_out.freeBuffers();
    // Type E's overload guard restarted a loop that ran away: say how often before the
    // counts go with the engine.
    if (const uint64_t resets = cnv2dsd.overloads())
        trace_write_detail(tlog, "cnv2dsd.overloads() => %llu\n", (unsigned long long)resets);
    cnv2dsd.release();
    // The device-side sizes go with the sets: a later session through the device's own
    // buffers starts from nothing, as a fresh one does.
    out.setBufferSize(0);
    aux_out.setBufferSize(0);
    aux_inp.setBufferSize(0);
    out.setNumChannels(0);
    host_time_info = false;
    device_stale.store(false);
    output_ready_pending.store(false);
    if (held) owner->Release();  // last: it may take the object, and this, with it
}

void asio_proxy_t::releaseStream() {
    // The host is gone: the device stops first, so that no callback can reach the host
    // after its Release, then everything goes as in disposeBuffers, whatever the device
    // answers. The last reference (ours) goes with the teardown.
    arrival.stop();
    driver->stop();
    driver->disposeBuffers();
    setDriverState(kDriverInitialized);
    teardownOwnBuffers();
}

// ------------------------------------------------------------------ the audio path

void asio_proxy_t::packDop(int32_t index, asio_buffers_t* source, asio_buffers_t* dest) {
    packDopFrames(index, source, dest, dest ? dest->buffer_size : 0);
}

void asio_proxy_t::packDopFrames(int32_t index, asio_buffers_t* source, asio_buffers_t* dest,
                                 uint64_t frames) {
    if (!source || !dest || (index != 0 && index != 1)) return;
    if (!source->isMsbFirst()) source->swapOrder(index);
    const int64_t w = dest->bytes_per_sample;
    if (decision.dsd_method < kMethodDop || decision.dsd_method > kMethodMarkerExD ||
        (w != 3 && w != 4))
        return;

    const int32_t channels =
        std::min({num_channels, source->channelsInUse(), dest->channelsInUse()});
    // Two DSD bytes per device sample: never read beyond the source's half.
    const uint64_t samples =
        std::min<uint64_t>({frames, dest->buffer_size, source->channelBytes() / 2});
    const bool alternate = decision.dsd_method != kMethodMarkerExD;
    const size_t lead = w == 4 ? 1 : 0;  // the zero byte of a 32-bit container
    // The alternating marker steps once per sample, the same for every channel: from the
    // first sample's on it is the next one and the one after by turns. Channel by channel,
    // each half is then walked in order with its pointers at hand.
    const uint8_t first = run.dop_marker;
    const uint8_t second = first == run.dop_marker_a ? run.dop_marker_b : run.dop_marker_a;
    const uint8_t third = second == run.dop_marker_a ? run.dop_marker_b : run.dop_marker_a;
    for (int32_t j = 0; j < channels; ++j) {
        const auto* src = static_cast<const uint8_t*>(source->buffer_infos[j].buffers[index]);
        uint8_t* dst = static_cast<uint8_t*>(dest->buffer_infos[j].buffers[index]);
        if (!src || !dst) continue;
        // The marker names the device's channel, which is what the DAC checks.
        const auto channel_marker =
            static_cast<uint8_t>(0xAA + 0x11 * dest->buffer_infos[j].channelNum);
        for (uint64_t i = 0; i < samples; ++i) {
            const uint8_t a = src[2 * i];
            const uint8_t b = src[2 * i + 1];
            uint8_t* s = dst + i * static_cast<uint64_t>(w);
            if (lead) s[0] = 0;
            if (alternate) {
                s[lead] = b;
                s[lead + 1] = a;
                s[lead + 2] = i == 0 ? first : (i & 1) ? second : third;
            } else {
                s[lead] = channel_marker;
                s[lead + 1] = b;
                s[lead + 2] = a;
            }
        }
    }
    if (alternate && samples > 0) run.dop_marker = (samples & 1) ? second : third;
    if (dest->isMsbFirst()) dest->swapOrder(index);
}

void asio_proxy_t::silenceHalf(int32_t index, uint64_t frames) {
    if (decision.out_mode == kOutPacked && dop_source) {
        dop_source->fillIdle(index);
        packDopFrames(index, dop_source, &out, frames);
        return;
    }
    // Idle bytes over no more than the frames the device's halves are known to hold.
    asio_buffers_t part = out;
    part.setBufferSize(std::min<uint64_t>(frames, out.buffer_size));
    part.fillIdle(index);
    if (!out.isMsbFirst()) part.swapOrder(index);
}

void asio_proxy_t::convertHalf(int32_t index, bool report) {
    bool failed = false;
    if (decision.inp_mode == kInpCompanion && link_target) failed = !copyCompanion(index, report);
    if (!failed && cnv2dsd.isActive()) failed = !cnv2dsd.process(index);
    if (failed && report && inp.callbacks.asioMessage) {
        inp.callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        inp.callbacks.asioMessage(kAsioResyncRequest, 0, nullptr, nullptr);
    }
    if (decision.out_mode == kOutPacked && dop_source) packDop(index, dop_source, &out);
}

void asio_proxy_t::callHost(int32_t index, ASIOBool directProcess, const ASIOTime* device_time) {
    if (!host_time_info || !inp.callbacks.bufferSwitchTimeInfo) {
        if (inp.callbacks.bufferSwitch) inp.callbacks.bufferSwitch(index, directProcess);
        return;
    }
    // The host's time info in its own units: its frames, its rate; the system time is
    // the device's.
    ASIOTime& t = host_time;
    std::memset(&t, 0, sizeof t);
    t.timeInfo.speed = 1.0;
    t.timeInfo.sampleRate = inp.sample_rate;
    t.timeInfo.flags = kSamplePositionValid | kSampleRateValid | kSpeedValid;
    asioFromU64(run.host_frames, t.timeInfo.samplePosition);
    if (device_time && (device_time->timeInfo.flags & kSystemTimeValid)) {
        t.timeInfo.systemTime = device_time->timeInfo.systemTime;
        t.timeInfo.flags |= kSystemTimeValid;
    } else {
        // A device that called plainly: its time stamp of the half, as a host would ask.
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        if (driver && driver->getSamplePosition(&position, &stamp) == ASE_OK) {
            t.timeInfo.systemTime = stamp;
            t.timeInfo.flags |= kSystemTimeValid;
        }
    }
    inp.callbacks.bufferSwitchTimeInfo(&t, index, directProcess);
}

void asio_proxy_t::processHalf(int32_t index, ASIOBool directProcess, const ASIOTime* device_time) {
    if ((!inp.callbacks.bufferSwitch && !inp.callbacks.bufferSwitchTimeInfo) ||
        (index != 0 && index != 1))
        return;
    // The device has announced another size: our sets no longer match its halves. It
    // gets idle frames, no more than either size, until the host re-creates the buffers.
    if (device_stale.load(std::memory_order_acquire)) {
        silenceHalf(index, stale_frames.load(std::memory_order_relaxed));
        return;
    }

    if (run.transition_active) {
        if (out.sample_rate > 0)
            run.transition_left -= static_cast<double>(out.buffer_size) / out.sample_rate;
        else run.transition_left = -1;
        // This half is still silent. The host is not called meanwhile, and its switches go
        // on in turn: the silence ends with a half 1, so that its first one is half 0.
        if (!(run.transition_left >= 0) && index == 1) run.transition_active = false;
        silenceHalf(index, out.buffer_size);
        return;
    }

    t_in_switch = this;
    callHost(index, directProcess, device_time);
    t_in_switch = nullptr;
    run.host_frames += inp.buffer_size;
    convertHalf(index, true);
    // The host asked for it inside its switch: the device hears of it once the half is ours.
    if (output_ready_pending.exchange(false)) output_ready_answer.store(driver->outputReady());
}

void asio_proxy_t::prefillHalf(int32_t index) {
    // What the host put into the half before start is what the device plays first. A
    // failure shows at the first switch; the host is not called back from inside start.
    if (run.transition_active) silenceHalf(index, out.buffer_size);
    else convertHalf(index, false);
}

int32_t asio_proxy_t::handleMessage(int32_t selector, int32_t value, void* message, double* opt) {
    bool reset = false;
    if (selector == kAsioBufferSizeChange) {
        const uint64_t device_frames = value > 0 ? static_cast<uint64_t>(value) : 0;
        value = truncSize(value / getOutputToInputRatio());
        // Our halves were made for the old size and the host keeps writing into them until
        // it re-creates the buffers: resizing the live sets would let the host, the engine
        // or the packer run past them. The device gets idle frames meanwhile, and the host
        // is asked to make its buffers again.
        if (own_buffers) {
            stale_frames.store(std::min<uint64_t>(device_frames, out.buffer_size),
                               std::memory_order_relaxed);
            device_stale.store(true, std::memory_order_release);
            reset = true;
        }
    }
    int32_t answer = 0;
    if (inp.callbacks.asioMessage) {
        answer = inp.callbacks.asioMessage(selector, value, message, opt);
        if (reset) inp.callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
    return answer;
}

void asio_proxy_t::handleRateChange(ASIOSampleRate rate) {
    // The host's rate follows through the ratio whether or not it listens for the news.
    if (!own_buffers || !(rate > 0) || !std::isfinite(rate)) return;
    const double r = getOutputToInputRatio();
    inp.setRate(rate / r);
    // The device side follows the device; the halves and their sizes stay.
    out.setRate(rate);
    device_rate = rate;
    if (aux_out.num_channels > 0) aux_out.setRate(rate * dopFactor());
    if (inp.callbacks.sampleRateDidChange) inp.callbacks.sampleRateDidChange(rate / r);
}

void proxy_bufferSwitch(int32_t index, ASIOBool directProcess) {
    const callback_scope_t scope;
    if (asio_proxy_t* proxy = g_current_proxy.load())
        proxy->processHalf(index, directProcess, nullptr);
}

ASIOTime* proxy_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess) {
    const callback_scope_t scope;
    if (asio_proxy_t* proxy = g_current_proxy.load())
        proxy->processHalf(index, directProcess, params);
    return params;
}

int32_t proxy_asioMessage(int32_t selector, int32_t value, void* message, double* opt) {
    const callback_scope_t scope;
    asio_proxy_t* proxy = g_current_proxy.load();
    return proxy ? proxy->handleMessage(selector, value, message, opt) : 0;
}

void proxy_sampleRateDidChange(ASIOSampleRate rate) {
    const callback_scope_t scope;
    if (asio_proxy_t* proxy = g_current_proxy.load()) proxy->handleRateChange(rate);
}
