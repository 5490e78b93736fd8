#include "dsp/upsampler.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "dsp/halfband_taps.h"
#include "dsp/sdm.h"
#include "dsp/sdm_lanes.h"

int32_t halfbandFactor(int32_t m) {
    for (int32_t f : {8, 4, 2})
        if (m >= f && m % f == 0) return f;
    return 1;
}

double halfbandDelayFrames(int32_t factor) {
    using namespace halfband_detail;
    if (factor < 2) return 0.0;
    double d = kStage1Taps;
    if (factor >= 4) d += kStage2Taps / 2.0;
    if (factor >= 8) d += kStage3Taps / 4.0;
    // The equaliser's centre and the linear step's one value behind, each a filter output.
    return d + 2.0 / factor;
}

double halfbandEqualiser(int32_t k, int32_t n) {
    const double kk = double(k) * double(k), nn = double(n) * double(n);
    return ((1.0 - 1.0 / kk) / 3.0 + (1.0 - 1.0 / nn) / (6.0 * kk)) / 4.0;
}

namespace {

template <typename T> const T* stageTaps(int s);
template <> const double* stageTaps<double>(int s) {
    using namespace halfband_detail;
    return s == 0 ? kStage1 : s == 1 ? kStage2 : kStage3;
}
template <> const float* stageTaps<float>(int s) {
    using namespace halfband_detail;
    return s == 0 ? kStage1f : s == 1 ? kStage2f : kStage3f;
}
int32_t stageJ(int s) {
    using namespace halfband_detail;
    return s == 0 ? kStage1Taps : s == 1 ? kStage2Taps : kStage3Taps;
}

template <typename T> std::unique_ptr<T[]> zeroed(uint64_t n) {
    return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// Vectors of 16 or 32 bytes that may sit anywhere a T may (the loads are unaligned).
template <typename T, int Bytes> struct vec_of {
    typedef T type __attribute__((vector_size(Bytes), aligned(sizeof(T))));
};

// Even and odd outputs of a block side by side: e0 o0 e1 o1 ... from the two vectors. (The
// vector types are made here, not passed as template arguments, which would lose their
// reduced alignment.)
template <typename T, int Bytes>
[[gnu::always_inline]] inline void storePairs(typename vec_of<T, Bytes>::type e,
                                              typename vec_of<T, Bytes>::type o, T* out) {
    using V = typename vec_of<T, Bytes>::type;
    using I = std::conditional_t<sizeof(T) == 8, int64_t, int32_t>;
    typedef I M __attribute__((vector_size(Bytes)));
    constexpr int kW = Bytes / int(sizeof(T));
    M lo, hi;
    for (int i = 0; i < kW; ++i) {
        lo[i] = (i & 1) ? kW + i / 2 : i / 2;
        hi[i] = lo[i] + kW / 2;
    }
    *reinterpret_cast<V*>(out) = __builtin_shuffle(e, o, lo);
    *reinterpret_cast<V*>(out + kW) = __builtin_shuffle(e, o, hi);
}

// One x2 stage, t = 0 .. n - 1: out[2t] = a[t] (the centre tap), out[2t + 1] = the sum over
// i of g[i] (a[t - i] + b[t + i]), the taps in order, the first product first. Blocks of
// outputs stay in registers while the taps go by (two loads per tap and vector); the rest of
// a run one by one with the same operations.
template <typename T, int Bytes>
[[gnu::always_inline]] inline void stageOutputs(const T* __restrict a, const T* __restrict b,
                                                uint64_t n, const T* __restrict g, int32_t j,
                                                T* __restrict out) {
    using V = typename vec_of<T, Bytes>::type;
    constexpr int kW = Bytes / int(sizeof(T));
    constexpr uint64_t kB = 2, kStep = uint64_t(kW) * kB;
    uint64_t t = 0;
    for (; t + kStep <= n; t += kStep) {
        V acc[kB];
        const V g0 = V{} + g[0];
        for (uint64_t k = 0; k < kB; ++k) {
            const V x = *reinterpret_cast<const V*>(a + t + k * kW);
            const V y = *reinterpret_cast<const V*>(b + t + k * kW);
            acc[k] = g0 * (x + y);
        }
        for (int32_t i = 1; i < j; ++i) {
            const V gi = V{} + g[i];
            for (uint64_t k = 0; k < kB; ++k) {
                const V x = *reinterpret_cast<const V*>(a - i + t + k * kW);
                const V y = *reinterpret_cast<const V*>(b + i + t + k * kW);
                acc[k] = acc[k] + gi * (x + y);
            }
        }
        for (uint64_t k = 0; k < kB; ++k)
            storePairs<T, Bytes>(*reinterpret_cast<const V*>(a + t + k * kW), acc[k],
                                 out + 2 * (t + k * kW));
    }
    for (; t < n; ++t) {
        T acc = g[0] * (a[t] + b[t]);
        for (int32_t i = 1; i < j; ++i) acc = acc + g[i] * (a[t - i] + b[t + i]);
        out[2 * t] = a[t];
        out[2 * t + 1] = acc;
    }
}

// The equaliser, t = 0 .. n - 1: out[t] = centre e[t + 1] + side (e[t] + e[t + 2]).
template <typename T, int Bytes>
[[gnu::always_inline]] inline void equalise(const T* __restrict e, uint64_t n, T centre, T side,
                                            T* __restrict out) {
    using V = typename vec_of<T, Bytes>::type;
    constexpr uint64_t kW = Bytes / sizeof(T);
    const V c = V{} + centre, s = V{} + side;
    uint64_t t = 0;
    for (; t + kW <= n; t += kW) {
        const V x0 = *reinterpret_cast<const V*>(e + t);
        const V x1 = *reinterpret_cast<const V*>(e + t + 1);
        const V x2 = *reinterpret_cast<const V*>(e + t + 2);
        *reinterpret_cast<V*>(out + t) = c * x1 + s * (x0 + x2);
    }
    for (; t < n; ++t) out[t] = centre * e[t + 1] + side * (e[t] + e[t + 2]);
}

// The loops for the x86-64 baseline (16-byte vectors) and for AVX (32 bytes): the same
// operations per value, so the choice changes the speed and never a bit.
template <typename T>
void stageBase(const T* a, const T* b, uint64_t n, const T* g, int32_t j, T* out) {
    stageOutputs<T, 16>(a, b, n, g, j, out);
}
template <typename T> void equaliseBase(const T* e, uint64_t n, T centre, T side, T* out) {
    equalise<T, 16>(e, n, centre, side, out);
}
#if defined(__x86_64__) || defined(__i386__)
#define KL_UPSAMPLER_AVX 1
template <typename T> __attribute__((target("avx"))) void stageAvx(const T* a, const T* b,
                                                                   uint64_t n, const T* g,
                                                                   int32_t j, T* out) {
    stageOutputs<T, 32>(a, b, n, g, j, out);
}
template <typename T>
__attribute__((target("avx"))) void equaliseAvx(const T* e, uint64_t n, T centre, T side, T* out) {
    equalise<T, 32>(e, n, centre, side, out);
}
#else
#define KL_UPSAMPLER_AVX 0
#endif
#if defined(__x86_64__)
#define KL_UPSAMPLER_AVX512 1
template <typename T>
__attribute__((target("avx2,avx512f,avx512dq"))) void stageAvx512(const T* a, const T* b,
                                                                  uint64_t n, const T* g, int32_t j,
                                                                  T* out) {
    stageOutputs<T, 64>(a, b, n, g, j, out);
}
template <typename T>
__attribute__((target("avx2,avx512f,avx512dq"))) void equaliseAvx512(const T* e, uint64_t n,
                                                                     T centre, T side, T* out) {
    equalise<T, 64>(e, n, centre, side, out);
}
#else
#define KL_UPSAMPLER_AVX512 0
#endif

// One x2 stage: x holds 2j - 1 values of history and then n new ones; out gets 2n values.
// Output 2t is the input j values before the newest, output 2t + 1 the symmetric sum about
// the point between it and the next input.
template <typename T>
void stageRun(const T* x, uint64_t n, const T* g, int32_t j, int wide, T* out) {
    const T* a = x + j - 1;  // a[t - i]: older partner, b[t + i]: newer
    const T* b = x + j;
#if KL_UPSAMPLER_AVX512
    if (wide == 2) return stageAvx512(a, b, n, g, j, out);
#endif
#if KL_UPSAMPLER_AVX
    if (wide) return stageAvx(a, b, n, g, j, out);
#endif
    (void)wide;
    stageBase(a, b, n, g, j, out);
}

template <typename T> void equaliseRun(const T* e, uint64_t n, T centre, T side, int wide, T* out) {
#if KL_UPSAMPLER_AVX512
    if (wide == 2) return equaliseAvx512(e, n, centre, side, out);
#endif
#if KL_UPSAMPLER_AVX
    if (wide) return equaliseAvx(e, n, centre, side, out);
#endif
    (void)wide;
    equaliseBase(e, n, centre, side, out);
}

}  // namespace

template <typename T>
bool halfband_upsampler_t<T>::init(int32_t factor, uint64_t max_frames, int32_t k, int32_t n) {
    factor_ = 0;
    stages_ = factor == 8 ? 3 : factor == 4 ? 2 : factor == 2 ? 1 : 0;
    if (stages_ == 0 || max_frames == 0) return false;
    uint64_t len = max_frames;
    for (int s = 0; s < stages_; ++s) {
        stage_t& st = stage_[s];
        st.taps = stageTaps<T>(s);
        st.j = stageJ(s);
        st.history = uint64_t(2 * st.j - 1);
        st.buf = zeroed<T>(st.history + len);
        if (!st.buf) return false;
        len *= 2;
    }
    eq_ = zeroed<T>(2 + len);
    if (!eq_) return false;
    const double c = halfbandEqualiser(k, n);
    eq_centre_ = T(1.0 + 2.0 * c);
    eq_side_ = T(-c);
    factor_ = factor;
    wide_ = !g_sdm_avx ? 0 : g_sdm_simd == simd_path_t::avx512 ? 2 : 1;
    return true;
}

template <typename T> void halfband_upsampler_t<T>::run(uint64_t frames, T* out) {
    uint64_t n = frames;
    for (int s = 0; s < stages_; ++s) {
        stage_t& st = stage_[s];
        T* dst = s + 1 < stages_ ? stage_[s + 1].buf.get() + stage_[s + 1].history : eq_.get() + 2;
        stageRun(st.buf.get(), n, st.taps, st.j, wide_, dst);
        std::memmove(st.buf.get(), st.buf.get() + n, sizeof(T) * st.history);
        n *= 2;
    }
    equaliseRun(eq_.get(), n, eq_centre_, eq_side_, wide_, out);
    std::memmove(eq_.get(), eq_.get() + n, sizeof(T) * 2);
}

template class halfband_upsampler_t<float>;
template class halfband_upsampler_t<double>;
