// The automatic configuration's choices on devices the virtual DAC does not play: one
// family only, DSD rates with gaps, and what stays "-".
#include "config/auto_config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

device_caps_t caps(std::vector<double> pcm, std::vector<double> dsd) {
    device_caps_t c;
    c.probed = true;
    c.dsd_format = !dsd.empty();
    c.pcm_rates = std::move(pcm);
    c.dsd_rates = std::move(dsd);
    return c;
}

TEST(AutoRow, ChoicesOnOddDevices) {
    const device_caps_t only48 = caps({44100, 48000, 96000}, {3072000, 6144000});
    const device_caps_t gaps = caps({44100}, {2822400, 11289600});
    const device_caps_t dop48 = caps({48000, 192000, 384000}, {});
    const device_caps_t dsd1024 = caps({44100}, {45158400});
    const struct {
        const char* device;
        const device_caps_t& caps;
        int32_t input;
        rate_config_t want;
        const char* why;  // the reason's beginning
    } cases[] = {
        // A family the device lacks stays as it comes; the other converts natively.
        {"48 kHz family only",
         only48,
         44100,
         {44100, 0, 0, 0, 0},
         "plays as it comes: the device takes no DSD of the 44.1 kHz family"},
        {"48 kHz family only",
         only48,
         48000,
         {48000, 5644800, 5, 1, 1},
         "native DSD128 by SDM type E"},
        {"48 kHz family only",
         only48,
         2822400,
         {2822400, 0, 0, 0, 0},
         "cannot play: the device takes no DSD"},
        // Between DSD64 and DSD256 the tie goes up; DSD512 comes down to the nearest.
        {"DSD64 and DSD256",
         gaps,
         5644800,
         {5644800, 11289600, 5, 1, 1},
         "converted by SDM type E to native DSD256: the nearest"},
        {"DSD64 and DSD256",
         gaps,
         22579200,
         {22579200, 11289600, 5, 1, 1},
         "converted by SDM type E to native DSD256"},
        {"DSD64 and DSD256",
         gaps,
         2822400,
         {2822400, 0, 0, 0, 1},
         "passed as it is: the device takes DSD64 natively"},
        // DoP of the 48 kHz family only: DSD128 (384 kHz) for the 48 kHz rows.
        {"DoP at 192 and 384 kHz",
         dop48,
         96000,
         {96000, 5644800, 5, 1, 2},
         "DSD128 as DoP by SDM type E"},
        {"DoP at 192 and 384 kHz",
         dop48,
         176400,
         {176400, 0, 0, 0, 0},
         "cannot play: the device takes neither this rate nor DSD of the 44.1 kHz family"},
        // Only beyond the cap: nothing for PCM; a DSD row still goes to what it takes.
        {"DSD1024 only",
         dsd1024,
         44100,
         {44100, 0, 0, 0, 0},
         "plays as it comes: the device takes DSD of the 44.1 kHz family only beyond the cap of "
         "DSD256 for 44100 Hz (DSD1024)"},
        {"DSD1024 only",
         dsd1024,
         22579200,
         {22579200, 45158400, 5, 1, 1},
         "converted by SDM type E to native DSD1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + ", " + std::to_string(c.input));
        const auto_row_t got = autoRow(c.input, c.caps);
        EXPECT_EQ(got.row.output_rate, c.want.output_rate);
        EXPECT_EQ(got.row.converter, c.want.converter);
        EXPECT_EQ(got.row.sample_hold, c.want.sample_hold);
        EXPECT_EQ(got.row.dsd_mode, c.want.dsd_mode);
        EXPECT_EQ(got.row.input_rate, c.input);
        EXPECT_EQ(got.why.rfind(c.why, 0), 0u) << got.why;
    }
}

}  // namespace
