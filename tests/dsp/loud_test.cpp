// Loud PCM through every modulator at every output rate, as the engine runs it (side by side
// in the lanes, and channel by channel): a tone whose peaks between the samples reach
// +3.01 dB, a sine driven into clipping, square waves, white and pink noise at full scale
// and a twin tone at the top of the band, beside a -6 dBFS sine on the same build. No
// channel restarts, and every loud signal's in-band floor stays within the type's margin
// of the -6 dBFS sine's floor (read the same way); the levels are kept.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/loud/loud_set.h"

namespace {

// Signals of loudSet, in its order.
enum { k45, kClipped, kSquare1k, kSquare5k, kWhite, kPink, kTwin, kLoudCount };

struct type_row {
    int type;
    const char* name;
    double margin_db;  // floor over the -6 dBFS sine's
    bool floats;       // has a single-precision loop of its own
};
// Measured over 2^21 bits (`kl_loud table --relative`): A, B, D and E stay within 2.6 dB of
// their -6 dBFS floor (B and D with the peaks over full scale clipped); C's floor rises with the
// level (25 dB between -70 and -6 dBFS) and lies up to 12.2 dB higher with the loud noise. The
// short reads here (the noise floors from some 24 bins) scatter by up to 4 dB more.
const type_row kTypes[] = {
    {0, "A", 6.0, true}, {1, "B", 6.0, true},  {2, "C", 16.0, true},
    {3, "D", 6.0, true}, {4, "E", 6.0, false},
};

}  // namespace

TEST(LoudSignals, EveryTypeAndRateWithoutRestartOrBurst) {
    const auto set = loud::loudSet(size_t(1) << 13);
    const loud::signal_t ref = loud::sineSignal(-6);
    std::vector<const loud::signal_t*> sigs;
    for (const auto& s : set) sigs.push_back(&s);
    sigs.push_back(&ref);
    ASSERT_EQ(sigs.size(), size_t(kLoudCount + 1));
    const simd_path_t detected = g_sdm_simd;
    for (const type_row& t : kTypes) {
        for (int mult : {1, 2, 4, 8, 16}) {
            for (int32_t filter : {kPcmFilterSinc, kPcmFilterLinear}) {
                for (bool dbl : {true, false}) {
                    if (!dbl && !t.floats) continue;  // E builds double channels either way
                    const bool steep = filter == kPcmFilterSinc;
                    SCOPED_TRACE(testing::Message()
                                 << "type " << t.name << " DSD" << 64 * mult
                                 << (steep ? " steep" : " linear") << (dbl ? " double" : " float"));
                    const int32_t rate = loud::kDsd64 * mult;
                    const size_t ratio = size_t(rate / loud::kPcmRate);
                    // 23 ms read after 23 ms: 43 Hz bins at every rate
                    const size_t n = (size_t(1) << 16) * size_t(mult);
                    const size_t skip = 1024 * ratio;
                    const size_t frames = 1024 + n / ratio + 512;
                    g_sdm_simd = detected;
                    const loud::run_t lanes =
                        loud::runEngine(t.type, rate, filter, dbl, sigs, frames);
                    g_sdm_simd = simd_path_t::scalar;
                    const loud::run_t alone =
                        loud::runEngine(t.type, rate, filter, dbl, sigs, frames);
                    g_sdm_simd = detected;
                    ASSERT_TRUE(lanes.ok && alone.ok);
                    for (size_t c = 0; c < sigs.size(); ++c) {
                        SCOPED_TRACE(sigs[c]->name);
                        EXPECT_EQ(lanes.restarts[c], 0u);
                        EXPECT_EQ(alone.restarts[c], 0u);
                        ASSERT_TRUE(lanes.bytes[c] == alone.bytes[c]);
                    }
                    // The linear step never overshoots: its figures are the -6 dBFS sine's
                    // level; the steep filter rebuilds the peaks between the samples.
                    const double fs = double(rate);
                    const loud::reading_t r0 =
                        loud::readBits(lanes.bytes[kLoudCount], fs, skip, n, ref);
                    EXPECT_NEAR(20.0 * std::log10(r0.level / ref.level), 0.0, 0.1);
                    // The floors: through the steep filter; the float loops at DSD64, A-D up
                    // to DSD256 (kl_loud reads them all), E at every rate.
                    if (!steep || (!dbl && mult > 1) || (t.type != 4 && mult > 4)) continue;
                    for (int c = 0; c < kLoudCount; ++c) {
                        const loud::signal_t& s = *sigs[size_t(c)];
                        const loud::reading_t r =
                            loud::readBits(lanes.bytes[size_t(c)], fs, skip, n, s);
                        const double over =
                            s.noise ? r.floor_db - r0.notch_floor_db : r.floor_db - r0.floor_db;
                        EXPECT_LT(over, t.margin_db) << s.name;
                        // B and D take the peaks over full scale clipped (sdmSteepPeakLimit)
                        if (s.level > 0 && sdmSteepPeakLimit(t.type) == 0) {
                            EXPECT_NEAR(20.0 * std::log10(r.level / s.level), 0.0, 0.1) << s.name;
                        }
                    }
                }
            }
        }
    }
    g_sdm_simd = detected;
}
