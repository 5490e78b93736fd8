// Format negotiation, our own buffer sets between host and device, and the callbacks the
// base driver calls while they exist: copy, conversion, packing into PCM and the silent
// transition after a change of output mode.
#include <algorithm>
#include <cmath>
#include <limits>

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

void CoASIO::negotiateFormats() {
    // A callback may be running on the sets, modes and engine made for the current buffers;
    // what the host asks meanwhile is answered from that decision. The next createBuffers
    // (or the end of disposeBuffers) negotiates afresh.
    if (own_buffers) return;

    const bool companion_on = link.controlMapped() && link.control->dsd_active != 0;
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

    const bool dsd_wanted = inp_mode == 1 || companion_on || cnv2dsd.isActive();
    if (out_mode == 1) {
        if (!dsd_wanted) {
            if (dsd_method == 0 && driver) {
                ASIOIoFormat format{};
                format.FormatType = kASIOPCMFormat;
                driver->future(kAsioSetIoFormat, &format);  // whatever it answers
            }
            out_mode = 0;
        }
    } else if (!dsd_wanted) {
        out_mode = 0;
    } else if (dsd_method != 0) {
        out_mode = 3;
    } else if (driver) {
        ASIOIoFormat format{};
        format.FormatType = kASIODSDFormat;
        if (driver->future(kAsioSetIoFormat, &format) == ASE_SUCCESS) out_mode = 1;
    }

    dsd_out = out_mode == 1 || out_mode == 3;
    applyOptions();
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
        if (driver->canSampleRate(m * base) != ASE_OK) break;
        accepted = m;
    }
    return accepted;
}

// ------------------------------------------------------------------ own buffers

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

    ASIOChannelInfo device{};
    device.channel = 0;
    device.isInput = ASIOFalse;
    if (driver->getChannelInfo(&device) != ASE_OK) return ASE_NotPresent;

    inp.setCallbacks(callbacks ? *callbacks : ASIOCallbacks{});
    out.setCallbacks(ASIOCallbacks{proxy_bufferSwitch, proxy_sampleRateDidChange,
                                   proxy_asioMessage, proxy_bufferSwitchTimeInfo});

    const double r = getOutputToInputRatio();
    trace_write_detail(tlog, "getOutputToInputRatio() => %.3f\n", r);

    inp.setNumChannels(numChannels);
    inp.setBufferInfos(bufferInfos);
    inp.setBufferSize(static_cast<uint64_t>(bufferSize));
    if (inp_mode == 1) {
        inp.setSampleType(ASIOSTDSDInt8MSB1);
        trace_write_detail(tlog, "inp.setSampleType(ASIOSTDSDInt8MSB1)\n");
    } else {
        inp.setSampleType(ASIOSTInt32LSB);
        trace_write_detail(tlog, "inp.setSampleType(ASIOSTInt32LSB)\n");
    }
    if (!inp.allocateBuffers()) {
        inp.freeBuffers();
        inp.setCallbacks(ASIOCallbacks{});
        return ASE_NoMemory;
    }

    out.setNumChannels(numChannels);
    out.setBufferInfos(bufferInfos);
    for (int32_t j = 0; j < numChannels; ++j)
        out.buffer_infos[j].buffers[0] = out.buffer_infos[j].buffers[1] = nullptr;
    out.setBufferSize(static_cast<uint64_t>(truncSize(bufferSize * r)));
    out.setSampleType(device.type);
    trace_write_detail(tlog, "out.setSampleType(%d)\n", device.type);

    if (inp_mode == 2) link.command(5);

    num_channels = numChannels;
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

    ASIOError result = driver->createBuffers(out.buffer_infos, numChannels,
                                             static_cast<int32_t>(out.buffer_size),
                                             &out.callbacks);
    if (result != ASE_OK) return fail(result);
    device_buffers = true;
    // The device's halves are written into by every buffer switch: a base driver that
    // reports success without them is not streamed to.
    for (int32_t j = 0; j < numChannels; ++j)
        if (!out.buffer_infos[j].buffers[0] || !out.buffer_infos[j].buffers[1])
            return fail(ASE_InvalidMode);

    if (out_mode == 3) {
        aux_out.setRate(dopFactor() * out.sample_rate);
        aux_out.setNumChannels(numChannels);
        aux_out.setBufferInfos(bufferInfos);
        aux_out.setBufferSize(static_cast<uint64_t>(
            truncSize(static_cast<double>(dopFactor()) * bufferSize * r)));
        aux_out.setSampleType(ASIOSTDSDInt8MSB1);
        trace_write_detail(tlog, "aux_out.setSampleType(ASIOSTDSDInt8MSB1)\n");
        if (!aux_out.allocateBuffers()) return fail(ASE_NoMemory);
    }

    for (int32_t j = 0; j < numChannels; ++j) {
        bufferInfos[j].buffers[0] = inp.buffer_infos[j].buffers[0];
        bufferInfos[j].buffers[1] = inp.buffer_infos[j].buffers[1];
    }

    if (cnv2dsd.isActive()) {
        trace_write_detail(tlog, "cnv2dsd.isActive() => true\n");
        if (inp_mode == 2) {
            aux_inp.setRate(companion_rate);
            aux_inp.setNumChannels(numChannels);
            aux_inp.setBufferInfos(bufferInfos);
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
    aux_inp.freeBuffers();
    aux_out.freeBuffers();
    cnv2dsd.release();
    CoASIO* expected = this;
    if (g_current_proxy.compare_exchange_strong(expected, nullptr)) Release();
}

// ------------------------------------------------------------------ the audio path

void CoASIO::packDop(int32_t index, asio_buffers_t* source, asio_buffers_t* dest) {
    if (!source || !dest || (index != 0 && index != 1)) return;
    if (!source->isMsbFirst()) source->swapOrder(index);
    const int64_t w = dest->bytes_per_sample;
    if (dsd_method < 1 || dsd_method > 3 || (w != 3 && w != 4)) return;

    const int32_t channels =
        std::min({num_channels, source->channelsInUse(), dest->channelsInUse()});
    // Two DSD bytes per device sample: never read beyond the source's half.
    const uint64_t samples = std::min<uint64_t>(dest->buffer_size, source->channelBytes() / 2);
    const bool alternate = dsd_method != 3;
    const size_t lead = w == 4 ? 1 : 0;  // the zero byte of a 32-bit container
    for (uint64_t i = 0; i < samples; ++i) {
        for (int32_t j = 0; j < channels; ++j) {
            const uint8_t* src = static_cast<const uint8_t*>(source->buffer_infos[j].buffers[index]);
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
                s[lead] = static_cast<uint8_t>(0xAA + 0x11 * j);
                s[lead + 1] = b;
                s[lead + 2] = a;
            }
        }
        if (alternate) dop_marker = dop_marker == dop_marker_a ? dop_marker_b : dop_marker_a;
    }
    if (dest->isMsbFirst()) dest->swapOrder(index);
}

void CoASIO::processHalf(int32_t index, ASIOBool directProcess) {
    if (!inp.callbacks.bufferSwitch || (index != 0 && index != 1)) return;
    // The device has announced another size: our sets no longer match its halves.
    if (device_stale.load(std::memory_order_relaxed)) return;

    if (transition_active) {
        if (out.sample_rate > 0)
            transition_left -= static_cast<double>(out.buffer_size) / out.sample_rate;
        else
            transition_left = -1;
        if (!(transition_left >= 0)) transition_active = false;  // this half is still silent
        if (out_mode == 3 && dop_source) {
            dop_source->fillIdle(index);
            packDop(index, dop_source, &out);
        } else {
            out.fillIdle(index);
            if (!out.isMsbFirst()) out.swapOrder(index);
        }
        return;
    }

    inp.callbacks.bufferSwitch(index, directProcess);

    bool failed = false;
    if (inp_mode == 2 && link_target)
        failed = !link.copyCompanionDsd(index, link_target, num_channels);
    if (!failed && cnv2dsd.isActive()) failed = !cnv2dsd.process(index);
    if (failed && inp.callbacks.asioMessage) {
        inp.callbacks.asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        inp.callbacks.asioMessage(kAsioResyncRequest, 0, nullptr, nullptr);
    }
    if (out_mode == 3 && dop_source) packDop(index, dop_source, &out);
}

int32_t CoASIO::handleMessage(int32_t selector, int32_t value, void* message, double* opt) {
    if (selector == kAsioBufferSizeChange) {
        value = truncSize(value / getOutputToInputRatio());
        // Our halves were made for the old size and the host keeps writing into them until
        // it re-creates the buffers: resizing the live sets would let the host, the engine
        // or the packer run past them. The sets stay as they are and the callback stops
        // touching halves until then.
        if (own_buffers) device_stale.store(true);
    }
    if (inp.callbacks.asioMessage) return inp.callbacks.asioMessage(selector, value, message, opt);
    return 0;
}

void CoASIO::handleRateChange(ASIOSampleRate rate) {
    if (!inp.callbacks.sampleRateDidChange) return;
    const double r = getOutputToInputRatio();
    inp.setRate(rate / r);
    // The device side follows the device; the halves and their sizes stay.
    out.setRate(rate);
    if (aux_out.num_channels > 0) aux_out.setRate(rate * dopFactor());
    inp.callbacks.sampleRateDidChange(rate / r);
}

void proxy_bufferSwitch(int32_t index, ASIOBool directProcess) {
    if (CoASIO* proxy = g_current_proxy.load()) proxy->processHalf(index, directProcess);
}

ASIOTime* proxy_bufferSwitchTimeInfo(ASIOTime* params, int32_t index, ASIOBool directProcess) {
    proxy_bufferSwitch(index, directProcess);
    return params;
}

int32_t proxy_asioMessage(int32_t selector, int32_t value, void* message, double* opt) {
    CoASIO* proxy = g_current_proxy.load();
    return proxy ? proxy->handleMessage(selector, value, message, opt) : 0;
}

void proxy_sampleRateDidChange(ASIOSampleRate rate) {
    if (CoASIO* proxy = g_current_proxy.load()) proxy->handleRateChange(rate);
}
