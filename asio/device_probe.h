// What a device takes, asked once through IASIO: its PCM and DSD rates from the one table
// of rates, whether it has a DSD format at all, and its buffer sizes in each format. The
// proxy asks it right after the base driver's init; kl_config's and the panel's automatic
// configuration ask it of the chosen base device to fill its table.
#pragma once

#include <cstdint>
#include <vector>

#include "asio/asio.h"

struct device_sizes_t {
    bool known = false;
    int32_t min_size = 0, max_size = 0, preferred = 0, granularity = 0;
};

struct device_caps_t {
    bool probed = false;
    bool dsd_format = false;
    std::vector<double> pcm_rates, dsd_rates;
    device_sizes_t sizes[2];  // [0] in PCM, [1] in DSD

    bool takesPcm(double rate) const;
    bool takesDsd(double rate) const;  // natively
};

// Asks an initialised driver without buffers. *device_dsd says which format the device is
// in when we meet it (a device may keep the last host's); it is left in that format and at
// the rate it had.
device_caps_t probeDeviceCaps(IASIO* driver, bool* device_dsd);
