/*
 * Fills a device_caps_t by trying each rate of the two tables against the driver in the matching
 * format. The format the device is already in is asked first, so one switch over and one back
 * cover both. The back switch comes before the rate check, and takesPcm and takesDsd later search
 * the stored lists.
 */
#include "asio/device_probe.h"

#include <algorithm>

#include "asio/rates.h"

namespace {

bool holds(const std::vector<double>& rates, double rate) {
    // Exact comparison is enough: the lists hold whole Hz, so 44100.5 is not found.
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
}

}  // namespace

bool device_caps_t::takesPcm(double rate) const { return holds(pcm_rates, rate); }
bool device_caps_t::takesDsd(double rate) const { return dsd_format && holds(dsd_rates, rate); }

device_caps_t probeDeviceCaps(IASIO* driver, bool* device_dsd) {
    device_caps_t caps;
    caps.probed = true;
    auto ask = [driver](const auto& list, std::vector<double>& into) {
        into.clear();
        for (int32_t r : list)
            if (driver->canSampleRate(r) == ASE_OK) into.push_back(r);
    };
    auto setFormat = [driver](bool dsd) {
        ASIOIoFormat format{};
        format.FormatType = dsd ? kASIODSDFormat : kASIOPCMFormat;
        // future() reports success as ASE_SUCCESS; an answer of ASE_OK (0) counts as a refusal.
        return driver->future(kAsioSetIoFormat, &format) == ASE_SUCCESS;
    };
    // The sizes of each format, for the host that asks before the device is put into it.
    auto sizes = [driver, &caps](bool dsd) {
        device_sizes_t& s = caps.sizes[dsd ? 1 : 0];
        s.known =
            driver->getBufferSize(&s.min_size, &s.max_size, &s.preferred, &s.granularity) == ASE_OK;
    };
    ASIOIoFormat current{};
    current.FormatType = kASIOPCMFormat;
    // *device_dsd is only ever raised here, so the caller must set it to false beforehand.
    if (driver->future(kAsioGetIoFormat, &current) == ASE_SUCCESS &&
        current.FormatType == kASIODSDFormat)
        *device_dsd = true;
    ASIOSampleRate before = 0;
    // 0 marks an unreadable rate and skips the restore at the end.
    if (driver->getSampleRate(&before) != ASE_OK) before = 0;
    if (*device_dsd) {
        caps.dsd_format = true;
        ask(kDsdRates, caps.dsd_rates);
        sizes(true);
        // If PCM is refused, pcm_rates stays empty and sizes[0].known stays false.
        if (setFormat(false)) {
            ask(kPcmRates, caps.pcm_rates);
            sizes(false);
            setFormat(true);
        }
    } else {
        ask(kPcmRates, caps.pcm_rates);
        sizes(false);
        if (setFormat(true)) {
            caps.dsd_format = true;
            ask(kDsdRates, caps.dsd_rates);
            sizes(true);
            setFormat(false);
        }
    }
    // A device may move its rate with its format: it ends the probe where it began.
    ASIOSampleRate after = 0;
    if (before > 0 && driver->getSampleRate(&after) == ASE_OK && after != before)
        driver->setSampleRate(before);
    return caps;
}
