// Saturating conversions of the driver's arithmetic: a base driver, a host or the companion
// can report anything, and a value that does not fit must not become undefined behaviour.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Truncation toward zero into 32 bits, saturating (NaN gives 0).
inline int32_t truncToInt32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Truncation toward zero into 64 unsigned bits; nothing above 0 (also NaN) gives 0.
inline uint64_t truncToUint64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(v);
}

// A rate from the host or the companion, truncated; anything that does not fit counts as 0.
inline int64_t truncRate(double rate) {
    if (!(rate > 0) || rate >= 9.0e15) return 0;
    return static_cast<int64_t>(rate);
}

// A size or count, truncated into 32 bits; nothing above 0 gives 0.
inline int32_t truncSize(double v) {
    if (!(v > 0)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}
