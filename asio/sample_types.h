// What each published ASIO sample type is, in one table: every layer that has to know the
// size, the bits, the byte order or the kind of a sample type reads it here.
#pragma once

#include <array>
#include <cstdint>

#include "asio/asio.h"

struct sample_type_info_t {
    ASIOSampleType type;
    const char* name;        // the published name, "unknown" for a type not in the table
    int32_t bytes;           // bytes a sample takes in a half; the one-bit types put eight
                             // samples into each of their bytes
    int32_t container_bits;  // bits of one sample's container (1 for one-bit DSD)
    int32_t valid_bits;      // bits that carry the sample, low-aligned in the container
    bool msb_first;          // bytes (DSD: bits) with the most significant first
    bool dsd;
    bool is_float;
};

// clang-format off
inline constexpr sample_type_info_t kSampleTypes[] = {
    // type             name                  bytes container valid msb_first dsd    float
    {ASIOSTInt16MSB,    "ASIOSTInt16MSB",     2,    16,       16,   true,     false, false},
    {ASIOSTInt24MSB,    "ASIOSTInt24MSB",     3,    24,       24,   true,     false, false},
    {ASIOSTInt32MSB,    "ASIOSTInt32MSB",     4,    32,       32,   true,     false, false},
    {ASIOSTFloat32MSB,  "ASIOSTFloat32MSB",   4,    32,       32,   true,     false, true},
    {ASIOSTFloat64MSB,  "ASIOSTFloat64MSB",   8,    64,       64,   true,     false, true},
    {ASIOSTInt32MSB16,  "ASIOSTInt32MSB16",   4,    32,       16,   true,     false, false},
    {ASIOSTInt32MSB18,  "ASIOSTInt32MSB18",   4,    32,       18,   true,     false, false},
    {ASIOSTInt32MSB20,  "ASIOSTInt32MSB20",   4,    32,       20,   true,     false, false},
    {ASIOSTInt32MSB24,  "ASIOSTInt32MSB24",   4,    32,       24,   true,     false, false},
    {ASIOSTInt16LSB,    "ASIOSTInt16LSB",     2,    16,       16,   false,    false, false},
    {ASIOSTInt24LSB,    "ASIOSTInt24LSB",     3,    24,       24,   false,    false, false},
    {ASIOSTInt32LSB,    "ASIOSTInt32LSB",     4,    32,       32,   false,    false, false},
    {ASIOSTFloat32LSB,  "ASIOSTFloat32LSB",   4,    32,       32,   false,    false, true},
    {ASIOSTFloat64LSB,  "ASIOSTFloat64LSB",   8,    64,       64,   false,    false, true},
    {ASIOSTInt32LSB16,  "ASIOSTInt32LSB16",   4,    32,       16,   false,    false, false},
    {ASIOSTInt32LSB18,  "ASIOSTInt32LSB18",   4,    32,       18,   false,    false, false},
    {ASIOSTInt32LSB20,  "ASIOSTInt32LSB20",   4,    32,       20,   false,    false, false},
    {ASIOSTInt32LSB24,  "ASIOSTInt32LSB24",   4,    32,       24,   false,    false, false},
    {ASIOSTDSDInt8LSB1, "ASIOSTDSDInt8LSB1",  1,    1,        1,    false,    true,  false},
    {ASIOSTDSDInt8MSB1, "ASIOSTDSDInt8MSB1",  1,    1,        1,    true,     true,  false},
    {ASIOSTDSDInt8NER8, "ASIOSTDSDInt8NER8",  1,    8,        8,    false,    true,  false},
};
// clang-format on

// Every type the table does not know: nothing to read, no bits, not DSD.
inline constexpr sample_type_info_t kUnknownSampleType = {-1, "unknown", 0,     0,
                                                          0,  false,     false, false};

namespace asio_detail {
inline constexpr int32_t kSampleTypeLimit = ASIOSTDSDInt8NER8 + 1;
// Row of each type value below the limit, -1 for the gaps: the lookup is one index.
constexpr std::array<int8_t, kSampleTypeLimit> makeSampleTypeIndex() {
    std::array<int8_t, kSampleTypeLimit> index{};
    for (int8_t& i : index) i = -1;
    for (size_t row = 0; row < sizeof kSampleTypes / sizeof kSampleTypes[0]; ++row)
        index[static_cast<size_t>(kSampleTypes[row].type)] = static_cast<int8_t>(row);
    return index;
}
inline constexpr std::array<int8_t, kSampleTypeLimit> kSampleTypeIndex = makeSampleTypeIndex();
}  // namespace asio_detail

// The row of type, or kUnknownSampleType. Audio path safe: no search, no allocation.
constexpr const sample_type_info_t& sampleTypeInfo(int32_t type) {
    if (type < 0 || type >= asio_detail::kSampleTypeLimit) return kUnknownSampleType;
    const int8_t row = asio_detail::kSampleTypeIndex[static_cast<size_t>(type)];
    return row < 0 ? kUnknownSampleType : kSampleTypes[row];
}
