// Sigma-delta modulators: multibit values in, one-bit DSD out, eight bits to a byte,
// earliest bit in bit 7. Five designs over double and float (type E computes in double in
// both).
//
// Every step is computed with exactly the grouping of the design's recursion; the float
// twins use their own single-precision constants. Two rewrites keep every bit but shorten
// the chain from one bit to the next:
//  - the quantiser decision q >= 0 with q = x + y is taken as !(x < -y): rounding to nearest
//    is monotonic and symmetric and a sum of two floats is zero only when exact, so the
//    sign of the rounded sum equals the sign of the exact one (a NaN still gives 1);
//  - the new s1 is computed for both feedback levels and clamped before the decision, which
//    then only selects one of the two.
// The loops exist twice, for the x86-64 baseline and for AVX (three-operand forms, blendv
// for the selection); the same scalar operations run in both, so the choice, made once per
// process from the CPU, changes the speed and never a bit.
// This file is on the audio path: process allocates nothing and calls nothing.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>

#include "asio/rates.h"
#include "dsp/sdm_e_coefs.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace sdm_detail {

#if defined(__SSE2__)
// One value in the low lane of an SSE register; scalar SSE arithmetic is IEEE single or
// double precision on both builds, with no x87 anywhere.
template <typename T> struct reg;
template <> struct reg<double> {
    __m128d v;
    static reg set(double x) { return {_mm_set_sd(x)}; }
    static reg load(const double* p) { return {_mm_load_sd(p)}; }
};
template <> struct reg<float> {
    __m128 v;
    static reg set(float x) { return {_mm_set_ss(x)}; }
    static reg load(const float* p) { return {_mm_load_ss(p)}; }
};
using mask_d = reg<double>;
using mask_f = reg<float>;

inline reg<double> operator+(reg<double> a, reg<double> b) { return {_mm_add_sd(a.v, b.v)}; }
inline reg<double> operator-(reg<double> a, reg<double> b) { return {_mm_sub_sd(a.v, b.v)}; }
inline reg<double> operator*(reg<double> a, reg<double> b) { return {_mm_mul_sd(a.v, b.v)}; }
inline reg<float> operator+(reg<float> a, reg<float> b) { return {_mm_add_ss(a.v, b.v)}; }
inline reg<float> operator-(reg<float> a, reg<float> b) { return {_mm_sub_ss(a.v, b.v)}; }
inline reg<float> operator*(reg<float> a, reg<float> b) { return {_mm_mul_ss(a.v, b.v)}; }

// A value above +L becomes +L, one below -L becomes -L, anything else (NaN too) stays:
// min(L, x) yields x when x is NaN, and so does max(-L, x).
inline reg<double> clamp(reg<double> x, reg<double> lim, reg<double> nlim) {
    return {_mm_max_sd(nlim.v, _mm_min_sd(lim.v, x.v))};
}
inline reg<float> clamp(reg<float> x, reg<float> lim, reg<float> nlim) {
    return {_mm_max_ss(nlim.v, _mm_min_ss(lim.v, x.v))};
}
// All ones in the low lane when x < y (false for NaN).
inline reg<double> less(reg<double> x, reg<double> y) { return {_mm_cmplt_sd(x.v, y.v)}; }
inline reg<float> less(reg<float> x, reg<float> y) { return {_mm_cmplt_ss(x.v, y.v)}; }
// m ? a : b
inline reg<double> select(reg<double> m, reg<double> a, reg<double> b) {
    return {_mm_or_pd(_mm_and_pd(m.v, a.v), _mm_andnot_pd(m.v, b.v))};
}
inline reg<float> select(reg<float> m, reg<float> a, reg<float> b) {
    return {_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v))};
}
inline unsigned maskBit(reg<double> m) { return unsigned(_mm_movemask_pd(m.v)) & 1u; }
inline unsigned maskBit(reg<float> m) { return unsigned(_mm_movemask_ps(m.v)) & 1u; }
inline double value(reg<double> x) { return _mm_cvtsd_f64(x.v); }
inline float value(reg<float> x) { return _mm_cvtss_f32(x.v); }
inline reg<double> fromInt(reg<double>, int32_t i) { return {_mm_cvtsi32_sd(_mm_setzero_pd(), i)}; }
inline reg<float> fromInt(reg<float>, int32_t i) { return {_mm_cvtsi32_ss(_mm_setzero_ps(), i)}; }
// A value in double (exact for a float).
inline reg<double> widen(reg<double> x) { return x; }
inline reg<double> widen(reg<float> x) { return {_mm_cvtss_sd(_mm_setzero_pd(), x.v)}; }
// Two doubles side by side (type E keeps its states in pairs): the same IEEE operations
// on both halves.
struct pair_d {
    __m128d v;
};
inline pair_d pairOf(double lo, double hi) { return {_mm_set_pd(hi, lo)}; }
inline pair_d splat(double x) { return {_mm_set1_pd(x)}; }
inline pair_d splat(reg<double> x) { return {_mm_unpacklo_pd(x.v, x.v)}; }
inline pair_d operator+(pair_d a, pair_d b) { return {_mm_add_pd(a.v, b.v)}; }
inline pair_d operator*(pair_d a, pair_d b) { return {_mm_mul_pd(a.v, b.v)}; }
inline pair_d lowBoth(pair_d p) { return {_mm_unpacklo_pd(p.v, p.v)}; }
inline pair_d highBoth(pair_d p) { return {_mm_unpackhi_pd(p.v, p.v)}; }
inline double low(pair_d p) { return _mm_cvtsd_f64(p.v); }
inline double high(pair_d p) { return _mm_cvtsd_f64(_mm_unpackhi_pd(p.v, p.v)); }
// The low half's sign bit.
inline unsigned signBit(pair_d p) { return unsigned(_mm_movemask_pd(p.v)) & 1u; }
// p with its sign inverted where m's sign bit is set, exactly (np is -p; the AVX loops
// select it with blendv instead).
inline pair_d flipBySign(pair_d m, pair_d p, pair_d) {
    return {_mm_xor_pd(p.v, _mm_and_pd(m.v, _mm_set1_pd(-0.0)))};
}
// Whether |x| is not below lim in either half: at or past it, or NaN.
inline pair_d notInside(pair_d x, pair_d lim) {
    return {_mm_cmpnlt_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), x.v), lim.v)};
}
inline pair_d either(pair_d a, pair_d b) { return {_mm_or_pd(a.v, b.v)}; }
inline bool any(pair_d m) { return _mm_movemask_pd(m.v) != 0; }

#else
// Portable form of the same operations.
template <typename T> struct reg {
    T v;
    static reg set(T x) { return {x}; }
    static reg load(const T* p) { return {*p}; }
};
template <typename T> inline reg<T> operator+(reg<T> a, reg<T> b) { return {a.v + b.v}; }
template <typename T> inline reg<T> operator-(reg<T> a, reg<T> b) { return {a.v - b.v}; }
template <typename T> inline reg<T> operator*(reg<T> a, reg<T> b) { return {a.v * b.v}; }
template <typename T> inline reg<T> clamp(reg<T> x, reg<T> lim, reg<T> nlim) {
    T y = (lim.v < x.v) ? lim.v : x.v;
    return {(nlim.v > y) ? nlim.v : y};
}
template <typename T> struct bmask { bool b; };
template <typename T> inline bmask<T> less(reg<T> x, reg<T> y) { return {x.v < y.v}; }
template <typename T> inline reg<T> select(bmask<T> m, reg<T> a, reg<T> b) { return m.b ? a : b; }
template <typename T> inline unsigned maskBit(bmask<T> m) { return m.b ? 1u : 0u; }
template <typename T> inline T value(reg<T> x) { return x.v; }
template <typename T> inline reg<T> fromInt(reg<T>, int32_t i) { return {T(i)}; }
template <typename T> inline reg<double> widen(reg<T> x) { return {double(x.v)}; }
struct pair_d {
    double lo, hi;
};
inline pair_d pairOf(double lo, double hi) { return {lo, hi}; }
inline pair_d splat(double x) { return {x, x}; }
inline pair_d splat(reg<double> x) { return {x.v, x.v}; }
inline pair_d operator+(pair_d a, pair_d b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline pair_d operator*(pair_d a, pair_d b) { return {a.lo * b.lo, a.hi * b.hi}; }
inline pair_d lowBoth(pair_d p) { return {p.lo, p.lo}; }
inline pair_d highBoth(pair_d p) { return {p.hi, p.hi}; }
inline double low(pair_d p) { return p.lo; }
inline double high(pair_d p) { return p.hi; }
inline unsigned signBit(pair_d p) { return std::signbit(p.lo) ? 1u : 0u; }
inline pair_d flipBySign(pair_d m, pair_d p, pair_d np) {
    return {std::signbit(m.lo) ? np.lo : p.lo, std::signbit(m.hi) ? np.hi : p.hi};
}
inline pair_d notInside(pair_d x, pair_d lim) {
    auto out = [](double v, double l) { return !(std::fabs(v) < l) ? 1.0 : 0.0; };
    return {out(x.lo, lim.lo), out(x.hi, lim.hi)};
}
inline pair_d either(pair_d a, pair_d b) { return {a.lo + b.lo, a.hi + b.hi}; }
inline bool any(pair_d m) { return m.lo != 0 || m.hi != 0; }
#endif

// The quantiser levels, +-2^23, exact in both precisions.
inline constexpr double kLevel = 8388608.0;

template <typename T> struct coefs_A;
template <> struct coefs_A<double> {
    static constexpr double c0 = 0.1206268488895148, c1 = 0.02825521444901824,
                            c2 = 0.003726575232576579, c3 = 0.0037029534578323364,
                            r1 = 0.00016375002451241016, r2 = 0.006784000433981419;
    static constexpr double l1 = 20971520, l2 = 88080384, l3 = 385875968, l4 = 223870976;
};
template <> struct coefs_A<float> {
    static constexpr float c0 = 0.12062685191631317f, c1 = 0.028255214914679527f,
                           c2 = 0.0037265752907842398f, c3 = 0.0037029534578323364f,
                           r1 = 0.00016375002451241016f, r2 = 0.006784000433981419f;
    static constexpr float l1 = 20971520, l2 = 88080384, l3 = 385875968, l4 = 223870976;
};

template <typename T> struct coefs_B;
template <> struct coefs_B<double> {
    static constexpr double l1 = 35232153, l2 = 276824064, l3 = 129424237, l4 = 73956707,
                            l5 = 42260975;
};
template <> struct coefs_B<float> {
    static constexpr float l1 = 35232152, l2 = 276824064, l3 = 129424240, l4 = 73956704,
                           l5 = 42260976;
};

template <typename T> struct coefs_C;
template <> struct coefs_C<double> {
    static constexpr double c1 = 0.5013885188382119, c2 = 0.029561821254901588,
                            c3 = 0.0031420495361089706, r = 0.00033725000685080886;
    static constexpr double l1 = 23488102, l2 = 168611020, l3 = 335544320;
};
template <> struct coefs_C<float> {
    static constexpr float c1 = 0.5013884902000427f, c2 = 0.02956182137131691f,
                           c3 = 0.0031420495361089706f, r = 0.00033725000685080886f;
    static constexpr float l1 = 23488102, l2 = 168611024, l3 = 335544320;
};

template <typename T> struct coefs_D;
template <> struct coefs_D<double> {
    static constexpr double ra = 0.00024413998471572995, rb = 0.007812520023435354;
    static constexpr double l1 = 33554432, l2 = 67108864, l3 = 402653184, l4 = 268435456,
                            l5 = 134217728;
};
template <> struct coefs_D<float> {
    static constexpr float ra = 0.00024413998471572995f, rb = 0.007812520489096642f;
    static constexpr float l1 = 33554432, l2 = 67108864, l3 = 402653184, l4 = 268435456,
                           l5 = 134217728;
};

// Type E computes in double in both instantiations: its loop loses most of its gain in
// single precision. Its coefficients depend on the output rate (sdm_e_coefs.h, made by
// dsp/design/sdm_e.py); this is one set in the form the step uses. The order is the
// design's: resonator pairs of states (x1, x2), (x3, x4) ..., after a lone integrator x0
// when it is odd.
inline constexpr int kOrderE = sdm_e_design::kOrder;
inline constexpr int kPairsE = sdm_e_design::kPairs;
inline constexpr bool kLoneE = sdm_e_design::kLone;
struct coefs_E {
    double b_level;         // b * L: the input gain applied to the unscaled value (the same
                            // product, since L is a power of two)
    double fb[kOrderE];     // feedback for a 1 bit: -a*L into the lone integrator; for a pair's
                            // states -a_i*L and -(a_i + a_i+1)*L; a 0 bit takes the negation
    double g[kPairsE];      // resonator feedback
    double e[kPairsE];      // 1 - g: the pair's second state from the old states
    double limit[kOrderE];  // guard limits, in units of the quantiser level L
    int32_t multiplier;     // of DSD64 that the set was designed for
};
// The set for an output DSD rate (either family): the highest design multiplier that does
// not exceed the rate's; DSD64's for lower or unknown rates. Derived once per process, at the
// first build (never on the audio path).
inline const coefs_E& coefsE(int32_t out_rate) {
    using sdm_e_design::kSets;
    constexpr size_t kCount = sizeof(kSets) / sizeof(kSets[0]);
    static const std::array<coefs_E, kCount> sets = [] {
        std::array<coefs_E, kCount> r{};
        for (size_t i = 0; i < kCount; ++i) {
            const auto& d = kSets[i];
            coefs_E& c = r[i];
            c.b_level = d.b * kLevel;
            if (kLoneE) c.fb[0] = -(d.a[0] * kLevel);
            for (int k = 0; k < kPairsE; ++k) {
                const int j = int(kLoneE) + 2 * k;
                c.fb[j] = -(d.a[j] * kLevel);
                c.fb[j + 1] = -((d.a[j] + d.a[j + 1]) * kLevel);
                c.g[k] = d.g[k];
                c.e[k] = 1.0 - d.g[k];
            }
            for (int k = 0; k < kOrderE; ++k) c.limit[k] = d.limit[k] * kLevel;
            c.multiplier = d.multiplier;
        }
        return r;
    }();
    int32_t m = 0;
    if (out_rate > 0 && out_rate % kDsd64Rate44 == 0) m = out_rate / kDsd64Rate44;
    else if (out_rate > 0 && out_rate % kDsd64Rate48 == 0) m = out_rate / kDsd64Rate48;
    size_t pick = 0;
    for (size_t i = 0; i < kCount; ++i)
        if (sets[i].multiplier <= m) pick = i;
    return sets[pick];
}

// The dither generator: seed = seed * 1664525 + 3 (mod 2^32); the value is the new seed
// with its top bit inverted, as signed, shifted right arithmetically.
inline int32_t ditherNext(uint32_t& seed, unsigned shift) {
    seed = seed * 1664525u + 3u;
    return int32_t(seed ^ 0x80000000u) >> shift;
}

inline bool cpuHasAvx() {
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
#else
    return false;
#endif
}

}  // namespace sdm_detail

// Whether new modulators use the AVX loops; detected once per process. Tests clear it to
// run the baseline loops.
inline bool g_sdm_avx = sdm_detail::cpuHasAvx();

template <typename T> class sdm_t {
  public:
    T s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0;
    int16_t order = 0;
    uint8_t input_width = 0;
    bool hold_flag = false;
    uint32_t hold = 0;
    T gain = 0;
    uint32_t seed = 0;
    uint8_t shift = 0;

    virtual ~sdm_t() = default;

    // Width 32 is the only one the system passes; below 23 bits the modulator cannot be
    // scaled and init fails. A hold of 0 would never advance through its input: refused.
    virtual bool init(uint32_t hold_bits, int width) {
        hold = hold_bits;
        hold_flag = hold_bits > 1;
        input_width = uint8_t(width);
        bool ok = width >= 23 && hold_bits > 0;
        gain = ok ? T(sdm_detail::kLevel) : T(0);
        reset();
        return ok;
    }
    virtual uint64_t getOutputBits(uint64_t n) const { return hold > 1 ? n * hold : n; }
    // n values in, n * hold / 8 bytes out; returns the number of bytes written.
    virtual uint64_t process(const T* in, uint8_t* out, uint64_t n) = 0;
    virtual void reset() = 0;
    // Restarts of the loop after an overload since construction (only type E has a guard).
    virtual uint32_t overloads() const { return 0; }

  protected:
    bool wide_ = g_sdm_avx;
};

namespace sdm_base {
template <typename M, typename R> inline R pick(M m, R a, R b) {
    return sdm_detail::select(m, a, b);
}
// Type E's feedback: p where m's sign bit is clear, np (= -p) where it is set.
inline sdm_detail::pair_d feedbackOf(sdm_detail::pair_d m, sdm_detail::pair_d p,
                                     sdm_detail::pair_d np) {
    return sdm_detail::flipBySign(m, p, np);
}
#include "dsp/sdm_kernels.inc"
}  // namespace sdm_base

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define KL_SDM_AVX 1
#pragma GCC push_options
#pragma GCC target("avx")
namespace sdm_avx {
inline sdm_detail::reg<double> pick(sdm_detail::reg<double> m, sdm_detail::reg<double> a,
                                    sdm_detail::reg<double> b) {
    return {_mm_blendv_pd(b.v, a.v, m.v)};
}
inline sdm_detail::reg<float> pick(sdm_detail::reg<float> m, sdm_detail::reg<float> a,
                                   sdm_detail::reg<float> b) {
    return {_mm_blendv_ps(b.v, a.v, m.v)};
}
// The same selection by blendv (measured faster than the and and the xor here).
inline sdm_detail::pair_d feedbackOf(sdm_detail::pair_d m, sdm_detail::pair_d p,
                                     sdm_detail::pair_d np) {
    return {_mm_blendv_pd(p.v, np.v, m.v)};
}
#include "dsp/sdm_kernels.inc"
}  // namespace sdm_avx
#pragma GCC pop_options
#else
#define KL_SDM_AVX 0
#endif

#if KL_SDM_AVX
#define KL_SDM_RUN(fn) \
    (this->wide_ ? sdm_avx::fn<T>(*this, in, out, n) : sdm_base::fn<T>(*this, in, out, n))
#else
#define KL_SDM_RUN(fn) (sdm_base::fn<T>(*this, in, out, n))
#endif

template <typename T> class sdm_type_A : public sdm_t<T> {
  public:
    sdm_type_A() { this->order = 4; }
    void reset() override { this->s1 = this->s2 = this->s3 = this->s4 = 0; }
    uint64_t process(const T* in, uint8_t* out, uint64_t n) override { return KL_SDM_RUN(runA); }
};

template <typename T> class sdm_type_B : public sdm_t<T> {
  public:
    sdm_type_B() { this->order = 5; }
    void reset() override {
        this->s1 = 0;
        this->s2 = 4.0;
        this->s3 = 0;
        this->s4 = 0;
        this->s5 = 1.0;
        this->seed = 5000;
        this->shift = 12;
    }
    uint64_t process(const T* in, uint8_t* out, uint64_t n) override { return KL_SDM_RUN(runB); }
};

template <typename T> class sdm_type_C : public sdm_t<T> {
  public:
    sdm_type_C() { this->order = 3; }
    // The seed and shift are not used by this design and stay as they are.
    void reset() override { this->s1 = this->s2 = this->s3 = 0; }
    uint64_t process(const T* in, uint8_t* out, uint64_t n) override { return KL_SDM_RUN(runC); }
};

template <typename T> class sdm_type_D : public sdm_t<T> {
  public:
    sdm_type_D() { this->order = 5; }
    void reset() override {
        this->s1 = this->s2 = this->s3 = this->s4 = this->s5 = 0;
        this->seed = 5000;
        this->shift = 9;
    }
    uint64_t process(const T* in, uint8_t* out, uint64_t n) override { return KL_SDM_RUN(runD); }
};

// The design's order (8: four resonator pairs), feedback into every state
// (dsp/design/sdm_e.py). Computed in double whatever T is. Instead of clamps, an overload
// guard: when at the end of an output byte any state sits at its limit (or is NaN), the loop
// has run away, and it restarts from zero states; `overloads()` counts these restarts.
template <typename T> class sdm_type_E : public sdm_t<T> {
  public:
    double x[sdm_detail::kOrderE] = {};
    const sdm_detail::coefs_E* coefs;

    explicit sdm_type_E(int32_t out_rate = 0) : coefs(&sdm_detail::coefsE(out_rate)) {
        this->order = sdm_detail::kOrderE;
    }
    void reset() override {
        for (double& v : x) v = 0;
    }
    uint64_t process(const T* in, uint8_t* out, uint64_t n) override { return KL_SDM_RUN(runE); }
    uint32_t overloads() const override { return overloads_.load(std::memory_order_relaxed); }
    void addOverloads(uint32_t n) {
        if (n) overloads_.store(overloads_.load(std::memory_order_relaxed) + n,
                                std::memory_order_relaxed);
    }

  private:
    // Written by the modulator's own thread only; read by anyone.
    std::atomic<uint32_t> overloads_{0};
};

#undef KL_SDM_RUN

// The largest value (in quantiser levels; host full scale is 0.5) that the steep filter may
// hand a type's loop: B and D break up on the peaks it rebuilds between loud samples (a tone
// whose every sample is at full scale peaks at 0.707 in between: their floors rose by 13 to
// 87 dB, and wider clamps only let them run away), so their filter outputs are clipped
// there (kl_loud: B at 0.55 and D at 0.6 keep every loud signal within 2.6 dB of their
// -6 dBFS floor). Nothing within full scale is touched; 0 for the types that take every
// such peak.
inline double sdmSteepPeakLimit(int type) {
    switch (type) {
    case 1: return 0.55;
    case 3: return 0.6;
    default: return 0.0;
    }
}

// The modulator of a converter's type code (0 = A ... 4 = E); nullptr for any other code
// or when memory is short. Never throws. Type E's coefficients follow the output rate.
inline constexpr int kSdmTypeE = 4;
template <typename T> sdm_t<T>* sdmCreate(int type, int32_t out_rate = 0) {
    switch (type) {
    case 0: return new (std::nothrow) sdm_type_A<T>();
    case 1: return new (std::nothrow) sdm_type_B<T>();
    case 2: return new (std::nothrow) sdm_type_C<T>();
    case 3: return new (std::nothrow) sdm_type_D<T>();
    case kSdmTypeE: return new (std::nothrow) sdm_type_E<T>(out_rate);
    default: return nullptr;
    }
}
