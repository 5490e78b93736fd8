// The automatic configuration: the device table filled from what the base device takes
// (its probe), row by row with the reason for each choice. kl_config auto and the panel's
// button both run it, through asio_config_t::autoConfigure.
#pragma once

#include <cstdint>
#include <string>

#include "asio/device_probe.h"
#include "config/driver_settings.h"

// The highest DSD multiple a PCM row is converted to: DSD256 (of either family).
//
// Why: the cost of 8 channels of type E (8th order) with the steep filter, from the published
// figures (dsp/KERNELS.md). Through the engine's vector lanes two channels of 44.1 kHz into
// DSD512 take 10.1-10.3 % of one core. Two channels fill one group of four double lanes; for
// 8 channels (two full groups) that gives 20.6 % if a group costs what two channels do, or
// 23.3 % from the kernel's 0.94-0.96 ns per channel-bit at 8 channels (17.3 %) plus four
// times the two channels' remaining interpolation (6 %). The steep filter adds 4-5 %
// (docs/upsampling.md, x1.04-1.05): 21.6-24.5 % at DSD512, 23.5-26.7 % in the 48 kHz family
// (its rates are 1.088 times higher). That is the quarter itself, with no margin. DSD256
// halves it: 10.8-12.2 %, 11.8-13.3 % in the 48 kHz family, which leaves room for the filter
// stages of the higher input rates (below) and for a dearer modulator. The 705.6 kHz row,
// whose stages add 8 %, reaches the quarter when type E costs 1.4 times what it does now:
// lower this to 128 then.
inline constexpr int32_t kAutoMaxDsdMultiple = 256;
// The filter stages run at the input rate, 14.2 ns per frame and channel (dsp/KERNELS.md):
// 8 channels of 705.6 kHz add 8 % of a core (18.8-20.2 % with DSD256), of 1411.2 kHz 16 %,
// which with DSD256 would pass the quarter (up to 28 %) and with DSD128 stays under it (up
// to 22 %). Rows above this rate are therefore capped one DSD rate lower.
inline constexpr int32_t kAutoFullCapMaxInputRate = 705600;

// One row as the automatic configuration leaves it, and why.
struct auto_row_t {
    rate_config_t row;
    std::string why;
};

// The row for input_rate (one of default_input_rates) on a device that takes caps.
auto_row_t autoRow(int32_t input_rate, const device_caps_t& caps);

// Creates the base driver of clsid, initialises it (sys_handle as a host would pass its
// window) and probes it; false with the reason in *why when it cannot be created or started.
bool probeBaseDevice(const GUID& clsid, void* sys_handle, device_caps_t* caps, std::string* why);
