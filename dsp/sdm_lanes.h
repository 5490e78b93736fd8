// Several channels' modulators run side by side, one channel per vector lane.
//
// One channel's recursion is a dependent chain; the channels of a stream are independent
// chains, so a core runs as many of them at once as its vector lanes hold (AVX2: four
// doubles or eight floats), and two lane groups per call keep the arithmetic units busy
// while each group waits on its own chain. Every lane runs exactly the scalar operations of
// sdm_kernels.inc in the same order, so every channel gets the bits its own sdm_t::process
// would give, NaN and clamping included; the scalar kernels stay the reference and the
// fallback where the CPU has no AVX2.
//
// Audio path: sdmLanesProcess allocates nothing and calls nothing.
#pragma once

#include <cstdint>

#include "dsp/sdm.h"

// Whether the lane kernels may be used; from the CPU, once per process. Tests clear it to
// run the per-channel fallback.
extern bool g_sdm_lanes;

// Lanes per vector for the sample type, and the most channels one call takes (two groups).
template <typename T> constexpr int sdmLaneWidth() { return sizeof(T) == 8 ? 4 : 8; }
template <typename T> constexpr int sdmLanesMax() { return 2 * sdmLaneWidth<T>(); }
// Values per step of the interleaved input for `channels` lanes: whole vectors.
template <typename T> constexpr int sdmLaneStride(int channels) {
    return channels <= sdmLaneWidth<T>() ? sdmLaneWidth<T>() : sdmLanesMax<T>();
}

// Runs the modulators mods[0..channels-1], all of the one type code (0 = A ... 4 = E), of
// the same hold and gain (and for E of the same output rate), over n values each. Value k of channel c is
// in[k * sdmLaneStride<T>(channels) + c]; the padding lanes are read and ignored. Channel c
// writes n * hold / 8 bytes to outs[c] and its modulator's state carries on as after its own
// process. Returns the bytes written per channel; 0 (nothing done) when the lanes are not
// available, the type is unknown, E is asked in float, or channels is not 1..sdmLanesMax<T>().
template <typename T> uint64_t sdmLanesProcess(int type, sdm_t<T>* const* mods, int channels,
                                               const T* in, uint8_t* const* outs, uint64_t n);

bool sdmLanesAvailable();

extern template uint64_t sdmLanesProcess<float>(int, sdm_t<float>* const*, int, const float*,
                                                uint8_t* const*, uint64_t);
extern template uint64_t sdmLanesProcess<double>(int, sdm_t<double>* const*, int, const double*,
                                                 uint8_t* const*, uint64_t);
