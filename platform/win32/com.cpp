// COM through ole32.
#include "platform/platform.h"

namespace plat {

// The leading :: is essential in these wrappers: without it the name would resolve to the plat
// function itself and recurse without end. A successful call, S_FALSE included, needs its own
// CoUninitialize on the same thread.
HRESULT CoInitialize(LPVOID reserved) { return ::CoInitialize(reserved); }
void CoUninitialize() { ::CoUninitialize(); }

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD cls_context, REFIID iid,
                         LPVOID* result) {
    // A missing result pointer gives E_POINTER, while the other checks in these wrappers give
    // E_INVALIDARG.
    if (!result) return E_POINTER;
    return ::CoCreateInstance(clsid, outer, cls_context, iid, result);
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD cls_context, DWORD flags,
                              LPDWORD cookie) {
    // The cookie is what CoRevokeClassObject needs later, so a registration without a place to
    // store it is refused.
    if (!factory || !cookie) return E_INVALIDARG;
    return ::CoRegisterClassObject(clsid, factory, cls_context, flags, cookie);
}

HRESULT CoRevokeClassObject(DWORD cookie) { return ::CoRevokeClassObject(cookie); }

// COM allocates the string on success, and the caller must release it with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
    if (!text) return E_INVALIDARG;
    return ::StringFromCLSID(clsid, text);
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (!clsid) return E_INVALIDARG;
    return ::CLSIDFromString(text, clsid);
}

void CoTaskMemFree(LPVOID p) { ::CoTaskMemFree(p); }

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len, LPWSTR dst,
                        int dst_len) {
    return ::MultiByteToWideChar(code_page, flags, src, src_len, dst, dst_len);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len, LPSTR dst,
                        int dst_len, LPCSTR default_char, BOOL* used_default) {
    return ::WideCharToMultiByte(code_page, flags, src, src_len, dst, dst_len, default_char,
                                 used_default);
}

// Both calls return the new value, so a reference count can be tested for zero without a second
// read.
LONG InterlockedIncrement(volatile LONG* p) { return ::InterlockedIncrement(p); }
LONG InterlockedDecrement(volatile LONG* p) { return ::InterlockedDecrement(p); }

}  // namespace plat
