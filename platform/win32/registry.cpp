// The registry through advapi32, with the quirks of the narrow calls fixed here: a read may
// report a size larger than the data it then gives (it measures the stored UTF-16), may
// write a partial string into a buffer that is too small, and adds an uncounted NUL behind
// an unterminated string when there is room, so every query goes through a private buffer
// and the caller gets exactly the stored bytes or nothing; a write of an unterminated
// string may take the NUL that follows it in memory, so such writes are guarded.
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace plat {

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM sam, PHKEY result) {
    return ::RegOpenKeyExA(key, sub_key, options, sam, result);
}

LONG RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
    return ::RegOpenKeyA(key, sub_key, result);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR klass, DWORD options,
                     REGSAM sam, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition) {
    return ::RegCreateKeyExA(key, sub_key ? sub_key : "", reserved, klass, options, sam, security,
                             result, disposition);
}

LONG RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
    return ::RegCreateKeyA(key, sub_key, result);
}

namespace {

// Both queries through a private buffer: the caller gets the stored bytes whole or nothing.
template <typename C, typename Query>
LONG queryWhole(Query query, const C* value_name, LPDWORD type, LPBYTE data, LPDWORD size) {
    DWORD t = 0, need = 0;
    LONG r = query(value_name, &t, nullptr, &need);
    if (r != ERROR_SUCCESS) return r;
    std::vector<BYTE> tmp;
    DWORD got = 0;
    // The value may change between the calls; a few rounds settle it.
    for (int round = 0; round < 8; ++round) {
        try {
            tmp.resize(static_cast<size_t>(need) + 2);  // room for a NUL we may add
        } catch (...) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        got = need + 1;
        r = query(value_name, &t, tmp.data(), &got);
        if (r != ERROR_MORE_DATA) break;
        need = got;
    }
    if (r != ERROR_SUCCESS) return r;
    if (type) *type = t;
    if (data && *size < got) {
        *size = got;
        return ERROR_MORE_DATA;
    }
    if (data && got) memcpy(data, tmp.data(), got);
    if (size) *size = got;
    return ERROR_SUCCESS;
}

}  // namespace

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    return queryWhole<CHAR>(
        [key](LPCSTR name, LPDWORD t, LPBYTE d, LPDWORD n) {
            return ::RegQueryValueExA(key, name, nullptr, t, d, n);
        },
        value_name, type, data, size);
}

LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    return queryWhole<WCHAR>(
        [key](LPCWSTR name, LPDWORD t, LPBYTE d, LPDWORD n) {
            return ::RegQueryValueExW(key, name, nullptr, t, d, n);
        },
        value_name, type, data, size);
}

LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size) {
    if (!data && size) return ERROR_INVALID_PARAMETER;
    // The wide call takes the bytes as given: no code page, no NUL of its own.
    return ::RegSetValueExW(key, value_name, reserved, type, data, size);
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (reserved || !name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    return ::RegEnumValueW(key, index, name, name_size, nullptr, type, data, data_size);
}

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size) {
    if (!data && size) return ERROR_INVALID_PARAMETER;
    const bool string = type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
    if (!string || size == 0 || data[size - 1] == 0)
        return ::RegSetValueExA(key, value_name, reserved, type, data, size);
    // The narrow call stores one byte more than asked when an unterminated string happens to
    // be followed by a NUL in memory; behind a non-NUL guard it stores exactly what was given.
    std::vector<BYTE> guarded;
    try {
        guarded.assign(data, data + size);
        guarded.push_back(0x7F);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ::RegSetValueExA(key, value_name, reserved, type, guarded.data(), size);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPSTR klass, LPDWORD class_size, void* last_write_time) {
    if (!name || !name_size) return ERROR_INVALID_PARAMETER;
    return ::RegEnumKeyExA(key, index, name, name_size, reserved, klass, class_size,
                           static_cast<PFILETIME>(last_write_time));
}

LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size) {
    if (!name) return ERROR_INVALID_PARAMETER;
    return ::RegEnumKeyA(key, index, name, name_size);
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (reserved || !name || !name_size || (data && !data_size)) return ERROR_INVALID_PARAMETER;
    return ::RegEnumValueA(key, index, name, name_size, nullptr, type, data, data_size);
}

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
    if (!sub_key) return ERROR_INVALID_PARAMETER;
    return ::RegDeleteKeyA(key, sub_key);
}

LONG RegDeleteValueA(HKEY key, LPCSTR value_name) { return ::RegDeleteValueA(key, value_name); }

LONG RegCloseKey(HKEY key) { return ::RegCloseKey(key); }

// The real registry needs no stand-in.
void nativeRegistryReset() {}
bool nativeRegistryLoad(const char*) { return false; }
bool nativeRegistrySave(const char*) { return false; }
void nativeRegistryFailChange(unsigned, LONG) {}

}  // namespace plat
