// The DoP check of the virtual DAC: it looks at the top byte of each PCM sample the way a
// DAC looks for DSD carried in PCM, and counts per channel how many samples carry the
// marker a scheme expects and how often a locked marker sequence breaks.
//
// Schemes: DoP (0x05 and 0xFA alternating), "dCS AA" (0xAA in every sample) and
// "exD AA/BB" (0xAA + 0x11 x channel number, constant per channel). In all three the two
// bytes below the marker carry sixteen DSD samples, the upper byte the earlier eight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum class dop_scheme_t : int32_t { none = 0, dop = 1, dcs_aa = 2, exd_aa_bb = 3 };

const char* dopSchemeName(dop_scheme_t scheme);  // "none", "dop", "dcs_aa", "exd_aa_bb"

// Each scheme carries sixteen DSD samples per PCM sample: the DSD rate a stream at this
// container rate implies.
double dopImpliedDsdRate(double container_rate);
// True for the DSD rates a DAC plays: 64 x 44100 or 64 x 48000, times 1, 2, 4 or 8. DSD in
// PCM at any other container rate (DoP at 44.1 kHz, say) plays at the wrong speed.
bool dopIsStandardDsdRate(double dsd_rate);

struct dop_channel_result_t {
    int32_t channel;         // the device's channel number
    uint64_t frames;         // samples seen
    uint64_t valid_frames;   // samples with the marker the scheme expects
    uint64_t marker_breaks;  // times a locked sequence was broken (a run of bad markers is one)
};

class dop_check_t {
  public:
    // Forgets everything; channel_numbers gives the device channel of each slot (exD's
    // marker depends on it).
    void reset(const std::vector<int32_t>& channel_numbers);
    // One sample's marker byte on slot i. Audio path: no allocation.
    void feed(size_t slot, uint8_t marker);

    size_t slots() const { return channels_.size(); }
    // The scheme that most samples fit, or none when fewer than half of all samples fit
    // any scheme (plain PCM). Ties go to DoP, then dCS AA (a single channel of exD AA/BB
    // looks exactly like dCS AA).
    dop_scheme_t scheme() const;
    // Per slot, counted for the given scheme; for none, valid frames and breaks are 0.
    std::vector<dop_channel_result_t> results(dop_scheme_t scheme) const;

  private:
    static constexpr int kSchemes = 3;  // dop, dcs_aa, exd_aa_bb
    struct per_scheme_t {
        uint64_t valid = 0;
        uint64_t breaks = 0;
        bool locked = false;    // a valid marker has been seen
        bool in_break = false;  // the last sample after locking was bad
    };
    struct channel_t {
        int32_t number = 0;
        uint8_t exd_marker = 0xAA;
        uint8_t dop_expected = 0;  // next DoP marker once locked
        uint64_t frames = 0;
        per_scheme_t s[kSchemes];
    };
    static void count(per_scheme_t& s, bool ok);
    std::vector<channel_t> channels_;
};
