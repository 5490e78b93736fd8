// Several channels' modulators run side by side, one channel per vector lane.
//
// One channel's recursion is a dependent chain; the channels of a stream are independent
// chains, so a core runs as many of them at once as its vector lanes hold (AVX2: four
// doubles or eight floats, AVX-512: eight or sixteen), and two lane groups per call keep the
// arithmetic units busy while each group waits on its own chain. Every lane runs exactly the
// scalar operations of sdm_kernels.inc in the same order, so every channel gets the bits its
// own sdm_t::process would give, NaN and clamping included; the scalar kernels stay the
// reference and the fallback where the CPU has no AVX2.
//
// Audio path: sdmLanesProcess allocates nothing and calls nothing.
#pragma once

#include <cstdint>
#include <string>

#include "dsp/sdm.h"

// The vector paths, each a superset of the one before.
enum class simd_path_t : int { scalar = 0, avx2 = 1, avx512 = 2 };

// The best path this CPU (and its operating system) runs.
simd_path_t sdmCpuSimd();
// The path new engines and filters take: KESTREL_SIMD=scalar|avx2|avx512 where set (a path
// the CPU lacks gives the best it has, said once on stderr), else the CPU's best. Read once
// per process; tests and benchmarks set it to compare the paths.
extern simd_path_t g_sdm_simd;
const char* simdPathName(simd_path_t p);
// The path a KESTREL_SIMD value gives on a CPU whose best is cpu: the named path, or cpu for
// none, a name the CPU lacks or an unknown name (the last two with a note for stderr).
simd_path_t simdPathFor(const char* value, simd_path_t cpu, std::string* note);
// The paths this CPU runs, scalar first: out gets them, the count is returned (at most 3).
int sdmSimdPaths(simd_path_t* out);

// Lanes per vector for the sample type on a path (0 on the scalar path: no lanes), the most
// channels one call takes (two groups), and the most on any path.
template <typename T> constexpr int sdmLaneWidth(simd_path_t p) {
    return p == simd_path_t::avx512 ? int(64 / sizeof(T))
           : p == simd_path_t::avx2 ? int(32 / sizeof(T))
                                    : 0;
}
template <typename T> constexpr int sdmLanesMax(simd_path_t p) { return 2 * sdmLaneWidth<T>(p); }
template <typename T> constexpr int sdmLanesMaxAny() { return sdmLanesMax<T>(simd_path_t::avx512); }
// Values per step of the interleaved input for `channels` lanes: whole vectors.
template <typename T> constexpr int sdmLaneStride(simd_path_t p, int channels) {
    return channels <= sdmLaneWidth<T>(p) ? sdmLaneWidth<T>(p) : sdmLanesMax<T>(p);
}

// Runs the modulators mods[0..channels-1], all of the one type code (0 = A ... 4 = E), of
// the same hold and gain (and for E of the same output rate), over n values each, in the
// lanes of path p. Value k of channel c is in[k * sdmLaneStride<T>(p, channels) + c]; the
// padding lanes are read and ignored. Channel c writes n * hold / 8 bytes to outs[c] and its
// modulator's state carries on as after its own process. Returns the bytes written per
// channel; 0 (nothing done) when the CPU lacks the path (or it is scalar), the type is
// unknown, E is asked in float, or channels is not 1..sdmLanesMax<T>(p).
template <typename T> uint64_t sdmLanesProcess(simd_path_t p, int type, sdm_t<T>* const* mods,
                                               int channels, const T* in, uint8_t* const* outs,
                                               uint64_t n);

extern template uint64_t sdmLanesProcess<float>(simd_path_t, int, sdm_t<float>* const*, int,
                                                const float*, uint8_t* const*, uint64_t);
extern template uint64_t sdmLanesProcess<double>(simd_path_t, int, sdm_t<double>* const*, int,
                                                 const double*, uint8_t* const*, uint64_t);
