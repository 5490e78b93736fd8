// The only door to the operating system. Everything the driver needs from Windows is
// declared here once, in namespace plat, with the names and signatures of the Win32 calls
// it stands for. win32/ forwards to the real calls (fixing their quirks in one place);
// posix/ gives the native build stand-ins with the same observable behaviour.
//
// Threads, events and the re-entrant lock are small classes instead (sync.h), because a
// forced stop cannot mean the same thing on both systems.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_types.h"

namespace plat {

// ---------------------------------------------------------------- registry
// Narrow calls only. Guarantees the driver relies on (both builds):
//  - RegQueryValueExA fails (ERROR_FILE_NOT_FOUND) when the value is missing and
//    (ERROR_MORE_DATA) when it is longer than the buffer; in both cases nothing is copied,
//    and *size gets the stored size on ERROR_MORE_DATA. The stored type goes to *type.
//    data == nullptr asks for type and size only.
//  - RegSetValueExA stores exactly the bytes given, also for a string without its NUL;
//  - an empty or null subkey name opens the parent again (a new handle);
//  - create makes every missing key along the path;
//  - enumeration by index fails with ERROR_NO_MORE_ITEMS past the last subkey;
//  - RegDeleteKeyA removes a key that has no subkeys (and fails on one that has);
//  - key and value names compare case-insensitively, and keep the case they were made with.
LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM sam, PHKEY result);
LONG RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result);
LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR klass, DWORD options,
                     REGSAM sam, LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LONG RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result);
LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size);
LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPSTR klass, LPDWORD class_size, void* last_write_time);
LONG RegEnumKeyA(HKEY key, DWORD index, LPSTR name, DWORD name_size);
// Name, type and data of the index-th value (tools list keys with it); ERROR_MORE_DATA
// with nothing copied when either buffer is too small, ERROR_NO_MORE_ITEMS past the last.
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size);
LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key);
LONG RegDeleteValueA(HKEY key, LPCSTR value_name);
LONG RegCloseKey(HKEY key);

// Wide calls, for the one text that must survive any code page: the module's own path and
// what registration stores and keeps from it (a folder outside the ANSI code page would come
// back with '?' through the narrow calls). Sizes are in bytes, as for the narrow calls, with
// the same guarantees. Natively the hive keeps narrow text, which is UTF-8 there: string
// values go through UTF-8 and read back the same through either call.
LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD size);
LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD size);
// name_size in characters, as on Windows.
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size);

// Native build only: the in-memory hive. It starts empty; when the environment variable
// KESTREL_REGISTRY names a REGEDIT4 .reg file, the hive is loaded from it at first use and
// written back to it after every change. HKEY_CLASSES_ROOT is the view of
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes, as on Windows. Tests use these to start afresh.
void nativeRegistryReset();                     // empty hive, no file
bool nativeRegistryLoad(const char* reg_file);  // replace the hive by the file's contents
bool nativeRegistrySave(const char* reg_file);  // write the hive as REGEDIT4
// A change is kept only when the file that backs the hive could be written: otherwise the
// call that made it fails (ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ERROR_DISK_FULL or
// ERROR_WRITE_FAULT) and the hive in memory is as before, as a write the system refuses.
// Tests make that happen on purpose: the change after the next `after` changes fails so,
// with `error`, once (error 0 clears it).
void nativeRegistryFailChange(unsigned after, LONG error);

// ---------------------------------------------------------------- COM
// CoCreateInstance for in-process servers. Natively it reads
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (default value: a shared library path),
// loads that library and asks its DllGetClassObject for a class factory, exactly the way a
// Windows host finds a driver. Libraries stay loaded for the life of the process.
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD cls_context, REFIID iid,
                         LPVOID* result);
// In-process class registration (tests register a scripted base driver this way; the
// proxy's CoCreateInstance then finds it before looking in the registry, as on Windows).
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD cls_context, DWORD flags,
                              LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);
// Braced text "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, upper-case hex) and back.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);  // free with CoTaskMemFree
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);   // CO_E_CLASSSTRING when malformed
void CoTaskMemFree(LPVOID p);
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len, LPWSTR dst,
                        int dst_len);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len, LPSTR dst,
                        int dst_len, LPCSTR default_char, BOOL* used_default);
LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);

// Narrow conveniences built on the two above (both builds): 38 characters plus NUL.
bool guidToString(const GUID& guid, char (&text)[39]);
bool guidFromString(const char* text, GUID* guid);

// ---------------------------------------------------------------- named objects
// Mutexes and file mappings in the local namespace ("Local\\..."). Natively a mutex is a
// robust process-shared pthread mutex in a shm object and a mapping a shm object; the name's
// "Local\\" prefix maps to a leading "/", and the environment variable KESTREL_NAMESPACE (read at
// each create or open; unset means the plain names) puts all names of the process into a namespace
// of their own, as Windows sessions and Wine prefixes keep theirs apart. GetLastError reports the
// last failure of these calls on this thread.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);
HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect,
                          DWORD size_high, DWORD size_low, LPCSTR name);
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                     SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID view);
// Usable size of a mapped view in bytes (at least what was asked for, the whole mapping
// natively, whole pages on Windows), 0 when the address is not a view. This is what lets
// a reader bound offsets that another process wrote into shared memory.
SIZE_T viewSize(LPCVOID view);
// Mutexes (and thread handles): WAIT_ABANDONED, with the mutex taken, when its owner ended
// while holding it; natively also when that owner was another process.
DWORD WaitForSingleObject(HANDLE handle, DWORD timeout_ms);
BOOL CloseHandle(HANDLE handle);
DWORD GetLastError();
void SetLastError(DWORD error);
// Native build only: remove a named object by force (no-op on Windows, where the last
// handle removes it). Objects of a creator that died are recognised and replaced anyway.
void nativeUnlinkNamed(LPCSTR name);

// ---------------------------------------------------------------- module and time
// GetModuleHandleA finds a module loaded in this process by file name (case-insensitive).
// Natively the names are those of the shared libraries; a name ending in ".dll" also finds
// the library built as "<stem>.so".
HMODULE GetModuleHandleA(LPCSTR module_name);
DWORD GetModuleFileNameA(HMODULE module, LPSTR path, DWORD size);  // full path, 0 on failure
LPSTR CharLowerA(LPSTR text);                                      // in place, ANSI
// The same in UTF-16 (size in characters), for registration: see the wide registry calls.
// CharLowerW natively lower-cases ASCII letters only, as CharLowerA does there.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR path, DWORD size);
LPWSTR CharLowerW(LPWSTR text);
void GetLocalTime(SYSTEMTIME* time);
DWORD GetCurrentProcessId();
void Sleep(DWORD ms);

// ---------------------------------------------------------------- user interface
// The calling thread's active window, the owner of a modal dialog. Natively there is no
// window system: always null.
HWND GetActiveWindow();

}  // namespace plat
