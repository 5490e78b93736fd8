#include "dsp/sdm_lanes.h"

#include <algorithm>

namespace {

bool cpuHasAvx2() {
#if KL_SDM_AVX
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

const bool kCpuLanes = cpuHasAvx2();

}  // namespace

bool sdmLanesAvailable() { return kCpuLanes; }
bool g_sdm_lanes = kCpuLanes;

#if KL_SDM_AVX
// The vector code is compiled for AVX2 only here and reached only after the CPU check in
// sdmLanesProcess. (On Win64 the compiler cannot align the stack to 32 bytes for spilled
// vectors; the build makes the assembler use unaligned moves for this file.)
#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes_detail {

template <typename T> struct lane;

template <> struct lane<double> {
    static constexpr int W = 4;
    using bits_t = __m256i;   // one 64-bit bit collector per lane
    using seeds_t = __m128i;  // one 32-bit dither seed per lane
    __m256d v;
    static lane set(double x) { return {_mm256_set1_pd(x)}; }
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
        s = _mm_add_epi32(_mm_mullo_epi32(s, _mm_set1_epi32(1664525)), _mm_set1_epi32(3));
        return _mm_sra_epi32(_mm_xor_si128(s, _mm_set1_epi32(int32_t(0x80000000u))), shift);
    }
    // The scalar step yields 1 for q < 0; the mask is all ones there: acc * 2 + 1.
    static bits_t push(bits_t acc, lane m) {
        return _mm256_sub_epi64(_mm256_slli_epi64(acc, 1), _mm256_castpd_si256(m.v));
    }
    static void bytesOut(bits_t acc, uint8_t* const* outs, int count, uint64_t i) {
        uint64_t b[W];
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), acc);
        for (int c = 0; c < count; ++c) outs[c][i] = uint8_t(~b[c]);
    }
};

template <> struct lane<float> {
    static constexpr int W = 8;
    using bits_t = __m256i;
    using seeds_t = __m256i;
    __m256 v;
    static lane set(float x) { return {_mm256_set1_ps(x)}; }
    static lane load(const float* p) { return {_mm256_loadu_ps(p)}; }
    void store(float* p) const { _mm256_storeu_ps(p, v); }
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
    static bits_t push(bits_t acc, lane m) {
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
inline ld operator+(ld a, ld b) { return {_mm256_add_pd(a.v, b.v)}; }
inline ld operator-(ld a, ld b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline ld operator*(ld a, ld b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline lf operator+(lf a, lf b) { return {_mm256_add_ps(a.v, b.v)}; }
inline lf operator-(lf a, lf b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline lf operator*(lf a, lf b) { return {_mm256_mul_ps(a.v, b.v)}; }
// The operand order of the scalar clamp: min(L, x) and max(-L, y) give x and y for a NaN.
inline ld clamp(ld x, ld lim, ld nlim) {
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
inline lf pick(lf m, lf a, lf b) { return {_mm256_blendv_ps(b.v, a.v, m.v)}; }

// The kernels of sdm_kernels.inc with a lane per channel: the same expressions, the same
// grouping, the same order.

template <typename T> struct kernel_A {
    using R = lane<T>;
    using C = sdm_detail::coefs_A<T>;
    static constexpr int kStates = 4;
    static constexpr bool kDither = false;
    R s[4];
    R c0 = R::set(C::c0), c1 = R::set(C::c1), c2 = R::set(C::c2), nc3 = R::set(-C::c3),
      r1 = R::set(C::r1), r2 = R::set(C::r2), k0625 = R::set(T(0.0625)),
      lv = R::set(T(sdm_detail::kLevel)), l1 = R::set(C::l1), n1 = R::set(-C::l1),
      l2 = R::set(C::l2), n2 = R::set(-C::l2), l3 = R::set(C::l3), n3 = R::set(-C::l3),
      l4 = R::set(C::l4), n4 = R::set(-C::l4);
    __attribute__((always_inline)) R step(R a) {
        R& s1 = s[0];
        R& s2 = s[1];
        R& s3 = s[2];
        R& s4 = s[3];
        auto x = (c0 * s1 + c1 * s2) + c2 * s3;
        auto m = less(x, nc3 * s4);
        auto s2n = s2 + s1;
        auto s4n = k0625 * s3 + s4;
        auto s3n = s3 + (s2 - r2 * s4n);
        auto base = (s1 + a) - r1 * s2n;
        auto up = clamp(base - lv, l1, n1);
        auto down = clamp(base + lv, l1, n1);
        s1 = pick(m, down, up);
        s2 = clamp(s2n, l2, n2);
        s3 = clamp(s3n, l3, n3);
        s4 = clamp(s4n, l4, n4);
        return m;
    }
};

template <typename T> struct kernel_B {
    using R = lane<T>;
    using C = sdm_detail::coefs_B<T>;
    static constexpr int kStates = 5;
    static constexpr bool kDither = true;
    R s[5];
    typename R::seeds_t seed;
    __m128i shift;
    R n75 = R::set(T(-7.5)), k2 = R::set(T(2.0)), k025 = R::set(T(0.25)), k0625 = R::set(T(0.0625)),
      k0125 = R::set(T(0.125)), lv = R::set(T(sdm_detail::kLevel)), l1 = R::set(C::l1),
      n1 = R::set(-C::l1), l2 = R::set(C::l2), n2 = R::set(-C::l2), l3 = R::set(C::l3),
      n3 = R::set(-C::l3), l4 = R::set(C::l4), n4 = R::set(-C::l4), l5 = R::set(C::l5),
      n5 = R::set(-C::l5);
    __attribute__((always_inline)) R step(R a) {
        R& s1 = s[0];
        R& s2 = s[1];
        R& s3 = s[2];
        R& s4 = s[3];
        R& s5 = s[4];
        auto d = R::fromInt(R::ditherNext(seed, shift));
        auto rest = ((((s2 + s3) + d) - s1) + s4) + s5;
        auto m = less(rest, n75 * s1);
        auto s2n = s2 + k2 * s1;
        auto s3n = s3 + k025 * s2;
        auto s4n = s4 + k0625 * s3;
        auto s5n = k0125 * s4 + s5;
        auto base = s1 + a;
        auto up = clamp(base - lv, l1, n1);
        auto down = clamp(base + lv, l1, n1);
        s1 = pick(m, down, up);
        s2 = clamp(s2n, l2, n2);
        s3 = clamp(s3n, l3, n3);
        s4 = clamp(s4n, l4, n4);
        s5 = clamp(s5n, l5, n5);
        return m;
    }
};

template <typename T> struct kernel_C {
    using R = lane<T>;
    using C = sdm_detail::coefs_C<T>;
    static constexpr int kStates = 3;
    static constexpr bool kDither = false;
    R s[3];
    R c1 = R::set(C::c1), nc2 = R::set(-C::c2), nc3 = R::set(-C::c3), r = R::set(C::r),
      lv = R::set(T(sdm_detail::kLevel)), l1 = R::set(C::l1), n1 = R::set(-C::l1),
      l2 = R::set(C::l2), n2 = R::set(-C::l2), l3 = R::set(C::l3), n3 = R::set(-C::l3);
    __attribute__((always_inline)) R step(R a) {
        R& s1 = s[0];
        R& s2 = s[1];
        R& s3 = s[2];
        auto m = less(c1 * s1, nc2 * s2 + nc3 * s3);
        auto s3n = s3 + s2;
        auto s2n = s2 + (s1 - r * s3n);
        auto base = s1 + a;
        auto up = clamp(base - lv, l1, n1);
        auto down = clamp(base + lv, l1, n1);
        s1 = pick(m, down, up);
        s2 = clamp(s2n, l2, n2);
        s3 = clamp(s3n, l3, n3);
        return m;
    }
};

template <typename T> struct kernel_D {
    using R = lane<T>;
    using C = sdm_detail::coefs_D<T>;
    static constexpr int kStates = 5;
    static constexpr bool kDither = true;
    R s[5];
    typename R::seeds_t seed;
    __m128i shift;
    R k16 = R::set(T(16.0)), n6 = R::set(T(-6.0)), ra = R::set(C::ra), rb = R::set(C::rb),
      k0625 = R::set(T(0.0625)), k0125 = R::set(T(0.125)), lv = R::set(T(sdm_detail::kLevel)),
      l1 = R::set(C::l1), n1 = R::set(-C::l1), l2 = R::set(C::l2), n2 = R::set(-C::l2),
      l3 = R::set(C::l3), n3 = R::set(-C::l3), l4 = R::set(C::l4), n4 = R::set(-C::l4),
      l5 = R::set(C::l5), n5 = R::set(-C::l5);
    __attribute__((always_inline)) R step(R a) {
        R& s1 = s[0];
        R& s2 = s[1];
        R& s3 = s[2];
        R& s4 = s[3];
        R& s5 = s[4];
        auto d = R::fromInt(R::ditherNext(seed, shift));
        auto rest = (((k16 * s1 + s3) + d) + s4) + s5;
        auto m = less(rest, n6 * s2);
        auto s3n = s3 + s2;
        auto s2n = s2 + (s1 - ra * s3n);
        auto s5n = k0625 * s4 + s5;
        auto s4n = s4 + (k0125 * s3 - rb * s5n);
        auto base = s1 + a;
        auto up = clamp(base - lv, l1, n1);
        auto down = clamp(base + lv, l1, n1);
        s1 = pick(m, down, up);
        s2 = clamp(s2n, l2, n2);
        s3 = clamp(s3n, l3, n3);
        s4 = clamp(s4n, l4, n4);
        s5 = clamp(s5n, l5, n5);
        return m;
    }
};

// The states of the channels of group g into the kernel's lanes, and back. Padding lanes
// run from zero states and are never stored.
template <typename T, typename K> void loadStates(K& k, sdm_t<T>* const* mods, int count) {
    constexpr int W = lane<T>::W;
    T buf[5][W] = {};
    uint32_t seeds[W] = {};
    for (int c = 0; c < count; ++c) {
        const T st[5] = {mods[c]->s1, mods[c]->s2, mods[c]->s3, mods[c]->s4, mods[c]->s5};
        for (int i = 0; i < 5; ++i) buf[i][c] = st[i];
        seeds[c] = mods[c]->seed;
    }
    for (int i = 0; i < K::kStates; ++i) k.s[i] = lane<T>::load(buf[i]);
    if constexpr (K::kDither) {
        k.seed = lane<T>::loadSeeds(seeds);
        k.shift = _mm_cvtsi32_si128(count > 0 ? mods[0]->shift : 0);
    }
}

template <typename T, typename K> void storeStates(const K& k, sdm_t<T>* const* mods, int count) {
    constexpr int W = lane<T>::W;
    T buf[5][W];
    for (int i = 0; i < K::kStates; ++i) k.s[i].store(buf[i]);
    T* st[5];
    for (int c = 0; c < count; ++c) {
        st[0] = &mods[c]->s1;
        st[1] = &mods[c]->s2;
        st[2] = &mods[c]->s3;
        st[3] = &mods[c]->s4;
        st[4] = &mods[c]->s5;
        for (int i = 0; i < K::kStates; ++i) *st[i] = buf[i][c];
    }
    if constexpr (K::kDither) {
        uint32_t seeds[W];
        lane<T>::storeSeeds(k.seed, seeds);
        for (int c = 0; c < count; ++c) mods[c]->seed = seeds[c];
    }
}

// G groups of W lanes, stepped in turn so that their chains overlap. The loop mirrors
// driveLocal: hold steps per value, whole bytes only, first bit in bit 7.
// S is the stride of the interleaved input: G * W, or 2 * W when one group of two runs alone.
template <typename T, template <typename> class KT, int G, int S>
__attribute__((noinline)) uint64_t runGroups(sdm_t<T>* const* mods, int channels, const T* in,
                                             uint8_t* const* outs, uint64_t n) {
    using R = lane<T>;
    using K = KT<T>;
    constexpr int W = R::W;
    K k[G];
    int count[G];
    for (int g = 0; g < G; ++g) {
        count[g] = std::min(W, std::max(0, channels - g * W));
        loadStates<T>(k[g], mods + g * W, count[g]);
    }
    uint32_t hold = mods[0]->hold;
    if (hold == 0) hold = 1;
    const uint64_t bytes = (n * hold) / 8;
    const R gain = R::set(mods[0]->gain);
    if (hold == 1) {
        for (uint64_t i = 0; i < bytes; ++i) {
            const T* p = in + 8 * i * S;
            typename R::bits_t acc[G];
            for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int t = 0; t < 8; ++t) {
#pragma GCC unroll 2
                for (int g = 0; g < G; ++g)
                    acc[g] = R::push(acc[g], k[g].step(gain * R::load(p + t * S + g * W)));
            }
            for (int g = 0; g < G; ++g) R::bytesOut(acc[g], outs + g * W, count[g], i);
        }
    } else {
        uint64_t i = 0, kin = 0;
        unsigned nbits = 0;
        typename R::bits_t acc[G];
        for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_si256();
        while (i < bytes) {
            R a[G];
            for (int g = 0; g < G; ++g) a[g] = gain * R::load(in + kin * S + g * W);
            ++kin;
            for (uint32_t j = 0; j < hold && i < bytes; ++j) {
#pragma GCC unroll 2
                for (int g = 0; g < G; ++g) acc[g] = R::push(acc[g], k[g].step(a[g]));
                if (++nbits == 8) {
                    for (int g = 0; g < G; ++g) {
                        R::bytesOut(acc[g], outs + g * W, count[g], i);
                        acc[g] = _mm256_setzero_si256();
                    }
                    ++i;
                    nbits = 0;
                }
            }
        }
    }
    for (int g = 0; g < G; ++g) storeStates<T>(k[g], mods + g * W, count[g]);
    return bytes;
}

template <typename T, template <typename> class KT>
uint64_t runType(sdm_t<T>* const* mods, int channels, const T* in, uint8_t* const* outs,
                 uint64_t n) {
    constexpr int W = lane<T>::W;
    if (channels <= W) return runGroups<T, KT, 1, W>(mods, channels, in, outs, n);
    // The dithered types hold more state than the registers keep for two groups at once:
    // there the groups run one after the other.
    if constexpr (KT<T>::kDither) {
        runGroups<T, KT, 1, 2 * W>(mods, W, in, outs, n);
        return runGroups<T, KT, 1, 2 * W>(mods + W, channels - W, in + W, outs + W, n);
    } else {
        return runGroups<T, KT, 2, 2 * W>(mods, channels, in, outs, n);
    }
}

// Type E in double lanes (its float instantiation computes in double too, and the engine
// builds double channels for it). The step and the guard of sdm_kernels.inc lane by lane:
// a lane whose states ran away restarts from zero at the same byte as its own modulator.
struct kernel_E {
    using R = lane<double>;
    static constexpr int O = sdm_detail::kOrderE, N = sdm_detail::kPairsE;
    static constexpr int L0 = sdm_detail::kLoneE ? 1 : 0;
    R x[O];
    R b, ng[N], e[N], p[O], np[O], l[O];
    __m256d sign = _mm256_set1_pd(-0.0);
    explicit kernel_E(const sdm_detail::coefs_E& c) : b(R::set(c.b_level)) {
        for (int i = 0; i < N; ++i) {
            ng[i] = R::set(-c.g[i]);
            e[i] = R::set(c.e[i]);
        }
        for (int i = 0; i < O; ++i) {
            p[i] = R::set(c.fb[i]);
            np[i] = R::set(-c.fb[i]);
            l[i] = R::set(c.limit[i]);
        }
    }
    __attribute__((always_inline)) R step(R u) {
        const R q = x[O - 1];
        // p where the last state's sign is clear, -p where it is set (blendv: measured
        // faster here than an and and a xor per state)
        auto fb = [&](int i) { return R{_mm256_blendv_pd(p[i].v, np[i].v, q.v)}; };
        R s[N];
        s[0] = x[L0] + (L0 ? x[0] : b * u);
#pragma GCC unroll 8
        for (int k = 1; k < N; ++k) s[k] = x[L0 + 2 * k] + x[L0 + 2 * k - 1];
        if constexpr (L0 != 0) x[0] = x[0] + (b * u + fb(0));
#pragma GCC unroll 8
        for (int k = 0; k < N; ++k) {
            const int j = L0 + 2 * k;
            const R second = x[j + 1];
            x[j] = (s[k] + fb(j)) + ng[k] * second;
            x[j + 1] = (s[k] + fb(j + 1)) + e[k] * second;
        }
        return q;
    }
    // The bit collector: acc * 2 + (sign bit set), the scalar step's 1 for a 0 bit.
    static R::bits_t push(R::bits_t acc, R q) {
        return _mm256_or_si256(_mm256_slli_epi64(acc, 1),
                               _mm256_srli_epi64(_mm256_castpd_si256(q.v), 63));
    }
    // The lanes whose states sit at or past a limit (or are NaN) restart from zero; their
    // bits.
    __attribute__((always_inline)) int byteDone() {
        __m256d o = _mm256_setzero_pd();
        for (int i = 0; i < O; ++i)
            o = _mm256_or_pd(o, _mm256_cmp_pd(_mm256_andnot_pd(sign, x[i].v), l[i].v, _CMP_NLT_UQ));
        const int bits = _mm256_movemask_pd(o);
        if (__builtin_expect(bits != 0, 0))
            for (int i = 0; i < O; ++i) x[i].v = _mm256_andnot_pd(o, x[i].v);
        return bits;
    }
};

// One group of up to four channels of type E; the loop of runGroups with the guard after
// every byte. S is the stride of the interleaved input.
template <int S>
__attribute__((noinline)) uint64_t runE(sdm_t<double>* const* mods, int count, const double* in,
                                        uint8_t* const* outs, uint64_t n) {
    using R = lane<double>;
    constexpr int W = R::W;
    auto* e0 = static_cast<sdm_type_E<double>*>(mods[0]);
    kernel_E k(*e0->coefs);
    constexpr int O = kernel_E::O;
    double buf[O][W] = {};
    for (int c = 0; c < count; ++c)
        for (int i = 0; i < O; ++i) buf[i][c] = static_cast<sdm_type_E<double>*>(mods[c])->x[i];
    for (int i = 0; i < O; ++i) k.x[i] = R::load(buf[i]);
    uint32_t resets[W] = {};
    auto guard = [&] {
        const int bits = k.byteDone();
        if (__builtin_expect(bits != 0, 0))
            for (int c = 0; c < W; ++c) resets[c] += uint32_t((bits >> c) & 1);
    };
    uint32_t hold = mods[0]->hold;
    if (hold == 0) hold = 1;
    const uint64_t bytes = (n * hold) / 8;
    // the gain is in b * L (kRawInput of the scalar kernel)
    if (hold == 1) {
        for (uint64_t i = 0; i < bytes; ++i) {
            const double* p = in + 8 * i * S;
            R::bits_t acc = _mm256_setzero_si256();
#pragma GCC unroll 8
            for (int t = 0; t < 8; ++t) acc = kernel_E::push(acc, k.step(R::load(p + t * S)));
            R::bytesOut(acc, outs, count, i);
            guard();
        }
    } else {
        uint64_t i = 0, kin = 0;
        unsigned nbits = 0;
        R::bits_t acc = _mm256_setzero_si256();
        while (i < bytes) {
            const R a = R::load(in + kin * S);
            ++kin;
            for (uint32_t j = 0; j < hold && i < bytes; ++j) {
                acc = kernel_E::push(acc, k.step(a));
                if (++nbits == 8) {
                    R::bytesOut(acc, outs, count, i);
                    acc = _mm256_setzero_si256();
                    ++i;
                    nbits = 0;
                    guard();
                }
            }
        }
    }
    for (int i = 0; i < O; ++i) k.x[i].store(buf[i]);
    for (int c = 0; c < count; ++c) {
        auto* e = static_cast<sdm_type_E<double>*>(mods[c]);
        for (int i = 0; i < O; ++i) e->x[i] = buf[i][c];
        e->addOverloads(resets[c]);
    }
    return bytes;
}

uint64_t runTypeE(sdm_t<double>* const* mods, int channels, const double* in,
                  uint8_t* const* outs, uint64_t n) {
    constexpr int W = lane<double>::W;
    if (channels <= W) return runE<W>(mods, channels, in, outs, n);
    runE<2 * W>(mods, W, in, outs, n);
    return runE<2 * W>(mods + W, channels - W, in + W, outs + W, n);
}

template <typename T> uint64_t run(int type, sdm_t<T>* const* mods, int channels, const T* in,
                                   uint8_t* const* outs, uint64_t n) {
    switch (type) {
    case 0: return runType<T, kernel_A>(mods, channels, in, outs, n);
    case 1: return runType<T, kernel_B>(mods, channels, in, outs, n);
    case 2: return runType<T, kernel_C>(mods, channels, in, outs, n);
    case 3: return runType<T, kernel_D>(mods, channels, in, outs, n);
    case kSdmTypeE:
        if constexpr (sizeof(T) == 8) return runTypeE(mods, channels, in, outs, n);
        return 0;
    default: return 0;
    }
}

}  // namespace lanes_detail
#pragma GCC pop_options
#endif

template <typename T> uint64_t sdmLanesProcess(int type, sdm_t<T>* const* mods, int channels,
                                               const T* in, uint8_t* const* outs, uint64_t n) {
    if (!kCpuLanes || channels < 1 || channels > sdmLanesMax<T>() || type < 0 || type > kSdmTypeE)
        return 0;
    // Type E runs in double lanes only.
    if (type == kSdmTypeE && sizeof(T) != 8) return 0;
#if KL_SDM_AVX
    return lanes_detail::run<T>(type, mods, channels, in, outs, n);
#else
    (void)mods, (void)in, (void)outs, (void)n;
    return 0;
#endif
}

template uint64_t sdmLanesProcess<float>(int, sdm_t<float>* const*, int, const float*,
                                         uint8_t* const*, uint64_t);
template uint64_t sdmLanesProcess<double>(int, sdm_t<double>* const*, int, const double*,
                                          uint8_t* const*, uint64_t);
