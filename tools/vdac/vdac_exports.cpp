// The module's four COM entry points; each a barrier that lets nothing escape into the
// host or the registration tool.
#include "platform/platform.h"
#include "tools/vdac/vdac_module.h"

namespace {
HMODULE g_vdac_module = nullptr;

HMODULE ownModule() {
    // Natively the module is found by its name (the ".dll" name finds the ".so").
#if defined(_WIN32) && !defined(_WIN64)
    if (!g_vdac_module) g_vdac_module = plat::GetModuleHandleA("kestrel_vdac_x86.dll");
#else
    if (!g_vdac_module) g_vdac_module = plat::GetModuleHandleA("kestrel_vdac_x64.dll");
#endif
    return g_vdac_module;
}
}  // namespace

#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_vdac_module = instance;
    return TRUE;
}
#endif

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* result) {
    try {
        return vdacGetClassObject(clsid, iid, result);
    } catch (...) {
        return E_UNEXPECTED;
    }
}

STDAPI DllCanUnloadNow() { return vdacCanUnload() ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() {
    try {
        WCHAR path[1024];
        const DWORD n = plat::GetModuleFileNameW(ownModule(), path, 1024);
        if (n == 0 || n >= 1024) return E_UNEXPECTED;
        return vdacRegister(path) ? S_OK : E_UNEXPECTED;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

STDAPI DllUnregisterServer() {
    try {
        return vdacUnregister() ? S_OK : E_UNEXPECTED;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
