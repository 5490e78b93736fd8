// Windows base types, COM basics and the constants the driver uses.
// On Windows they come from the SDK headers of mingw-w64; natively they are our own, with
// the same values and the Windows (LLP64) widths, so that the portable code reads the same
// on both builds.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <unknwn.h>

#else  // native stand-ins

#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using UINT = unsigned int;
using BOOL = int;
using HRESULT = int32_t;
using CHAR = char;
using WCHAR = char16_t;  // UTF-16 as on Windows; no L"" literals in portable code
using OLECHAR = char16_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPCVOID = const void*;
using SIZE_T = uint64_t;
using REGSAM = DWORD;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;
// Left incomplete so that HKEY is a distinct pointer type: passing a plain HANDLE, which is void*,
// where a key is expected does not compile.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LPSECURITY_ATTRIBUTES = void*;

#define WINAPI
#define STDMETHODCALLTYPE
// C linkage keeps the exported name free of C++ mangling, so it can be looked up by its plain
// name.
#define STDAPI extern "C" HRESULT

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The fields add up to 4 + 2 + 2 + 8 = 16 bytes without padding. The comparison below depends on
// this.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;

// Compares the raw 16 bytes, which is valid only while GUID has no padding that could hold stray
// values.
inline bool operator==(const GUID& a, const GUID& b) {
    const auto* pa = reinterpret_cast<const uint8_t*>(&a);
    const auto* pb = reinterpret_cast<const uint8_t*>(&b);
    for (int i = 0; i < 16; ++i)
        if (pa[i] != pb[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return a == b; }

// extern gives these constants one shared definition. A const at namespace scope would otherwise
// be private to each source file.
extern const GUID GUID_NULL;
extern const IID IID_IUnknown;       // {00000000-0000-0000-C000-000000000046}
extern const IID IID_IClassFactory;  // {00000001-0000-0000-C000-000000000046}

// The order of the virtual functions fixes their slots in the table COM callers use, so nothing
// may be inserted or reordered. A virtual destructor would add slots too; objects are meant to end
// through Release().
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
using LPUNKNOWN = IUnknown*;

// These two follow the three inherited slots, so their order is part of the binary interface as
// well.
struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) = 0;
};

// Eight 16-bit fields in the Windows order. The day of the week comes before the day of the month,
// which matters when the struct is filled by position.
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// A Win32 error as an HRESULT of the Win32 facility, as the SDK's HRESULT_FROM_WIN32.
constexpr HRESULT HRESULT_FROM_WIN32(LONG error) {
    // Error 5 becomes 0x80070005. Zero stays S_OK, and a negative value passes through, so a code
    // that is already a failing HRESULT is not wrapped twice.
    return error <= 0 ? static_cast<HRESULT>(error)
                      : static_cast<HRESULT>((static_cast<uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

// Only the sign decides. S_FALSE therefore counts as success, and code that must tell it from S_OK
// has to compare the value itself.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// The literals from here on do not fit a signed 32-bit integer. The cast turns them into the
// negative values FAILED looks for.
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
// The same value as HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER): 87 is 0x57 in the low word.
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);
constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FB);

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD REGCLS_SINGLEUSE = 0;
constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// Registry roots, as the predefined handle values of Windows.
#define HKEY_CLASSES_ROOT \
    (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000000))))
// Going through int32_t extends the sign, so on a 64-bit build the handle is 0xFFFFFFFF80000001,
// not 0x80000001. Macros are used because reinterpret_cast is not allowed in a constant
// expression.
#define HKEY_CURRENT_USER \
    (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000001))))
#define HKEY_LOCAL_MACHINE \
    (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000002))))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<intptr_t>(static_cast<int32_t>(0x80000003))))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
// A combination that already contains KEY_QUERY_VALUE and KEY_ENUMERATE_SUB_KEYS. KEY_WRITE
// likewise contains KEY_SET_VALUE and KEY_CREATE_SUB_KEY.
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
// These two are dispositions reported by RegCreateKeyExA, not options passed to it.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Typed LONG to match the result of the registry calls. GetLastError gives a DWORD; comparing the
// two is harmless because these values are small and positive.
constexpr LONG ERROR_SUCCESS = 0;
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_WRITE_FAULT = 29;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_DISK_FULL = 112;
constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr LONG ERROR_ALREADY_EXISTS = 183;
// The registry queries report a short buffer with this code, while the text and path calls use
// ERROR_INSUFFICIENT_BUFFER. A retry loop must test for the right one.
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_KEY_HAS_CHILDREN = 1020;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_INVALID_NAME = 123;
constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_PROC_NOT_FOUND = 127;
constexpr LONG ERROR_BAD_PATHNAME = 161;
constexpr LONG ERROR_NOT_OWNER = 288;
constexpr LONG ERROR_INVALID_ADDRESS = 487;
constexpr LONG ERROR_KEY_DELETED = 1018;
constexpr LONG ERROR_MAPPED_ALIGNMENT = 1132;

constexpr DWORD SYNCHRONIZE = 0x00100000;
// Includes the SYNCHRONIZE bit, without which a handle cannot be waited on.
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;
constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
// Equal to kWaitForever in sync.h, so that value can go to a wait call unchanged. WAIT_FAILED has
// the same bits but is a result, not a time-out.
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
// The mutex was obtained, but its last owner ended without releasing it, so the data it guards may
// be half changed. A test for WAIT_OBJECT_0 alone misses this case.
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// Not null, so a null test does not detect it. The mutex and mapping calls report failure with
// null instead.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

#endif  // _WIN32
