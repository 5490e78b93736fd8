#include "tools/vdac/dop_check.h"

#include "asio/rates.h"

namespace {
constexpr uint8_t kDopA = 0x05;
constexpr uint8_t kDopB = 0xFA;
constexpr uint8_t kAA = 0xAA;
uint8_t otherDop(uint8_t m) { return m == kDopA ? kDopB : kDopA; }
}  // namespace

const char* dopSchemeName(dop_scheme_t scheme) {
    switch (scheme) {
    case dop_scheme_t::dop: return "dop";
    case dop_scheme_t::dcs_aa: return "dcs_aa";
    case dop_scheme_t::exd_aa_bb: return "exd_aa_bb";
    default: return "none";
    }
}

double dopImpliedDsdRate(double container_rate) { return container_rate * 16; }

// A DSD rate a DAC plays from DoP: one whose container is a PCM rate of the table.
bool dopIsStandardDsdRate(double dsd_rate) { return dopContainerRate(dsd_rate) != 0; }

void dop_check_t::reset(const std::vector<int32_t>& channel_numbers) {
    channels_.assign(channel_numbers.size(), channel_t{});
    for (size_t i = 0; i < channel_numbers.size(); ++i) {
        channels_[i].number = channel_numbers[i];
        channels_[i].exd_marker = static_cast<uint8_t>(0xAA + 0x11 * channel_numbers[i]);
    }
}

void dop_check_t::count(per_scheme_t& s, bool ok) {
    if (ok) {
        ++s.valid;
        s.locked = true;
        s.in_break = false;
    } else if (s.locked && !s.in_break) {
        ++s.breaks;
        s.in_break = true;
    }
}

void dop_check_t::feed(size_t slot, uint8_t marker) {
    if (slot >= channels_.size()) return;
    channel_t& c = channels_[slot];
    ++c.frames;

    // DoP keeps its phase: a bad marker still advances the expected one, so one damaged
    // sample is one break and the next good sample is valid again; a repeated marker
    // (a slipped sample) breaks and re-locks on the new phase.
    per_scheme_t& d = c.s[0];
    bool dop_ok;
    if (marker == kDopA || marker == kDopB) {
        dop_ok = !d.locked || marker == c.dop_expected;
        c.dop_expected = otherDop(marker);
    } else {
        dop_ok = false;
        if (d.locked) c.dop_expected = otherDop(c.dop_expected);
    }
    count(d, dop_ok);
    count(c.s[1], marker == kAA);
    count(c.s[2], marker == c.exd_marker);
}

dop_scheme_t dop_check_t::scheme() const {
    uint64_t total = 0;
    uint64_t valid[kSchemes] = {};
    for (const channel_t& c : channels_) {
        total += c.frames;
        for (int s = 0; s < kSchemes; ++s) valid[s] += c.s[s].valid;
    }
    int best = 0;
    for (int s = 1; s < kSchemes; ++s)
        if (valid[s] > valid[best]) best = s;
    if (total == 0 || valid[best] * 2 < total) return dop_scheme_t::none;
    return static_cast<dop_scheme_t>(best + 1);
}

std::vector<dop_channel_result_t> dop_check_t::results(dop_scheme_t scheme) const {
    std::vector<dop_channel_result_t> out;
    out.reserve(channels_.size());
    const int s = static_cast<int>(scheme) - 1;
    for (const channel_t& c : channels_) {
        dop_channel_result_t r{c.number, c.frames, 0, 0};
        if (s >= 0 && s < kSchemes) {
            r.valid_frames = c.s[s].valid;
            r.marker_breaks = c.s[s].breaks;
        }
        out.push_back(r);
    }
    return out;
}
