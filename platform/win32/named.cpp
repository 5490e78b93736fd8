// Named kernel objects through kernel32.
#include "platform/platform.h"

namespace plat {

// If the name exists, a handle to the existing mutex comes back, initial_owner has no effect and
// the last error is ERROR_ALREADY_EXISTS. Read that error before another call replaces it.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name) {
    return ::CreateMutexA(static_cast<::LPSECURITY_ATTRIBUTES>(security), initial_owner, name);
}

HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
    return ::OpenMutexA(access, inherit, name);
}

BOOL ReleaseMutex(HANDLE mutex) { return ::ReleaseMutex(mutex); }

// The size is one 64-bit number split into two halves. INVALID_HANDLE_VALUE as the file asks for
// memory backed by the paging file.
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD size_high, DWORD size_low, LPCSTR name) {
    return ::CreateFileMappingA(file, static_cast<::LPSECURITY_ATTRIBUTES>(security), protect,
                                size_high, size_low, name);
}

HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
    return ::OpenFileMappingA(access, inherit, name);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes) {
    return ::MapViewOfFile(mapping, access, offset_high, offset_low, bytes);
}

BOOL UnmapViewOfFile(LPCVOID view) { return ::UnmapViewOfFile(view); }

// The result is in whole pages, so it can exceed the size asked for at creation: a 100-byte
// mapping reports 4096 with 4 KiB pages. 0 means the address is not the start of a committed
// mapped view.
SIZE_T viewSize(LPCVOID view) {
    if (!view) return 0;
    MEMORY_BASIC_INFORMATION info{};
    if (::VirtualQuery(view, &info, sizeof info) != sizeof info) return 0;
    // Only the start of a mapped view counts, as with UnmapViewOfFile.
    if (info.Type != MEM_MAPPED || info.AllocationBase != view || info.State != MEM_COMMIT)
        return 0;
    return info.RegionSize;
}

// For a mutex, WAIT_ABANDONED also grants ownership, so ReleaseMutex is due then too.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms) {
    return ::WaitForSingleObject(handle, timeout_ms);
}

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }
DWORD GetLastError() { return ::GetLastError(); }
void SetLastError(DWORD error) { ::SetLastError(error); }

// The last handle removes a Windows object; nothing is left behind to clean.
void nativeUnlinkNamed(LPCSTR) {}

}  // namespace plat
