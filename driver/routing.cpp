// Format negotiation, our own buffer sets between host and device, and the callbacks the
// base driver calls while they exist: copy, conversion, packing into PCM and the silent
// transition after a change of output mode.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "debug/trace_log.h"
#include "driver/co_asio.h"

std::atomic<CoASIO*> g_current_proxy{nullptr};

namespace {

trace_log_t* const tlog = &g_trace_log;

constexpr int32_t kDsd64Base44 = 2822400;
constexpr int32_t kDsd64Base48 = 3072000;

// A rate from the host or the companion, truncated; anything that does not fit counts as 0.
int64_t truncRate(double rate) {
    if (!(rate > 0) || rate >= 9.0e15) return 0;
    return static_cast<int64_t>(rate);
}

int32_t truncSize(double v) {
    if (!(v > 0)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

bool isFamilyMultiple(int64_t rate, int64_t base) { return rate >= base && rate % base == 0; }

// The DSD64 rate of the family the host's rate belongs to.
double familyBase(double inp_rate) {
    return isFamilyMultiple(truncRate(inp_rate), 48000) ? kDsd64Base48 : kDsd64Base44;
}

int32_t multiplierFor(int32_t output_rate) {
    const int32_t m = output_rate / kDsd64Base44;
    return (m == 1 || m == 2 || m == 4 || m == 8) ? m : 0;
}

int32_t holdCodeFor(int32_t sample_hold) {
    return (sample_hold >= 1 && sample_hold <= 4) ? sample_hold - 1 : 1;
}

}  // namespace

// ------------------------------------------------------------------ negotiation

int32_t CoASIO::dopFactor() const { return (dsd_out && dsd_method != 0) ? 16 : 1; }

bool CoASIO::tableConverts() const {
    for (const rate_config_t& row : config.settings.device_config)
        if (row.output_rate > 0 && row.converter >= 1 && row.converter <= 8) return true;
    return false;
}

void CoASIO::ensureHostRate() {
    if (inp.sample_rate > 0 || !driver) return;
    ASIOSampleRate rate = 0;
    if (driver->getSampleRate(&rate) == ASE_OK && rate > 0 && std::isfinite(rate)) {
        inp.setRate(rate);
        device_rate = rate;
    }
}

void CoASIO::negotiateFormats() {
    // A callback may be running on the sets, modes and engine made for the current buffers;
    // what the host asks meanwhile is answered from that decision. The next createBuffers
    // (or the end of disposeBuffers) negotiates afresh.
    if (own_buffers) return;

    const bool companion_on = link.controlMapped() && link.control->dsd_active != 0;
    // Until the host sets a rate, its rate is the one the device runs at now; it is asked
    // for when the decision depends on it.
    if (companion_on || inp_mode == 1 || tableConverts()) ensureHostRate();
    if (companion_on && inp_mode == 0) inp_mode = 2;
    if (!companion_on && inp_mode == 2) inp_mode = 0;

    loadOptions();

    if (inp_mode == 0) {
        cnv2dsd.setActive(false);
        if (pcm2dsd_enabled) {
            const int64_t rate = truncRate(inp.sample_rate);
            if (isFamilyMultiple(rate, 44100) || isFamilyMultiple(rate, 48000))
                cnv2dsd.setActive(true);
        }
    } else {
        cnv2dsd.setActive(dsd2dsd_enabled);
    }

    // The decision only: the device is put into it when the host sets a rate and in
    // createBuffers. Whether it takes it is checked below against what it said it takes.
    const bool dsd_wanted = inp_mode == 1 || companion_on || cnv2dsd.isActive();
    if (!dsd_wanted)
        out_mode = 0;
    else if (dsd_method != 0)
        out_mode = 3;
    else
        out_mode = 1;

    dsd_out = out_mode == 1 || out_mode == 3;
    applyOptions();
    fallBackToWhatTheDeviceTakes();
}

void CoASIO::fallBackToWhatTheDeviceTakes() {
    if (!driver || out_mode == 0) return;
    const double dsd_rate = out.sample_rate * dopFactor();
    if (out_mode == 1) {
        if (deviceAnswer(dsd_rate, true) == ASE_OK) return;
        // Native DSD refused: DoP carries the same stream if the device takes its rate.
        if (deviceAnswer(dsd_rate / 16, false) == ASE_OK) {
            trace_write_detail(tlog, "device refuses DSD at %.0f => DoP\n", dsd_rate);
            dsd_method = 1;
            out_mode = 3;
            dsd_out = true;
            out.setRate(dsd_rate / 16);
            return;
        }
    } else if (deviceAnswer(out.sample_rate, false) == ASE_OK) {
        return;
    }
    // The host's own DSD has nowhere else to go: the rate questions say no.
    if (inp_mode == 1) return;
    trace_write_detail(tlog, "device refuses DSD at %.0f => PCM\n", dsd_rate);
    inp_mode = 0;  // the companion's stream cannot be played: the host's PCM is
    cnv2dsd.setActive(false);
    out_mode = 0;
    dsd_out = false;
    out.setRate(inp.sample_rate);
}

ASIOError CoASIO::deviceAnswer(double rate, bool dsd) {
    if (!driver || !(rate > 0) || !std::isfinite(rate)) return ASE_NoClock;
    // In the format it is in, a question is only a question.
    if (dsd == device_dsd) return driver->canSampleRate(rate);
    probeDevice();
    const std::vector<double>& rates = dsd ? device_caps.dsd_rates : device_caps.pcm_rates;
    return std::find(rates.begin(), rates.end(), rate) != rates.end() ? ASE_OK : ASE_NoClock;
}

void CoASIO::probeDevice() {
    // A device with buffers may refuse a format change for that reason alone: it is asked
    // once they are gone.
    if (device_caps.probed || !driver || driver_state >= 3) return;
    device_caps.probed = true;
    static constexpr double kPcmRates[] = {8000,   11025,  16000,  22050,   24000,  32000,
                                           44100,  48000,  64000,  88200,   96000,  176400,
                                           192000, 352800, 384000, 705600,  768000, 1411200,
                                           1536000};
    static constexpr double kDsdRates[] = {2822400,  3072000,  5644800,  6144000,
                                           11289600, 12288000, 22579200, 24576000};
    auto ask = [this](const auto& list, std::vector<double>& into) {
        into.clear();
        for (double r : list)
            if (driver->canSampleRate(r) == ASE_OK) into.push_back(r);
    };
    auto setFormat = [this](bool dsd) {
        ASIOIoFormat format{};
        format.FormatType = dsd ? kASIODSDFormat : kASIOPCMFormat;
        return driver->future(kAsioSetIoFormat, &format) == ASE_SUCCESS;
    };
    ASIOSampleRate before = 0;
    if (driver->getSampleRate(&before) != ASE_OK) before = 0;
    if (device_dsd) {
        device_caps.dsd_format = true;
        ask(kDsdRates, device_caps.dsd_rates);
        if (setFormat(false)) {
            ask(kPcmRates, device_caps.pcm_rates);
            setFormat(true);
        }
    } else {
        ask(kPcmRates, device_caps.pcm_rates);
        if (setFormat(true)) {
            device_caps.dsd_format = true;
            ask(kDsdRates, device_caps.dsd_rates);
            setFormat(false);
        }
    }
    // A device may move its rate with its format: it ends the probe where it began.
    ASIOSampleRate after = 0;
    if (before > 0 && driver->getSampleRate(&after) == ASE_OK && after != before)
        driver->setSampleRate(before);
    trace_write_detail(tlog, "device DSD format => %d, PCM rates => %d, DSD rates => %d\n",
                       device_caps.dsd_format ? 1 : 0,
                       static_cast<int>(device_caps.pcm_rates.size()),
                       static_cast<int>(device_caps.dsd_rates.size()));
}

ASIOError CoASIO::putDeviceInFormat() {
    const bool want_dsd = out_mode == 1;
    if (want_dsd == device_dsd) return ASE_OK;
    ASIOIoFormat format{};
    format.FormatType = want_dsd ? kASIODSDFormat : kASIOPCMFormat;
    const ASIOError result = driver->future(kAsioSetIoFormat, &format);
    // A device that knows no formats is in PCM whatever it answered.
    if (result == ASE_SUCCESS || !want_dsd) {
        device_dsd = want_dsd;
        device_rate = 0;  // a device may move its rate with its format
        return ASE_OK;
    }
    return ASE_NoClock;
}

ASIOError CoASIO::putDeviceAtRate(bool always) {
    const double rate = out.sample_rate;
    if (!always && rate > 0 && device_rate == rate) return ASE_OK;
    const ASIOError result = driver->setSampleRate(rate);
    if (result == ASE_OK) device_rate = rate;
    return result;
}

int32_t CoASIO::hostGranularity(int32_t g) const {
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
    return step > 2147483647 ? 2147483647 : static_cast<int32_t>(step);
}

CoASIO::negotiation_t CoASIO::saveNegotiation() const {
    negotiation_t n{};
    n.inp_mode = inp_mode;
    n.out_mode = out_mode;
    n.dsd_method = dsd_method;
    n.dsd_out = dsd_out;
    n.dsd2dsd_enabled = dsd2dsd_enabled;
    n.pcm2dsd_enabled = pcm2dsd_enabled;
    n.dsd2dsd_precision = dsd2dsd_precision;
    n.pcm2dsd_precision = pcm2dsd_precision;
    n.dsd2dsd_sdm = dsd2dsd_sdm;
    n.dsd2dsd_fs = dsd2dsd_fs;
    n.dsd2dsd_sh = dsd2dsd_sh;
    n.pcm2dsd_sdm = pcm2dsd_sdm;
    n.pcm2dsd_fs = pcm2dsd_fs;
    n.pcm2dsd_sh = pcm2dsd_sh;
    n.engine_active = cnv2dsd.isActive();
    for (int32_t i = 0; i < cnv2dsd_t::kOptionSlots; ++i) n.engine_options[i] = cnv2dsd.options[i];
    n.inp_rate = inp.sample_rate;
    n.out_rate = out.sample_rate;
    n.companion_rate = companion_rate;
    n.companion_channels = companion_channels;
    return n;
}

void CoASIO::restoreNegotiation(const negotiation_t& n) {
    inp_mode = n.inp_mode;
    out_mode = n.out_mode;
    dsd_method = n.dsd_method;
    dsd_out = n.dsd_out;
    dsd2dsd_enabled = n.dsd2dsd_enabled;
    pcm2dsd_enabled = n.pcm2dsd_enabled;
    dsd2dsd_precision = n.dsd2dsd_precision;
    pcm2dsd_precision = n.pcm2dsd_precision;
    dsd2dsd_sdm = n.dsd2dsd_sdm;
    dsd2dsd_fs = n.dsd2dsd_fs;
    dsd2dsd_sh = n.dsd2dsd_sh;
    pcm2dsd_sdm = n.pcm2dsd_sdm;
    pcm2dsd_fs = n.pcm2dsd_fs;
    pcm2dsd_sh = n.pcm2dsd_sh;
    cnv2dsd.setActive(n.engine_active);
    for (int32_t i = 0; i < cnv2dsd_t::kOptionSlots; ++i) cnv2dsd.options[i] = n.engine_options[i];
    inp.setRate(n.inp_rate);
    out.setRate(n.out_rate);
    companion_rate = n.companion_rate;
    companion_channels = n.companion_channels;
}

void CoASIO::loadOptions() {
    int32_t key;
    if (inp_mode == 2)
        key = companion_rate > 0 ? static_cast<int32_t>(std::min<int64_t>(
                                       truncRate(companion_rate), 2147483647))
                                 : kDsd64Base44;
    else
        key = static_cast<int32_t>(std::min<int64_t>(truncRate(inp.sample_rate), 2147483647));
    const rate_config_t row = config.settings.rowFor(key);

    trace_write_detail(tlog, "OPT_DSD_METHOD => %d\n", row.dsd_mode);
    dsd_method = (row.dsd_mode >= 2 && row.dsd_mode <= 4) ? row.dsd_mode - 1 : 0;

    dsd2dsd_enabled = false;
    pcm2dsd_enabled = false;
    if (row.output_rate <= 0) return;
    const bool converts = row.converter >= 1 && row.converter <= 8;

    trace_write_detail(tlog, "OPT_DSD2DSD_SDM => %d\n", row.converter);
    if (converts) {
        dsd2dsd_enabled = true;
        dsd2dsd_sdm = (row.converter - 1) % 4;
        dsd2dsd_precision = row.converter > 4;
        trace_write_detail(tlog, "OPT_DSD2DSD_FS => %d\n", row.output_rate / kDsd64Base44);
        dsd2dsd_fs = multiplierFor(row.output_rate);
        trace_write_detail(tlog, "OPT_DSD2DSD_SH => %d\n", row.sample_hold);
        dsd2dsd_sh = holdCodeFor(row.sample_hold);
    }

    trace_write_detail(tlog, "OPT_PCM2DSD_SDM => %d\n", row.converter);
    if (!converts) return;
    pcm2dsd_enabled = true;
    pcm2dsd_sdm = (row.converter - 1) % 4;
    pcm2dsd_precision = row.converter > 4;
    trace_write_detail(tlog, "OPT_PCM2DSD_FS => %d\n", row.output_rate / kDsd64Base44);
    pcm2dsd_fs = multiplierFor(row.output_rate);
    trace_write_detail(tlog, "OPT_PCM2DSD_SH => %d\n", row.sample_hold);
    pcm2dsd_sh = holdCodeFor(row.sample_hold);
}

void CoASIO::applyOptions() {
    if (link.controlMapped()) {
        companion_channels = link.control->channels;
        companion_rate = link.control->dsd_rate;
    } else {
        companion_channels = 0;
        companion_rate = 0;
    }

    const double base = familyBase(inp.sample_rate);
    double rate = out.sample_rate;
    if (inp_mode == 0) {
        if (cnv2dsd.isActive()) {
            if (pcm2dsd_fs == 0) pcm2dsd_fs = probeDsdMultiplier();
            rate = base * pcm2dsd_fs;
            cnv2dsd.setOption(cnv2dsd_t::kSlotModulator, pcm2dsd_sdm);
            cnv2dsd.setOption(cnv2dsd_t::kSlotPrecision, pcm2dsd_precision);
            cnv2dsd.setOption(cnv2dsd_t::kSlotHold, pcm2dsd_sh);
        } else {
            rate = inp.sample_rate;
        }
    } else {
        const double source = inp_mode == 2 ? companion_rate : inp.sample_rate;
        if (cnv2dsd.isActive()) {
            if (dsd2dsd_fs == 0) dsd2dsd_fs = probeDsdMultiplier();
            rate = base * dsd2dsd_fs;
            // Same rate in and out: nothing to convert.
            if (rate == source) cnv2dsd.setActive(false);
        }
        if (cnv2dsd.isActive()) {
            cnv2dsd.setOption(cnv2dsd_t::kSlotModulator, dsd2dsd_sdm);
            cnv2dsd.setOption(cnv2dsd_t::kSlotPrecision, dsd2dsd_precision);
            cnv2dsd.setOption(cnv2dsd_t::kSlotHold, dsd2dsd_sh);
        } else {
            rate = source;
        }
    }
    out.setRate(rate / dopFactor());
}

int32_t CoASIO::probeDsdMultiplier() {
    double base = familyBase(inp.sample_rate);
    if (out_mode == 3) base *= 0.0625;
    if (!driver) return 1;
    int32_t accepted = 1;
    for (int32_t m : {1, 2, 4, 8}) {
        if (deviceAnswer(m * base, out_mode != 3) != ASE_OK) break;
        accepted = m;
    }
    return accepted;
}

// ------------------------------------------------------------------ own buffers

namespace {
// The callback thread is inside this object's buffer switch: calls the host makes from
// there (disposeBuffers, outputReady) are told apart from its other calls.
thread_local const CoASIO* t_in_switch = nullptr;
}  // namespace

bool CoASIO::insideBufferSwitch() const { return t_in_switch == this; }

ASIOError CoASIO::createOwnBuffers(ASIOBufferInfo* bufferInfos, int32_t numChannels,
                                   int32_t bufferSize, ASIOCallbacks* callbacks) {
    // The sets hold 8 descriptors; a request they cannot describe is refused before any
    // of them changes.
    if (!bufferInfos || bufferSize <= 0 || numChannels < 0 ||
        numChannels > asio_buffers_t::kMaxChannels)
        return ASE_InvalidParameter;
    // Callbacks carry no context: while another object (or an earlier set of ours) owns
    // them, a second set of own buffers could not be served.
    if (g_current_proxy.load() != nullptr) return ASE_InvalidMode;

    // Outputs go through the sets to the device; the host's inputs get silent halves of
    // their own and the device's inputs are not asked for at all.
    ASIOBufferInfo outputs[asio_buffers_t::kMaxChannels] = {};
    ASIOBufferInfo inputs[asio_buffers_t::kMaxChannels] = {};
    int32_t num_outputs = 0, num_inputs = 0;
    for (int32_t k = 0; k < numChannels; ++k) {
        if (bufferInfos[k].isInput)
            inputs[num_inputs++] = bufferInfos[k];
        else
            outputs[num_outputs++] = bufferInfos[k];
    }
    if (num_outputs == 0) return ASE_InvalidMode;

    ASIOChannelInfo device{};
    device.channel = 0;
    device.isInput = ASIOFalse;
    if (driver->getChannelInfo(&device) != ASE_OK) return ASE_NotPresent;

    inp.setCallbacks(callbacks ? *callbacks : ASIOCallbacks{});
    out.setCallbacks(ASIOCallbacks{proxy_bufferSwitch, proxy_sampleRateDidChange,
                                   proxy_asioMessage, proxy_bufferSwitchTimeInfo});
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

    const double r = getOutputToInputRatio();
    trace_write_detail(tlog, "getOutputToInputRatio() => %.3f\n", r);

    const int32_t host_type = inp_mode == 1 ? ASIOSTDSDInt8MSB1 : ASIOSTInt32LSB;
    inp.setNumChannels(num_outputs);
    inp.setBufferInfos(outputs);
    inp.setBufferSize(static_cast<uint64_t>(bufferSize));
    inp.setSampleType(host_type);
    trace_write_detail(tlog, inp_mode == 1 ? "inp.setSampleType(ASIOSTDSDInt8MSB1)\n"
                                           : "inp.setSampleType(ASIOSTInt32LSB)\n");
    inp_silent.setNumChannels(num_inputs);
    inp_silent.setBufferInfos(inputs);
    inp_silent.setBufferSize(static_cast<uint64_t>(bufferSize));
    inp_silent.setSampleType(host_type);
    if (!inp.allocateBuffers() || !inp_silent.allocateBuffers()) {
        inp.freeBuffers();
        inp_silent.freeBuffers();
        inp.setCallbacks(ASIOCallbacks{});
        return ASE_NoMemory;
    }

    out.setNumChannels(num_outputs);
    out.setBufferInfos(outputs);
    for (int32_t j = 0; j < num_outputs; ++j)
        out.buffer_infos[j].buffers[0] = out.buffer_infos[j].buffers[1] = nullptr;
    out.setBufferSize(static_cast<uint64_t>(truncSize(bufferSize * r)));
    out.setSampleType(device.type);
    trace_write_detail(tlog, "out.setSampleType(%d)\n", device.type);

    if (inp_mode == 2) link.command(5);

    num_channels = num_outputs;
    g_current_proxy.store(this);
    AddRef();  // ours for as long as the own buffers exist
    own_buffers = true;
    device_stale.store(false);

    // From here on a failure takes everything down again: a host that gives up after a
    // failed createBuffers need not call disposeBuffers, and must not leave this object
    // pinned in g_current_proxy.
    bool device_buffers = false;
    auto fail = [&](ASIOError code) {
        if (device_buffers) driver->disposeBuffers();
        teardownOwnBuffers();
        return code;
    };

    ASIOError result = driver->createBuffers(out.buffer_infos, num_outputs,
                                             static_cast<int32_t>(out.buffer_size),
                                             &out.callbacks);
    if (result != ASE_OK) return fail(result);
    device_buffers = true;
    // The device's halves are written into by every buffer switch: a base driver that
    // reports success without them is not streamed to.
    for (int32_t j = 0; j < num_outputs; ++j)
        if (!out.buffer_infos[j].buffers[0] || !out.buffer_infos[j].buffers[1])
            return fail(ASE_InvalidMode);

    if (out_mode == 3) {
        aux_out.setRate(dopFactor() * out.sample_rate);
        aux_out.setNumChannels(num_outputs);
        aux_out.setBufferInfos(outputs);
        aux_out.setBufferSize(static_cast<uint64_t>(
            truncSize(static_cast<double>(dopFactor()) * bufferSize * r)));
        aux_out.setSampleType(ASIOSTDSDInt8MSB1);
        trace_write_detail(tlog, "aux_out.setSampleType(ASIOSTDSDInt8MSB1)\n");
        if (!aux_out.allocateBuffers()) return fail(ASE_NoMemory);
    }

    for (int32_t k = 0, o = 0, i = 0; k < numChannels; ++k) {
        const asio_buffers_t& from = bufferInfos[k].isInput ? inp_silent : inp;
        const int32_t j = bufferInfos[k].isInput ? i++ : o++;
        bufferInfos[k].buffers[0] = from.buffer_infos[j].buffers[0];
        bufferInfos[k].buffers[1] = from.buffer_infos[j].buffers[1];
    }

    if (cnv2dsd.isActive()) {
        trace_write_detail(tlog, "cnv2dsd.isActive() => true\n");
        if (inp_mode == 2) {
            aux_inp.setRate(companion_rate);
            aux_inp.setNumChannels(num_outputs);
            aux_inp.setBufferInfos(outputs);
            const double size = out.sample_rate > 0
                                    ? bufferSize * r * companion_rate / out.sample_rate
                                    : 0.0;
            aux_inp.setBufferSize(static_cast<uint64_t>(truncSize(size)));
            aux_inp.setSampleType(ASIOSTDSDInt8MSB1);
            trace_write_detail(tlog, "aux_inp.setSampleType(ASIOSTDSDInt8MSB1)\n");
            if (!aux_inp.allocateBuffers()) return fail(ASE_NoMemory);
        }
        cnv2dsd.setInput(inp_mode == 2 ? &aux_inp : &inp);
        cnv2dsd.setOutput(out_mode == 1 ? &out : out_mode == 3 ? &aux_out : nullptr);
        if (!cnv2dsd.build()) return fail(ASE_InvalidMode);
    }

    const bool active = cnv2dsd.isActive();
    link_target = nullptr;
    dop_source = nullptr;
    if (out_mode == 3 && (inp_mode == 0 || inp_mode == 1) && active) {
        dop_source = &aux_out;
    } else if (inp_mode == 1 && out_mode == 3) {
        dop_source = &inp;
    } else if (inp_mode == 2 && out_mode == 1) {
        link_target = active ? &aux_inp : &out;
    } else if (inp_mode == 2 && out_mode == 3) {
        link_target = active ? &aux_inp : &aux_out;
        dop_source = &aux_out;
    }

    setDriverState(3);
    return ASE_OK;
}

void CoASIO::teardownOwnBuffers() {
    own_buffers = false;
    link_target = nullptr;
    dop_source = nullptr;
    inp.setCallbacks(ASIOCallbacks{});
    // Our own halves, never out's (those were the base driver's).
    inp.freeBuffers();
    inp_silent.freeBuffers();
    aux_inp.freeBuffers();
    aux_out.freeBuffers();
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
    CoASIO* expected = this;
    if (g_current_proxy.compare_exchange_strong(expected, nullptr)) Release();
}

void CoASIO::releaseStream() {
    // The host is gone: the device stops first, so that no callback can reach the host
    // after its Release, then everything goes as in disposeBuffers, whatever the device
    // answers. The last reference (ours) goes with the teardown.
    driver->stop();
    driver->disposeBuffers();
    setDriverState(2);
    teardownOwnBuffers();
}

// ------------------------------------------------------------------ the audio path

void CoASIO::packDop(int32_t index, asio_buffers_t* source, asio_buffers_t* dest) {
    packDopFrames(index, source, dest, dest ? dest->buffer_size : 0);
}

void CoASIO::packDopFrames(int32_t index, asio_buffers_t* source, asio_buffers_t* dest,
                           uint64_t frames) {
    if (!source || !dest || (index != 0 && index != 1)) return;
    if (!source->isMsbFirst()) source->swapOrder(index);
    const int64_t w = dest->bytes_per_sample;
    if (dsd_method < 1 || dsd_method > 3 || (w != 3 && w != 4)) return;

    const int32_t channels =
        std::min({num_channels, source->channelsInUse(), dest->channelsInUse()});
    // Two DSD bytes per device sample: never read beyond the source's half.
    const uint64_t samples = std::min<uint64_t>(
        {frames, dest->buffer_size, source->channelBytes() / 2});
    const bool alternate = dsd_method != 3;
    const size_t lead = w == 4 ? 1 : 0;  // the zero byte of a 32-bit container
    for (uint64_t i = 0; i < samples; ++i) {
        for (int32_t j = 0; j < channels; ++j) {
            const auto* src = static_cast<const uint8_t*>(source->buffer_infos[j].buffers[index]);
            uint8_t* dst = static_cast<uint8_t*>(dest->buffer_infos[j].buffers[index]);
            if (!src || !dst) continue;
            const uint8_t a = src[2 * i];
            const uint8_t b = src[2 * i + 1];
            uint8_t* s = dst + i * static_cast<uint64_t>(w);
            if (lead) s[0] = 0;
            if (alternate) {
                s[lead] = b;
                s[lead + 1] = a;
                s[lead + 2] = dop_marker;
            } else {
                // The marker names the device's channel, which is what the DAC checks.
                s[lead] = static_cast<uint8_t>(0xAA + 0x11 * dest->buffer_infos[j].channelNum);
                s[lead + 1] = b;
                s[lead + 2] = a;
            }
        }
        if (alternate) dop_marker = dop_marker == dop_marker_a ? dop_marker_b : dop_marker_a;
    }
    if (dest->isMsbFirst()) dest->swapOrder(index);
}

void CoASIO::silenceHalf(int32_t index, uint64_t frames) {
    if (out_mode == 3 && dop_source) {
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

void CoASIO::convertHalf(int32_t index, bool report) {
    bool failed = false;
    if (inp_mode == 2 && link_target)
        failed = !link.copyCompanionDsd(index, link_target, num_channels);
    if (!failed && cnv2dsd.isActive()) failed = !cnv2dsd.process(index);
    if (failed && report && inp.callbacks.asioMessage) {
        inp.callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        inp.callbacks.asioMessage(kAsioResyncRequest, 0, nullptr, nullptr);
    }
    if (out_mode == 3 && dop_source) packDop(index, dop_source, &out);
}

void CoASIO::callHost(int32_t index, ASIOBool directProcess, const ASIOTime* device_time) {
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
    asioFromU64(host_frames, t.timeInfo.samplePosition);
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

void CoASIO::processHalf(int32_t index, ASIOBool directProcess, const ASIOTime* device_time) {
    if ((!inp.callbacks.bufferSwitch && !inp.callbacks.bufferSwitchTimeInfo) ||
        (index != 0 && index != 1))
        return;
    // The device has announced another size: our sets no longer match its halves. It
    // gets idle frames, no more than either size, until the host re-creates the buffers.
    if (device_stale.load(std::memory_order_acquire)) {
        silenceHalf(index, stale_frames.load(std::memory_order_relaxed));
        return;
    }

    if (transition_active) {
        if (out.sample_rate > 0)
            transition_left -= static_cast<double>(out.buffer_size) / out.sample_rate;
        else
            transition_left = -1;
        if (!(transition_left >= 0)) transition_active = false;  // this half is still silent
        silenceHalf(index, out.buffer_size);
        return;
    }

    t_in_switch = this;
    callHost(index, directProcess, device_time);
    t_in_switch = nullptr;
    host_frames += inp.buffer_size;
    convertHalf(index, true);
    // The host asked for it inside its switch: the device hears of it once the half is ours.
    if (output_ready_pending.exchange(false)) output_ready_answer.store(driver->outputReady());
}

void CoASIO::prefillHalf(int32_t index) {
    // What the host put into the half before start is what the device plays first. A
    // failure shows at the first switch; the host is not called back from inside start.
    if (transition_active)
        silenceHalf(index, out.buffer_size);
    else
        convertHalf(index, false);
}

int32_t CoASIO::handleMessage(int32_t selector, int32_t value, void* message, double* opt) {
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

void CoASIO::handleRateChange(ASIOSampleRate rate) {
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
    if (CoASIO* proxy = g_current_proxy.load()) proxy->processHalf(index, directProcess, nullptr);
}

ASIOTime* proxy_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess) {
    if (CoASIO* proxy = g_current_proxy.load()) proxy->processHalf(index, directProcess, params);
    return params;
}

int32_t proxy_asioMessage(int32_t selector, int32_t value, void* message, double* opt) {
    CoASIO* proxy = g_current_proxy.load();
    return proxy ? proxy->handleMessage(selector, value, message, opt) : 0;
}

void proxy_sampleRateDidChange(ASIOSampleRate rate) {
    if (CoASIO* proxy = g_current_proxy.load()) proxy->handleRateChange(rate);
}
