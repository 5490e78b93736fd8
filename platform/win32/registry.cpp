// The registry through advapi32. Only RegQueryValueExA needs care: the ANSI call may
// report a size larger than the data it then gives (it measures the stored UTF-16), may
// write a partial string into a buffer that is too small and adds a NUL to unterminated
// strings only when there is room, so every query goes through a private buffer and the
// caller gets the whole value or nothing.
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
    return ::RegCreateKeyExA(key, sub_key ? sub_key : "", reserved, klass, options, sam,
                             security, result, disposition);
}

LONG RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
    return ::RegCreateKeyA(key, sub_key, result);
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size) {
    if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
    DWORD t = 0, need = 0;
    LONG r = ::RegQueryValueExA(key, value_name, nullptr, &t, nullptr, &need);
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
        r = ::RegQueryValueExA(key, value_name, nullptr, &t, tmp.data(), &got);
        if (r != ERROR_MORE_DATA) break;
        need = got;
    }
    if (r != ERROR_SUCCESS) return r;
    // Windows adds a NUL to an unterminated string when the buffer has room, counted or not
    // depending on the version; always count it, so both builds read the same bytes.
    if ((t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ) && got && tmp[got - 1] != 0) {
        tmp[got++] = 0;
    }
    if (type) *type = t;
    if (data && *size < got) {
        *size = got;
        return ERROR_MORE_DATA;
    }
    if (data && got) memcpy(data, tmp.data(), got);
    if (size) *size = got;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size) {
    if (!data && size) return ERROR_INVALID_PARAMETER;
    return ::RegSetValueExA(key, value_name, reserved, type, data, size);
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

}  // namespace plat
