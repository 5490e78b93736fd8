// Every sample rate the system knows by name, in one table: PCM frame rates and DSD bit
// rates, each with its clock family, its DSD multiple and what DoP makes of it. The device
// table's rows, the probe of the device, the converters' DoP test, the menus and the
// virtual DAC all read it, so they can never disagree on a rate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The two clock families: every rate here is derived from one of them.
inline constexpr int32_t kFamily44 = 44100;
inline constexpr int32_t kFamily48 = 48000;
// DSD samples in one DoP frame: a DoP container runs at a sixteenth of the DSD rate.
inline constexpr int32_t kDopDsdPerFrame = 16;

struct rate_info_t {
    int32_t rate;    // Hz: a PCM frame rate, or a DSD bit rate
    int32_t family;  // kFamily44 or kFamily48
    bool dsd;        // a one-bit rate
    // DSD rates: the rate over its family (64 for DSD64 ... 1024 for DSD1024). PCM rates
    // that carry DoP: the multiple of the DSD rate they carry. Other PCM rates: 0.
    int32_t dsd_multiple;
    // PCM rates: the DSD rate a DoP stream at this rate carries, 0 when DoP at this rate is
    // no DSD rate a DAC plays. DSD rates: the PCM rate of their DoP container, 0 when no
    // container carries them (DSD1024: 2.8224 MHz is no PCM rate).
    int32_t dop;
    bool device_row;   // one of the device table's rows
    const char* name;  // what the menus and cells show for it; null: its decimal digits
};

// clang-format off
inline constexpr rate_info_t kRates[] = {
    // rate     family     dsd    multiple dop       row    name
    {8000,      kFamily48, false, 0,       0,        false, nullptr},
    {11025,     kFamily44, false, 0,       0,        false, nullptr},
    {16000,     kFamily48, false, 0,       0,        false, nullptr},
    {22050,     kFamily44, false, 0,       0,        false, nullptr},
    {24000,     kFamily48, false, 0,       0,        false, nullptr},
    {32000,     kFamily48, false, 0,       0,        false, nullptr},
    {44100,     kFamily44, false, 0,       0,        true,  nullptr},
    {48000,     kFamily48, false, 0,       0,        true,  nullptr},
    {64000,     kFamily48, false, 0,       0,        false, nullptr},
    {88200,     kFamily44, false, 0,       0,        true,  nullptr},
    {96000,     kFamily48, false, 0,       0,        true,  nullptr},
    {176400,    kFamily44, false, 64,      2822400,  true,  nullptr},
    {192000,    kFamily48, false, 64,      3072000,  true,  nullptr},
    {352800,    kFamily44, false, 128,     5644800,  true,  nullptr},
    {384000,    kFamily48, false, 128,     6144000,  true,  nullptr},
    {705600,    kFamily44, false, 256,     11289600, true,  nullptr},
    {768000,    kFamily48, false, 256,     12288000, false, nullptr},
    {1411200,   kFamily44, false, 512,     22579200, true,  nullptr},
    {1536000,   kFamily48, false, 512,     24576000, false, nullptr},
    {2822400,   kFamily44, true,  64,      176400,   true,  "DSD64"},
    {3072000,   kFamily48, true,  64,      192000,   false, nullptr},
    {5644800,   kFamily44, true,  128,     352800,   true,  "DSD128"},
    {6144000,   kFamily48, true,  128,     384000,   false, nullptr},
    {11289600,  kFamily44, true,  256,     705600,   true,  "DSD256"},
    {12288000,  kFamily48, true,  256,     768000,   false, nullptr},
    {22579200,  kFamily44, true,  512,     1411200,  true,  "DSD512"},
    {24576000,  kFamily48, true,  512,     1536000,  false, nullptr},
    {45158400,  kFamily44, true,  1024,    0,        false, "DSD1024"},
    {49152000,  kFamily48, true,  1024,    0,        false, nullptr},
};
// clang-format on
inline constexpr size_t kRateCount = sizeof(kRates) / sizeof(kRates[0]);

// The DSD64 rate of each family, the base every DSD rate is a power-of-two multiple of.
inline constexpr int32_t kDsd64Rate44 = 64 * kFamily44;
inline constexpr int32_t kDsd64Rate48 = 64 * kFamily48;

// The entry of a rate given in Hz, exactly; null for a rate the table does not know
// (fractional rates included).
constexpr const rate_info_t* rateInfo(double rate) {
    for (const rate_info_t& r : kRates)
        if (r.rate == rate) return &r;
    return nullptr;
}

// The DSD rate of a family at a multiple (64 ... 1024); 0 when the table has none.
constexpr int32_t dsdRate(int32_t family, int32_t multiple) {
    for (const rate_info_t& r : kRates)
        if (r.dsd && r.family == family && r.dsd_multiple == multiple) return r.rate;
    return 0;
}

// (These two search the table themselves rather than through rateInfo: a pointer into the
// table compared in a constant expression is refused by some sanitizer builds.)
// The DSD rate a DoP stream at this PCM rate carries; 0 when it carries none.
constexpr int32_t dopCarriedDsdRate(double pcm_rate) {
    for (const rate_info_t& r : kRates)
        if (r.rate == pcm_rate && !r.dsd) return r.dop;
    return 0;
}

// The PCM rate of the DoP container of this DSD rate; 0 when no container carries it.
constexpr int32_t dopContainerRate(double dsd_rate) {
    for (const rate_info_t& r : kRates)
        if (r.rate == dsd_rate && r.dsd) return r.dop;
    return 0;
}

// The entries one question picks, in the table's order (ascending): how many, and their
// rates or the entries themselves.
template <bool (*Picks)(const rate_info_t&)> constexpr size_t countWhere() {
    size_t n = 0;
    for (const rate_info_t& r : kRates)
        if (Picks(r)) ++n;
    return n;
}
template <bool (*Picks)(const rate_info_t&)>
constexpr std::array<int32_t, countWhere<Picks>()> ratesWhere() {
    std::array<int32_t, countWhere<Picks>()> out{};
    size_t i = 0;
    for (const rate_info_t& r : kRates)
        if (Picks(r)) out[i++] = r.rate;
    return out;
}
template <bool (*Picks)(const rate_info_t&)>
constexpr std::array<const rate_info_t*, countWhere<Picks>()> entriesWhere() {
    std::array<const rate_info_t*, countWhere<Picks>()> out{};
    size_t i = 0;
    for (const rate_info_t& r : kRates)
        if (Picks(r)) out[i++] = &r;
    return out;
}

// The rates of one kind (DSD or PCM).
constexpr bool isPcmRate(const rate_info_t& r) { return !r.dsd; }
constexpr bool isDsdRate(const rate_info_t& r) { return r.dsd; }
inline constexpr auto kPcmRates = ratesWhere<isPcmRate>();
inline constexpr auto kDsdRates = ratesWhere<isDsdRate>();

// The input rates of the device table's rows, in the order of the stored rows.
constexpr bool isDeviceRow(const rate_info_t& r) { return r.device_row; }
constexpr size_t deviceRowCount() { return countWhere<isDeviceRow>(); }
constexpr auto deviceRowRates() { return ratesWhere<isDeviceRow>(); }

// The rates a row may ask as its output: the named DSD rates (DSD64 ... DSD1024, stored as
// the 44.1 kHz family's; the negotiation takes the multiple to the input's family).
constexpr bool isOutputRate(const rate_info_t& r) { return r.dsd && r.name; }
constexpr size_t outputRateCount() { return countWhere<isOutputRate>(); }
constexpr auto outputRates() { return entriesWhere<isOutputRate>(); }

// Each entry agrees with itself: a DSD rate is its family times its multiple, a DoP
// container a sixteenth of the DSD rate it carries, the two name each other, and the rates
// ascend.
constexpr bool ratesConsistent() {
    int32_t previous = 0;
    for (const rate_info_t& r : kRates) {
        if (r.rate <= previous) return false;  // ascending, each rate once
        previous = r.rate;
        if (r.family != kFamily44 && r.family != kFamily48) return false;
        if (r.dsd) {
            if (r.rate != r.family * r.dsd_multiple) return false;
            if (r.dop && (r.dop * kDopDsdPerFrame != r.rate || dopCarriedDsdRate(r.dop) != r.rate))
                return false;
        } else if (r.dop) {
            if (r.dop != r.rate * kDopDsdPerFrame || r.dop != r.family * r.dsd_multiple ||
                dopContainerRate(r.dop) != r.rate)
                return false;
        } else if (r.dsd_multiple != 0) {
            return false;
        }
    }
    return true;
}
static_assert(ratesConsistent(), "a rate entry contradicts itself");
static_assert(deviceRowCount() == 14, "the stored device table has 14 rows");
static_assert(dopCarriedDsdRate(176400) == kDsd64Rate44 &&
                  dopCarriedDsdRate(192000) == kDsd64Rate48,
              "DoP carries sixteen DSD samples per frame");
static_assert(dopContainerRate(45158400) == 0, "DoP has no container for DSD1024");
