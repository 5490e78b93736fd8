// Per-channel converters of the conversion engine: PCM to DSD, DSD to DSD at another rate,
// and DoP (DSD packed in PCM samples) to DSD. Each turns one buffer half of one channel
// into the same half of the output channel, as MSB-first DSD bytes.
//
// Constructors never throw and size every buffer; a converter whose set-up failed reports
// it through valid() and never runs a modulator. process allocates nothing.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "dsp/dsd_fir.h"
#include "dsp/sdm.h"
#include "dsp/sdm_lanes.h"
#include "dsp/upsampler.h"

template <typename T> class CNVDSDConverter {
  public:
    int32_t input_rate = 0;     // Hz; for DSD the bit rate
    uint64_t block_length = 0;  // bytes (DSD to DSD) or PCM frames (PCM, DoP) per buffer
    int32_t hold_factor = 0;    // the engine's sample-and-hold factor
    int32_t output_rate = 0;    // output DSD bit rate in Hz

    CNVDSDConverter(int32_t inp_rate, uint64_t block, int32_t hold, int32_t out_rate)
        : input_rate(inp_rate), block_length(block), hold_factor(hold), output_rate(out_rate) {}
    virtual ~CNVDSDConverter();
    CNVDSDConverter(const CNVDSDConverter&) = delete;
    CNVDSDConverter& operator=(const CNVDSDConverter&) = delete;

    // One buffer half of one channel; audio path, allocates nothing. Leaves `out`
    // untouched when the converter has no modulator (see valid()).
    virtual void process(const uint8_t* in, uint8_t* out) = 0;
    // False when set-up failed: such a converter never runs its modulator.
    virtual bool valid() const = 0;

    // The engine's lane path runs a half in blocks: each channel's first stage (interpolation
    // or filter) writes its block of values into its lane of an interleaved buffer, then the
    // modulators of all channels run side by side (sdm_lanes.h). The bits are those of
    // process. A unit is a PCM frame or an input byte; a block is a whole number of output
    // bytes, and so is every block's start.
    // False when this half does not go that way (no modulator, or a DoP buffer): the engine
    // then calls process for this channel.
    virtual bool laneReady(const uint8_t* in) const {
        (void)in;
        return false;
    }
    virtual sdm_t<T>* laneModulator() const { return nullptr; }
    // Overload restarts of this converter's modulators (sdm_t::overloads).
    virtual uint32_t overloads() const { return 0; }
    uint64_t laneUnits() const { return lane_units_; }
    uint64_t laneBlockUnits() const { return lane_block_; }
    uint64_t laneValuesPerUnit() const { return lane_values_; }
    // Output bytes before unit `first` of a half.
    uint64_t laneOutputOffset(uint64_t first) const {
        return first * lane_values_ * lane_hold_ / 8;
    }
    // Values of units first .. first + units - 1 of this half, value k to dst[k * stride].
    virtual void laneFill(const uint8_t* in, uint64_t first, uint64_t units, T* dst,
                          uint64_t stride) {
        (void)in, (void)first, (void)units, (void)dst, (void)stride;
    }

  protected:
    uint64_t lane_units_ = 0, lane_block_ = 0, lane_values_ = 0, lane_hold_ = 0;
};

// Values per block and channel: the work buffers hold one block, not a whole half, so that
// memory stays small at high output rates (and the block stays in the caches).
inline constexpr uint64_t kConverterBlockValues = 4096;
// Units per block for `per_unit` values each: a multiple of 8 units (whole output bytes for
// any ratio), all of the half when that is shorter.
inline uint64_t converterBlockUnits(uint64_t total, uint64_t per_unit) {
    uint64_t u = kConverterBlockValues / (per_unit ? per_unit : 1);
    u &= ~uint64_t(7);
    if (u < 8) u = 8;
    return total < u ? total : u;
}

template <typename T> class DSDDSDConverter : public CNVDSDConverter<T> {
  public:
    dsd_fir_t<T> fir;
    std::unique_ptr<sdm_t<T>> modulator;
    int32_t hold = 0;              // N: output bits per filter value
    int32_t outputs_per_byte = 0;  // P: filter values per input byte
    std::unique_ptr<T[]> work;
    uint64_t work_length = 0;

    // b is the input block length in bytes.
    DSDDSDConverter(int type, int32_t inp_rate, uint64_t block_bytes, int32_t hold_factor,
                    int32_t out_rate);
    void process(const uint8_t* in, uint8_t* out) override;
    bool valid() const override { return ok_; }
    bool laneReady(const uint8_t*) const override { return ok_; }
    sdm_t<T>* laneModulator() const override { return modulator.get(); }
    uint32_t overloads() const override { return modulator ? modulator->overloads() : 0; }
    void laneFill(const uint8_t* in, uint64_t first, uint64_t units, T* dst,
                  uint64_t stride) override;

  private:
    bool ok_ = false;
};

template <typename T> class DoPDSDConverter : public CNVDSDConverter<T> {
  public:
    uint64_t sample_width = 0;  // bytes per PCM sample carrying the DoP stream
    dsd_fir_t<T> fir;
    std::unique_ptr<sdm_t<T>> modulator;
    int32_t hold = 0;
    int32_t outputs_per_byte = 0;
    std::unique_ptr<uint8_t[]> unpack;  // two DSD bytes per DoP frame, filled by the owner
    uint64_t unpack_length = 0;
    std::unique_ptr<T[]> work;
    uint64_t work_length = 0;

    // t is the DSD rate the DoP stream carries (16 times its PCM frame rate), b its block
    // length in PCM frames, w the bytes per PCM sample.
    DoPDSDConverter(int type, int32_t dsd_rate, uint64_t block_frames, int32_t hold_factor,
                    int32_t out_rate, uint64_t width);
    // `in` is the unpack buffer with 2 * b DSD bytes.
    void process(const uint8_t* in, uint8_t* out) override;
    bool valid() const override { return ok_; }
    // The DoP stream already has the output rate: the owner copies the bytes straight out
    // and this converter holds nothing.
    bool passThrough() const { return this->input_rate == this->output_rate; }
    uint8_t* unpackBuffer() { return unpack.get(); }
    uint32_t overloads() const override { return modulator ? modulator->overloads() : 0; }

  private:
    bool ok_ = false;
};

template <typename T> class PCMDSDConverter : public CNVDSDConverter<T> {
  public:
    uint64_t sample_width = 0;  // bytes per input sample: 2, 3 or 4
    std::unique_ptr<sdm_t<T>> modulator;
    int32_t hold = 0;           // N
    int32_t interp_factor = 0;  // M: modulator input values per PCM sample
    std::unique_ptr<T[]> work;
    uint64_t work_length = 0;
    T scale = T(0);
    T previous = T(0);
    // The interpolation's M phases, the running sum of 1 / M accumulated in T once at
    // set-up: the same values for every sample.
    std::unique_ptr<T[]> phase;
    std::unique_ptr<T[]> samples;             // the linear path's samples of one block
    std::unique_ptr<DoPDSDConverter<T>> dop;  // only at the rates that can carry DoP
    // The steep path (kPcmFilterSinc): the half-band stages take the samples to L times
    // their rate in chunks of a few hundred frames, and the linear step goes from there with
    // interp_factor / L values per filter output (the phases then of that step). Without
    // it (L = 1) the linear step goes from the samples themselves.
    std::unique_ptr<halfband_upsampler_t<T>> upsampler;
    int32_t filter_factor = 1;  // L
    // Filter outputs past +-peak_limit are clipped to it (sdmSteepPeakLimit; 0: none).
    T peak_limit = T(0);
    std::unique_ptr<T[]> filtered;  // L values per frame of the current chunk
    uint64_t chunk_frames = 0;
    uint64_t filtered_first = 0, filtered_end = 0;  // the chunk's frames in this half

    // Input samples are little-endian signed integers of `width` bytes; b frames per buffer.
    // `filter` is kPcmFilterLinear or kPcmFilterSinc (anything else: linear).
    PCMDSDConverter(int type, int32_t inp_rate, uint64_t block_frames, uint64_t width,
                    int32_t hold_factor, int32_t out_rate, int32_t filter = kPcmFilterLinear);
    // PCM is interpolated and modulated; a buffer recognised as DoP is unpacked instead,
    // straight out or through the nested converter when its DSD rate is not the output's.
    // Without a usable PCM path (valid() false) a DoP buffer is still unpacked if its own
    // path works; otherwise `out` is left untouched.
    void process(const uint8_t* in, uint8_t* out) override;
    bool valid() const override { return ok_; }
    // True when this buffer of b frames carries DoP markers (only at DoP-capable rates).
    bool isDoP(const uint8_t* in) const;
    bool laneReady(const uint8_t* in) const override { return ok_ && !isDoP(in); }
    sdm_t<T>* laneModulator() const override { return modulator.get(); }
    uint32_t overloads() const override {
        return (modulator ? modulator->overloads() : 0) + (dop ? dop->overloads() : 0);
    }
    // Interpolates frames first .. first + units - 1 and moves the previous value on: blocks
    // are filled in order, each once.
    void laneFill(const uint8_t* in, uint64_t first, uint64_t units, T* dst,
                  uint64_t stride) override;
    // Steep path: the filter outputs of frames first .. first + units - 1 (L per frame),
    // filtering the next chunk when the block starts a half or lies past the last chunk.
    const T* filteredFrames(const uint8_t* in, uint64_t first);
    // What the linear step goes through for the frames first .. first + units - 1 (a block
    // at most): the filter's outputs on the steep path, else the samples.
    const T* stepValues(const uint8_t* in, uint64_t first, uint64_t units);

  private:
    bool ok_ = false;
};

// Input frames from a PCM sample to the middle of its response at the modulator's input on
// the steep path of a converter made with these arguments; 0 where it takes the linear path
// (whose one frame behind was never counted in a latency).
double pcmFilterDelayFrames(int32_t filter, int32_t inp_rate, int32_t hold_factor,
                            int32_t out_rate);

// laneFill of several PCM converters of one build (same rate, width and factor) for the same
// frames at once, channel c into lane c of a stride of 4, 8, 16 or 32 values: each step's
// values of all lanes come from one vector multiply-add with the shared phase, in the vectors
// of path simd, the same arithmetic per lane as laneFill. Lanes from count on are written as
// zeros.
template <typename T> void pcmLaneFill(simd_path_t simd, PCMDSDConverter<T>* const* convs,
                                       int count, const uint8_t* const* in, uint64_t first,
                                       uint64_t units, T* dst, uint64_t stride);

extern template class CNVDSDConverter<float>;
extern template class CNVDSDConverter<double>;
extern template class DSDDSDConverter<float>;
extern template class DSDDSDConverter<double>;
extern template class DoPDSDConverter<float>;
extern template class DoPDSDConverter<double>;
extern template class PCMDSDConverter<float>;
extern template class PCMDSDConverter<double>;
