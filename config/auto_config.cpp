/*
 * Decides, from an input rate and the capabilities of a device, what a row of the device table
 * should hold, and words the reason for it. autoRow sends DSD rates to dsdRow and the rest to
 * pcmRow; both test the multiples in kMultiples natively and as DoP, and fall back to a row
 * without conversion. These decisions only read the capabilities. probeBaseDevice is the part that
 * touches a driver: it creates, starts, queries and releases one instance to obtain them.
 */
#include "config/auto_config.h"

#include <algorithm>
#include <cstdio>

#include "config/panel_model.h"
#include "platform/platform.h"

namespace {

// The ascending order is relied on: highest keeps the last match, and dsdRow lets a later multiple
// win at equal distance.
constexpr int32_t kMultiples[] = {64, 128, 256, 512, 1024};

const char* familyName(int32_t family) { return family == kFamily44 ? "44.1 kHz" : "48 kHz"; }

// The name of DSD rate multiple m, as the menus show it (the 44.1 kHz family's name stands
// for both: the row stores that rate and the negotiation takes the multiple to the input's
// family).
std::string multipleName(int32_t m) { return rate_text(dsdRate(kFamily44, m)).text; }

bool takesNative(const device_caps_t& caps, int32_t family, int32_t m) {
    return caps.takesDsd(dsdRate(family, m));
}
bool takesDop(const device_caps_t& caps, int32_t family, int32_t m) {
    // A container rate of 0 or less counts as not taken, and the device's PCM rates are not
    // consulted.
    const int32_t container = dopContainerRate(dsdRate(family, m));
    return container > 0 && caps.takesPcm(container);
}

// The highest multiple up to cap the device takes one way; 0 for none.
int32_t highest(const device_caps_t& caps, int32_t family, int32_t cap,
                bool (*takes)(const device_caps_t&, int32_t, int32_t)) {
    // Gaps in what the device takes do no harm: with 64, 128 and 512 taken and a cap of 256, best
    // becomes 64, then 128, and stays there.
    int32_t best = 0;
    for (int32_t m : kMultiples)
        if (m <= cap && takes(caps, family, m)) best = m;
    return best;
}

rate_config_t converting(int32_t input_rate, int32_t m, int32_t dsd_mode) {
    return {input_rate, dsdRate(kFamily44, m), kConverterTypeE, 1 /* NONE */, dsd_mode};
}

auto_row_t pcmRow(int32_t rate, const device_caps_t& caps) {
    // A rate missing from the rate table is handled as one of the 44.1 kHz family.
    const rate_info_t* info = rateInfo(rate);
    const int32_t family = info ? info->family : kFamily44;
    // Inputs above kAutoFullCapMaxInputRate get half the usual cap, one step down in kMultiples.
    const int32_t cap =
        rate > kAutoFullCapMaxInputRate ? kAutoMaxDsdMultiple / 2 : kAutoMaxDsdMultiple;
    // Said when the device takes more than the cap allows.
    auto beyond = [&](bool (*takes)(const device_caps_t&, int32_t, int32_t)) {
        // 1024 is the largest entry of kMultiples, so this search is in effect uncapped.
        const int32_t top = highest(caps, family, 1024, takes);
        return top > cap ? " (it takes " + multipleName(top) + " too: beyond the cap of " +
                               multipleName(cap) + " for " + rate_text(rate).text +
                               " Hz, where 8 channels of type E stay within a quarter of a core)"
                         : std::string();
    };
    // Native DSD within the cap wins even over a higher DoP rate: a device taking 128 natively and
    // 256 as DoP gets native 128.
    if (const int32_t m = highest(caps, family, cap, takesNative))
        return {converting(rate, m, kRowDsdNative),
                "native " + multipleName(m) + " by SDM type E: the highest DSD rate of the " +
                    familyName(family) + " family the device takes natively" + beyond(takesNative)};
    if (const int32_t m = highest(caps, family, cap, takesDop))
        return {converting(rate, m, kRowDsdDop),
                multipleName(m) +
                    " as DoP by SDM type E: no native DSD; the highest DoP rate of the " +
                    familyName(family) + " family the device takes" + beyond(takesDop)};
    // From here on the row stays unconverted, and only the reason given with it differs.
    rate_config_t row{rate, 0, 0, 0, 0};
    // Both capped searches returned 0, so a multiple found now must lie above the cap.
    const int32_t above =
        std::max(highest(caps, family, 1024, takesNative), highest(caps, family, 1024, takesDop));
    if (above > 0)
        return {row, std::string(caps.takesPcm(rate) ? "plays as it comes" : "cannot play") +
                         ": the device takes DSD of the " + familyName(family) +
                         " family only beyond the cap of " + multipleName(cap) + " for " +
                         rate_text(rate).text + " Hz (" + multipleName(above) +
                         "), where 8 channels of type E stay within a quarter of a core"};
    if (caps.takesPcm(rate))
        return {row, std::string("plays as it comes: the device takes no DSD of the ") +
                         familyName(family) + " family, natively or as DoP"};
    return {row, std::string("cannot play: the device takes neither this rate nor DSD of the ") +
                     familyName(family) + " family"};
}

auto_row_t dsdRow(int32_t rate, const device_caps_t& caps) {
    const std::string name = rate_text(rate).text;
    // For example, 2822400 Hz gives 64.
    const int32_t input_m = rate / kFamily44;
    if (caps.takesDsd(rate))
        return {{rate, 0, 0, 0, kRowDsdNative},
                "passed as it is: the device takes " + name + " natively"};
    if (takesDop(caps, kFamily44, input_m))
        return {{rate, 0, 0, 0, kRowDsdDop},
                "passed as it is, as DoP at " + std::to_string(dopContainerRate(rate)) +
                    " Hz: the device takes no native " + name};
    // The nearest DSD rate it takes (a tie goes up: nothing of the stream is lost).
    int32_t best = 0, best_distance = 0;
    // Distance is counted in doublings from the smaller multiple to the larger: from 64 to 256 it
    // is 2. With input 256 and a device taking 128 and 512, both are 1 away; 512 comes later and
    // wins through <=. No cap applies here. The doubling ends only from a nonzero start, so rate
    // must be at least kFamily44.
    for (int32_t m : kMultiples) {
        if (!takesNative(caps, kFamily44, m) && !takesDop(caps, kFamily44, m)) continue;
        int32_t distance = 0;
        for (int32_t a = m < input_m ? m : input_m, b = m < input_m ? input_m : m; a < b; a *= 2)
            ++distance;
        if (best == 0 || distance <= best_distance) best = m, best_distance = distance;
    }
    if (best == 0)
        return {{rate, 0, 0, 0, 0}, "cannot play: the device takes no DSD, natively or as DoP"};
    // The search accepted either way of delivery, so the chosen multiple is tested again; native
    // is preferred when both work.
    const bool native = takesNative(caps, kFamily44, best);
    return {converting(rate, best, native ? kRowDsdNative : kRowDsdDop),
            "converted by SDM type E to " + std::string(native ? "native " : "") +
                multipleName(best) + (native ? "" : " as DoP") +
                ": the nearest DSD rate the device takes (not " + name + ")"};
}

}  // namespace

// A rate that rateInfo does not know goes to pcmRow.
auto_row_t autoRow(int32_t input_rate, const device_caps_t& caps) {
    const rate_info_t* info = rateInfo(input_rate);
    return info && info->dsd ? dsdRow(input_rate, caps) : pcmRow(input_rate, caps);
}

// On failure why holds a phrase that the caller puts after the device name, and caps is left
// unwritten; on success why is untouched.
bool probeBaseDevice(const GUID& clsid, void* sys_handle, device_caps_t* caps, std::string* why) {
    // COM on this thread for as long as the probe takes (a host's thread has it already).
    struct com_scope_t {
        // S_FALSE, for a thread already initialised, also counts as success and needs its own
        // CoUninitialize. If the call fails because the thread uses another threading model,
        // nothing is undone later and the creation is still tried.
        const bool ours = SUCCEEDED(plat::CoInitialize(nullptr));
        ~com_scope_t() {
            if (ours) plat::CoUninitialize();
        }
    } com;
    void* created = nullptr;
    // ASIO drivers have no common interface ID: by convention the CLSID is passed as the interface
    // ID as well.
    const HRESULT hr =
        plat::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &created);
    if (FAILED(hr) || !created) {
        char text[64];
        std::snprintf(text, sizeof(text), "cannot be created (0x%08lX)",
                      static_cast<unsigned long>(hr));
        *why = text;
        return false;
    }
    IASIO* driver = static_cast<IASIO*>(created);
    // The error text has to be fetched before Release, which may destroy the instance. The buffer
    // starts zeroed, so a driver that writes nothing yields the plain phrase without a colon.
    if (driver->init(sys_handle) != ASIOTrue) {
        char message[128] = {};
        driver->getErrorMessage(message);
        message[sizeof(message) - 1] = '\0';
        *why = std::string("does not start") + (message[0] ? std::string(": ") + message : "");
        driver->Release();
        return false;
    }
    bool device_dsd = false;
    *caps = probeDeviceCaps(driver, &device_dsd);
    // Released before the return, so the instance is gone by the time com's destructor closes COM.
    driver->Release();
    return true;
}
