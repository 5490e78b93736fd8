// The four entry points of the module. Each is a barrier: nothing escapes into the host or
// the registration tool; every failure becomes the HRESULT the caller expects.
#include <new>

#include "driver/driver_identity.h"
#include "driver/module/class_factory.h"
#include "driver/module/registration.h"

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* result) {
    if (!result) return E_POINTER;
    *result = nullptr;
    if (clsid != driver_clsid) return CLASS_E_CLASSNOTAVAILABLE;
    CoASIOClassFactory* factory = new (std::nothrow) CoASIOClassFactory();
    if (!factory) return E_OUTOFMEMORY;
    const HRESULT hr = factory->QueryInterface(iid, result);
    if (FAILED(hr)) delete factory;  // never referenced: back to where we were
    return hr;
}

STDAPI DllCanUnloadNow() {
    return g_object_count == 0 && g_lock_count == 0 ? S_OK : S_FALSE;
}

STDAPI DllRegisterServer() {
    try {
        return register_driver(driver_clsid) == 0 ? S_OK : E_UNEXPECTED;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

STDAPI DllUnregisterServer() {
    try {
        return unregister_driver(driver_clsid) == 0 ? S_OK : E_UNEXPECTED;
    } catch (...) {
        return E_UNEXPECTED;
    }
}
