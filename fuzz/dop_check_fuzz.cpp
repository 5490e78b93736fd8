// The virtual DAC's DoP check over any stream of markers: its counts stay consistent with
// what it was fed. (Its code is used as it stands, read-only.)
//
// Input: byte 0 the slot count (1..8), then one marker byte after another, slot by slot.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tools/vdac/dop_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t slots = 1 + data[0] % 8;
    std::vector<int32_t> numbers;
    for (size_t i = 0; i < slots; ++i) numbers.push_back(int32_t(i * 3 % 8));
    dop_check_t check;
    check.reset(numbers);
    for (size_t i = 1; i < size; ++i) check.feed((i - 1) % slots, data[i]);
    if (check.slots() != slots) std::abort();
    const dop_scheme_t scheme = check.scheme();
    if (int32_t(scheme) < 0 || int32_t(scheme) > 3) std::abort();
    for (dop_scheme_t s :
         {dop_scheme_t::none, dop_scheme_t::dop, dop_scheme_t::dcs_aa, dop_scheme_t::exd_aa_bb}) {
        const auto results = check.results(s);
        if (results.size() != slots) std::abort();
        uint64_t frames = 0;
        for (const auto& r : results) {
            if (r.valid_frames > r.frames || r.marker_breaks > r.frames) std::abort();
            if (s == dop_scheme_t::none && (r.valid_frames || r.marker_breaks)) std::abort();
            frames += r.frames;
        }
        if (frames != size - 1) std::abort();
    }
    return 0;
}
