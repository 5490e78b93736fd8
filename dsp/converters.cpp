#include "dsp/converters.h"

#include <algorithm>
#include <cstring>

#include "asio/rates.h"

namespace {

// P filter values per input byte need a decimation of 8 / P bits: only P = 1, 2, 4 and 8
// fit whole bytes. Any other P comes from rates of different families and would make the
// filter write more values than the work buffer holds, so it is refused.
bool wholeDecimation(int64_t p) { return p == 1 || p == 2 || p == 4 || p == 8; }

template <typename T> std::unique_ptr<T[]> allocate(uint64_t n, bool& ok) {
    if (n == 0) return nullptr;
    std::unique_ptr<T[]> p(new (std::nothrow) T[n]());
    if (!p) ok = false;
    return p;
}

// The steep path filters this many frames at a time (rounded up to whole blocks): long
// enough that each stage's loops run long, short enough to stay in the first-level cache.
constexpr uint64_t kFilterChunkFrames = 256;

// The modulator's steps per value of a PCM converter from a Hz into d Hz with hold factor
// c (the set-up and its delay figure both take it from here); below 1 where the rates give none.
int32_t pcmHold(int32_t a, int32_t c, int32_t d) {
    if (a / 8 <= 0 || d <= 0) return 0;
    return std::min(d / (a / 8), c);
}

// One little-endian signed sample of w bytes (2..4) in the top bytes of a 32-bit integer,
// times scale.
template <typename T> inline T pcmSample(const uint8_t* s, uint64_t w, T scale) {
    const unsigned low = unsigned(8 * (4 - w));
    uint32_t u = 0;
    for (uint64_t j = 0; j < w; ++j) u |= uint32_t(s[j]) << (low + 8 * j);
    return T(int32_t(u)) * scale;
}

// The two DSD bytes of one DoP frame: byte w - 2 first, then byte w - 3.
inline void unpackDoP(const uint8_t* in, uint64_t frames, uint64_t w, uint8_t* out) {
    for (uint64_t i = 0; i < frames; ++i) {
        const uint8_t* s = in + i * w;
        out[2 * i] = s[w - 2];
        out[2 * i + 1] = s[w - 3];
    }
}

}  // namespace

template <typename T> CNVDSDConverter<T>::~CNVDSDConverter() = default;

template <typename T>
DSDDSDConverter<T>::DSDDSDConverter(int type, int32_t a, uint64_t b, int32_t c, int32_t d)
    : CNVDSDConverter<T>(a, b, c, d) {
    const int32_t rate_class = dsdRateClass(a);
    if (a / 8 <= 0 || d <= 0) return;
    const int32_t f = d / (a / 8);
    const int32_t n = std::min(f, std::max(d / a, c));
    if (n <= 0) return;
    const int32_t p = f / n;
    if (!wholeDecimation(p)) return;
    hold = n;
    outputs_per_byte = p;
    if (!fir.init(rate_class, 8 / p)) return;
    modulator.reset(sdmCreate<T>(type, d));
    if (!modulator || !modulator->init(uint32_t(n), 32)) return;
    bool ok = true;
    this->lane_units_ = b;
    this->lane_block_ = converterBlockUnits(b, uint64_t(p));
    this->lane_values_ = uint64_t(p);
    this->lane_hold_ = uint64_t(n);
    work_length = uint64_t(p) * this->lane_block_;
    work = allocate<T>(work_length, ok);
    ok_ = ok;
}

template <typename T> void DSDDSDConverter<T>::process(const uint8_t* in, uint8_t* out) {
    if (!ok_) return;
    const uint64_t b = this->block_length, blk = this->lane_block_;
    for (uint64_t first = 0; first < b; first += blk) {
        const uint64_t units = std::min(blk, b - first);
        fir.filter(in + first, units, work.get());
        modulator->process(work.get(), out + this->laneOutputOffset(first),
                           units * uint64_t(outputs_per_byte));
    }
}

template <typename T> void DSDDSDConverter<T>::laneFill(const uint8_t* in, uint64_t first,
                                                        uint64_t units, T* dst, uint64_t stride) {
    fir.filter(in + first, units, work.get());
    const T* w = work.get();
    const uint64_t n = units * uint64_t(outputs_per_byte);
    for (uint64_t k = 0; k < n; ++k) dst[k * stride] = w[k];
}

template <typename T> DoPDSDConverter<T>::DoPDSDConverter(int type, int32_t t, uint64_t b,
                                                          int32_t c, int32_t d, uint64_t w)
    : CNVDSDConverter<T>(t, b, c, d), sample_width(w) {
    if (t == d) return;  // pass-through: the owner copies, nothing to build
    if (t / 8 <= 0 || d <= 0) return;
    bool ok = true;
    unpack_length = 2 * b;
    unpack = allocate<uint8_t>(unpack_length, ok);
    if (!ok) return;
    const int32_t rate_class = dsdRateClass(t);
    const int32_t f = d / (t / 8);
    const int32_t n = std::min(f, std::max(d / t, c));
    if (n <= 0) return;
    const int32_t p = f / n;
    if (!wholeDecimation(p)) return;
    hold = n;
    outputs_per_byte = p;
    if (!fir.init(rate_class, std::max(8 / p, 1))) return;
    modulator.reset(sdmCreate<T>(type, d));
    if (!modulator || !modulator->init(uint32_t(n), 32)) return;
    this->lane_units_ = unpack_length;
    this->lane_block_ = converterBlockUnits(unpack_length, uint64_t(p));
    this->lane_values_ = uint64_t(p);
    this->lane_hold_ = uint64_t(n);
    work_length = uint64_t(p) * this->lane_block_;
    work = allocate<T>(work_length, ok);
    ok_ = ok;
}

template <typename T> void DoPDSDConverter<T>::process(const uint8_t* in, uint8_t* out) {
    if (!ok_) return;
    const uint64_t b = unpack_length, blk = this->lane_block_;
    for (uint64_t first = 0; first < b; first += blk) {
        const uint64_t units = std::min(blk, b - first);
        fir.filter(in + first, units, work.get());
        modulator->process(work.get(), out + this->laneOutputOffset(first),
                           units * uint64_t(outputs_per_byte));
    }
}

template <typename T>
PCMDSDConverter<T>::PCMDSDConverter(int type, int32_t a, uint64_t b, uint64_t w, int32_t c,
                                    int32_t d, int32_t filter)
    : CNVDSDConverter<T>(a, b, c, d), sample_width(w) {
    // Samples are placed into the top bytes of a 32-bit integer: other widths cannot be.
    if (w < 2 || w > 4) return;
    bool ok = true;
    // Only PCM rates whose DoP carries a DSD rate (both families) are looked at for DoP.
    if (dopCarriedDsdRate(a) != 0) {
        dop.reset(new (std::nothrow) DoPDSDConverter<T>(type, 16 * a, b, c, d, w));
        if (!dop) ok = false;
    }
    const int32_t n = pcmHold(a, c, d);
    if (n <= 0) return;
    const int32_t m = (d / a) / n;
    hold = n;
    interp_factor = m;
    modulator.reset(sdmCreate<T>(type, d));
    if (!modulator || !modulator->init(uint32_t(n), 32)) {
        modulator.reset();
        return;
    }
    this->lane_units_ = b;
    this->lane_block_ = converterBlockUnits(b, uint64_t(m));
    this->lane_values_ = uint64_t(m);
    this->lane_hold_ = uint64_t(n);
    work_length = uint64_t(m) * this->lane_block_;
    work = allocate<T>(work_length, ok);
    const int32_t l = filter == kPcmFilterSinc ? halfbandFactor(m) : 1;
    if (l == 1) samples = allocate<T>(this->lane_block_, ok);
    // The linear step's values per value it starts from: per frame, or per filter output.
    const int32_t k = m / l;
    if (l > 1 && b > 0) {
        // A chunk is whole blocks, so that no block of the engine straddles two.
        const uint64_t blk = this->lane_block_;
        chunk_frames = std::min<uint64_t>(b, blk * ((kFilterChunkFrames + blk - 1) / blk));
        upsampler.reset(new (std::nothrow) halfband_upsampler_t<T>());
        if (!upsampler || !upsampler->init(l, chunk_frames, k, n)) ok = false;
        filtered = allocate<T>(uint64_t(l) * chunk_frames, ok);
        filter_factor = l;
        peak_limit = T(sdmSteepPeakLimit(type));
    }
    phase = allocate<T>(uint64_t(k), ok);
    if (k > 0 && phase) {
        const T step = T(1) / T(k);
        T phi = T(0);
        for (int32_t j = 0; j < k; ++j) {
            phase[j] = phi;
            phi += step;
        }
    }
    scale = T(2.3283064365386963e-10);  // 2^-32: full scale to +-0.5
    previous = T(0);
    ok_ = ok && m > 0;
}

template <typename T> bool PCMDSDConverter<T>::isDoP(const uint8_t* in) const {
    const uint64_t b = this->block_length;
    const uint64_t w = sample_width;
    // Two DSD bytes need at least 24-bit samples.
    if (!dop || w < 3 || b == 0) return false;
    const uint64_t k = std::min<uint64_t>(b - 1, 32);
    for (uint64_t i = 0; i < k; i += 2) {
        const uint8_t m0 = in[i * w + w - 1];
        const uint8_t m1 = in[(i + 1) * w + w - 1];
        if (!((m0 == 0x05 && m1 == 0xFA) || (m0 == 0xFA && m1 == 0x05))) return false;
    }
    return true;
}

template <typename T> void PCMDSDConverter<T>::process(const uint8_t* in, uint8_t* out) {
    // Without a modulator of a known type nothing runs at all.
    if (!modulator) return;
    const uint64_t b = this->block_length;
    const uint64_t w = sample_width;
    if (b == 0) return;
    if (isDoP(in)) {
        if (dop->passThrough()) {
            unpackDoP(in, b, w, out);
        } else if (dop->valid()) {
            unpackDoP(in, b, w, dop->unpackBuffer());
            dop->process(dop->unpackBuffer(), out);
        }
        return;
    }
    if (!ok_) return;
    const uint64_t blk = this->lane_block_;
    for (uint64_t first = 0; first < b; first += blk) {
        const uint64_t units = std::min(blk, b - first);
        laneFill(in, first, units, work.get(), 1);
        modulator->process(work.get(), out + this->laneOutputOffset(first),
                           units * uint64_t(interp_factor));
    }
}

template <typename T>
const T* PCMDSDConverter<T>::filteredFrames(const uint8_t* in, uint64_t first) {
    if (first == 0 || first >= filtered_end) {
        const uint64_t n = std::min(chunk_frames, this->block_length - first);
        const uint64_t w = sample_width;
        T* x = upsampler->input();
        for (uint64_t i = 0; i < n; ++i) x[i] = pcmSample(in + (first + i) * w, w, scale);
        upsampler->run(n, filtered.get());
        if (peak_limit > T(0)) {
            // Clipped before the linear step, which never passes the values it joins.
            T* f = filtered.get();
            const T hi = peak_limit, lo = -peak_limit;
            for (uint64_t i = 0; i < n * uint64_t(filter_factor); ++i)
                f[i] = f[i] > hi ? hi : f[i] < lo ? lo : f[i];
        }
        filtered_first = first;
        filtered_end = first + n;
    }
    return filtered.get() + (first - filtered_first) * uint64_t(filter_factor);
}

template <typename T>
const T* PCMDSDConverter<T>::stepValues(const uint8_t* in, uint64_t first, uint64_t units) {
    if (upsampler) return filteredFrames(in, first);
    const uint64_t w = sample_width;
    T* v = samples.get();
    for (uint64_t i = 0; i < units; ++i) v[i] = pcmSample(in + (first + i) * w, w, scale);
    return v;
}

namespace {

// The linear step, for S lanes side by side (S = 1: one channel, value k at dst[k * stride]):
// lane c goes on from prev[c] through v[c][0 .. steps - 1], k values per step; value j of a
// step is p + (x - p) * ph[j], p the value before x. The lanes of a step are vectors of
// Bytes bytes (the path's width: a wider generic vector would go through memory), the
// previous values kept in them from step to step; the same arithmetic per lane for any S
// and any width.
template <typename T, int S, int Bytes>
[[gnu::always_inline]] inline void linearRun(const T* const* v, T* prev, uint64_t steps,
                                             const T* ph, uint64_t k, T* dst, uint64_t stride) {
    if constexpr (S == 1) {
        T p = prev[0];
        const T* x = v[0];
        for (uint64_t i = 0; i < steps; ++i) {
            const T diff = x[i] - p;
            if (stride == 1) {
                for (uint64_t j = 0; j < k; ++j) dst[j] = p + diff * ph[j];
            } else {
                for (uint64_t j = 0; j < k; ++j) dst[j * stride] = p + diff * ph[j];
            }
            dst += k * stride;
            p = x[i];
        }
        prev[0] = p;
    } else {
        constexpr int VB = S * int(sizeof(T)) < Bytes ? S * int(sizeof(T)) : Bytes;
        constexpr int W = VB / int(sizeof(T)), NV = S / W;
        typedef T V __attribute__((vector_size(VB), aligned(sizeof(T))));
        V p[NV];
        std::memcpy(p, prev, sizeof p);
        for (uint64_t i = 0; i < steps; ++i) {
            T xs[S];
#pragma GCC unroll 32
            for (int c = 0; c < S; ++c) xs[c] = v[c][i];
            V diff[NV], x[NV];
            std::memcpy(x, xs, sizeof xs);
#pragma GCC unroll 8
            for (int n = 0; n < NV; ++n) diff[n] = x[n] - p[n];
            V* d = reinterpret_cast<V*>(dst);
            for (uint64_t j = 0; j < k; ++j)
#pragma GCC unroll 8
                for (int n = 0; n < NV; ++n) d[j * NV + uint64_t(n)] = p[n] + diff[n] * ph[j];
            dst += k * S;
            for (int n = 0; n < NV; ++n) p[n] = x[n];
        }
        std::memcpy(prev, p, sizeof p);
    }
}

// The lanes' linear step in the vectors of the engine's path (the same bits in each).
template <typename T, int S>
void linearLanes(const T* const* v, T* prev, uint64_t steps, const T* ph, uint64_t k, T* dst) {
    linearRun<T, S, 16>(v, prev, steps, ph, k, dst, S);
}
#if defined(__x86_64__) || defined(__i386__)
template <typename T, int S>
__attribute__((target("avx2"))) void linearLanesAvx2(const T* const* v, T* prev, uint64_t steps,
                                                     const T* ph, uint64_t k, T* dst) {
    linearRun<T, S, 32>(v, prev, steps, ph, k, dst, S);
}
#endif
#if defined(__x86_64__)
template <typename T, int S>
__attribute__((target("avx2,avx512f"))) void linearLanesAvx512(const T* const* v, T* prev,
                                                               uint64_t steps, const T* ph,
                                                               uint64_t k, T* dst) {
    linearRun<T, S, 64>(v, prev, steps, ph, k, dst, S);
}
#endif

template <typename T, int S> void pcmLaneFillS(simd_path_t simd, PCMDSDConverter<T>* const* cv,
                                               int count, const uint8_t* const* in, uint64_t first,
                                               uint64_t units, T* dst) {
    // The padding lanes read zeros.
    static const T kZeros[kConverterBlockValues] = {};
    const uint64_t k = uint64_t(cv[0]->interp_factor / cv[0]->filter_factor);
    const uint64_t blk = cv[0]->laneBlockUnits();
    const T* ph = cv[0]->phase.get();
    T prev[S] = {};
    for (int c = 0; c < count; ++c) prev[c] = cv[c]->previous;
    for (uint64_t done = 0; done < units;) {
        // a block at most: the samples' and the filter's buffers hold one
        const uint64_t u = std::min(blk, units - done);
        const uint64_t steps = u * uint64_t(cv[0]->filter_factor);
        const T* v[S];
        for (int c = 0; c < S; ++c) v[c] = kZeros;
        for (int c = 0; c < count; ++c) v[c] = cv[c]->stepValues(in[c], first + done, u);
        if (steps > kConverterBlockValues)
            for (int c = count; c < S; ++c) v[c] = v[0];  // (never with the engine's blocks)
        switch (simd) {
#if defined(__x86_64__)
        case simd_path_t::avx512: linearLanesAvx512<T, S>(v, prev, steps, ph, k, dst); break;
#endif
#if defined(__x86_64__) || defined(__i386__)
        case simd_path_t::avx2: linearLanesAvx2<T, S>(v, prev, steps, ph, k, dst); break;
#endif
        default: linearLanes<T, S>(v, prev, steps, ph, k, dst);
        }
        dst += steps * k * S;
        done += u;
    }
    for (int c = 0; c < count; ++c) cv[c]->previous = prev[c];
}

}  // namespace

template <typename T> void PCMDSDConverter<T>::laneFill(const uint8_t* in, uint64_t first,
                                                        uint64_t units, T* dst, uint64_t stride) {
    const uint64_t k = uint64_t(interp_factor / filter_factor);
    const uint64_t blk = this->lane_block_;
    for (uint64_t done = 0; done < units;) {
        const uint64_t u = std::min(blk, units - done);
        const T* v = stepValues(in, first + done, u);
        const uint64_t steps = u * uint64_t(filter_factor);
        linearRun<T, 1, 16>(&v, &previous, steps, phase.get(), k, dst, stride);
        dst += steps * k * stride;
        done += u;
    }
}

template <typename T> void pcmLaneFill(simd_path_t simd, PCMDSDConverter<T>* const* convs,
                                       int count, const uint8_t* const* in, uint64_t first,
                                       uint64_t units, T* dst, uint64_t stride) {
    switch (stride) {
    case 4: pcmLaneFillS<T, 4>(simd, convs, count, in, first, units, dst); break;
    case 8: pcmLaneFillS<T, 8>(simd, convs, count, in, first, units, dst); break;
    case 16: pcmLaneFillS<T, 16>(simd, convs, count, in, first, units, dst); break;
    case 32: pcmLaneFillS<T, 32>(simd, convs, count, in, first, units, dst); break;
    default:
        for (int c = 0; c < count; ++c) convs[c]->laneFill(in[c], first, units, dst + c, stride);
    }
}

double pcmFilterDelayFrames(int32_t filter, int32_t a, int32_t c, int32_t d) {
    // The set-up's own arithmetic: the factor follows from the same M.
    if (filter != kPcmFilterSinc) return 0.0;
    const int32_t n = pcmHold(a, c, d);
    if (n <= 0) return 0.0;
    return halfbandDelayFrames(halfbandFactor((d / a) / n));
}

template void pcmLaneFill<float>(simd_path_t, PCMDSDConverter<float>* const*, int,
                                 const uint8_t* const*, uint64_t, uint64_t, float*, uint64_t);
template void pcmLaneFill<double>(simd_path_t, PCMDSDConverter<double>* const*, int,
                                  const uint8_t* const*, uint64_t, uint64_t, double*, uint64_t);

template class CNVDSDConverter<float>;
template class CNVDSDConverter<double>;
template class DSDDSDConverter<float>;
template class DSDDSDConverter<double>;
template class DoPDSDConverter<float>;
template class DoPDSDConverter<double>;
template class PCMDSDConverter<float>;
template class PCMDSDConverter<double>;
