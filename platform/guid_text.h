// GUID text of both builds: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex out,
// either case in. Kept free of OS calls so the native COM stand-in and the narrow
// conveniences share one parser.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

namespace plat::detail {

constexpr int kGuidTextLength = 38;

// Writes 38 characters (no terminator) through put(index, char).
template <typename Put> void formatGuid(const GUID& g, Put put) {
    static constexpr char hex[] = "0123456789ABCDEF";
    int n = 0;
    auto byte = [&](unsigned v) {
        put(n++, hex[(v >> 4) & 15]);
        put(n++, hex[v & 15]);
    };
    put(n++, '{');
    for (int s = 24; s >= 0; s -= 8) byte(g.Data1 >> s);
    put(n++, '-');
    byte(g.Data2 >> 8);
    byte(g.Data2);
    put(n++, '-');
    byte(g.Data3 >> 8);
    byte(g.Data3);
    put(n++, '-');
    byte(g.Data4[0]);
    byte(g.Data4[1]);
    put(n++, '-');
    for (int i = 2; i < 8; ++i) byte(g.Data4[i]);
    put(n++, '}');
}

// Reads exactly 38 characters through at(index) (which returns 0 past the end) and
// demands the terminator right after them.
template <typename At> bool parseGuid(At at, GUID* out) {
    auto nibble = [&](int i, unsigned* v) {
        const unsigned c = static_cast<unsigned>(at(i));
        if (c >= '0' && c <= '9') *v = c - '0';
        else if (c >= 'A' && c <= 'F') *v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') *v = c - 'a' + 10;
        else return false;
        return true;
    };
    auto hexRun = [&](int first, int digits, uint32_t* v) {
        uint32_t r = 0;
        for (int i = 0; i < digits; ++i) {
            unsigned d;
            if (!nibble(first + i, &d)) return false;
            r = (r << 4) | d;
        }
        *v = r;
        return true;
    };
    if (at(0) != '{' || at(9) != '-' || at(14) != '-' || at(19) != '-' || at(24) != '-' ||
        at(37) != '}' || at(38) != 0)
        return false;
    GUID g{};
    uint32_t v;
    if (!hexRun(1, 8, &v)) return false;
    g.Data1 = v;
    if (!hexRun(10, 4, &v)) return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!hexRun(15, 4, &v)) return false;
    g.Data3 = static_cast<uint16_t>(v);
    static constexpr int pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!hexRun(pos[i], 2, &v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    *out = g;
    return true;
}

}  // namespace plat::detail
