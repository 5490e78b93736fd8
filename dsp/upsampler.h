// The steep interpolator in front of the PCM converter's linear step: up to three
// half-band stages (x2 each, linear phase, tables from dsp/design/halfband.py) take one
// channel from its PCM rate to 2, 4 or 8 times it, and a three-tap equaliser at that rate
// lifts the band by just what the linear step and the sample-and-hold behind it take away
// (both droop as 1 - k f^2 over the audio band; the equaliser rises as 1 + k f^2).
//
// Each stage works along time: its outputs are independent sums, so the loops over them run
// in whatever vectors the CPU has while every output keeps its own order of operations; the
// bits are the same for any chunking, in both builds, with or without AVX.
// run is on the audio path: it allocates nothing.
#pragma once

#include <cstdint>
#include <memory>

// PCM converters' upsampling filters, as the engine's option takes them (the same codes as
// the stored "UpsamplingFilter").
inline constexpr int32_t kPcmFilterLinear = 0;
inline constexpr int32_t kPcmFilterSinc = 1;

// The steep path's factor for a modulator input of m values per PCM frame: 8 where the
// linear step then has a whole number of values per filter output, else the largest of 4,
// 2 that divides m; 1 (the linear path alone) below.
int32_t halfbandFactor(int32_t m);
// Input frames from a PCM sample to the middle of its response at the modulator's input on
// the steep path with this factor (stages, equaliser and the linear step's one value
// behind); 0 for factor 1.
double halfbandDelayFrames(int32_t factor);
// The equaliser's side tap for a linear step of k values per filter output and a hold of
// n bits per value: c = ((1 - 1/k^2) / 3 + (1 - 1/n^2) / (6 k^2)) / 4, so that its
// 1 + 4 pi^2 c x^2 cancels their 1 - pi^2 x^2 (...) at x = f / filter rate.
double halfbandEqualiser(int32_t k, int32_t n);

template <typename T> class halfband_upsampler_t {
  public:
    // factor 2, 4 or 8; at most max_frames input values per run; k and n as for the
    // equaliser. False when memory runs out (nothing is then usable).
    bool init(int32_t factor, uint64_t max_frames, int32_t k, int32_t n);
    int32_t factor() const { return factor_; }
    // Where the next run's input values go (max_frames of them).
    T* input() { return stage_[0].buf.get() + stage_[0].history; }
    // Filters `frames` values written to input() into factor * frames values at out.
    void run(uint64_t frames, T* out);

  private:
    struct stage_t {
        const T* taps = nullptr;
        int32_t j = 0;             // outer taps per side
        uint64_t history = 0;      // 2j - 1 values kept from the run before
        std::unique_ptr<T[]> buf;  // history, then this run's input
    };
    int32_t factor_ = 0;
    int32_t stages_ = 0;
    stage_t stage_[3];
    std::unique_ptr<T[]> eq_;   // the equaliser's two values of history, then its input
    T eq_centre_ = T(1), eq_side_ = T(0);
    // 0 the baseline loops, 1 AVX, 2 AVX-512 (g_sdm_avx and g_sdm_simd at init): the same
    // bits, faster
    int wide_ = 0;
};

extern template class halfband_upsampler_t<float>;
extern template class halfband_upsampler_t<double>;
