// Format negotiation: from the host's format requests, the companion's control block, the
// device table's row for the key rate and what the device takes, the modes, the engine's
// activity and options and the device-side rate.
#include <algorithm>
#include <cmath>
#include <vector>

#include "debug/trace_log.h"
#include "driver/asio_proxy.h"
#include "driver/modes.h"
#include "driver/saturate.h"

namespace {

trace_log_t* const tlog = &g_trace_log;

constexpr int32_t kDsd64Base44 = 2822400;
constexpr int32_t kDsd64Base48 = 3072000;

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
void loadGroup(const char* label, const rate_config_t& row, bool& enabled, int32_t& sdm,
               bool& precision, int32_t& fs, int32_t& sh) {
    trace_write_detail(tlog, "OPT_%s_SDM => %d\n", label, row.converter);
    if (!rowConverts(row)) return;
    enabled = true;
    sdm = row.converter == kConverterTypeE ? kSdmTypeE : (row.converter - 1) % 4;
    precision = row.converter > 4;
    trace_write_detail(tlog, "OPT_%s_FS => %d\n", label, row.output_rate / kDsd64Base44);
    fs = multiplierFor(row.output_rate);
    trace_write_detail(tlog, "OPT_%s_SH => %d\n", label, row.sample_hold);
    sh = holdCodeFor(row.sample_hold);
}

}  // namespace

int32_t asio_proxy_t::dopFactor() const {
    return (dsd_out && dsd_method != kMethodNative) ? kPackedDsdPerSample : 1;
}

bool asio_proxy_t::tableConverts() const {
    for (const rate_config_t& row : config.settings.device_config)
        if (row.output_rate > 0 && rowConverts(row)) return true;
    return false;
}

void asio_proxy_t::ensureHostRate() {
    if (inp.sample_rate > 0 || !driver) return;
    ASIOSampleRate rate = 0;
    if (driver->getSampleRate(&rate) == ASE_OK && rate > 0 && std::isfinite(rate)) {
        inp.setRate(rate);
        device_rate = rate;
    }
}

void asio_proxy_t::negotiateFormats() {
    // A callback may be running on the sets, modes and engine made for the current buffers;
    // what the host asks meanwhile is answered from that decision. The next createBuffers
    // (or the end of disposeBuffers) negotiates afresh.
    if (own_buffers) return;

    const bool companion_on = companionOn();
    // Until the host sets a rate, its rate is the one the device runs at now; it is asked
    // for when the decision depends on it.
    if (companion_on || inp_mode == kInpDsd || tableConverts()) ensureHostRate();
    if (companion_on && inp_mode == kInpPcm) inp_mode = kInpCompanion;
    if (!companion_on && inp_mode == kInpCompanion) inp_mode = kInpPcm;

    loadOptions();

    if (inp_mode == kInpPcm) {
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
    const bool dsd_wanted = inp_mode == kInpDsd || companion_on || cnv2dsd.isActive();
    if (!dsd_wanted) out_mode = kOutPcm;
    else if (dsd_method != kMethodNative) out_mode = kOutPacked;
    else out_mode = kOutDsd;

    dsd_out = out_mode == kOutDsd || out_mode == kOutPacked;
    applyOptions();
    fallBackToWhatTheDeviceTakes();
}

void asio_proxy_t::fallBackToWhatTheDeviceTakes() {
    if (!driver || out_mode == kOutPcm) return;
    const double dsd_rate = out.sample_rate * dopFactor();
    if (out_mode == kOutDsd) {
        if (deviceAnswer(dsd_rate, true) == ASE_OK) return;
        // Native DSD refused: DoP carries the same stream if the device takes its rate.
        if (deviceAnswer(dsd_rate / kPackedDsdPerSample, false) == ASE_OK) {
            trace_write_detail(tlog, "device refuses DSD at %.0f => DoP\n", dsd_rate);
            dsd_method = kMethodDop;
            out_mode = kOutPacked;
            dsd_out = true;
            out.setRate(dsd_rate / kPackedDsdPerSample);
            return;
        }
    } else if (deviceAnswer(out.sample_rate, false) == ASE_OK) {
        return;
    }
    // The host's own DSD has nowhere else to go: the rate questions say no.
    if (inp_mode == kInpDsd) return;
    trace_write_detail(tlog, "device refuses DSD at %.0f => PCM\n", dsd_rate);
    inp_mode = kInpPcm;  // the companion's stream cannot be played: the host's PCM is
    cnv2dsd.setActive(false);
    out_mode = kOutPcm;
    dsd_out = false;
    out.setRate(inp.sample_rate);
}

ASIOError asio_proxy_t::deviceAnswer(double rate, bool dsd) {
    if (!driver || !(rate > 0) || !std::isfinite(rate)) return ASE_NoClock;
    // In the format it is in, a question is only a question.
    if (dsd == device_dsd) return driver->canSampleRate(rate);
    probeDevice();
    const std::vector<double>& rates = dsd ? device_caps.dsd_rates : device_caps.pcm_rates;
    return std::find(rates.begin(), rates.end(), rate) != rates.end() ? ASE_OK : ASE_NoClock;
}

void asio_proxy_t::probeDevice() {
    // A device with buffers may refuse a format change for that reason alone: it is asked
    // once they are gone.
    if (device_caps.probed || !driver || driver_state >= kDriverPrepared) return;
    device_caps.probed = true;
    static constexpr double kPcmRates[] = {8000,   11025,  16000,  22050,   24000,  32000,  44100,
                                           48000,  64000,  88200,  96000,   176400, 192000, 352800,
                                           384000, 705600, 768000, 1411200, 1536000};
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

ASIOError asio_proxy_t::putDeviceInFormat() {
    const bool want_dsd = out_mode == kOutDsd;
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
    if (!always && rate > 0 && device_rate == rate) return ASE_OK;
    const ASIOError result = driver->setSampleRate(rate);
    if (result == ASE_OK) device_rate = rate;
    return result;
}

asio_proxy_t::negotiation_t asio_proxy_t::saveNegotiation() const {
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

void asio_proxy_t::restoreNegotiation(const negotiation_t& n) {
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

int32_t asio_proxy_t::optionKeyRate() const {
    if (inp_mode == kInpCompanion)
        return companion_rate > 0 ? saturateToInt32(truncRate(companion_rate)) : kDsd64Base44;
    return saturateToInt32(truncRate(inp.sample_rate));
}

void asio_proxy_t::loadOptions() {
    const rate_config_t row = config.settings.rowFor(optionKeyRate());

    trace_write_detail(tlog, "OPT_DSD_METHOD => %d\n", row.dsd_mode);
    dsd_method = methodFor(row.dsd_mode);

    dsd2dsd_enabled = false;
    pcm2dsd_enabled = false;
    // Without an output rate the row converts nothing; both groups keep their other values.
    if (row.output_rate <= 0) return;
    loadGroup("DSD2DSD", row, dsd2dsd_enabled, dsd2dsd_sdm, dsd2dsd_precision, dsd2dsd_fs,
              dsd2dsd_sh);
    loadGroup("PCM2DSD", row, pcm2dsd_enabled, pcm2dsd_sdm, pcm2dsd_precision, pcm2dsd_fs,
              pcm2dsd_sh);
}

void asio_proxy_t::applyOptions() {
    if (link.controlMapped()) {
        companion_channels = link.control->channels;
        companion_rate = link.control->dsd_rate;
    } else {
        companion_channels = 0;
        companion_rate = 0;
    }

    const double base = familyBase(inp.sample_rate);
    double rate = out.sample_rate;
    if (inp_mode == kInpPcm) {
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
        const double source = inp_mode == kInpCompanion ? companion_rate : inp.sample_rate;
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

int32_t asio_proxy_t::probeDsdMultiplier() {
    double base = familyBase(inp.sample_rate);
    if (out_mode == kOutPacked) base /= kPackedDsdPerSample;
    if (!driver) return 1;
    int32_t accepted = 1;
    for (int32_t m : {1, 2, 4, 8}) {
        if (deviceAnswer(m * base, out_mode != kOutPacked) != ASE_OK) break;
        accepted = m;
    }
    return accepted;
}
