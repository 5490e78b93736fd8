// DSD low-pass filter: one-bit DSD in, multibit values out after every 1, 2, 4 or 8 input
// bits. Linear-phase FIR evaluated bytewise through one 256-entry table per window byte:
// R lookups and additions per output instead of 8R multiply-adds.
// filter is on the audio path: it allocates nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "dsp/sdm_lanes.h"

namespace dsd_fir_detail {

// First halves of the three symmetric impulse responses; c[n] = c[L - 1 - n] gives the rest.
// clang-format off
inline constexpr double kTaps112[56] = {
    1.7893e-08, 8.1058e-08, 2.56081e-07, 6.64901e-07, 1.516293e-06, 3.142261e-06, 6.03856e-06,
    1.0904052e-05,
    1.8670969e-05, 3.0515307e-05, 4.7834162e-05, 7.217547e-05, 0.00010510595, 0.000148005793,
    0.000201784219, 0.000266518744,
    0.000341032737, 0.000422439945, 0.000505699972, 0.000583243652, 0.000644739513,
    0.000677080015, 0.000664666286, 0.000590060955,
    0.000435058608, 0.000182192519, -0.000183345113, -0.000671441054, -0.001284582001,
    -0.002015335557, -0.002844013297, -0.003736769925,
    -0.004644404956, -0.005502121849, -0.006230460656, -0.00673755366, -0.006922761446,
    -0.00668163472, -0.005912023344, -0.004521028958,
    -0.002432383407, 0.000406255739, 0.004016657526, 0.00838459515, 0.013456189029,
    0.01913646793, 0.025290465852, 0.031746998877,
    0.038305067181, 0.044742618922, 0.050827213213, 0.056327947047, 0.061027882766,
    0.064736141646, 0.067298824047, 0.068607979722,
};
// clang-format on

// clang-format off
inline constexpr double kTaps80[40] = {
    2.132947863e-07, 1.0575278642e-06, 3.4926668714e-06, 9.2516267067e-06, 2.11264041533e-05,
    4.31385133469e-05, 8.04635614437e-05, 0.0001389410972919,
    0.0002240133287735, 0.0003389994649727, 0.000482736296247, 0.0006467966010417,
    0.0008127138615452, 0.0009498569439333, 0.0010147574443474, 0.000952736832515,
    0.0007025564347931, 0.0002044888227292, -0.0005883138197378, -0.0016959527958517,
    -0.0030969481421324, -0.0047146265354101, -0.0064073603818998, -0.0079653619495258,
    -0.0091163478387917, -0.0095415050021457, -0.0089018657068918, -0.006873586536039,
    -0.0031889567010356, 0.0023214861728222, 0.0096912961430689, 0.0187906810061253,
    0.0293143841192659, 0.0407884482092518, 0.0525971736718682, 0.0640289134487962,
    0.0743366416752958, 0.0828069208623336, 0.0888293579950032, 0.0919581676092279,
};
// clang-format on

// clang-format off
inline constexpr double kTaps64[32] = {
    2.6097580857e-06, 1.14024758964e-05, 3.37587428755e-05, 8.01940152333e-05,
    0.0001634430513009, 0.0002953171215392, 0.0004812942397712, 0.0007131745103148,
    0.0009610711110787, 0.0011669650458191, 0.001242776318725, 0.0010760348860721,
    0.0005455029097993, -0.0004526230048472, -0.0019698588119837, -0.0039668365598897,
    -0.0062785726529422, -0.0085928412773095, -0.0104507232615781, -0.0112760186795444,
    -0.0104356448210724, -0.0073270288863314, -0.0014819624134729, 0.0073291395946162,
    0.0190117055473381, 0.0330988543437617, 0.0487548795437274, 0.064836725690267,
    0.0800097394251844, 0.0929036395128869, 0.1022861979513876, 0.1072274387811555,
};
// clang-format on

struct taps_t {
    const double* half;
    int length;  // L
    int rows;    // R = L / 8
};

// Sets by the rate class of the input stream; any class but 1 and 2 takes the 64-tap set.
inline taps_t tapsForClass(int rate_class) {
    switch (rate_class) {
    case 1: return {kTaps112, 112, 14};
    case 2: return {kTaps80, 80, 10};
    default: return {kTaps64, 64, 8};
    }
}

// Tap n of the whole symmetric response.
inline double tap(const taps_t& t, int n) {
    return n < t.length / 2 ? t.half[n] : t.half[t.length - 1 - n];
}

// Sums of R whole window bytes: output j (0 <= j < count) is the sum over r of
// table[r][w[j + r]], added in the order of r, written to out[j * stride]. Each sum is a
// chain of R dependent additions: eight outputs summed side by side keep eight chains in
// flight, so that the loads and not the additions' latency set the pace.
template <typename T, int R>
inline void sumWindows(const T* table, const uint8_t* w, uint64_t count, T* out, uint64_t stride) {
    uint64_t j = 0;
    for (; j + 8 <= count; j += 8, w += 8) {
        T a0 = table[w[0]], a1 = table[w[1]], a2 = table[w[2]], a3 = table[w[3]];
        T a4 = table[w[4]], a5 = table[w[5]], a6 = table[w[6]], a7 = table[w[7]];
#pragma GCC unroll 16
        for (int r = 1; r < R; ++r) {
            const T* row = table + r * 256;
            a0 += row[w[r]];
            a1 += row[w[r + 1]];
            a2 += row[w[r + 2]];
            a3 += row[w[r + 3]];
            a4 += row[w[r + 4]];
            a5 += row[w[r + 5]];
            a6 += row[w[r + 6]];
            a7 += row[w[r + 7]];
        }
        out[j * stride] = a0;
        out[(j + 1) * stride] = a1;
        out[(j + 2) * stride] = a2;
        out[(j + 3) * stride] = a3;
        out[(j + 4) * stride] = a4;
        out[(j + 5) * stride] = a5;
        out[(j + 6) * stride] = a6;
        out[(j + 7) * stride] = a7;
    }
    for (; j < count; ++j, ++w) {
        T acc = table[w[0]];
        for (int r = 1; r < R; ++r) acc += table[r * 256 + w[r]];
        out[j * stride] = acc;
    }
}

// The first outputs of sumWindows (a whole number of vectors; the count is returned) in
// AVX-512 registers from the transposed table u (dsd_fir.cpp: per byte value 16 entries, the
// rows in the lanes of transposedLane), the same sums in the same order.
template <typename T, int R>
uint64_t sumWindowsStream(const T* u, const uint8_t* w, uint64_t count, T* out, uint64_t stride);
bool firStreamAvailable();
// The first bytes (a multiple of 64; the count is returned) of the shifted streams of run
// for decimation d in AVX-512 registers: stream s (row s of shifted, row bytes apart) byte k
// is the low byte of (b[k - 1], b[k]) shifted right by 8 - (s + 1) d.
uint64_t shiftStreams(int d, const uint8_t* b, uint64_t len, uint8_t* shifted, uint64_t row);
// Lane of row r (of R) in a byte value's 16 entries of the transposed table.
template <typename T> constexpr int transposedLane(int r, int rows) {
    if constexpr (sizeof(T) == 4) return r;
    return rows > 8 && r < rows - 8 ? r : 8 + r - (rows > 8 ? rows - 8 : 0);
}

// sumWindows, through the AVX-512 windows where the filter has its transposed table.
template <typename T, int R> inline void sums(const T* table, const T* wide, const uint8_t* w,
                                              uint64_t count, T* out, uint64_t stride) {
    const uint64_t j = wide ? sumWindowsStream<T, R>(wide, w, count, out, stride) : 0;
    if (j < count) sumWindows<T, R>(table, w + j, count - j, out + j * stride, stride);
}

// Outputs i0 <= i < i1 of one call. bp[k] is the stream byte B(k); the caller guarantees
// that every byte from B(i0 - R - 1) to B(i1 - 2) is readable through bp.
// Below decimation 8, phase s of every byte reads the stream shifted by t = (s + 1) * D
// bits; each shifted byte serves R outputs, so the shifted stream is made once per chunk
// and then summed like whole bytes.
template <typename T, int R, int D> inline void run(const T* table, const T* wide,
                                                    const uint8_t* bp, uint64_t i0, uint64_t i1,
                                                    T* out) {
    constexpr int P = 8 / D;
    if constexpr (D == 8) {
        sums<T, R>(table, wide, bp + i0 - R, i1 - i0, out + i0, 1);
    } else {
        constexpr uint64_t kChunk = 1024;
        // the last phase ends on the byte boundary: its windows are the stream bytes
        uint8_t shifted[P - 1][kChunk + R];
        for (uint64_t c0 = i0; c0 < i1; c0 += kChunk) {
            const uint64_t c1 = c0 + kChunk < i1 ? c0 + kChunk : i1;
            // W(k) for c0 - R <= k < c1 - 1: the 8 bits that end t bits into B(k), the low
            // byte of the pair (B(k - 1), B(k)) shifted right by 8 - t
            const uint8_t* b = bp + c0 - R;
            const uint64_t len = c1 - c0 + R - 1;
            const uint64_t done = wide ? shiftStreams(D, b, len, shifted[0], kChunk + R) : 0;
            for (uint64_t k = done; k < len; ++k) {
                // b + k - 1, not b[k - 1]: at k = 0 the unsigned index would wrap
                const uint8_t* at = b + k;
                const unsigned pair = (unsigned(at[-1]) << 8) | at[0];
#pragma GCC unroll 8
                for (int s = 0; s < P - 1; ++s) shifted[s][k] = uint8_t(pair >> (8 - (s + 1) * D));
            }
#pragma GCC unroll 8
            for (int s = 0; s < P; ++s)
                sums<T, R>(table, wide, s < P - 1 ? shifted[s] : b, c1 - c0,
                           out + uint64_t(P) * c0 + uint64_t(s), uint64_t(P));
        }
    }
}

}  // namespace dsd_fir_detail

// Filter set for an input DSD bit rate: 1 for 64x, 2 for 128x, 3 for 256x and 512x of
// 44.1 or 48 kHz, 0 for anything else (which filters like 3). Here, beside the sets, so that
// a reader of DSD (kl_analyse) needs the filter alone.
inline int32_t dsdRateClass(int32_t rate) {
    switch (rate) {
    case 2822400:
    case 3072000: return 1;
    case 5644800:
    case 6144000: return 2;
    case 11289600:
    case 12288000:
    case 22579200:
    case 24576000: return 3;
    default: return 0;
    }
}

template <typename T> class dsd_fir_t {
  public:
    std::unique_ptr<T[]> table;  // R rows of 256 entries
    // The same entries transposed for the AVX-512 sums (the process's path at init), or none.
    std::unique_ptr<T[]> wide;
    int32_t R = 0;
    std::unique_ptr<uint8_t[]> history;  // the last R + 1 stream bytes, oldest first
    int32_t history_length = 0;
    int32_t history_start = 0;
    int32_t outputs_per_byte = 0;
    int32_t decimation = 0;

    // May be called again on a used filter. False (and an empty filter that outputs nothing)
    // for a decimation other than 1, 2, 4 or 8 or when memory is short.
    bool init(int rate_class, int decim) {
        table.reset();
        wide.reset();
        history.reset();
        scratch_.reset();
        R = history_length = history_start = outputs_per_byte = decimation = 0;
        if (decim != 1 && decim != 2 && decim != 4 && decim != 8) return false;
        const dsd_fir_detail::taps_t taps = dsd_fir_detail::tapsForClass(rate_class);
        const int rows = taps.rows;
        std::unique_ptr<T[]> tab(new (std::nothrow) T[size_t(rows) * 256]);
        std::unique_ptr<uint8_t[]> hist(new (std::nothrow) uint8_t[size_t(rows) + 1]);
        std::unique_ptr<uint8_t[]> scr(new (std::nothrow) uint8_t[2 * (size_t(rows) + 1)]);
        if (!tab || !hist || !scr) return false;
        // Sums of +-c only, in double: the same bits on every build.
        for (int r = 0; r < rows; ++r) {
            for (int v = 0; v < 256; ++v) {
                double sum = 0.0;
                for (int m = 0; m < 8; ++m) {
                    double c = dsd_fir_detail::tap(taps, taps.length - 8 - 8 * r + m);
                    sum += ((v >> m) & 1) ? c : -c;
                }
                tab[size_t(r) * 256 + size_t(v)] = T(sum);
            }
        }
        if (g_sdm_simd == simd_path_t::avx512 && dsd_fir_detail::firStreamAvailable()) {
            std::unique_ptr<T[]> u(new (std::nothrow) T[256 * 16]());
            if (!u) return false;
            for (int v = 0; v < 256; ++v)
                for (int r = 0; r < rows; ++r)
                    u[size_t(v) * 16 + size_t(dsd_fir_detail::transposedLane<T>(r, rows))] =
                        tab[size_t(r) * 256 + size_t(v)];
            wide = std::move(u);
        }
        std::memset(hist.get(), 0x69, size_t(rows) + 1);
        table = std::move(tab);
        history = std::move(hist);
        scratch_ = std::move(scr);
        R = rows;
        history_length = rows + 1;
        history_start = 1;
        decimation = decim;
        outputs_per_byte = 8 / decim;
        return true;
    }

    bool ready() const { return table != nullptr; }

    // n bytes in, n * outputs_per_byte values out, oldest first.
    void filter(const uint8_t* in, uint64_t n, T* out) {
        if (!table || n == 0) return;
        switch (R) {
        case 14: dispatch<14>(in, n, out); break;
        case 10: dispatch<10>(in, n, out); break;
        default: dispatch<8>(in, n, out); break;
        }
    }

  private:
    // history followed by the first R + 1 input bytes of a call
    std::unique_ptr<uint8_t[]> scratch_;

    template <int RR> void dispatch(const uint8_t* in, uint64_t n, T* out) {
        switch (decimation) {
        case 8: runAll<RR, 8>(in, n, out); break;
        case 4: runAll<RR, 4>(in, n, out); break;
        case 2: runAll<RR, 2>(in, n, out); break;
        default: runAll<RR, 1>(in, n, out); break;
        }
    }

    template <int RR, int D> void runAll(const uint8_t* in, uint64_t n, T* out) {
        constexpr uint64_t H = RR + 1;
        uint8_t* scr = scratch_.get();
        const uint64_t head = n < H ? n : H;
        std::memcpy(scr, history.get(), H);
        std::memcpy(scr + H, in, head);
        // The first outputs reach back into the history; from output R + 1 on, the
        // window lies inside this call's input.
        dsd_fir_detail::run<T, RR, D>(table.get(), wide.get(), scr + H, 0, head, out);
        if (n > H) dsd_fir_detail::run<T, RR, D>(table.get(), wide.get(), in, H, n, out);
        if (n >= H) std::memcpy(history.get(), in + (n - H), H);
        else std::memcpy(history.get(), scr + n, H);
    }
};
