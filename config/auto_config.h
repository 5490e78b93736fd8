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
// Why: the cost of 8 channels of type E with the steep filter, from the published figures.
// Through the engine's vector lanes two channels of 44.1 kHz into DSD512 take 11.4 % of one
// core (dsp/KERNELS.md, type E). Two channels fill one group of four double lanes and a full
// group costs the same, so 8 channels (two groups) take about 23 % at DSD512, and the steep
// filter adds 4-5 % to that (docs/upsampling.md, x1.04-1.05): 24 %. With an eighth-order
// type E at 1.28 times today's cost per step that is 31 %: beyond a quarter of a core. At
// DSD256 the work halves: 12 % today, 15.3 % at 1.28 times, 16.7 % for the 48 kHz family
// (whose rates are 1.088 times higher): under the quarter, with room for the filter stages
// (below). At 1.9 times today's cost DSD256 itself would reach the quarter; the 705.6 kHz
// row, whose filter stages add 8 %, reaches it at 1.4 times: lower the cap to 128 then.
inline constexpr int32_t kAutoMaxDsdMultiple = 256;
// The filter stages run at the input rate, 14.2 ns per frame and channel (dsp/KERNELS.md):
// 8 channels of 705.6 kHz add 8 % of a core (23.3 % with DSD256 at 1.28 times), of
// 1411.2 kHz 16 %, which with DSD256 would pass the quarter (31 %) and with DSD128 stays
// under it (23.7 %). Rows above this rate are therefore capped one DSD rate lower.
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
