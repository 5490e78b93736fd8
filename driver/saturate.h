// The driver's saturating conversions, one family: a base driver, a host or the companion
// can report anything, and a value that does not fit must not become undefined behaviour.
// Each truncates toward zero and ends at the target's limits; NaN gives 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

template <typename T> inline T truncSaturated(double v) {
    if (std::isnan(v)) return 0;
    // Both limits are exact in a double, or (uint64_t's) round up to the first value past it.
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    if (v >= hi) return std::numeric_limits<T>::max();
    if (v <= lo) return std::numeric_limits<T>::min();
    return static_cast<T>(v);
}

inline int32_t truncToInt32(double v) { return truncSaturated<int32_t>(v); }
inline uint64_t truncToUint64(double v) { return truncSaturated<uint64_t>(v); }

// A size or count: nothing above 0 gives 0.
inline int32_t truncSize(double v) { return v > 0 ? truncSaturated<int32_t>(v) : 0; }

inline int32_t saturateToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Not saturating: a rate from the host or the companion, truncated, where anything that does
// not fit a plausible rate counts as no rate (0).
inline int64_t truncRate(double rate) {
    if (!(rate > 0) || rate >= 9.0e15) return 0;
    return static_cast<int64_t>(rate);
}
