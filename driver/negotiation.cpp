// Format negotiation: from the host's format requests, the companion's control block, the
// device table's row for the key rate and what the device takes, the modes, the engine's
// activity and options and the device-side rate.
#include <algorithm>
#include <cmath>
#include <vector>

#include "asio/rates.h"
#include "debug/trace_log.h"
#include "driver/asio_proxy.h"
#include "driver/modes.h"
#include "driver/saturate.h"

namespace {

trace_log_t* const tlog = &g_trace_log;

// A host rate in whole Hz; 0 for one that is not a whole number (44100.5 Hz has no row and
// is converted by nothing: truncated it would pass for another rate).
int64_t wholeRate(double rate) {
    const int64_t whole = truncRate(rate);
    return static_cast<double>(whole) == rate ? whole : 0;
}

bool isFamilyMultiple(double rate, int64_t base) {
    const int64_t whole = wholeRate(rate);
    return whole >= base && whole % base == 0;
}

// The family the host's rate belongs to.
int32_t familyOf(double inp_rate) {
    return isFamilyMultiple(inp_rate, kFamily48) ? kFamily48 : kFamily44;
}

// The DSD rate of the host's family at a DSD multiplier (1 for DSD64 ... 16 for DSD1024).
double dsdRateAt(double inp_rate, int32_t m) { return dsdRate(familyOf(inp_rate), 64 * m); }

// A row's output rate as a DSD multiplier; 0 when it names no DSD rate of the table.
int32_t multiplierFor(int32_t output_rate) {
    const int32_t m = output_rate / kDsd64Rate44;
    return m >= 1 && dsdRate(kFamily44, 64 * m) != 0 ? m : 0;
}

int32_t holdCodeFor(int32_t sample_hold) {
    return (sample_hold >= 1 && sample_hold <= 4) ? sample_hold - 1 : 1;
}

// Converter codes 1..8 ask for conversion: the modulators A..D in single precision, 5 type E
// (always double), 6..8 B..D in double precision.
bool rowConverts(const rate_config_t& row) { return row.converter >= 1 && row.converter <= 8; }

// The row's DSD mode as the way DSD reaches the device; "DSD", "-" and unknown codes are
// native DSD.
int32_t methodFor(int32_t dsd_mode) {
    switch (dsd_mode) {
    case kRowDsdDop: return kMethodDop;
    case kRowDsdMarkerAA: return kMethodMarkerAA;
    case kRowDsdMarkerExD: return kMethodMarkerExD;
    default: return kMethodNative;
    }
}

// One group of conversion options (for DSD or for PCM input) from the row, with its detail
// lines; a row that does not convert leaves the group as it was.
void loadGroup(const char* label, const rate_config_t& row, asio_proxy_t::conversion_t& group) {
    trace_write_detail(tlog, "OPT_%s_SDM => %d\n", label, row.converter);
    if (!rowConverts(row)) return;
    group.enabled = true;
    group.sdm = row.converter == kConverterTypeE ? kSdmTypeE : (row.converter - 1) % 4;
    group.precision = row.converter > 4;
    trace_write_detail(tlog, "OPT_%s_FS => %d\n", label, row.output_rate / kDsd64Rate44);
    group.fs = multiplierFor(row.output_rate);
    trace_write_detail(tlog, "OPT_%s_SH => %d\n", label, row.sample_hold);
    group.sh = holdCodeFor(row.sample_hold);
}

}  // namespace

int32_t asio_proxy_t::dopFactor() const {
    return (decision.dsd_out && decision.dsd_method != kMethodNative) ? kPackedDsdPerSample : 1;
}

void asio_proxy_t::ensureHostRate() {
    if (inp.sample_rate > 0 || !driver) return;
    ASIOSampleRate rate = 0;
    if (driver->getSampleRate(&rate) != ASE_OK || !(rate > 0) || !std::isfinite(rate)) return;
    device_rate = rate;
    // A device found in DSD while the host is in PCM: the host's rate is its family's base,
    // as a device that changes format moves its rate.
    const rate_info_t* info = rateInfo(rate);
    if (info && info->dsd && decision.inp_mode != kInpDsd) rate = info->family;
    inp.setRate(rate);
}

void asio_proxy_t::negotiateFormats() {
    // A callback may be running on the sets, modes and engine made for the current buffers
    // (ours, or the device's shared with the host: its getSamplePosition reads the rates);
    // what the host asks meanwhile is answered from that decision. The next createBuffers
    // (or the end of disposeBuffers) negotiates afresh.
    if (own_buffers || device_buffers) return;

    const bool companion_on = companionOn();
    // Until the host sets a rate, its rate is the one the device runs at now: a host that
    // never sets one plays at it.
    ensureHostRate();
    if (companion_on && decision.inp_mode == kInpPcm) decision.inp_mode = kInpCompanion;
    if (!companion_on && decision.inp_mode == kInpCompanion) decision.inp_mode = kInpPcm;

    loadOptions();

    if (decision.inp_mode == kInpPcm) {
        cnv2dsd.setActive(false);
        if (decision.pcm2dsd.enabled && (isFamilyMultiple(inp.sample_rate, kFamily44) ||
                                         isFamilyMultiple(inp.sample_rate, kFamily48)))
            cnv2dsd.setActive(true);
    } else {
        cnv2dsd.setActive(decision.dsd2dsd.enabled);
    }

    // The decision only: the device is put into it when the host sets a rate and in
    // createBuffers. Whether it takes it is checked below against what it said it takes.
    const bool dsd_wanted = decision.inp_mode == kInpDsd || companion_on || cnv2dsd.isActive();
    if (!dsd_wanted) decision.out_mode = kOutPcm;
    else if (decision.dsd_method != kMethodNative) decision.out_mode = kOutPacked;
    else decision.out_mode = kOutDsd;

    decision.dsd_out = decision.out_mode == kOutDsd || decision.out_mode == kOutPacked;
    applyOptions();
    fallBackToWhatTheDeviceTakes();
}

void asio_proxy_t::fallBackToWhatTheDeviceTakes() {
    if (!driver || decision.out_mode == kOutPcm) return;
    const double dsd_rate = out.sample_rate * dopFactor();
    // DSD packed into PCM needs a container rate that carries it: DSD1024 has none and is
    // never sent that way.
    const double container = dopContainerRate(dsd_rate);
    if (decision.out_mode == kOutDsd) {
        if (deviceAnswer(dsd_rate, true) == ASE_OK) return;
        // Native DSD refused: DoP carries the same stream if the device takes its rate.
        if (container > 0 && deviceAnswer(container, false) == ASE_OK) {
            trace_write_detail(tlog, "device refuses DSD at %.0f => DoP\n", dsd_rate);
            decision.dsd_method = kMethodDop;
            decision.out_mode = kOutPacked;
            decision.dsd_out = true;
            out.setRate(container);
            return;
        }
    } else if (container > 0 && deviceAnswer(container, false) == ASE_OK) {
        return;
    }
    // The host's own DSD has nowhere else to go: the rate questions say no.
    if (decision.inp_mode == kInpDsd) return;
    trace_write_detail(tlog, "device refuses DSD at %.0f => PCM\n", dsd_rate);
    decision.inp_mode = kInpPcm;  // the companion's stream cannot be played: the host's PCM is
    cnv2dsd.setActive(false);
    decision.out_mode = kOutPcm;
    decision.dsd_out = false;
    out.setRate(inp.sample_rate);
}

ASIOError asio_proxy_t::deviceAnswer(double rate, bool dsd) {
    if (!driver || !(rate > 0) || !std::isfinite(rate)) return ASE_NoClock;
    // In the format it is in, a question is only a question.
    if (dsd == device_dsd) return driver->canSampleRate(rate);
    // In the other one the probe answers; a question never switches the device to find
    // out. Before the probe (no init yet) nothing is known of the other format.
    if (!device_caps.probed) return ASE_NoClock;
    const std::vector<double>& rates = dsd ? device_caps.dsd_rates : device_caps.pcm_rates;
    return std::find(rates.begin(), rates.end(), rate) != rates.end() ? ASE_OK : ASE_NoClock;
}

void asio_proxy_t::probeDevice() {
    // A device with buffers may refuse a format change for that reason alone: it is asked
    // once they are gone.
    if (device_caps.probed || !driver || driver_state >= kDriverPrepared) return;
    device_caps = probeDeviceCaps(driver, &device_dsd);
    trace_write_detail(tlog, "device DSD format => %d, PCM rates => %d, DSD rates => %d\n",
                       device_caps.dsd_format ? 1 : 0,
                       static_cast<int>(device_caps.pcm_rates.size()),
                       static_cast<int>(device_caps.dsd_rates.size()));
}

ASIOError asio_proxy_t::putDeviceInFormat() {
    const bool want_dsd = decision.out_mode == kOutDsd;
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

ASIOError asio_proxy_t::putDeviceAtRate(bool always) {
    const double rate = out.sample_rate;
    // No rate known on either side (a device that does not tell its own): it stays where
    // it is, which is where a host that never sets a rate expects it.
    if (!(rate > 0)) return ASE_OK;
    if (!always && device_rate == rate) return ASE_OK;
    const ASIOError result = driver->setSampleRate(rate);
    if (result == ASE_OK) device_rate = rate;
    return result;
}

asio_proxy_t::kept_t asio_proxy_t::saveNegotiation() const {
    kept_t kept{decision, cnv2dsd.isActive(), {}, inp.sample_rate, out.sample_rate};
    std::copy(std::begin(cnv2dsd.options), std::end(cnv2dsd.options), kept.engine_options);
    return kept;
}

void asio_proxy_t::restoreNegotiation(const kept_t& kept) {
    decision = kept.decision;
    // The engine's choice and the rates live with the engine and the sets they drive.
    cnv2dsd.setActive(kept.engine_active);
    std::copy(std::begin(kept.engine_options), std::end(kept.engine_options), cnv2dsd.options);
    inp.setRate(kept.inp_rate);
    out.setRate(kept.out_rate);
}

int32_t asio_proxy_t::optionKeyRate() const {
    if (decision.inp_mode == kInpCompanion)
        return decision.companion_rate > 0 ? saturateToInt32(truncRate(decision.companion_rate))
                                           : kDsd64Rate44;
    // A rate that is no whole number has no row (no row's input rate is 0).
    return saturateToInt32(wholeRate(inp.sample_rate));
}

void asio_proxy_t::loadOptions() {
    const rate_config_t row = config.settings.rowFor(optionKeyRate());

    trace_write_detail(tlog, "OPT_DSD_METHOD => %d\n", row.dsd_mode);
    decision.dsd_method = methodFor(row.dsd_mode);

    decision.dsd2dsd.enabled = false;
    decision.pcm2dsd.enabled = false;
    // A row with only half of a conversion plays what comes as it comes; the trace says why,
    // as nothing else would.
    if (row.output_rate > 0 && !rowConverts(row))
        trace_write_detail(tlog, "row %d does not convert: output %d needs a converter\n",
                           row.input_rate, row.output_rate);
    else if (row.output_rate <= 0 && row.converter != 0)
        trace_write_detail(tlog, "row %d does not convert: converter %d needs an output rate\n",
                           row.input_rate, row.converter);
    // Without an output rate the row converts nothing; both groups keep their other values.
    if (row.output_rate <= 0) return;
    loadGroup("DSD2DSD", row, decision.dsd2dsd);
    loadGroup("PCM2DSD", row, decision.pcm2dsd);
}

void asio_proxy_t::applyOptions() {
    if (link.controlMapped()) {
        decision.companion_channels = link.control->channels;
        decision.companion_rate = link.control->dsd_rate;
    } else {
        decision.companion_channels = 0;
        decision.companion_rate = 0;
    }

    double rate = out.sample_rate;
    if (decision.inp_mode == kInpPcm) {
        if (cnv2dsd.isActive()) {
            if (decision.pcm2dsd.fs == 0) decision.pcm2dsd.fs = probeDsdMultiplier();
            rate = dsdRateAt(inp.sample_rate, decision.pcm2dsd.fs);
            cnv2dsd.setOption(cnv2dsd_t::kSlotModulator, decision.pcm2dsd.sdm);
            cnv2dsd.setOption(cnv2dsd_t::kSlotPrecision, decision.pcm2dsd.precision);
            cnv2dsd.setOption(cnv2dsd_t::kSlotHold, decision.pcm2dsd.sh);
        } else {
            rate = inp.sample_rate;
        }
    } else {
        const double source =
            decision.inp_mode == kInpCompanion ? decision.companion_rate : inp.sample_rate;
        if (cnv2dsd.isActive()) {
            if (decision.dsd2dsd.fs == 0) decision.dsd2dsd.fs = probeDsdMultiplier();
            rate = dsdRateAt(inp.sample_rate, decision.dsd2dsd.fs);
            // Same rate in and out: nothing to convert.
            if (rate == source) cnv2dsd.setActive(false);
        }
        if (cnv2dsd.isActive()) {
            cnv2dsd.setOption(cnv2dsd_t::kSlotModulator, decision.dsd2dsd.sdm);
            cnv2dsd.setOption(cnv2dsd_t::kSlotPrecision, decision.dsd2dsd.precision);
            cnv2dsd.setOption(cnv2dsd_t::kSlotHold, decision.dsd2dsd.sh);
        } else {
            rate = source;
        }
    }
    out.setRate(rate / dopFactor());
}

bool asio_proxy_t::packsHostDsd() {
    // The DSD rate the host goes to with the format (followHostFormat), the row of that rate,
    // and the DSD rate the device would get from it.
    const double rate = inp.sample_rate;
    const double dsd = rate >= kDsd64Rate44                          ? rate
                       : std::fmod(rate, kFamily48) == 0 && rate > 0 ? kDsd64Rate48
                                                                     : kDsd64Rate44;
    const rate_config_t row = config.settings.rowFor(saturateToInt32(truncRate(dsd)));
    const int32_t m = rowConverts(row) && row.output_rate > 0 ? multiplierFor(row.output_rate) : 0;
    const double device_dsd_rate = m > 0 ? dsdRateAt(dsd, m) : dsd;
    const double container = dopContainerRate(device_dsd_rate);
    const bool container_taken = container > 0 && deviceAnswer(container, false) == ASE_OK;
    // A row that packs DSD into PCM: ours, where the device takes the container's rate. A
    // native row: the device's own answer where it takes DSD at that rate, or where we do
    // not know yet (no probe); else the negotiation falls back to DoP, which is ours again.
    if (methodFor(row.dsd_mode) != kMethodNative) return container_taken;
    if (!device_caps.probed || deviceAnswer(device_dsd_rate, true) == ASE_OK) return false;
    return container_taken;
}

int32_t asio_proxy_t::probeDsdMultiplier() {
    if (!driver) return 1;
    // The highest DSD rate of the family the device takes, in the way it would get it:
    // packed, only as far as containers go.
    const bool packed = decision.out_mode == kOutPacked;
    int32_t accepted = 1;
    for (int32_t m : {1, 2, 4, 8, 16}) {
        const double dsd = dsdRateAt(inp.sample_rate, m);
        const double rate = packed ? dopContainerRate(dsd) : dsd;
        if (!(rate > 0) || deviceAnswer(rate, !packed) != ASE_OK) break;
        accepted = m;
    }
    return accepted;
}
