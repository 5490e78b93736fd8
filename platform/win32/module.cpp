// Modules, local time and small helpers through kernel32 and user32.
#include "platform/platform.h"

namespace plat {

HMODULE GetModuleHandleA(LPCSTR module_name) { return ::GetModuleHandleA(module_name); }

DWORD GetModuleFileNameA(HMODULE module, LPSTR path, DWORD size) {
    // Refusing size 0 here also keeps path[size - 1] below from indexing far outside the buffer.
    if (!path || size == 0) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    const DWORD n = ::GetModuleFileNameA(module, path, size);
    // Older systems (and some Wine versions) leave a cut path unterminated.
    if (n >= size) {
        path[size - 1] = 0;
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return n;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size) {
    if (!path || size == 0) {
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // size and the result count UTF-16 units, not bytes. The cut-off handling matches the narrow
    // call.
    const DWORD n = ::GetModuleFileNameW(module, path, size);
    if (n >= size) {
        path[size - 1] = 0;
        ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    return n;
}

LPSTR CharLowerA(LPSTR text) { return ::CharLowerA(text); }
LPWSTR CharLowerW(LPWSTR text) { return ::CharLowerW(text); }
void GetLocalTime(SYSTEMTIME* time) {
    if (time) ::GetLocalTime(time);
}
DWORD GetCurrentProcessId() { return ::GetCurrentProcessId(); }
void Sleep(DWORD ms) { ::Sleep(ms); }

}  // namespace plat
