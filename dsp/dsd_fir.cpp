#include "dsp/dsd_fir.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dsd_fir_detail {

#if defined(__x86_64__)
// (GCC 12's AVX-512 headers start many intrinsics from a deliberately undefined vector, which
// its flow analysis takes for an uninitialised read.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define KL_FIR_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512bw,avx512vl")))

namespace {

// The windows in AVX-512 registers: lane r holds the partial sum of the output that began r
// bytes ago, so that each byte's R table entries (one or two vector loads from the byte's
// row of the transposed table) go to R outputs at once, each output receiving its rows in
// the order 0 .. R - 1 as in sumWindows. After each byte the lanes move up by one; the new
// lane starts from -0.0 (which added to any x gives x exactly), the top lane leaves complete
// into a collector that is stored every V outputs. G segments of n outputs run side by side
// so that the add-and-move chains of their windows overlap.

constexpr int kSegments = 4;

template <int R, int G> KL_FIR_TARGET void streamDouble(const double* u, const uint8_t* w,
                                                        uint64_t n, double* out, uint64_t stride) {
    static_assert(R >= 8 && R <= 16, "rows R - 8 .. R - 1 in B, 0 .. R - 9 in A");
    constexpr bool kA = R > 8;
    const __m512d z = _mm512_set1_pd(-0.0);
    // B moves up taking A's last row; the collector takes B's top lane
    const __m512i up_b = _mm512_set_epi64(14, 13, 12, 11, 10, 9, 8, kA ? R - 9 : 0);
    const __m512i take = _mm512_set_epi64(15, 7, 6, 5, 4, 3, 2, 1);
    __m512d a[G], b[G], c[G];
    for (int g = 0; g < G; ++g) a[g] = b[g] = c[g] = z;
#define KL_FEED(g, i)                                                     \
    do {                                                                  \
        const double* e = u + 16 * uint64_t(w[uint64_t(g) * n + (i)]);    \
        if constexpr (kA) a[g] = _mm512_add_pd(a[g], _mm512_loadu_pd(e)); \
        b[g] = _mm512_add_pd(b[g], _mm512_loadu_pd(e + 8));               \
    } while (0)
#define KL_MOVE(g)                                                                          \
    do {                                                                                    \
        if constexpr (kA) {                                                                 \
            b[g] = _mm512_permutex2var_pd(a[g], up_b, b[g]);                                \
            a[g] = _mm512_castsi512_pd(                                                     \
                _mm512_alignr_epi64(_mm512_castpd_si512(a[g]), _mm512_castpd_si512(z), 7)); \
        } else {                                                                            \
            b[g] = _mm512_castsi512_pd(                                                     \
                _mm512_alignr_epi64(_mm512_castpd_si512(b[g]), _mm512_castpd_si512(z), 7)); \
        }                                                                                   \
    } while (0)
    // the first R - 1 bytes of a segment complete none of its outputs
    for (uint64_t i = 0; i + 1 < uint64_t(R); ++i)
        for (int g = 0; g < G; ++g) {
            KL_FEED(g, i);
            KL_MOVE(g);
        }
    for (uint64_t j = 0; j < n; j += 8) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                KL_FEED(g, j + uint64_t(k) + R - 1);
                c[g] = _mm512_permutex2var_pd(c[g], take, b[g]);
                KL_MOVE(g);
            }
        }
        for (int g = 0; g < G; ++g) {
            double* o = out + (uint64_t(g) * n + j) * stride;
            if (stride == 1) {
                _mm512_storeu_pd(o, c[g]);
            } else {
                double t[8];
                _mm512_storeu_pd(t, c[g]);
                for (int k = 0; k < 8; ++k) o[uint64_t(k) * stride] = t[k];
            }
        }
    }
#undef KL_FEED
#undef KL_MOVE
}

template <int R, int G> KL_FIR_TARGET void streamFloat(const float* u, const uint8_t* w, uint64_t n,
                                                       float* out, uint64_t stride) {
    static_assert(R <= 16, "one register of sixteen rows");
    const __m512 z = _mm512_set1_ps(-0.0f);
    const __m512i take =
        _mm512_set_epi32(16 + R - 1, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    __m512 a[G], c[G];
    for (int g = 0; g < G; ++g) a[g] = c[g] = z;
#define KL_FEED(g, i) \
    a[g] = _mm512_add_ps(a[g], _mm512_loadu_ps(u + 16 * uint64_t(w[uint64_t(g) * n + (i)])))
#define KL_MOVE(g)              \
    a[g] = _mm512_castsi512_ps( \
        _mm512_alignr_epi32(_mm512_castps_si512(a[g]), _mm512_castps_si512(z), 15))
    for (uint64_t i = 0; i + 1 < uint64_t(R); ++i)
        for (int g = 0; g < G; ++g) {
            KL_FEED(g, i);
            KL_MOVE(g);
        }
    for (uint64_t j = 0; j < n; j += 16) {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k) {
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                KL_FEED(g, j + uint64_t(k) + R - 1);
                c[g] = _mm512_permutex2var_ps(c[g], take, a[g]);
                KL_MOVE(g);
            }
        }
        for (int g = 0; g < G; ++g) {
            float* o = out + (uint64_t(g) * n + j) * stride;
            if (stride == 1) {
                _mm512_storeu_ps(o, c[g]);
            } else {
                float t[16];
                _mm512_storeu_ps(t, c[g]);
                for (int k = 0; k < 16; ++k) o[uint64_t(k) * stride] = t[k];
            }
        }
    }
#undef KL_FEED
#undef KL_MOVE
}

// The shifted streams of shiftStreams, 64 bytes at a time: (B(k - 1) << t | B(k) >> (8 - t))
// in bytes, from 16-bit shifts with the bits that crossed a byte masked off.
KL_FIR_TARGET uint64_t shiftWide(int d, const uint8_t* b, uint64_t len, uint8_t* shifted,
                                 uint64_t row) {
    uint64_t k = 0;
    const int phases = 8 / d - 1;
    for (; k + 64 <= len; k += 64) {
        const __m512i prev = _mm512_loadu_si512(b + k - 1);
        const __m512i cur = _mm512_loadu_si512(b + k);
        for (int s = 0; s < phases; ++s) {
            const int t = (s + 1) * d;
            const __m512i hi = _mm512_and_si512(_mm512_sll_epi16(prev, _mm_cvtsi32_si128(t)),
                                                _mm512_set1_epi8(char((0xff << t) & 0xff)));
            const __m512i lo = _mm512_and_si512(_mm512_srl_epi16(cur, _mm_cvtsi32_si128(8 - t)),
                                                _mm512_set1_epi8(char(0xff >> (8 - t))));
            _mm512_storeu_si512(shifted + uint64_t(s) * row + k, _mm512_or_si512(hi, lo));
        }
    }
    return k;
}

}  // namespace

uint64_t shiftStreams(int d, const uint8_t* b, uint64_t len, uint8_t* shifted, uint64_t row) {
    return shiftWide(d, b, len, shifted, row);
}

template <typename T, int R>
uint64_t sumWindowsStream(const T* u, const uint8_t* w, uint64_t count, T* out, uint64_t stride) {
    constexpr uint64_t V = 64 / sizeof(T);
    // G segments when each gets at least a few vectors, else fewer
    uint64_t n = count / kSegments / V * V;
    if (n >= 4 * V) {
        if constexpr (sizeof(T) == 8) streamDouble<R, kSegments>(u, w, n, out, stride);
        else streamFloat<R, kSegments>(u, w, n, out, stride);
        return n * kSegments;
    }
    n = count / V * V;
    if (n == 0) return 0;
    if constexpr (sizeof(T) == 8) streamDouble<R, 1>(u, w, n, out, stride);
    else streamFloat<R, 1>(u, w, n, out, stride);
    return n;
}

#pragma GCC diagnostic pop
#else
template <typename T, int R>
uint64_t sumWindowsStream(const T*, const uint8_t*, uint64_t, T*, uint64_t) {
    return 0;
}
uint64_t shiftStreams(int, const uint8_t*, uint64_t, uint8_t*, uint64_t) { return 0; }
#endif

#define KL_FIR_STREAM(T, R) \
    template uint64_t sumWindowsStream<T, R>(const T*, const uint8_t*, uint64_t, T*, uint64_t);
KL_FIR_STREAM(double, 8)
KL_FIR_STREAM(double, 10)
KL_FIR_STREAM(double, 14)
KL_FIR_STREAM(float, 8)
KL_FIR_STREAM(float, 10)
KL_FIR_STREAM(float, 14)
#undef KL_FIR_STREAM

bool firStreamAvailable() {
#if defined(__x86_64__)
    return true;
#else
    return false;
#endif
}

}  // namespace dsd_fir_detail
