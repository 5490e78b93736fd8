// The modulator recursions written the plain way, one step per bit exactly as the design
// states it: q formed in full, the feedback level chosen from the bit, every new state
// from the old ones, then the clamps. The production kernels take shortcuts that must not
// change a bit; this is what they are held against.
#pragma once

#include <cstdint>
#include <vector>

namespace ref {

// A NaN fails both comparisons and comes back unchanged, so one that enters a state is not cleared
// by the clamps.
template <typename T> inline T clampTo(T x, T lim) {
    if (x > lim) return lim;
    if (x < -lim) return -lim;
    return x;
}

// Declared without a body, so a modulator of any type but double or float fails to compile.
template <typename T> struct consts;
template <> struct consts<double> {
    static constexpr double a_c0 = 0.1206268488895148, a_c1 = 0.02825521444901824,
                            a_c2 = 0.003726575232576579, a_c3 = 0.0037029534578323364,
                            a_r1 = 0.00016375002451241016, a_r2 = 0.006784000433981419;
    static constexpr double c_c1 = 0.5013885188382119, c_c2 = 0.029561821254901588,
                            c_c3 = 0.0031420495361089706, c_r = 0.00033725000685080886;
    static constexpr double d_ra = 0.00024413998471572995, d_rb = 0.007812520023435354;
    // Rows follow the type number, columns s1 to s5. A zero marks a state the type does not use,
    // not a limit of zero: step never clamps with it and the tests skip it.
    static constexpr double lim[4][5] = {{20971520, 88080384, 385875968, 223870976, 0},
                                         {35232153, 276824064, 129424237, 73956707, 42260975},
                                         {23488102, 168611020, 335544320, 0, 0},
                                         {33554432, 67108864, 402653184, 268435456, 134217728}};
};
template <> struct consts<float> {
    static constexpr float a_c0 = 0.12062685191631317f, a_c1 = 0.028255214914679527f,
                           a_c2 = 0.0037265752907842398f, a_c3 = 0.0037029534578323364f,
                           a_r1 = 0.00016375002451241016f, a_r2 = 0.006784000433981419f;
    static constexpr float c_c1 = 0.5013884902000427f, c_c2 = 0.02956182137131691f,
                           c_c3 = 0.0031420495361089706f, c_r = 0.00033725000685080886f;
    static constexpr float d_ra = 0.00024413998471572995f, d_rb = 0.007812520489096642f;
    // Above 2^24 a float cannot hold every integer, so some limits differ from the double table:
    // near 35232153 the spacing is 4, which gives 35232152.
    static constexpr float lim[4][5] = {{20971520, 88080384, 385875968, 223870976, 0},
                                        {35232152, 276824064, 129424240, 73956704, 42260976},
                                        {23488102, 168611024, 335544320, 0, 0},
                                        {33554432, 67108864, 402653184, 268435456, 134217728}};
};

template <typename T> struct modulator {
    int type;
    uint32_t hold;
    T s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0;
    uint32_t seed = 0;
    int shift = 0;
    // 2^23, the size of the feedback level v in step, so an input of 1.0 weighs as much as one
    // bit.
    T gain = T(8388608.0);

    // The type indexes consts::lim unchecked and must be 0 to 3. Only types 1 and 3 draw dither,
    // so the others leave seed and shift at zero.
    modulator(int t, uint32_t h) : type(t), hold(h) {
        if (type == 1) {
            s2 = 4.0;
            s5 = 1.0;
            seed = 5000;
            shift = 12;
        }
        if (type == 3) {
            seed = 5000;
            shift = 9;
        }
    }

    // The product wraps modulo 2^32. From seed 5000 the new seed is 4027657707; flipping its top
    // bit gives 1880174059, and a shift of 12 gives 459026. One draw per step keeps the seed in
    // pace with the bits.
    T dither() {
        uint32_t p = seed * 1664525u;
        seed = p + 3u;
        return T(int32_t(seed ^ 0x80000000u) >> shift);
    }

    int step(T a) {
        using K = consts<T>;
        const T* L = K::lim[type];
        T q;
        switch (type) {
        case 0: q = ((K::a_c0 * s1 + K::a_c1 * s2) + K::a_c2 * s3) + K::a_c3 * s4; break;
        case 1: {
            T d = dither();
            // Keep the grouping: floating-point sums depend on order, and folding the two s1 terms
            // into one can round differently.
            q = T(7.5) * s1 + (((((s2 + s3) + d) - s1) + s4) + s5);
            break;
        }
        case 2: q = K::c_c1 * s1 + (K::c_c2 * s2 + K::c_c3 * s3); break;
        default: {
            T d = dither();
            q = T(6.0) * s2 + ((((T(16.0) * s1 + s3) + d) + s4) + s5);
            break;
        }
        }
        // Zero also gives 1, so types 0 and 2 start silence with a one.
        const int bit = (q < 0) ? 0 : 1;  // NaN gives 1
        const T v = bit ? T(8388608.0) : T(-8388608.0);
        T n1 = s1, n2 = s2, n3 = s3, n4 = s4, n5 = s5;
        switch (type) {
        case 0:
            // Here n3 reads the new n4 and n1 the new n2, both not yet clamped, so n4 must come
            // before n3 and n2 before n1.
            n2 = s2 + s1;
            n4 = T(0.0625) * s3 + s4;
            n3 = s3 + (s2 - K::a_r2 * n4);
            n1 = ((s1 + a) - K::a_r1 * n2) - v;
            break;
        case 1:
            n1 = (s1 + a) - v;
            n2 = s2 + T(2.0) * s1;
            n3 = s3 + T(0.25) * s2;
            n4 = s4 + T(0.0625) * s3;
            n5 = T(0.125) * s4 + s5;
            break;
        case 2:
            // The new n3 feeds n2, so these two lines cannot be swapped.
            n3 = s3 + s2;
            n2 = s2 + (s1 - K::c_r * n3);
            n1 = (s1 + a) - v;
            break;
        default:
            n3 = s3 + s2;
            n2 = s2 + (s1 - K::d_ra * n3);
            // As with n3 and n2 above, n5 must be formed before n4 reads it.
            n5 = T(0.0625) * s4 + s5;
            n4 = s4 + (T(0.125) * s3 - K::d_rb * n5);
            n1 = (s1 + a) - v;
            break;
        }
        s1 = clampTo(n1, L[0]);
        s2 = clampTo(n2, L[1]);
        s3 = clampTo(n3, L[2]);
        if (type != 2) s4 = clampTo(n4, L[3]);
        if (type == 1 || type == 3) s5 = clampTo(n5, L[4]);
        return bit;
    }

    // The per-call loop as the design gives it, for callers that pass whole bytes.
    std::vector<uint8_t> process(const T* in, uint64_t n) {
        std::vector<uint8_t> out;
        uint64_t k = 0;
        // Starts past hold so that the first bit of each call loads a value; no held value carries
        // over between calls.
        uint32_t j = hold + 2;
        T a = 0;
        while (k < n) {
            unsigned byte = 0;
            for (int b = 0; b < 8; ++b) {
                // The input end is tested only between bytes, so n * hold must be a multiple of 8:
                // with hold 3, eight values make three bytes.
                if (j > hold) {
                    a = gain * in[k];
                    ++k;
                    j = 1;
                }
                // The first bit ends up highest: 1,0,0,1,0,1,1,0 packs to 0x96.
                byte = (byte << 1) | unsigned(step(a));
                ++j;
            }
            out.push_back(uint8_t(byte));
        }
        return out;
    }
};

}  // namespace ref
