/*
 * Picks the widest vector path the CPU can run, lets an environment variable lower it, and hands
 * groups of modulator channels to kernels built for that path. Detection is cached by cpuSimdOnce,
 * and both the start-up choice and the guard in sdmLanesProcess rest on it, so a path above the
 * CPU's best is turned down before any wide instruction runs. Two namespaces give the same names
 * (lane, clamp, less, pick) AVX2 and AVX-512 bodies, and one kernel source is included into each.
 * Comparison masks are shifted into per-lane bit collectors, which bytesOut turns into output
 * bytes.
 */
#include "dsp/sdm_lanes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if KL_SDM_AVX && defined(__x86_64__)
#define KL_SDM_AVX512 1
#else
// This also removes the AVX-512 test in cpuSimd and the branch in sdmLanesProcess, so detection
// cannot report a path that has no kernels in the build.
#define KL_SDM_AVX512 0
#endif

namespace {

simd_path_t cpuSimd() {
#if KL_SDM_AVX
    // Fills in the CPU data that __builtin_cpu_supports reads, so it has to come first.
    __builtin_cpu_init();
#if KL_SDM_AVX512
    // (the checks include the operating system's saving of the wide registers)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl"))
        return simd_path_t::avx512;
#endif
    if (__builtin_cpu_supports("avx2")) return simd_path_t::avx2;
#endif
    return simd_path_t::scalar;
}

// (a function's static: other files' static set-up may ask before this file's)
simd_path_t cpuSimdOnce() {
    static const simd_path_t p = cpuSimd();
    return p;
}

simd_path_t chosenSimd() {
    std::string note;
    const simd_path_t p = simdPathFor(std::getenv("KESTREL_SIMD"), cpuSimdOnce(), &note);
    // The note stays empty when the variable is unset or its path was granted, so a normal start
    // prints nothing.
    if (!note.empty()) std::fprintf(stderr, "kestrel: %s\n", note.c_str());
    return p;
}

}  // namespace

simd_path_t sdmCpuSimd() { return cpuSimdOnce(); }

simd_path_t simdPathFor(const char* value, simd_path_t cpu, std::string* note) {
    // An empty variable counts the same as an unset one.
    if (!value || !*value) return cpu;
    for (simd_path_t p : {simd_path_t::scalar, simd_path_t::avx2, simd_path_t::avx512}) {
        // The match is exact and case-sensitive: "AVX2" matches no name and ends in the
        // unknown-name note below.
        if (std::strcmp(value, simdPathName(p)) != 0) continue;
        // Relies on the enum values rising with capability. With "avx512" (2) on an AVX2 CPU (1),
        // 2 <= 1 fails, so the note is written and avx2 comes back; "scalar" (0) passes on every
        // CPU.
        if (int(p) <= int(cpu)) return p;
        if (note)
            *note = std::string("KESTREL_SIMD=") + value + ": this CPU has no " + value +
                    ", using " + simdPathName(cpu);
        return cpu;
    }
    if (note)
        *note = std::string("KESTREL_SIMD=") + value + " is not scalar, avx2 or avx512: using " +
                simdPathName(cpu);
    return cpu;
}
// Set during dynamic initialisation; until then it holds zero, which is the scalar path.
simd_path_t g_sdm_simd = chosenSimd();

// These spellings are also the values simdPathFor accepts, so changing one changes what the
// environment variable understands. The default keeps the result non-null for strcmp and the
// notes.
const char* simdPathName(simd_path_t p) {
    switch (p) {
    case simd_path_t::avx512: return "avx512";
    case simd_path_t::avx2: return "avx2";
    default: return "scalar";
    }
}

// Counts up through the enum values, so they must stay consecutive from 0. On an AVX2 CPU out gets
// scalar and avx2 and the result is 2; out needs room for three.
int sdmSimdPaths(simd_path_t* out) {
    int n = 0;
    for (int p = 0; p <= int(cpuSimdOnce()); ++p) out[n++] = simd_path_t(p);
    return n;
}

#if KL_SDM_AVX
// The vector code is compiled for AVX2 (or AVX-512) only here and reached only after the
// CPU check in sdmLanesProcess. (On Win64 the compiler cannot align the stack to 32 or 64
// bytes for spilled vectors; the build makes the assembler use unaligned moves for this
// file.)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes_avx2 {

// Declared without a body, so a sample type other than the two specialised below fails to compile.
template <typename T> struct lane;

template <> struct lane<double> {
    // Must agree with sdmLaneWidth, here 32 / 8 = 4, because callers lay out the interleaved input
    // by that width.
    static constexpr int W = 4;
    static constexpr int kRegs = 16;
    using bits_t = __m256i;   // one 64-bit bit collector per lane
    using seeds_t = __m128i;  // one 32-bit dither seed per lane
    using mask_t = lane;      // all ones where true (blendv reads the sign bits)
    __m256d v;
    static lane set(double x) { return {_mm256_set1_pd(x)}; }
    // Reads W values however many channels are in use, so the memory behind p must cover a whole
    // vector. It needs no 32-byte alignment.
    static lane load(const double* p) { return {_mm256_loadu_pd(p)}; }
    void store(double* p) const { _mm256_storeu_pd(p, v); }
    static lane fromInt(seeds_t i) { return {_mm256_cvtepi32_pd(i)}; }
    static seeds_t loadSeeds(const uint32_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static void storeSeeds(seeds_t s, uint32_t* p) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), s);
    }
    // seed = seed * 1664525 + 3; value = (seed ^ 2^31) as signed >> shift
    static seeds_t ditherNext(seeds_t& s, __m128i shift) {
        // The low 32 bits of the product are kept, so the seed wraps modulo 2^32 like uint32_t
        // arithmetic. The new seed is stored back through the reference before the value is
        // derived from it.
        s = _mm_add_epi32(_mm_mullo_epi32(s, _mm_set1_epi32(1664525)), _mm_set1_epi32(3));
        // Flipping the top bit centres the unsigned seed on zero, and the arithmetic shift keeps
        // the sign. From seed 0 the next seed is 3, which becomes -2147483645; a shift of 8 then
        // gives -8388608.
        return _mm_sra_epi32(_mm_xor_si128(s, _mm_set1_epi32(int32_t(0x80000000u))), shift);
    }
    static bits_t noBits() { return _mm256_setzero_si256(); }
    // The scalar step yields 1 for q < 0; the mask is all ones there: acc * 2 + 1.
    static bits_t push(bits_t acc, mask_t m) {
        // A true lane is -1 as an integer, so subtracting it adds one: acc 5 gives 10 - (-1) = 11,
        // or 10 where false. This needs a full all-ones or all-zeros mask; a signOf result has to
        // go through pushSign.
        return _mm256_sub_epi64(_mm256_slli_epi64(acc, 1), _mm256_castpd_si256(m.v));
    }
    // acc * 2 + the sign bit of m
    static bits_t pushSign(bits_t acc, mask_t m) {
        // Moves the sign bit down to bit 0 and drops the rest, so the other bits of a signOf mask
        // do no harm. A -0.0 pushes a 1.
        return _mm256_or_si256(_mm256_slli_epi64(acc, 1),
                               _mm256_srli_epi64(_mm256_castpd_si256(m.v), 63));
    }
    static void bytesOut(bits_t acc, uint8_t* const* outs, int count, uint64_t i) {
        uint64_t b[W];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), acc);
        // Collected bits are 1 for negative, output bits are the reverse, hence the inversion: a
        // low byte of 0x0F is written as 0xF0. The cast keeps the last eight pushes, the oldest in
        // the top bit. Stopping at count leaves padding lanes without an output pointer.
        for (int c = 0; c < count; ++c) outs[c][i] = uint8_t(~b[c]);
    }
    // x's sign bits as a mask (blendv takes them as they are)
    static mask_t signOf(lane x) { return x; }
    // |x| at or past lim, or NaN
    static mask_t outside(lane x, lane lim) {
        // Clearing the sign bit gives |x|. The "not less than" predicate, unlike >=, is also true
        // for unordered operands, which is how a NaN is caught.
        return {_mm256_cmp_pd(_mm256_andnot_pd(_mm256_set1_pd(-0.0), x.v), lim.v, _CMP_NLT_UQ)};
    }
    static mask_t either(mask_t a, mask_t b) { return {_mm256_or_pd(a.v, b.v)}; }
    // Bit c stands for lane c, so lanes 0 and 2 give 5, and zero means no lane is set.
    static int maskBits(mask_t m) { return _mm256_movemask_pd(m.v); }
    // Clears x bit by bit, so the mask must be all ones or all zeros per lane, as from outside or
    // less. A raw signOf mask would clear just some of the bits.
    static lane zeroWhere(mask_t m, lane x) { return {_mm256_andnot_pd(m.v, x.v)}; }
};

// Eight lanes with 32-bit collectors. The sign, limit and zeroing helpers exist for doubles alone,
// so a kernel that uses them cannot be instantiated for float.
template <> struct lane<float> {
    static constexpr int W = 8;
    static constexpr int kRegs = 16;
    using bits_t = __m256i;
    using seeds_t = __m256i;
    using mask_t = lane;
    __m256 v;
    static lane set(float x) { return {_mm256_set1_ps(x)}; }
    static lane load(const float* p) { return {_mm256_loadu_ps(p)}; }
    void store(float* p) const { _mm256_storeu_ps(p, v); }
    // Integers needing more than 24 significant bits are rounded here, for example 16777217 to
    // 16777216, whereas the double lanes convert every 32-bit value exactly.
    static lane fromInt(seeds_t i) { return {_mm256_cvtepi32_ps(i)}; }
    static seeds_t loadSeeds(const uint32_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static void storeSeeds(seeds_t s, uint32_t* p) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), s);
    }
    static seeds_t ditherNext(seeds_t& s, __m128i shift) {
        s = _mm256_add_epi32(_mm256_mullo_epi32(s, _mm256_set1_epi32(1664525)),
                             _mm256_set1_epi32(3));
        return _mm256_sra_epi32(_mm256_xor_si256(s, _mm256_set1_epi32(int32_t(0x80000000u))),
                                shift);
    }
    static bits_t noBits() { return _mm256_setzero_si256(); }
    static bits_t push(bits_t acc, mask_t m) {
        return _mm256_sub_epi32(_mm256_slli_epi32(acc, 1), _mm256_castps_si256(m.v));
    }
    static void bytesOut(bits_t acc, uint8_t* const* outs, int count, uint64_t i) {
        uint32_t b[W];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), acc);
        for (int c = 0; c < count; ++c) outs[c][i] = uint8_t(~b[c]);
    }
};

using ld = lane<double>;
using lf = lane<float>;
// Products and sums are separate operations that each round, as in the scalar code. Fusing them
// would round once and could change the output bits.
inline ld operator+(ld a, ld b) { return {_mm256_add_pd(a.v, b.v)}; }
inline ld operator-(ld a, ld b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline ld operator*(ld a, ld b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline lf operator+(lf a, lf b) { return {_mm256_add_ps(a.v, b.v)}; }
inline lf operator-(lf a, lf b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline lf operator*(lf a, lf b) { return {_mm256_mul_ps(a.v, b.v)}; }
// The operand order of the scalar clamp: min(L, x) and max(-L, y) give x and y for a NaN.
inline ld clamp(ld x, ld lim, ld nlim) {
    // nlim must be -lim. With a limit of 1, 1.5 becomes min 1, then max 1; -3 passes the min and
    // is raised to -1. Swapping the operands of either call would replace a NaN with a limit.
    return {_mm256_max_pd(nlim.v, _mm256_min_pd(lim.v, x.v))};
}
inline lf clamp(lf x, lf lim, lf nlim) {
    return {_mm256_max_ps(nlim.v, _mm256_min_ps(lim.v, x.v))};
}
// Ordered less-than, false for NaN, as the scalar comparison.
inline ld less(ld x, ld y) { return {_mm256_cmp_pd(x.v, y.v, _CMP_LT_OS)}; }
inline lf less(lf x, lf y) { return {_mm256_cmp_ps(x.v, y.v, _CMP_LT_OS)}; }
// m ? a : b
inline ld pick(ld m, ld a, ld b) { return {_mm256_blendv_pd(b.v, a.v, m.v)}; }
// The blend looks at the sign bit of each mask lane and takes its second operand where it is set,
// hence b before a.
inline lf pick(lf m, lf a, lf b) { return {_mm256_blendv_ps(b.v, a.v, m.v)}; }

#include "dsp/sdm_lanes_kernels.inc"

}  // namespace lanes_avx2
#pragma GCC pop_options
#endif

#if KL_SDM_AVX512
// The same kernels in 512-bit vectors: eight doubles or sixteen floats per group, the masks
// in mask registers, 32 vector registers.
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512dq,avx512bw,avx512vl")
// GCC 12's AVX-512 headers start many intrinsics from a deliberately undefined vector, which
// its flow analysis takes for an uninitialised read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace lanes_avx512 {

// A separate template from the AVX2 one: the namespace keeps equal names with different layouts
// apart, while the shared kernel source finds whichever set surrounds it.
template <typename T> struct lane;

// Masks here hold one bit per lane instead of a full-width vector, so the AVX2 distinction between
// sign-only and all-ones masks disappears.
template <> struct lane<double> {
    static constexpr int W = 8;
    static constexpr int kRegs = 32;
    using bits_t = __m512i;
    using seeds_t = __m256i;
    using mask_t = __mmask8;
    __m512d v;
    static lane set(double x) { return {_mm512_set1_pd(x)}; }
    static lane load(const double* p) { return {_mm512_loadu_pd(p)}; }
    void store(double* p) const { _mm512_storeu_pd(p, v); }
    static lane fromInt(seeds_t i) { return {_mm512_cvtepi32_pd(i)}; }
    static seeds_t loadSeeds(const uint32_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static void storeSeeds(seeds_t s, uint32_t* p) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), s);
    }
    static seeds_t ditherNext(seeds_t& s, __m128i shift) {
        s = _mm256_add_epi32(_mm256_mullo_epi32(s, _mm256_set1_epi32(1664525)),
                             _mm256_set1_epi32(3));
        return _mm256_sra_epi32(_mm256_xor_si256(s, _mm256_set1_epi32(int32_t(0x80000000u))),
                                shift);
    }
    static bits_t noBits() { return _mm512_setzero_si512(); }
    // acc * 2, plus 1 where the mask is set
    static bits_t push(bits_t acc, mask_t m) {
        const __m512i a = _mm512_slli_epi64(acc, 1);
        // Lanes whose mask bit is clear take the shifted value from the first operand unchanged.
        return _mm512_mask_add_epi64(a, m, a, _mm512_set1_epi64(1));
    }
    // signOf has already reduced the sign to a single mask bit, so there is nothing left to
    // isolate.
    static bits_t pushSign(bits_t acc, mask_t m) { return push(acc, m); }
    static void bytesOut(bits_t acc, uint8_t* const* outs, int count, uint64_t i) {
        uint64_t b[W];
        _mm512_storeu_si512(b, acc);
        for (int c = 0; c < count; ++c) outs[c][i] = uint8_t(~b[c]);
    }
    // Copies the top bit of each lane, so -0.0 counts as negative here, although less(-0.0, 0) is
    // false.
    static mask_t signOf(lane x) { return _mm512_movepi64_mask(_mm512_castpd_si512(x.v)); }
    static mask_t outside(lane x, lane lim) {
        return _mm512_cmp_pd_mask(_mm512_abs_pd(x.v), lim.v, _CMP_NLT_UQ);
    }
    static mask_t either(mask_t a, mask_t b) { return mask_t(a | b); }
    static int maskBits(mask_t m) { return int(m); }
    // The intrinsic zeroes lanes whose bit is clear, so the mask is inverted first. ~m is computed
    // as an int, and the cast brings it back to eight bits: 0x05 becomes 0xFA, which zeroes lanes
    // 0 and 2.
    static lane zeroWhere(mask_t m, lane x) { return {_mm512_maskz_mov_pd(mask_t(~m), x.v)}; }
};

template <> struct lane<float> {
    static constexpr int W = 16;
    static constexpr int kRegs = 32;
    using bits_t = __m512i;
    using seeds_t = __m512i;
    using mask_t = __mmask16;
    __m512 v;
    static lane set(float x) { return {_mm512_set1_ps(x)}; }
    static lane load(const float* p) { return {_mm512_loadu_ps(p)}; }
    void store(float* p) const { _mm512_storeu_ps(p, v); }
    static lane fromInt(seeds_t i) { return {_mm512_cvtepi32_ps(i)}; }
    static seeds_t loadSeeds(const uint32_t* p) { return _mm512_loadu_si512(p); }
    static void storeSeeds(seeds_t s, uint32_t* p) { _mm512_storeu_si512(p, s); }
    static seeds_t ditherNext(seeds_t& s, __m128i shift) {
        s = _mm512_add_epi32(_mm512_mullo_epi32(s, _mm512_set1_epi32(1664525)),
                             _mm512_set1_epi32(3));
        return _mm512_sra_epi32(_mm512_xor_si512(s, _mm512_set1_epi32(int32_t(0x80000000u))),
                                shift);
    }
    static bits_t noBits() { return _mm512_setzero_si512(); }
    static bits_t push(bits_t acc, mask_t m) {
        const __m512i a = _mm512_slli_epi32(acc, 1);
        return _mm512_mask_add_epi32(a, m, a, _mm512_set1_epi32(1));
    }
    static void bytesOut(bits_t acc, uint8_t* const* outs, int count, uint64_t i) {
        uint32_t b[W];
        _mm512_storeu_si512(b, acc);
        // Same inversion as in the double lanes; the collectors are 32 bits wide, and all but the
        // low eight bits are dropped.
        for (int c = 0; c < count; ++c) outs[c][i] = uint8_t(~b[c]);
    }
};

using ld = lane<double>;
using lf = lane<float>;
inline ld operator+(ld a, ld b) { return {_mm512_add_pd(a.v, b.v)}; }
inline ld operator-(ld a, ld b) { return {_mm512_sub_pd(a.v, b.v)}; }
inline ld operator*(ld a, ld b) { return {_mm512_mul_pd(a.v, b.v)}; }
inline lf operator+(lf a, lf b) { return {_mm512_add_ps(a.v, b.v)}; }
inline lf operator-(lf a, lf b) { return {_mm512_sub_ps(a.v, b.v)}; }
inline lf operator*(lf a, lf b) { return {_mm512_mul_ps(a.v, b.v)}; }
// vminpd / vmaxpd as in the AVX2 lanes: the second operand for a NaN
inline ld clamp(ld x, ld lim, ld nlim) {
    return {_mm512_max_pd(nlim.v, _mm512_min_pd(lim.v, x.v))};
}
inline lf clamp(lf x, lf lim, lf nlim) {
    return {_mm512_max_ps(nlim.v, _mm512_min_ps(lim.v, x.v))};
}
inline __mmask8 less(ld x, ld y) { return _mm512_cmp_pd_mask(x.v, y.v, _CMP_LT_OS); }
inline __mmask16 less(lf x, lf y) { return _mm512_cmp_ps_mask(x.v, y.v, _CMP_LT_OS); }
// Takes the second vector where the bit is set, so b goes first to give m ? a : b.
inline ld pick(__mmask8 m, ld a, ld b) { return {_mm512_mask_blend_pd(m, b.v, a.v)}; }
inline lf pick(__mmask16 m, lf a, lf b) { return {_mm512_mask_blend_ps(m, b.v, a.v)}; }

#include "dsp/sdm_lanes_kernels.inc"

}  // namespace lanes_avx512
#pragma GCC diagnostic pop
#pragma GCC pop_options
#endif

template <typename T> uint64_t sdmLanesProcess(simd_path_t p, int type, sdm_t<T>* const* mods,
                                               int channels, const T* in, uint8_t* const* outs,
                                               uint64_t n) {
    // The scalar path is refused through the channel limit: its sdmLanesMax is 0, so even one
    // channel is too many. For doubles the limit is 2 * 4 = 8 on AVX2 and 16 on AVX-512. These
    // checks must precede the dispatch, since running an unsupported instruction would end the
    // process.
    if (int(p) > int(cpuSimdOnce()) || channels < 1 || channels > sdmLanesMax<T>(p) || type < 0 ||
        type > kSdmTypeE)
        return 0;
    // Type E runs in double lanes only.
    if (type == kSdmTypeE && sizeof(T) != 8) return 0;
#if KL_SDM_AVX512
    if (p == simd_path_t::avx512) return lanes_avx512::run<T>(type, mods, channels, in, outs, n);
#endif
#if KL_SDM_AVX
    // A lower path than the CPU's best is honoured as asked, so avx2 on an AVX-512 machine runs
    // the AVX2 kernels.
    if (p == simd_path_t::avx2) return lanes_avx2::run<T>(type, mods, channels, in, outs, n);
#endif
    (void)mods, (void)in, (void)outs, (void)n;
    return 0;
}

// The template body is visible in this source alone and the header declares both instances extern,
// so callers link to these two. Another sample type would need its own instantiation and lane
// specialisations.
template uint64_t sdmLanesProcess<float>(simd_path_t, int, sdm_t<float>* const*, int, const float*,
                                         uint8_t* const*, uint64_t);
template uint64_t sdmLanesProcess<double>(simd_path_t, int, sdm_t<double>* const*, int,
                                          const double*, uint8_t* const*, uint64_t);
