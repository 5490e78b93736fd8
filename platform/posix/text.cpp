// Code page conversions. Natively the narrow ("ANSI") code page is UTF-8, the encoding of
// Linux paths and terminals; malformed input becomes U+FFFD as on Windows without
// MB_ERR_INVALID_CHARS.
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace plat {
namespace {

// The four accepted numbers all select the same UTF-8 conversion, since the value is not looked at
// again. Another number makes both public calls return 0 with ERROR_INVALID_PARAMETER.
bool knownCodePage(UINT cp) { return cp == CP_ACP || cp == 1 || cp == 3 || cp == CP_UTF8; }

// Calls out once per UTF-16 unit. A zero byte is decoded like other characters, which is how a
// terminator counted in n reaches the output.
template <typename Out> void decodeUtf8(const unsigned char* s, size_t n, Out out) {
    size_t i = 0;
    while (i < n) {
        const unsigned c = s[i];
        unsigned cp = 0xFFFD;
        size_t len = 1;
        // min is the smallest code point that needs this many bytes. It catches overlong forms: C0
        // 80 decodes to 0, below 0x80, and becomes U+FFFD.
        unsigned need = 0, min = 0;
        if (c < 0x80) cp = c, need = 0;
        else if ((c & 0xE0) == 0xC0) cp = c & 0x1F, need = 1, min = 0x80;
        else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, need = 2, min = 0x800;
        else if ((c & 0xF8) == 0xF0 && c <= 0xF4) cp = c & 0x07, need = 3, min = 0x10000;
        else need = ~0u;
        // ~0u marks a byte that cannot start a sequence, a stray 80..BF or F5..FF. len stays 1, so
        // each such byte gives its own U+FFFD.
        if (need == ~0u) {
            cp = 0xFFFD;
        } else if (need) {
            size_t j = 1;
            for (; j <= need && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j)
                cp = cp << 6 | (s[i + j] & 0x3F);
            // j counts the lead byte plus the continuation bytes that matched. For E2 82 41 it
            // stops at 2: one U+FFFD comes out and 41 is then decoded as "A".
            if (j <= need) {
                cp = 0xFFFD;
                len = j;  // the bytes that fitted the pattern are consumed with it
            } else {
                len = need + 1;
                if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
            }
        }
        i += len;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here. Its top ten bits, 0x3D, give D83D and the low ten,
            // 0x200, give DE00.
            cp -= 0x10000;
            out(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out(static_cast<char16_t>(cp));
        }
    }
}

template <typename Out> void encodeUtf8(const char16_t* s, size_t n, Out out) {
    for (size_t i = 0; i < n; ++i) {
        unsigned cp = s[i];
        // The length test must come before s[i + 1] is read. A high half at the very end falls
        // through to the lone surrogate case.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and the low six bits are 0x29.
            out(static_cast<char>(0xC0 | cp >> 6));
            out(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out(static_cast<char>(0xE0 | cp >> 12));
            out(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out(static_cast<char>(0xF0 | cp >> 18));
            out(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
}

// Windows semantics: dst_len 0 asks for the size; a buffer too small gives 0 and
// ERROR_INSUFFICIENT_BUFFER (and, unlike Windows, nothing written).
template <typename D> int finish(const std::vector<D>& out, D* dst, int dst_len) {
    if (out.size() > 0x7FFFFFFF) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int n = static_cast<int>(out.size());
    // The size query must be answered before the space check, which would otherwise report it as a
    // buffer that is too small.
    if (dst_len == 0) return n;
    if (n > dst_len) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (n) memcpy(dst, out.data(), sizeof(D) * out.size());
    return n;
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD, LPCSTR src, int src_len, LPWSTR dst, int dst_len) {
    if (!knownCodePage(code_page) || !src || src_len == 0 || src_len < -1 || dst_len < 0 ||
        (dst_len && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With -1 the NUL is converted and counted, so "abc" gives 4. With an explicit 3 the result is
    // 3 and no terminator is added.
    const size_t n = src_len == -1 ? strlen(src) + 1 : static_cast<size_t>(src_len);
    std::vector<char16_t> out;
    decodeUtf8(reinterpret_cast<const unsigned char*>(src), n,
               [&](char16_t c) { out.push_back(c); });
    return finish(out, dst, dst_len);
}

int WideCharToMultiByte(UINT code_page, DWORD, LPCWSTR src, int src_len, LPSTR dst, int dst_len,
                        LPCSTR, BOOL* used_default) {
    if (!knownCodePage(code_page) || !src || src_len == 0 || src_len < -1 || dst_len < 0 ||
        (dst_len && !dst)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = 0;
    if (src_len == -1) {
        while (src[n]) ++n;
        ++n;
    } else {
        n = static_cast<size_t>(src_len);
    }
    // UTF-8 can hold every code point, so no default character is used. A lone surrogate turned
    // into U+FFFD is not reported here either.
    if (used_default) *used_default = FALSE;
    std::vector<char> out;
    encodeUtf8(src, n, [&](char c) { out.push_back(c); });
    return finish(out, dst, dst_len);
}

}  // namespace plat
