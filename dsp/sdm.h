// Sigma-delta modulators: multibit values in, one-bit DSD out, eight bits to a byte,
// earliest bit in bit 7. Four designs over double and float.
//
// Every step is computed with exactly the grouping of the design's recursion; the float
// twins use their own single-precision constants. Two rewrites keep every bit but shorten
// the chain from one bit to the next:
//  - the quantiser decision q >= 0 with q = x + y is taken as !(x < -y): rounding to nearest
//    is monotonic and symmetric and a sum of two floats is zero only when exact, so the
//    sign of the rounded sum equals the sign of the exact one (a NaN still gives 1);
//  - the new s1 is computed for both feedback levels and clamped before the decision, which
//    then only selects one of the two.
// This file is on the audio path: process allocates nothing and calls nothing.
#pragma once

#include <cstdint>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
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
#endif

// The quantiser levels, +-2^23, exact in both precisions.
inline constexpr double kLevel = 8388608.0;

// Runs `hold` steps per input value and packs the bits, first bit in bit 7. Only whole
// bytes are written: a caller that passes n with n * hold not a multiple of 8 gets
// floor(n * hold / 8) bytes and the values of the partial byte are not used (nothing
// is read beyond in[n - 1]).
template <typename T, typename Kernel>
inline uint64_t drive(Kernel& k, const T* in, uint8_t* out, uint64_t n, uint32_t hold, T gain) {
    if (hold == 0) hold = 1;
    const uint64_t bytes = (n * hold) / 8;
    const reg<T> g = reg<T>::set(gain);
    if (hold == 1) {
        for (uint64_t i = 0; i < bytes; ++i) {
            const T* p = in + 8 * i;
            unsigned b = 0;
            b = (b << 1) | k.step(g * reg<T>::load(p + 0));
            b = (b << 1) | k.step(g * reg<T>::load(p + 1));
            b = (b << 1) | k.step(g * reg<T>::load(p + 2));
            b = (b << 1) | k.step(g * reg<T>::load(p + 3));
            b = (b << 1) | k.step(g * reg<T>::load(p + 4));
            b = (b << 1) | k.step(g * reg<T>::load(p + 5));
            b = (b << 1) | k.step(g * reg<T>::load(p + 6));
            b = (b << 1) | k.step(g * reg<T>::load(p + 7));
            // step yields 1 for q < 0, that is a 0 bit
            out[i] = uint8_t(~b);
        }
        return bytes;
    }
    uint64_t i = 0;
    uint64_t kin = 0;
    unsigned b = 0;
    unsigned nbits = 0;
    while (i < bytes) {
        const reg<T> a = g * reg<T>::load(in + kin);
        ++kin;
        for (uint32_t j = 0; j < hold && i < bytes; ++j) {
            b = (b << 1) | k.step(a);
            if (++nbits == 8) {
                out[i++] = uint8_t(~b);
                b = 0;
                nbits = 0;
            }
        }
    }
    return bytes;
}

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

// The dither generator: seed = seed * 1664525 + 3 (mod 2^32); the value is the new seed
// with its top bit inverted, as signed, shifted right arithmetically.
inline int32_t ditherNext(uint32_t& seed, unsigned shift) {
    seed = seed * 1664525u + 3u;
    return int32_t(seed ^ 0x80000000u) >> shift;
}

} // namespace sdm_detail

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
};

template <typename T> class sdm_type_A : public sdm_t<T> {
public:
    sdm_type_A() { this->order = 4; }
    void reset() override { this->s1 = this->s2 = this->s3 = this->s4 = 0; }
    uint64_t process(const T* in, uint8_t* out, uint64_t n) override {
        using namespace sdm_detail;
        using C = coefs_A<T>;
        struct kernel {
            reg<T> s1, s2, s3, s4;
            reg<T> c0 = reg<T>::set(C::c0), c1 = reg<T>::set(C::c1), c2 = reg<T>::set(C::c2),
                   nc3 = reg<T>::set(-C::c3), r1 = reg<T>::set(C::r1), r2 = reg<T>::set(C::r2),
                   k0625 = reg<T>::set(T(0.0625)), lv = reg<T>::set(T(kLevel)),
                   l1 = reg<T>::set(C::l1), n1 = reg<T>::set(-C::l1), l2 = reg<T>::set(C::l2),
                   n2 = reg<T>::set(-C::l2), l3 = reg<T>::set(C::l3), n3 = reg<T>::set(-C::l3),
                   l4 = reg<T>::set(C::l4), n4 = reg<T>::set(-C::l4);
            unsigned step(reg<T> a) {
                // q = ((c0*s1 + c1*s2) + c2*s3) + c3*s4
                auto x = (c0 * s1 + c1 * s2) + c2 * s3;
                auto m = less(x, nc3 * s4);
                auto s2n = s2 + s1;
                auto s4n = k0625 * s3 + s4;
                auto s3n = s3 + (s2 - r2 * s4n);
                auto base = (s1 + a) - r1 * s2n;
                auto up = clamp(base - lv, l1, n1);    // bit 1, v = +level
                auto down = clamp(base + lv, l1, n1);  // bit 0, v = -level
                s1 = select(m, down, up);
                s2 = clamp(s2n, l2, n2);
                s3 = clamp(s3n, l3, n3);
                s4 = clamp(s4n, l4, n4);
                return maskBit(m);
            }
        } k{reg<T>::set(this->s1), reg<T>::set(this->s2), reg<T>::set(this->s3),
            reg<T>::set(this->s4)};
        uint64_t r = drive<T>(k, in, out, n, this->hold, this->gain);
        this->s1 = value(k.s1);
        this->s2 = value(k.s2);
        this->s3 = value(k.s3);
        this->s4 = value(k.s4);
        return r;
    }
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
    uint64_t process(const T* in, uint8_t* out, uint64_t n) override {
        using namespace sdm_detail;
        using C = coefs_B<T>;
        struct kernel {
            reg<T> s1, s2, s3, s4, s5;
            uint32_t seed;
            unsigned shift;
            reg<T> n75 = reg<T>::set(T(-7.5)), k2 = reg<T>::set(T(2.0)),
                   k025 = reg<T>::set(T(0.25)), k0625 = reg<T>::set(T(0.0625)),
                   k0125 = reg<T>::set(T(0.125)), lv = reg<T>::set(T(kLevel)),
                   l1 = reg<T>::set(C::l1), n1 = reg<T>::set(-C::l1), l2 = reg<T>::set(C::l2),
                   n2 = reg<T>::set(-C::l2), l3 = reg<T>::set(C::l3), n3 = reg<T>::set(-C::l3),
                   l4 = reg<T>::set(C::l4), n4 = reg<T>::set(-C::l4), l5 = reg<T>::set(C::l5),
                   n5 = reg<T>::set(-C::l5);
            unsigned step(reg<T> a) {
                auto d = fromInt(s1, ditherNext(seed, shift));
                // q = 7.5*s1 + (((((s2 + s3) + d) - s1) + s4) + s5)
                auto rest = ((((s2 + s3) + d) - s1) + s4) + s5;
                auto m = less(rest, n75 * s1);
                auto s2n = s2 + k2 * s1;
                auto s3n = s3 + k025 * s2;
                auto s4n = s4 + k0625 * s3;
                auto s5n = k0125 * s4 + s5;
                auto base = s1 + a;
                auto up = clamp(base - lv, l1, n1);
                auto down = clamp(base + lv, l1, n1);
                s1 = select(m, down, up);
                s2 = clamp(s2n, l2, n2);
                s3 = clamp(s3n, l3, n3);
                s4 = clamp(s4n, l4, n4);
                s5 = clamp(s5n, l5, n5);
                return maskBit(m);
            }
        } k{reg<T>::set(this->s1), reg<T>::set(this->s2), reg<T>::set(this->s3),
            reg<T>::set(this->s4), reg<T>::set(this->s5), this->seed, this->shift};
        uint64_t r = drive<T>(k, in, out, n, this->hold, this->gain);
        this->s1 = value(k.s1);
        this->s2 = value(k.s2);
        this->s3 = value(k.s3);
        this->s4 = value(k.s4);
        this->s5 = value(k.s5);
        this->seed = k.seed;
        return r;
    }
};

template <typename T> class sdm_type_C : public sdm_t<T> {
public:
    sdm_type_C() { this->order = 3; }
    // The seed and shift are not used by this design and stay as they are.
    void reset() override { this->s1 = this->s2 = this->s3 = 0; }
    uint64_t process(const T* in, uint8_t* out, uint64_t n) override {
        using namespace sdm_detail;
        using C = coefs_C<T>;
        struct kernel {
            reg<T> s1, s2, s3;
            reg<T> c1 = reg<T>::set(C::c1), nc2 = reg<T>::set(-C::c2),
                   nc3 = reg<T>::set(-C::c3), r = reg<T>::set(C::r),
                   lv = reg<T>::set(T(kLevel)), l1 = reg<T>::set(C::l1),
                   n1 = reg<T>::set(-C::l1), l2 = reg<T>::set(C::l2), n2 = reg<T>::set(-C::l2),
                   l3 = reg<T>::set(C::l3), n3 = reg<T>::set(-C::l3);
            unsigned step(reg<T> a) {
                // q = c1*s1 + (c2*s2 + c3*s3); the negated sum is (-c2)*s2 + (-c3)*s3
                auto m = less(c1 * s1, nc2 * s2 + nc3 * s3);
                auto s3n = s3 + s2;
                auto s2n = s2 + (s1 - r * s3n);
                auto base = s1 + a;
                auto up = clamp(base - lv, l1, n1);
                auto down = clamp(base + lv, l1, n1);
                s1 = select(m, down, up);
                s2 = clamp(s2n, l2, n2);
                s3 = clamp(s3n, l3, n3);
                return maskBit(m);
            }
        } k{reg<T>::set(this->s1), reg<T>::set(this->s2), reg<T>::set(this->s3)};
        uint64_t r = drive<T>(k, in, out, n, this->hold, this->gain);
        this->s1 = value(k.s1);
        this->s2 = value(k.s2);
        this->s3 = value(k.s3);
        return r;
    }
};

template <typename T> class sdm_type_D : public sdm_t<T> {
public:
    sdm_type_D() { this->order = 5; }
    void reset() override {
        this->s1 = this->s2 = this->s3 = this->s4 = this->s5 = 0;
        this->seed = 5000;
        this->shift = 9;
    }
    uint64_t process(const T* in, uint8_t* out, uint64_t n) override {
        using namespace sdm_detail;
        using C = coefs_D<T>;
        struct kernel {
            reg<T> s1, s2, s3, s4, s5;
            uint32_t seed;
            unsigned shift;
            reg<T> k16 = reg<T>::set(T(16.0)), n6 = reg<T>::set(T(-6.0)),
                   ra = reg<T>::set(C::ra), rb = reg<T>::set(C::rb),
                   k0625 = reg<T>::set(T(0.0625)), k0125 = reg<T>::set(T(0.125)),
                   lv = reg<T>::set(T(kLevel)), l1 = reg<T>::set(C::l1),
                   n1 = reg<T>::set(-C::l1), l2 = reg<T>::set(C::l2), n2 = reg<T>::set(-C::l2),
                   l3 = reg<T>::set(C::l3), n3 = reg<T>::set(-C::l3), l4 = reg<T>::set(C::l4),
                   n4 = reg<T>::set(-C::l4), l5 = reg<T>::set(C::l5), n5 = reg<T>::set(-C::l5);
            unsigned step(reg<T> a) {
                auto d = fromInt(s1, ditherNext(seed, shift));
                // q = 6.0*s2 + ((((16.0*s1 + s3) + d) + s4) + s5)
                auto rest = (((k16 * s1 + s3) + d) + s4) + s5;
                auto m = less(rest, n6 * s2);
                auto s3n = s3 + s2;
                auto s2n = s2 + (s1 - ra * s3n);
                auto s5n = k0625 * s4 + s5;
                auto s4n = s4 + (k0125 * s3 - rb * s5n);
                auto base = s1 + a;
                auto up = clamp(base - lv, l1, n1);
                auto down = clamp(base + lv, l1, n1);
                s1 = select(m, down, up);
                s2 = clamp(s2n, l2, n2);
                s3 = clamp(s3n, l3, n3);
                s4 = clamp(s4n, l4, n4);
                s5 = clamp(s5n, l5, n5);
                return maskBit(m);
            }
        } k{reg<T>::set(this->s1), reg<T>::set(this->s2), reg<T>::set(this->s3),
            reg<T>::set(this->s4), reg<T>::set(this->s5), this->seed, this->shift};
        uint64_t r = drive<T>(k, in, out, n, this->hold, this->gain);
        this->s1 = value(k.s1);
        this->s2 = value(k.s2);
        this->s3 = value(k.s3);
        this->s4 = value(k.s4);
        this->s5 = value(k.s5);
        this->seed = k.seed;
        return r;
    }
};

// The modulator of a converter's type code (0 = A ... 3 = D); nullptr for any other code
// or when memory is short. Never throws.
template <typename T> sdm_t<T>* sdmCreate(int type) {
    switch (type) {
    case 0: return new (std::nothrow) sdm_type_A<T>();
    case 1: return new (std::nothrow) sdm_type_B<T>();
    case 2: return new (std::nothrow) sdm_type_C<T>();
    case 3: return new (std::nothrow) sdm_type_D<T>();
    default: return nullptr;
    }
}
